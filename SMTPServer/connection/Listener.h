// Listener - the listening socket, the admission of each client, and the greeting.
#pragma once

#include <cstdint>

#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SlotDispatch.h"
#include "SMTPServer/control/Properties.h"

namespace smtp {

class Listener {
 public:
  Listener(Platform& platform, SMTPServerModule& module, const Properties& props,
           InactivityTimeout& timeouts, SlotDispatch& dispatch)
      : platform_(platform),
        module_(module),
        props_(props),
        timeouts_(timeouts),
        dispatch_(dispatch) {}

  // ServerListen - takes the properties, sets up the timers, (re)starts the listener, Startup.
  // A negative ServerPort, or a Timeout that InitTimers refuses, fails before anything changes.
  void ServerListen();
  // ServerClose - stops listening; open sessions go on. Then Shutdown.
  void ServerClose();
  // SMTPListen_ConnectionRequest - admits the client into a free slot, or turns it away.
  void SMTPListen_ConnectionRequest(int32_t requestID);

 private:
  // StartListener - closes the sessions on slots 0 to MaxIndex silently, resets the count,
  // listens anew.
  void StartListener();
  // SendGreeting - the three lines of the 220 reply; stops if the session ends meanwhile.
  void SendGreeting(int16_t Index, SessionId session);
  // The client beyond the limit: the reject line on a socket of its own. The listener is not
  // touched, so clients waiting behind it are not dropped.
  void Reject(int32_t requestID);

  struct Unheard final : SocketEvents {};

  Platform& platform_;
  SMTPServerModule& module_;
  const Properties& props_;
  InactivityTimeout& timeouts_;
  SlotDispatch& dispatch_;
  Unheard rejectedEvents_;
};

}  // namespace smtp
