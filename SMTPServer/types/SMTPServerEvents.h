// SMTPServerEvents - the event sink a host implements to hear from the component.
//
// Events are raised synchronously: the component waits for the handler to return. Every parameter
// is by reference; where it names the component's own variable (Sessions, MsgFrom, MsgTo, MsgBody)
// a value the handler assigns stays in the component. FileName is a copy: assigning to it changes
// nothing. A handler may call the component's methods and properties.
#pragma once

#include <cstdint>
#include <string>

#include "SMTPServer/types/Variant.h"

namespace smtp {

class SMTPServerEvents {
 public:
  virtual ~SMTPServerEvents() = default;

  // A message was written to a spool file, closed, and is now the host's.
  virtual void NewMailFile(std::string& FileName) { (void)FileName; }
  // A message ended and was acknowledged; the three refer to the slot's stored record.
  virtual void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) {
    (void)MsgFrom, (void)MsgTo, (void)MsgBody;
  }
  // ServerListen has finished.
  virtual void Startup() {}
  // ServerClose has finished.
  virtual void Shutdown() {}
  // A session began or ended; Sessions is the component's session count itself.
  virtual void Connections(int16_t& Sessions) { (void)Sessions; }
};

}  // namespace smtp
