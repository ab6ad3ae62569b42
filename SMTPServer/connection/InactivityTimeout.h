// InactivityTimeout - the slot timers, and the ways a session ends without QUIT.
//
// Every ending (QUIT, the timer running out, the client's close) goes through EndSession, which
// closes the socket, stops the timer and counts the session down exactly once.
//
// Stress: from when a client is turned away because every slot is busy until a session ends
// (or listening starts afresh), slow clients may not hold their slots for as long as they like.
// Without stress every arrival restarts the countdown. Under stress (and only with a Timeout
// above 0) it restarts when a command line begins after the previous one ended, when a line or
// a message ends, and in the data phase each time MinDataRate x Timeout bytes have come since the
// last restart: a line must be complete within the inactivity time from its first byte, and a
// message must come at MinDataRate at least. A session that falls short gets "421 Timeout".
#pragma once

#include <cstddef>
#include <cstdint>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/types/Properties.h"
#include "SMTPServer/types/SessionEnd.h"
#include "SMTPServer/wire/Reply.h"

namespace smtp {

class InactivityTimeout {
 public:
  InactivityTimeout(SMTPServerModule& table, const Properties& props)
      : table_(table), props_(props) {}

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

  // The countdown rules of an arrival, of a line or message that ends, of message text taken.
  // betweenLines: the session had no unfinished command line or message, nor text waiting.
  void Arrived(int16_t Index, bool betweenLines);
  void LineOrMessageEnded(int16_t Index);
  void DataTaken(int16_t Index, size_t bytes);
  // Stress begins when a client is turned away for want of a slot, and ends with a session.
  void TurnedAway() { stressed_ = true; }
  void Relieved() { stressed_ = false; }
  bool Stressed() const { return stressed_; }

  // SMTPTimeout_Timer - the slot was silent too long: "421 Timeout", then the session ends.
  void SMTPTimeout_Timer(int16_t Index);
  // The host ends the session as it stops: "421 Service shutting down", then the end. A
  // balancer's connection still to send its PROXY header ends unanswered, as at its timeout.
  void ShuttingDown(int16_t Index);
  // SMTPConnect_Close - the client has gone: the session ends, no reply.
  void SMTPConnect_Close(int16_t Index);
  // The end of every session: socket closed, timer stopped, counted down once, Connections.
  void EndSession(int16_t Index);

 private:
  // Stress rules apply: under stress, with a countdown that can expire.
  bool StressRulesApply(int16_t Index);
  // The session's last line, then its end, for the ways the server ends it.
  void EndWithReply(int16_t Index, const Reply& reply, SessionEnd why);

  SMTPServerModule& table_;
  const Properties& props_;
  bool stressed_ = false;
};

}  // namespace smtp
