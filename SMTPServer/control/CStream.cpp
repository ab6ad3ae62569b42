// CStream - the host's stream callbacks as the instance's message stream: one taker of the
// host's per message, fed as the message arrives.
#include "SMTPServer/control/CStream.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "SMTPServer/control/CControl.h"
#include "SMTPServer/control/CEnvelope.h"
#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/control/CStages.h"

// The C header's reasons are the component's own.
static_assert(SMTPSERVER_ABORT_HUNG_UP == static_cast<int32_t>(smtp::StreamAbort::HungUp) &&
              SMTPSERVER_ABORT_TIMED_OUT == static_cast<int32_t>(smtp::StreamAbort::TimedOut) &&
              SMTPSERVER_ABORT_TOO_BIG == static_cast<int32_t>(smtp::StreamAbort::TooBig) &&
              SMTPSERVER_ABORT_SERVER_CLOSING ==
                  static_cast<int32_t>(smtp::StreamAbort::ServerClosing) &&
              SMTPSERVER_ABORT_FAILED == static_cast<int32_t>(smtp::StreamAbort::Failed) &&
              SMTPSERVER_ABORT_RESET == static_cast<int32_t>(smtp::StreamAbort::Reset));

namespace smtp::capi {
namespace {

// One taker of the host's: each call counts as one of the instance's events while it runs, so
// that the control cannot be released inside it.
class CallbackTaker final : public MessageTaker {
 public:
  // The callbacks are copied and the object is held by reference, so a taker does not depend on
  // the CallbackStream that made it and outlives its replacement.
  CallbackTaker(const smtpserver_stream_callbacks& c, void* taker, ControlObject& object)
      : c_(c), taker_(taker), object_(object) {}
  // The host's taker is given back when this object is destroyed, however the message ended, so
  // release is the last call made with taker_.
  ~CallbackTaker() override {
    if (c_.release) Raise([&] { c_.release(c_.context, taker_); });
  }

  // The text is passed as a pointer and a length, with no promise of a NUL after it. The buffer
  // starts zeroed, so a host that returns 1 without writing a reply yields an empty text for
  // RefusalOf. A return other than 0 or 1 throws and is not read as either answer.
  MessageVerdict Piece(std::string_view text) override {
    char reply[ReplyRoom] = {};
    int32_t decided = 0;
    Raise([&] {
      decided = c_.piece(c_.context, taker_, text.data(), text.size(), reply, sizeof reply);
    });
    if (decided == 0) return MessageVerdict::Accept();
    if (decided != 1) {
      throw std::runtime_error("the stream's piece callback returned " + std::to_string(decided) +
                               ", neither 0 (go on) nor 1 (refuse)");
    }
    // The search for the NUL stops one short of the buffer: of its 513 bytes at most 512 are read,
    // even if the host filled it without ending the text.
    return RefusalOf(std::string_view(reply, strnlen(reply, sizeof reply - 1)));
  }
  void End() override {
    if (c_.end) Raise([&] { c_.end(c_.context, taker_); });
  }
  void Settled(bool delivered) override {
    if (c_.settled) Raise([&] { c_.settled(c_.context, taker_, delivered ? 1 : 0); });
  }
  // The number can be cast directly because the assertions at the top tie each constant of the C
  // header to its StreamAbort value.
  void Abort(StreamAbort why) override {
    if (c_.abort) Raise([&] { c_.abort(c_.context, taker_, static_cast<int32_t>(why)); });
  }

 private:
  static constexpr size_t ReplyRoom = 513;
  template <class Call>
  void Raise(Call call) {
    ++object_.raising;
    call();
    --object_.raising;
  }

  const smtpserver_stream_callbacks c_;
  void* const taker_;
  ControlObject& object_;
};

}  // namespace

// Asks the host for a taker. The count of running events is lowered before the result is looked
// at, so it is balanced when a failed begin throws. No CallbackTaker exists at that point, so
// release is not called for a begin that failed.
std::unique_ptr<MessageTaker> CallbackStream::Begin(const Envelope& e) {
  const CEnvelope envelope(e);
  void* taker = nullptr;
  ++object_.raising;
  const int32_t begun = c_.begin(c_.context, envelope.get(), &taker);
  --object_.raising;
  if (begun != 0) {
    // Its taker, if it set one, is the host's to keep or free: it failed, so it has none.
    throw std::runtime_error("the stream's begin callback returned " + std::to_string(begun) +
                             ", not 0");
  }
  // A begin that returns 0 and leaves the taker null declines this message: the caller gets no
  // taker and no further callbacks follow for it.
  if (!taker) return nullptr;
  return std::make_unique<CallbackTaker>(c_, taker, object_);
}

StreamUse CallbackStream::Use() const {
  // Treating anything else as Beside is enough here, since smtpserver_set_stream_callbacks admits
  // just the two known values.
  return c_.use == SMTPSERVER_STREAM_INSTEAD ? StreamUse::Instead : StreamUse::Beside;
}

}  // namespace smtp::capi

using smtp::capi::CallbackStream;
using smtp::capi::Fail;
namespace status = smtp::status;

extern "C" {

smtpserver_status smtpserver_set_stream_callbacks(smtpserver_control* control,
                                                  const smtpserver_stream_callbacks* callbacks) {
  return smtp::capi::WithControl(control, "StreamCallbacks", [&](smtp::ControlObject& object) {
    // These two are called without a null test, while release, end, settled and abort are each
    // tested where they are called. The checks come before any change, so a refused struct leaves
    // the present stream at work.
    if (callbacks && (!callbacks->begin || !callbacks->piece)) {
      return Fail(status::InvalidArgument, "StreamCallbacks: begin and piece are both needed");
    }
    if (callbacks && callbacks->use != SMTPSERVER_STREAM_BESIDE &&
        callbacks->use != SMTPSERVER_STREAM_INSTEAD) {
      return Fail(status::InvalidArgument,
                  "StreamCallbacks: use is " + std::to_string(callbacks->use) +
                      "; it is SMTPSERVER_STREAM_BESIDE (0) or SMTPSERVER_STREAM_INSTEAD (1)");
    }
    // The server is told to let go of the stream before it is destroyed. With null callbacks the
    // function ends there, with no stream set.
    if (control->stream) object.Server().UnadviseStream(*control->stream);
    control->stream.reset();
    if (callbacks) {
      control->stream = std::make_unique<CallbackStream>(*callbacks, object);
      object.Server().AdviseStream(*control->stream, control->stream->Use());
    }
    return status::Ok;
  });
}

}  // extern "C"
