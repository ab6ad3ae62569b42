// CommandInterpreter - the arrival handler of a session socket: command lines and their replies.
//
// Each line that ends in CR LF is one command, handled in order with one reply, also when several
// arrive together; an unfinished line waits in LineBuffer. Text behind DATA goes to the data
// phase, and text behind the end of a message back to the commands.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/protocol/DataPhase.h"

namespace smtp {

class CommandInterpreter {
 public:
  CommandInterpreter(SMTPServerModule& module, InactivityTimeout& timeouts, DataPhase& data)
      : module_(module), timeouts_(timeouts), data_(data) {
    data_.AfterStored([this](int16_t Index) { Continue(Index); });
  }

  // SMTPConnect_DataArrival - restarts the slot's timer, fetches what waits, and handles it.
  void SMTPConnect_DataArrival(int16_t Index, int32_t bytesTotal);

  // A command line split at its first space: the word as sent, and the rest.
  struct Split {
    std::string_view Command;
    std::string_view Argument;
  };
  static Split SplitLine(std::string_view line);

 private:
  // Per-slot state of the dialogue that the session table does not hold.
  struct SlotState {
    uint32_t session = 0;     // the session it belongs to; another one starts afresh
    bool discarding = false;  // inside a line longer than the limit
    std::string waiting;      // text behind a message being stored
  };

  // Handles text in order, until it is used up, the session ends, or a message is being stored
  // (the rest then waits for Continue).
  void Interpret(int16_t Index, std::string_view text);
  // The slot's stored message is acknowledged: the text behind it goes on.
  void Continue(int16_t Index);
  // Runs handling; a failure that escapes it ends the session.
  template <class Handling>
  void Guarded(int16_t Index, Handling handling);

  // Takes command text up to and including the first complete line, which it then runs.
  size_t AssembleLine(int16_t Index, std::string_view text);
  void RunLine(int16_t Index, std::string_view line);

  void HELO(int16_t Index, std::string_view Argument);
  void MAIL(int16_t Index, std::string_view Argument);
  void RCPT(int16_t Index, std::string_view Argument);
  void DATA(int16_t Index, std::string_view Argument);
  void RSET(int16_t Index, std::string_view Argument);
  void NOOP(int16_t Index, std::string_view Argument);
  void QUIT(int16_t Index, std::string_view Argument);

  struct Entry {
    std::string_view word;
    void (CommandInterpreter::*handler)(int16_t, std::string_view);
  };
  static const std::array<Entry, 7> Commands;

  SlotState& State(int16_t Index);
  // A new transaction: no recipients yet.
  void ClearRecipients(int16_t Index);

  SMTPServerModule& module_;
  InactivityTimeout& timeouts_;
  DataPhase& data_;
  std::array<SlotState, SlotCount> slots_;
};

}  // namespace smtp
