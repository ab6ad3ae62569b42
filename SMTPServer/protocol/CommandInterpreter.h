// CommandInterpreter - the arrival handler of a session socket: command lines and their replies.
//
// Each line that ends in CR LF is one command, handled in order with one reply, also when several
// arrive together; an unfinished line waits in LineBuffer. Text behind DATA goes to the data
// phase, and text behind the end of a message back to the commands. How much of the text is
// handled when is InputFlow's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SlotDispatch.h"
#include "SMTPServer/protocol/Authentication.h"
#include "SMTPServer/protocol/Chunking.h"
#include "SMTPServer/protocol/DataPhase.h"
#include "SMTPServer/protocol/HostStages.h"
#include "SMTPServer/protocol/InputFlow.h"

namespace smtp {

struct MailArgument;

class CommandInterpreter {
 public:
  CommandInterpreter(SMTPServerModule& table, InactivityTimeout& timeouts, DataPhase& data,
                     Authentication& auth, HostStages& stages, SlotDispatch& dispatch)
      : table_(table),
        timeouts_(timeouts),
        data_(data),
        auth_(auth),
        stages_(stages),
        chunks_(table, data, stages, timeouts),
        flow_(table, timeouts, data, auth, stages, chunks_, dispatch, *this) {
    data_.AfterStored([this](int16_t Index) { Continue(Index); });
    auth_.AfterWait([this](int16_t Index) { Continue(Index); });
    stages_.AfterWait([this](int16_t Index) { Continue(Index); });
    stages_.RunWith([this](int16_t Index, std::string_view line) { RunLine(Index, line); });
  }

  // SMTPConnect_DataArrival - restarts the slot's timer, fetches what waits, and handles it
  // (or, while text of the session still waits, lets the new text wait behind it).
  void SMTPConnect_DataArrival(int16_t Index, int32_t /*bytesTotal*/) { flow_.Arrival(Index); }
  // The client has gone: the session ends once the text it sent before is handled.
  void SMTPConnect_Close(int16_t Index) { flow_.HangUp(Index); }
  // The client has read enough of its replies: its waiting text goes on.
  void SMTPConnect_OutputDrained(int16_t Index) { flow_.Drained(Index); }
  // Handles the text that waits (InputFlow::Continue).
  void Continue(int16_t Index) { flow_.Continue(Index); }

  // Takes command text up to and including the first complete line, which it then runs.
  size_t AssembleLine(int16_t Index, std::string_view text, bool& ended);

  // STARTTLS's handshake has ended and the session is encrypted: it starts again as after its
  // greeting.
  void Upgraded(int16_t Index);

  // A command line split at its first space: the word as sent, and the rest.
  struct Split {
    std::string_view Command;
    std::string_view Argument;
  };
  static Split SplitLine(std::string_view line);

  // Where a command of an extended session must stand to its transaction (after HELO none is
  // checked, as the commands of a plain session keep no order).
  enum class Transaction : uint8_t { Either, Inside, Outside };
  // What a command needs before its handler runs. Checked once for every command, in this order,
  // by Admitted alone: a handler never repeats them.
  struct Gates {
    // Whether the command exists in the session at all (null: always); not: 500, as unknown.
    bool (CommandInterpreter::*Offered)(int16_t Index) const = nullptr;
    // The command announces a chunk (BDAT), read before any of its replies go out, the refusals
    // of the gates below included.
    bool Chunk = false;
    // A mail command: refused with 530 while TLS is required and the session is in clear, or
    // AUTH is required and nobody has logged in.
    bool Mail = false;
    bool ExtendedOnly = false;                // refused with 503 before EHLO, or after HELO
    Transaction Where = Transaction::Either;  // refused with 503 elsewhere, after EHLO
  };
  struct Command {
    std::string_view Word;
    void (CommandInterpreter::*Handler)(int16_t Index, std::string_view Argument);
    Gates Needs;
  };
  // Every command, one row each.
  static std::span<const Command> Table();

 private:
  using SlotState = SessionState::DialogueState;

  void RunLine(int16_t Index, std::string_view line);
  // A line longer than the session may send has ended: its exchange ends with 501, or (a
  // command) it gets the 500 line.
  void LineTooLong(int16_t Index);
  // The server's own refusal of a line as it is read (no command, too long, a gate's), sent in
  // the order of the commands.
  void Refuse(int16_t Index, const Reply& reply);

  void HELO(int16_t Index, std::string_view Argument);
  void EHLO(int16_t Index, std::string_view Argument);
  void LHLO(int16_t Index, std::string_view Argument);
  void MAIL(int16_t Index, std::string_view Argument);
  void RCPT(int16_t Index, std::string_view Argument);
  void DATA(int16_t Index, std::string_view Argument);
  // The chunks of Chunking.
  void BDAT(int16_t Index, std::string_view Argument);
  void RSET(int16_t Index, std::string_view Argument);
  void NOOP(int16_t Index, std::string_view Argument);
  void QUIT(int16_t Index, std::string_view Argument);
  // "220 Ready to start TLS", then the handshake; nothing sent after the line is ever read.
  void STARTTLS(int16_t Index, std::string_view Argument);
  // The exchanges of Authentication.
  void AUTH(int16_t Index, std::string_view Argument);

  // The slot's session's part of the dialogue.
  SlotState& State(int16_t Index) { return table_.State(Index).Dialogue; }
  // Whether the slot's latest greeting was EHLO.
  bool Extended(int16_t Index) const { return table_.State(Index).Greeting.Extended; }
  // Whether the session may run command now (its gates): if not, the refusal has been sent.
  bool Admitted(int16_t Index, const Command& command, std::string_view argument);
  // TLS is required and the session is not encrypted, or AUTH is required and nobody has
  // logged in: the 530 has been sent.
  bool RefusedInClear(int16_t Index);
  // Whether the client's limit per minute lets one more MAIL (or RCPT, as take says) through;
  // counted if so. A client counted in no table always passes.
  bool WithinClientLimit(int16_t Index,
                         bool (ClientLimitTable::*take)(const ClientKey&, ClientLimitTable::Time));
  // AUTH exists only where the server offers it.
  bool AuthOffered(int16_t Index) const;
  // BDAT exists in an extended session only: after HELO it is unknown, as ever.
  bool ChunkingOffered(int16_t Index) const { return Extended(Index); }
  // Whether TLS is set up (a certificate), so that STARTTLS exists at all.
  bool TlsOffered(int16_t Index) const;
  // HELO and EHLO exist in an SMTP server's sessions, LHLO in an LMTP server's.
  bool SmtpOffered(int16_t Index) const;
  bool LmtpOffered(int16_t Index) const;
  // Whether the line holds a login (it is an AUTH command, or a response of its exchange): once
  // run, its text is overwritten.
  bool HoldsLogin(int16_t Index, std::string_view line) const;
  // Overwrites part, a view into the slot's arrival, with zeros.
  void WipeArrived(int16_t Index, std::string_view part);
  // What each command does once the host's stage (if any) has accepted it.
  void Greeted(int16_t Index, std::string_view name, bool ehlo);
  void SenderTaken(int16_t Index, std::string_view argument, bool binary);
  // The transaction ends by the client's word (RSET, HELO, EHLO, STARTTLS).
  void EndTransaction(int16_t Index);
  void RecipientTaken(int16_t Index, std::string_view argument);
  // RecipientTaken as a stage's continuation: the argument is copied only if it must wait.
  struct RecipientTaker {
    CommandInterpreter* self;
    int16_t Index;
    std::string_view argument;
    void operator()() const;
    std::function<void()> Kept() const;
  };
  void DataStarts(int16_t Index);
  // An extended session's MAIL or RCPT argument, read: the reply that refuses it, or null.
  static const Reply* Refusal(const MailArgument& argument);

  static const Command Commands[];

  SMTPServerModule& table_;
  InactivityTimeout& timeouts_;
  DataPhase& data_;
  Authentication& auth_;
  HostStages& stages_;
  Chunking chunks_;
  InputFlow flow_;
  RecipientRequest recipientRequest_;  // reused, so that its strings keep their room
  bool askingRecipient_ = false;       // recipientRequest_ is in a handler's call
};

}  // namespace smtp
