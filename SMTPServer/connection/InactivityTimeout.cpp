// InactivityTimeout - InitTimers, ResetTimeout, the timer and close handlers, EndSession.
#include "SMTPServer/connection/InactivityTimeout.h"

#include <algorithm>

#include "SMTPServer/wire/Limits.h"
#include "SMTPServer/wire/Replies.h"

namespace smtp {

int32_t InactivityTimeout::IntervalOf(int16_t Timeout) {
  const int32_t interval = int32_t{Timeout} * 1000;
  if (interval > INT16_MAX) {
    throw SMTPError(ErrorNumber::Overflow, "Overflow: Timeout " + std::to_string(Timeout) +
                                               " x 1000 ms does not fit in 16 bits; the "
                                               "longest timeout is 32 seconds");
  }
  if (interval < 0) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "Timeout " + std::to_string(Timeout) +
                        " is negative; use 1 to 32 seconds, or 0 for sessions that never "
                        "time out");
  }
  return interval;
}

void InactivityTimeout::InitTimers() {
  const int32_t interval = IntervalOf(props_.Timeout);
  const int16_t last = std::min(table_.MaxIndex, HighestSlot);
  for (int16_t i = 0; i <= last; ++i) {
    StopTimer(i);
    table_.SMTPTimeout(i).Interval(interval);
  }
}

void InactivityTimeout::StartTimer(int16_t Index) {
  SessionRecord& record = table_.Record(Index);
  ++record.TimerRun;
  record.DataSinceStart = 0;
  table_.SMTPTimeout(Index).Enabled(true);
}

void InactivityTimeout::StopTimer(int16_t Index) {
  ++table_.Record(Index).TimerRun;
  table_.SMTPTimeout(Index).Enabled(false);
}

void InactivityTimeout::ResetTimeout(int16_t Index) {
  StopTimer(Index);
  StartTimer(Index);
}

bool InactivityTimeout::StressRulesApply(int16_t Index) {
  return stressed_ && table_.SMTPTimeout(Index).Interval() > 0;
}

void InactivityTimeout::Arrived(int16_t Index, bool betweenLines) {
  if (betweenLines || !StressRulesApply(Index)) ResetTimeout(Index);
}

void InactivityTimeout::LineOrMessageEnded(int16_t Index) {
  if (StressRulesApply(Index)) ResetTimeout(Index);
}

void InactivityTimeout::DataTaken(int16_t Index, size_t bytes) {
  if (!StressRulesApply(Index)) return;
  uint64_t& taken = table_.Record(Index).DataSinceStart;
  const uint64_t due =
      uint64_t{limits::MinDataRate} * uint64_t(table_.SMTPTimeout(Index).Interval()) / 1000;
  const uint64_t total = taken + bytes;
  if (total < due) {
    taken = total;
    return;
  }
  // As if counted byte by byte: the countdown restarts where the due bytes are complete, and
  // what came after counts towards the next, however the text was split.
  ResetTimeout(Index);
  taken = due > 0 ? total % due : 0;
}

void InactivityTimeout::SMTPTimeout_Timer(int16_t Index) {
  // A balancer's connection whose PROXY header never came to its end was never greeted: it
  // ends unanswered, as no session.
  EndWithReply(Index, replies::Timeout, SessionEnd::TimedOut);
}

void InactivityTimeout::ShuttingDown(int16_t Index) {
  EndWithReply(Index, replies::ShuttingDown, SessionEnd::ServerClosing);
}

void InactivityTimeout::EndWithReply(int16_t Index, const Reply& reply, SessionEnd why) {
  if (table_.State(Index).AwaitingHeader) return EndSession(Index);
  table_.State(Index).Ending = why;
  Socket& socket = table_.SMTPConnect(Index);
  // Sent directly, without the yield of SendLine: nothing runs between this and the close. (In
  // a handshake cut short the socket drops it: there is no channel it could be read on.)
  try {
    std::string line;
    AppendReply(line, reply, table_.State(Index).Replies);
    if (socket.State() == sckConnected) socket.SendData(line);
  } catch (...) {
    // Memory too short for the reply must not keep the session past its time: it ends unheard.
    EndSession(Index);
    throw;
  }
  EndSession(Index);
}

void InactivityTimeout::SMTPConnect_Close(int16_t Index) {
  table_.State(Index).Ending = SessionEnd::HungUp;
  EndSession(Index);
}

void InactivityTimeout::EndSession(int16_t Index) {
  Socket& socket = table_.SMTPConnect(Index);
  if (socket.State() == sckClosed && !table_.Counted(Index)) return;  // already ended
  socket.Close();
  StopTimer(Index);
  Relieved();  // a slot is free again
  if (table_.RetireSession(Index)) table_.RaiseConnections();
}

}  // namespace smtp
