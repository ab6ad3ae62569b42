// CStream - the host's stream callbacks as the instance's message stream.
#pragma once

#include <memory>

#include "SMTPServer/control/ControlObject.h"
#include "SMTPServer/control/SMTPServerC.h"
#include "SMTPServer/types/MessageStream.h"

namespace smtp::capi {

// Each taker the host's begin gives keeps a copy of the callbacks, so that callbacks set anew
// (or removed) while a message is under way leave that message's taker as it was begun.
class CallbackStream final : public MessageStream {
 public:
  CallbackStream(const smtpserver_stream_callbacks& c, ControlObject& object)
      : c_(c), object_(object) {}
  std::unique_ptr<MessageTaker> Begin(const Envelope& envelope) override;
  StreamUse Use() const;

 private:
  smtpserver_stream_callbacks c_;
  ControlObject& object_;
};

}  // namespace smtp::capi
