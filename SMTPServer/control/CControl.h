// CControl - the handle a host holds for one instance: the instance and the callbacks the host
// set on it, as every concern of the C interface reaches them.
#pragma once

#include <memory>

#include "SMTPServer/control/ControlModule.h"
#include "SMTPServer/control/ControlObject.h"
#include "SMTPServer/control/SMTPServerC.h"

namespace smtp::capi {

class CallbackSite;
class CallbackMessages;
class CallbackLogins;
class CallbackStages;
class CallbackStream;

// The module loaded in this process; throws SMTPError when there is none.
ControlModule& LoadedModule();

}  // namespace smtp::capi

struct smtpserver_control {
  // Both where the callbacks are complete types (CEvents.cpp, which sees CStages.cpp's).
  smtpserver_control();
  ~smtpserver_control();

  std::unique_ptr<smtp::capi::CallbackSite> site;  // first, so that it outlives the instance
  std::unique_ptr<smtp::capi::CallbackMessages> messages;  // so is the message sink
  std::unique_ptr<smtp::capi::CallbackLogins> logins;      // and the login sink
  std::unique_ptr<smtp::capi::CallbackStages> stages;      // and the stage sink
  std::unique_ptr<smtp::capi::CallbackStream> stream;      // and the message stream
  std::unique_ptr<smtp::ControlObject> object;
};
