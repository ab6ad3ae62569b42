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

  // The timers' interval for Timeout: Timeout x 1000 ms. Timeout above 32 overflows 16 bits and
  // a negative one is refused; both throw SMTPError.
  static int32_t IntervalOf(int16_t Timeout);
  // InitTimers - stops the timers of slots 0 to MaxIndex and gives them the interval of Timeout;
  // throws, touching no timer, for a Timeout that IntervalOf refuses.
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
