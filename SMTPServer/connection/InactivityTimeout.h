// InactivityTimeout - the slot timers, and the ways a session ends without QUIT.
//
// Every ending (QUIT, the timer running out, the client's close) goes through EndSession, which
// closes the socket, stops the timer and counts the session down exactly once.
#pragma once

#include <cstdint>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/control/Properties.h"

namespace smtp {

class InactivityTimeout {
 public:
  InactivityTimeout(SMTPServerModule& module, const Properties& props)
      : module_(module), props_(props) {}

  // InitTimers - stops the timers of slots 0 to MaxIndex and gives them Timeout x 1000 ms.
  // Timeout above 32 overflows 16 bits and a negative one is refused: both fail at the first
  // slot, so ServerListen ends before the listener is touched.
  void InitTimers();
  // ResetTimeout - the slot's countdown starts again from its full interval.
  void ResetTimeout(int16_t Index);
  void StartTimer(int16_t Index);
  void StopTimer(int16_t Index);

  // SMTPTimeout_Timer - the slot was silent too long: "421 Timeout", then the session ends.
  void SMTPTimeout_Timer(int16_t Index);
  // SMTPConnect_Close - the client has gone: the session ends, no reply.
  void SMTPConnect_Close(int16_t Index);
  // The end of every session: socket closed, timer stopped, counted down once, Connections.
  void EndSession(int16_t Index);

 private:
  SMTPServerModule& module_;
  const Properties& props_;
};

}  // namespace smtp
