// CGuard - how every C entry point of the module runs its body: no exception leaves it, and a
// failure's text is kept for smtpserver_last_error on the calling thread.
#pragma once

#include <functional>
#include <string>

#include "SMTPServer/types/Status.h"

struct smtpserver_control;

namespace smtp {
class ControlObject;
}

namespace smtp::capi {

// Runs body; whatever it throws becomes a status, and "what: reason" the last error.
Status Guard(const char* what, const std::function<Status()>& body) noexcept;
// Keeps text as the thread's last error and returns s.
Status Fail(Status s, std::string text);
// The same with "what: " and the error's description.
Status Fail(Status s, const char* what, const ErrorInfo& error);

// Runs body on the instance behind control, under Guard, once the call is known to come from the
// instance's own thread.
Status WithControl(smtpserver_control* control, const char* what,
                   const std::function<Status(ControlObject&)>& body) noexcept;

}  // namespace smtp::capi
