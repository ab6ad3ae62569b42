// InputFlow - what a session has sent and how much of it is handled, apart from what it means.
//
// A session's text is handled a turn at a time (LinesPerTurn lines or BytesPerTurn bytes), and
// not while its socket's output is full: the rest waits in Received, and what arrives meanwhile
// (the client's hang-up included) waits behind it, so the order of replies and events is the
// same however the text is split. Each piece goes to a BDAT's chunk (Chunking), the data phase
// (DataMode) or to line assembly; while a message is stored or a login decided, nothing more is
// handled. Clear text sent behind STARTTLS is discarded unread.
#pragma once

#include <cstdint>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SlotDispatch.h"
#include "SMTPServer/protocol/Authentication.h"
#include "SMTPServer/protocol/Chunking.h"
#include "SMTPServer/protocol/DataPhase.h"
#include "SMTPServer/protocol/HostStages.h"

namespace smtp {

class CommandInterpreter;  // its line assembly takes the command text

class InputFlow {
 public:
  InputFlow(SMTPServerModule& table, InactivityTimeout& timeouts, DataPhase& data,
            Authentication& auth, HostStages& stages, Chunking& chunks, SlotDispatch& dispatch,
            CommandInterpreter& lines)
      : table_(table),
        timeouts_(timeouts),
        data_(data),
        auth_(auth),
        stages_(stages),
        chunks_(chunks),
        dispatch_(dispatch),
        lines_(lines) {}

  // Text has arrived: the slot's timer restarts, and the text is fetched and handled (or, while
  // text of the session still waits, left in the socket behind it).
  void Arrival(int16_t Index);
  // The client has gone: the session ends once the text it sent before is handled.
  void HangUp(int16_t Index);
  // The client has read enough of its replies: its waiting text goes on.
  void Drained(int16_t Index);
  // Handles the text that waits in Received from Handled on: behind a stored message once it is
  // acknowledged or a login once it is decided, or behind a PROXY header once the session has
  // begun.
  void Continue(int16_t Index);

 private:
  using SlotState = SessionState::DialogueState;

  SlotState& State(int16_t Index) { return table_.State(Index).Dialogue; }
  // Whether text of the session waits to be handled (so new text must wait behind it), or the
  // session waits for its message to be stored or its login to be decided.
  bool Waits(int16_t Index, const SlotState& state) const;
  // Hands the session's waiting text on (fetching what came meanwhile) until it is used up, the
  // session ends, a message is being stored or a login decided, the output is full, or the turn
  // is over.
  void HandleWaiting(int16_t Index);
  // Runs handling; a failure that escapes it ends the session.
  template <class Handling>
  void Guarded(int16_t Index, Handling handling);

  SMTPServerModule& table_;
  InactivityTimeout& timeouts_;
  DataPhase& data_;
  Authentication& auth_;
  HostStages& stages_;
  Chunking& chunks_;
  SlotDispatch& dispatch_;
  CommandInterpreter& lines_;
  // Drops the turns still waiting for the loop once the flow is gone.
  EventSource turns_;
};

}  // namespace smtp
