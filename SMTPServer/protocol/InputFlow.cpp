// InputFlow - the arrival, the hang-up, the drained output, and the loop that hands the waiting
// text on.
#include "SMTPServer/protocol/InputFlow.h"

#include "SMTPServer/protocol/CommandInterpreter.h"
#include "SMTPServer/wire/Limits.h"

namespace smtp {

bool InputFlow::Waits(int16_t Index, const SlotState& state) const {
  const size_t i = SMTPServerModule::Slot(Index);
  return state.TurnQueued || state.OutputFull || state.ArrivedMeanwhile || data_.Storing(Index) ||
         auth_.Waiting(Index) || stages_.Holding(Index) ||
         state.Handled < table_.Received[i].size();
}

void InputFlow::Arrival(int16_t Index) {
  Guarded(Index, [&] {
    const size_t i = SMTPServerModule::Slot(Index);
    SlotState& state = State(Index);
    if (Waits(Index, state)) {
      // Left in the socket, whose reading pauses at its bound: fetched once the text before it
      // is handled.
      state.ArrivedMeanwhile = true;
      // The countdown stays stopped while a login is decided or a refusal waits: that time is
      // the server's, and its own timer ends it.
      if (!auth_.Waiting(Index) && !stages_.Waiting(Index)) timeouts_.Arrived(Index, false);
      return;
    }
    // While the host decides (RCPTs that do not hold the reading) the countdown stays stopped.
    if (!stages_.Waiting(Index)) {
      timeouts_.Arrived(Index, !IsTrue(table_.DataMode[i]) && !chunks_.Reading(Index) &&
                                   table_.LineBuffer[i].empty() && !state.Discarding);
    }
    table_.SMTPConnect(Index).GetData(table_.Received[i]);
    state.Handled = 0;
    HandleWaiting(Index);
  });
}

void InputFlow::HangUp(int16_t Index) {
  // Gone while its login is decided, its refusal waits or the host decides a stage: nothing of
  // it is owed to anyone, and its slot is not held for the host's time or the delay.
  if (auth_.Waiting(Index) || stages_.Waiting(Index)) return timeouts_.SMTPConnect_Close(Index);
  SlotState& state = State(Index);
  if (Waits(Index, state)) {
    state.HungUp = true;
    return;
  }
  timeouts_.SMTPConnect_Close(Index);
}

void InputFlow::Drained(int16_t Index) {
  SlotState& state = State(Index);
  if (!state.OutputFull) return;
  state.OutputFull = false;
  Guarded(Index, [&] { HandleWaiting(Index); });
}

template <class Handling>
void InputFlow::Guarded(int16_t Index, Handling handling) {
  const SessionId session = table_.Session(Index);
  try {
    handling();
  } catch (...) {
    // A failure (out of memory, most likely) in the middle of the session's text: where what it
    // cut short ends can no longer be told, so the session ends, and its message unacknowledged.
    table_.Loop().ReportError(std::current_exception());
    if (!table_.SameSession(Index, session)) return;
    data_.Abandon(Index);
    timeouts_.EndSession(Index);
  }
}

void InputFlow::HandleWaiting(int16_t Index) {
  const size_t i = SMTPServerModule::Slot(Index);
  const SessionId session = table_.Session(Index);
  SlotState& state = State(Index);
  std::string& text = table_.Received[i];
  Socket& socket = table_.SMTPConnect(Index);
  size_t lines = 0;
  size_t bytes = 0;
  // Each reply yields; exit as soon as the session has ended (QUIT, or the host restarted the
  // server meanwhile). The text handled is a view into Received, which nothing else of this slot
  // touches during a yield.
  while (table_.SameSession(Index, session)) {
    // Exit: a message is being stored, a login or a holding stage decided; the end of the
    // flush, or of the wait, comes back here (Continue).
    if (data_.Storing(Index) || auth_.Waiting(Index) || stages_.Holding(Index)) return;
    const TlsPhase tls = table_.State(Index).Tls;
    if (tls == TlsPhase::Handshaking || tls == TlsPhase::Upgrading) {
      // Exit: in a handshake. Sent in clear behind STARTTLS, it is never read as a command of
      // the encrypted session.
      state.Handled = text.size();
      state.ArrivedMeanwhile = false;
      table_.LineBuffer[i].clear();
      break;
    }
    if (state.Handled == text.size()) {
      if (!state.ArrivedMeanwhile) break;  // exit: everything that came is handled
      state.ArrivedMeanwhile = false;
      socket.GetData(text);
      state.Handled = 0;
      continue;
    }
    if (socket.OutputFull()) {
      state.OutputFull = true;  // exit: the client reads too slowly; Drained comes back here
      return;
    }
    if (lines >= limits::LinesPerTurn || bytes >= limits::BytesPerTurn) {
      // Exit: the turn is over; the loop's next turn comes back here, the others served first.
      state.TurnQueued = true;
      table_.Loop().Later([this, Index, session, alive = turns_.CurrentStamp()] {
        if (!alive.Current()) return;
        dispatch_.Run(Index, [this, Index, session] {
          if (!table_.SameSession(Index, session)) return;
          State(Index).TurnQueued = false;
          Guarded(Index, [&] { HandleWaiting(Index); });
        });
      });
      return;
    }
    const std::string_view piece =
        std::string_view(text).substr(state.Handled, limits::BytesPerTurn - bytes);
    const bool chunk = chunks_.Reading(Index);
    const bool data = chunk || IsTrue(table_.DataMode[i]);
    size_t used = 0;
    bool ended = false;
    if (chunk) {
      used = chunks_.Read(Index, piece, ended);
    } else if (data) {
      const auto result = data_.Collect(Index, piece);
      used = result.consumed;
      ended = result.ended;
    } else {
      used = lines_.AssembleLine(Index, piece, ended);
    }
    if (!table_.SameSession(Index, session)) return;  // exit: the piece ended the session
    state.Handled += used;
    bytes += used;
    // Its countdown starts once the message is stored, or the login decided.
    if (data_.Storing(Index) || auth_.Waiting(Index) || stages_.Waiting(Index)) continue;
    if (ended) {
      ++lines;
      timeouts_.LineOrMessageEnded(Index);
    } else if (data) {
      timeouts_.DataTaken(Index, used);
    }
  }
  // Out of the loop with the session still there: a hang-up that waited behind the text is
  // due now.
  if (table_.SameSession(Index, session) && state.HungUp) timeouts_.SMTPConnect_Close(Index);
}

void InputFlow::Continue(int16_t Index) {
  Guarded(Index, [&] { HandleWaiting(Index); });
}

}  // namespace smtp
