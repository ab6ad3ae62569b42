// CStages - the host's stage callbacks as the instance's stage sink, their decisions as handles
// the host answers once, and the message limits.
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "SMTPServer/control/CControl.h"
#include "SMTPServer/control/CEnvelope.h"
#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/control/CStages.h"

// The C header's ends are the component's own.
static_assert(SMTPSERVER_END_QUIT == static_cast<int32_t>(smtp::SessionEnd::Quit) &&
              SMTPSERVER_END_TIMED_OUT == static_cast<int32_t>(smtp::SessionEnd::TimedOut) &&
              SMTPSERVER_END_HUNG_UP == static_cast<int32_t>(smtp::SessionEnd::HungUp) &&
              SMTPSERVER_END_REFUSED == static_cast<int32_t>(smtp::SessionEnd::Refused) &&
              SMTPSERVER_END_SERVER_CLOSING ==
                  static_cast<int32_t>(smtp::SessionEnd::ServerClosing));

// A stage's answer as the host holds it until it answers or drops it.
struct smtpserver_stage_decision {
  // Ask fills this with a StageDecision and the message handler with a MessageDecision. Settling
  // code visits whichever is held, and smtpserver_stage_answer_each insists on the second.
  std::variant<smtp::StageDecision, smtp::MessageDecision> decision;
  std::thread::id owner;  // the control's thread, the only one it may be answered on
};

namespace smtp::capi {

// One request as C sees it: the facts, the stage's own fields, and the lists they point into.
class CRequest {
 public:
  // The fields common to the stages are filled here. A stage's own fields, such as proxied, ehlo
  // or sender, keep the zeros of request_{} until its handler sets them through c(), so the host
  // reads zero or null in a field that its stage does not have.
  CRequest(int32_t stage, const SessionFacts& f, const std::vector<EnvelopeParameter>& parameters,
           const std::vector<EnvelopeRecipient>& recipients)
      : lists_(parameters, recipients) {
    request_.stage = stage;
    request_.session = f.Session;
    request_.client_address = TextOf(f.ClientAddress);
    request_.client_port = f.ClientPort;
    request_.server_address = TextOf(f.ServerAddress);
    request_.server_port = f.ServerPort;
    request_.tls_protocol = TextOf(f.TlsProtocol);
    request_.tls_cipher = TextOf(f.TlsCipher);
    request_.greeting = TextOf(f.Greeting);
    request_.extended = f.Extended ? 1 : 0;
    request_.user = TextOf(f.User);
    // These pointers lead into this object's own lists_, not into the vectors passed in. A copy of
    // a CRequest would still point at the first one's lists, so it is built in place and handed on
    // by reference.
    request_.parameters = lists_.parameters.data();
    request_.parameter_count = lists_.parameters.size();
    request_.recipients = lists_.recipients.data();
    request_.recipient_count = lists_.recipients.size();
  }
  smtpserver_stage_request& c() { return request_; }

 private:
  CLists lists_;
  smtpserver_stage_request request_{};
};

namespace {
const std::vector<EnvelopeParameter> NoParameters;
const std::vector<EnvelopeRecipient> NoRecipients;
}  // namespace

// raising is a count and not a flag, because a callback may cause another one: it goes 0, 1, 2, 1,
// 0, and stays above zero until the outermost callback has returned.
template <class Call>
void CallbackStages::Raise(Call call) {
  ++object_.raising;
  call();
  --object_.raising;
}

// Moves the decision into a heap handle that belongs to the host from the moment of the call. The
// host may answer inside the callback, which frees the handle, so nothing here touches pending
// afterwards. The request lives in the calling handler's frame, so the host has to copy what it
// needs if it answers later.
void CallbackStages::Ask(smtpserver_stage_callback callback, CRequest& request, StageDecision d) {
  // The thread that raises the stage is recorded as the owner, and Settle compares later calls
  // with it.
  auto* pending = new smtpserver_stage_decision{std::move(d), std::this_thread::get_id()};
  Raise([&] { callback(c_.context, &request.c(), pending); });
}

// The handlers capture this and read the copied c_, so the host's own struct may go away after
// construction, but this object must stay at its address for as long as its sink is advised. A
// handler is set only where the callback exists, which is why the handlers call through c_ without
// a null test.
CallbackStages::CallbackStages(const smtpserver_stage_callbacks& c, ControlObject& object)
    : c_(c), object_(object) {
  if (c.connect)
    sink.Connect = [this](const ConnectRequest& r, StageDecision d) {
      CRequest request(SMTPSERVER_STAGE_CONNECT, r, NoParameters, NoRecipients);
      request.c().proxied = r.Proxied ? 1 : 0;
      Ask(c_.connect, request, std::move(d));
    };
  if (c.greeting)
    sink.Greeting = [this](const GreetingRequest& r, StageDecision d) {
      CRequest request(SMTPSERVER_STAGE_GREETING, r, NoParameters, NoRecipients);
      request.c().name = TextOf(r.Name);
      request.c().ehlo = r.Ehlo ? 1 : 0;
      Ask(c_.greeting, request, std::move(d));
    };
  if (c.sender)
    sink.Sender = [this](const SenderRequest& r, StageDecision d) {
      CRequest request(SMTPSERVER_STAGE_SENDER, r, r.Parameters, NoRecipients);
      request.c().argument = TextOf(r.Argument);
      request.c().path = TextOf(r.Path);
      Ask(c_.sender, request, std::move(d));
    };
  if (c.recipient)
    sink.Recipient = [this](const RecipientRequest& r, StageDecision d) {
      // Here the recipients are those accepted so far, while the data stage below passes its whole
      // recipient list through the same field.
      CRequest request(SMTPSERVER_STAGE_RECIPIENT, r, r.Parameters, r.Accepted);
      request.c().sender = TextOf(r.Sender);
      request.c().argument = TextOf(r.Argument);
      request.c().path = TextOf(r.Path);
      Ask(c_.recipient, request, std::move(d));
    };
  if (c.data)
    sink.Data = [this](const DataRequest& r, StageDecision d) {
      CRequest request(SMTPSERVER_STAGE_DATA, r, NoParameters, r.Recipients);
      request.c().sender = TextOf(r.Sender);
      Ask(c_.data, request, std::move(d));
    };
  if (c.message)
    sink.Message = [this](const Envelope& e, MessageDecision d) {
      const CEnvelope envelope(e);
      // The same handover as in Ask, repeated because this stage passes an envelope instead of a
      // request and its decision is of the other type.
      auto* pending = new smtpserver_stage_decision{std::move(d), std::this_thread::get_id()};
      Raise([&] { c_.message(c_.context, envelope.get(), pending); });
    };
  if (c.close)
    sink.Close = [this](const CloseReport& r) {
      // The close report reuses CRequest for the session's facts, with -1 in place of a stage
      // number. No handle is made, since there is nothing to answer.
      CRequest request(-1, r, NoParameters, NoRecipients);
      const smtpserver_close_report report{&request.c(), static_cast<int32_t>(r.How)};
      Raise([&] { c_.close(c_.context, &report); });
    };
}

// Splits at each LF and drops a CR that stands directly before it. "450-Mailbox busy\r\n450 Try
// later\r\n" gives two lines, "450-Mailbox busy" and "450 Try later". An empty reply still gives
// one empty line, so lines is never empty below.
StageVerdict RefusalOf(std::string_view reply) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = reply.find('\n', start);
    std::string_view line = reply.substr(start, end == std::string_view::npos ? end : end - start);
    // A CR at the very end of a reply without a final LF is not part of a line break, so it stays
    // in the line that Refuse receives.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // An LF that ends the reply closes its last line and does not open an empty one. An empty line
    // in the middle is kept as a line of its own.
    if (end == std::string_view::npos || end + 1 == reply.size()) break;
    start = end + 1;
  }
  // A single line is passed on exactly as the host wrote it; the continuation mark is rewritten
  // only in replies of several lines.
  if (lines.size() == 1) return StageVerdict::Refuse(std::move(lines.front()));
  std::vector<HostReply> records;
  for (auto& line : lines) {
    // "450-Mailbox busy": the continuation mark is the component's to write; the code is read.
    if (line.size() > 3 && line[3] == '-') line[3] = ' ';
    // Each line goes through Refuse by itself, so it is read as a one-line refusal would be, and
    // the resulting record is collected for the joint verdict.
    records.push_back(StageVerdict::Refuse(std::move(line)).Refusal());
  }
  return StageVerdict::Refuse(std::move(records));
}

namespace {

// Runs answer on the decision, then frees it; from another thread, or where answer fails, it
// fails and keeps it.
Status Settle(const char* what, smtpserver_stage_decision* decision,
              const std::function<Status(smtpserver_stage_decision&)>& answer) {
  return Guard(what, [&] {
    if (!decision) return Fail(status::NullPointer, std::string(what) + ": no decision");
    // The owner is compared before the handle is taken over, so a call from the wrong thread
    // leaves it intact and it can still be answered on the right one.
    if (std::this_thread::get_id() != decision->owner) {
      return Fail(status::WrongThread,
                  std::string(what) +
                      ": called from a thread that does not own the control; post the answer "
                      "onto the thread that runs its loop");
    }
    // Ownership is taken for the length of the answer, so success frees the handle on return. A
    // failed status releases it back to the host: smtpserver_stage_answer_each on a connect
    // decision returns InvalidArgument, and the same handle can then be accepted or refused.
    std::unique_ptr<smtpserver_stage_decision> answered(decision);
    const Status s = answer(*answered);
    if (!status::Succeeded(s)) answered.release();
    return s;
  });
}

Status Give(smtpserver_stage_decision& d, StageVerdict verdict) {
  // The generic lambda compiles for both alternatives, so one accept or refuse path serves every
  // stage.
  std::visit([&](auto& decision) { decision.Answer(std::move(verdict)); }, d.decision);
  return status::Ok;
}

}  // namespace
}  // namespace smtp::capi

using smtp::capi::CallbackStages;
using smtp::capi::Fail;
using smtp::capi::WithControl;
namespace status = smtp::status;

extern "C" {

smtpserver_status smtpserver_set_stage_callbacks(smtpserver_control* control,
                                                 const smtpserver_stage_callbacks* callbacks) {
  return WithControl(control, "StageCallbacks", [&](smtp::ControlObject& object) {
    // The old sink is unadvised before the object that holds it is destroyed, as its handlers
    // point into that object. Null callbacks stop after the removal. Handles the host still holds
    // are separate allocations and are not touched here.
    if (control->stages) object.Server().UnadviseStages(control->stages->sink);
    control->stages.reset();
    if (callbacks) {
      control->stages = std::make_unique<CallbackStages>(*callbacks, object);
      object.Server().AdviseStages(control->stages->sink);
    }
    return status::Ok;
  });
}

smtpserver_status smtpserver_stage_accept(smtpserver_stage_decision* decision) {
  return smtp::capi::Settle("StageAccept", decision, [](smtpserver_stage_decision& d) {
    return smtp::capi::Give(d, smtp::StageVerdict::Accept());
  });
}

smtpserver_status smtpserver_stage_refuse(smtpserver_stage_decision* decision, const char* reply,
                                          size_t length) {
  // Tested before Settle because the string_view below is built from reply; the decision is left
  // with the host.
  if (!reply) {
    return smtp::capi::Guard("StageRefuse",
                             [] { return Fail(status::NullPointer, "StageRefuse: no reply"); });
  }
  // SIZE_MAX as the length means that reply ends at its NUL; any other length is taken as given.
  const std::string_view text =
      length == SIZE_MAX ? std::string_view(reply) : std::string_view(reply, length);
  return smtp::capi::Settle("StageRefuse", decision, [&](smtpserver_stage_decision& d) {
    return smtp::capi::Give(d, smtp::capi::RefusalOf(text));
  });
}

smtpserver_status smtpserver_stage_answer_each(smtpserver_stage_decision* decision,
                                               const smtpserver_text* replies, size_t count) {
  return smtp::capi::Settle("StageAnswerEach", decision, [&](smtpserver_stage_decision& d) {
    auto* message = std::get_if<smtp::MessageDecision>(&d.decision);
    if (!message) {
      return Fail(status::InvalidArgument,
                  "StageAnswerEach: a verdict per recipient answers the message stage only");
    }
    if (count > 0 && !replies) return Fail(status::NullPointer, "StageAnswerEach: no replies");
    std::vector<smtp::MessageVerdict> verdicts;
    verdicts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      // A null text counts as length 0, whatever its length field says, and an empty reply means
      // that this recipient is accepted. Replies {"", "550 No such user"} accept the first and
      // refuse the second.
      const std::string_view reply(replies[i].text, replies[i].text ? replies[i].length : 0);
      verdicts.push_back(reply.empty() ? smtp::MessageVerdict::Accept()
                                       : smtp::capi::RefusalOf(reply));
    }
    message->AnswerEach(std::move(verdicts));
    return status::Ok;
  });
}

smtpserver_status smtpserver_stage_drop(smtpserver_stage_decision* decision) {
  // Succeeding without an answer is enough: Settle then destroys the handle together with the
  // unanswered decision in it.
  return smtp::capi::Settle("StageDrop", decision,
                            [](smtpserver_stage_decision&) { return status::Ok; });
}

smtpserver_status smtpserver_set_limits(smtpserver_control* control, uint64_t max_message_size,
                                        uint32_t max_recipients) {
  return WithControl(control, "Limits", [&](smtp::ControlObject& object) {
    // Both values are tested before either is stored, so a refused call leaves the present pair of
    // limits as it was.
    if (max_message_size == 0 || max_recipients == 0) {
      return Fail(status::InvalidArgument,
                  "Limits: the message size and the recipient limit are each at least 1");
    }
    object.Server().Limits({max_message_size, max_recipients});
    return status::Ok;
  });
}

smtpserver_status smtpserver_get_limits(smtpserver_control* control, uint64_t* max_message_size,
                                        uint32_t* max_recipients) {
  return WithControl(control, "Limits", [&](smtp::ControlObject& object) {
    // Both places are needed, and nothing is written unless both are given.
    if (!max_message_size || !max_recipients) return Fail(status::NullPointer, "Limits: no room");
    const smtp::MessageLimits& limits = object.Server().Limits();
    *max_message_size = limits.MaxMessageSize;
    *max_recipients = limits.MaxRecipients;
    return status::Ok;
  });
}

}  // extern "C"
