// CommandInterpreter - line assembly, the split, the command table and its handlers.
#include "SMTPServer/protocol/CommandInterpreter.h"

#include <utility>

#include "SMTPServer/protocol/EhloReply.h"
#include "SMTPServer/protocol/Limits.h"
#include "SMTPServer/protocol/MailArgument.h"
#include "SMTPServer/types/NoCase.h"
#include "SMTPServer/wire/Replies.h"

namespace smtp {

namespace {
using Where = CommandInterpreter::Transaction;
}  // namespace

// One row per command; a new command is a row and its handler.
const CommandInterpreter::Command CommandInterpreter::Commands[] = {
    // The commands of every message first: the table is searched in order.
    {"MAIL", &CommandInterpreter::MAIL, {.Mail = true, .Where = Where::Outside}},
    {"RCPT", &CommandInterpreter::RCPT, {.Mail = true, .Where = Where::Inside}},
    {"DATA", &CommandInterpreter::DATA, {.Mail = true, .Where = Where::Inside}},
    {"HELO", &CommandInterpreter::HELO, {}},
    {"EHLO", &CommandInterpreter::EHLO, {}},
    {"RSET", &CommandInterpreter::RSET, {}},
    {"NOOP", &CommandInterpreter::NOOP, {}},
    {"QUIT", &CommandInterpreter::QUIT, {}},
    {"STARTTLS", &CommandInterpreter::STARTTLS, {}},
    {"AUTH",
     &CommandInterpreter::AUTH,
     {.Offered = &CommandInterpreter::AuthOffered, .ExtendedOnly = true, .Where = Where::Outside}},
};

std::span<const CommandInterpreter::Command> CommandInterpreter::Table() {
  return Commands;
}

bool CommandInterpreter::Unfinished(int16_t Index, const SlotState& state) const {
  const size_t i = SMTPServerModule::Slot(Index);
  return state.TurnQueued || state.OutputFull || state.ArrivedMeanwhile || data_.Storing(Index) ||
         auth_.Waiting(Index) || state.Handled < module_.Received[i].size();
}

void CommandInterpreter::SMTPConnect_DataArrival(int16_t Index, int32_t) {
  Guarded(Index, [&] {
    const size_t i = SMTPServerModule::Slot(Index);
    SlotState& state = State(Index);
    if (Unfinished(Index, state)) {
      // Left in the socket, whose reading pauses at its bound: fetched once the text before it
      // is handled.
      state.ArrivedMeanwhile = true;
      // The countdown stays stopped while a login is decided or a refusal waits: that time is
      // the server's, and its own timer ends it.
      if (!auth_.Waiting(Index)) timeouts_.Arrived(Index, false);
      return;
    }
    timeouts_.Arrived(
        Index, !IsTrue(module_.DataMode[i]) && module_.LineBuffer[i].empty() && !state.Discarding);
    module_.SMTPConnect(Index).GetData(module_.Received[i]);
    state.Handled = 0;
    Work(Index);
  });
}

void CommandInterpreter::SMTPConnect_Close(int16_t Index) {
  // Gone while its login is decided or its refusal waits: nothing of it is owed to anyone, and
  // its slot is not held for the host's time or the delay.
  if (auth_.Waiting(Index)) return timeouts_.SMTPConnect_Close(Index);
  SlotState& state = State(Index);
  if (Unfinished(Index, state)) {
    state.HungUp = true;
    return;
  }
  timeouts_.SMTPConnect_Close(Index);
}

void CommandInterpreter::SMTPConnect_OutputDrained(int16_t Index) {
  SlotState& state = State(Index);
  if (!state.OutputFull) return;
  state.OutputFull = false;
  Guarded(Index, [&] { Work(Index); });
}

template <class Handling>
void CommandInterpreter::Guarded(int16_t Index, Handling handling) {
  const SessionId session = module_.Session(Index);
  try {
    handling();
  } catch (...) {
    // A failure (out of memory, most likely) in the middle of the session's text: where what it
    // cut short ends can no longer be told, so the session ends, and its message unacknowledged.
    module_.Loop().ReportError(std::current_exception());
    if (!module_.SameSession(Index, session)) return;
    data_.Abandon(Index);
    timeouts_.EndSession(Index);
  }
}

void CommandInterpreter::Work(int16_t Index) {
  const size_t i = SMTPServerModule::Slot(Index);
  const SessionId session = module_.Session(Index);
  SlotState& state = State(Index);
  std::string& text = module_.Received[i];
  Socket& socket = module_.SMTPConnect(Index);
  size_t lines = 0;
  size_t bytes = 0;
  // Each reply yields; stop as soon as the session has ended (QUIT, or the host restarted the
  // server meanwhile). The text handled is a view into Received, which nothing else of this slot
  // touches during a yield.
  while (module_.SameSession(Index, session)) {
    // The end of the flush, or of the login's wait, comes back here.
    if (data_.Storing(Index) || auth_.Waiting(Index)) return;
    const TlsPhase tls = module_.State(Index).Tls;
    if (tls == TlsPhase::Handshaking || tls == TlsPhase::Upgrading) {
      // Sent in clear behind STARTTLS: never read as a command of the encrypted session.
      state.Handled = text.size();
      state.ArrivedMeanwhile = false;
      module_.LineBuffer[i].clear();
      break;
    }
    if (state.Handled == text.size()) {
      if (!state.ArrivedMeanwhile) break;
      state.ArrivedMeanwhile = false;
      socket.GetData(text);
      state.Handled = 0;
      continue;
    }
    if (socket.OutputFull()) {
      state.OutputFull = true;  // OutputDrained comes back here
      return;
    }
    if (lines >= limits::LinesPerTurn || bytes >= limits::BytesPerTurn) {
      state.TurnQueued = true;
      module_.Loop().Later([this, Index, session, alive = turns_.CurrentStamp()] {
        if (!alive.Current()) return;
        dispatch_.Run(Index, [this, Index, session] {
          if (!module_.SameSession(Index, session)) return;
          State(Index).TurnQueued = false;
          Guarded(Index, [&] { Work(Index); });
        });
      });
      return;
    }
    const std::string_view piece =
        std::string_view(text).substr(state.Handled, limits::BytesPerTurn - bytes);
    const bool data = IsTrue(module_.DataMode[i]);
    size_t used = 0;
    bool ended = false;
    if (data) {
      const auto result = data_.Collect(Index, piece);
      used = result.consumed;
      ended = result.ended;
    } else {
      used = AssembleLine(Index, piece, ended);
    }
    if (!module_.SameSession(Index, session)) return;
    state.Handled += used;
    bytes += used;
    // Its countdown starts once the message is stored, or the login decided.
    if (data_.Storing(Index) || auth_.Waiting(Index)) continue;
    if (ended) {
      ++lines;
      timeouts_.Ended(Index);
    } else if (data) {
      timeouts_.DataTaken(Index, used);
    }
  }
  if (module_.SameSession(Index, session) && state.HungUp) timeouts_.SMTPConnect_Close(Index);
}

void CommandInterpreter::Continue(int16_t Index) {
  Guarded(Index, [&] { Work(Index); });
}

size_t CommandInterpreter::AssembleLine(int16_t Index, std::string_view text, bool& ended) {
  std::string& buffer = module_.LineBuffer[SMTPServerModule::Slot(Index)];
  SlotState& state = State(Index);
  for (size_t from = 0;;) {
    const size_t lf = text.find('\n', from);
    if (lf == std::string_view::npos) break;
    const bool afterCR = lf > 0 ? text[lf - 1] == '\r' : (!buffer.empty() && buffer.back() == '\r');
    if (!afterCR) {  // a bare LF is part of the line
      from = lf + 1;
      continue;
    }
    const size_t consumed = lf + 1;
    ended = true;
    if (state.Discarding) {
      state.Discarding = false;
      buffer.clear();
      if (auth_.Responding(Index)) {
        auth_.Overlong(Index);
      } else {
        module_.SendReply(Index, replies::SyntaxError);
      }
    } else if (buffer.empty()) {
      // A view into the arrival, which the session's end during a reply's yield releases.
      const std::string_view line = text.substr(0, consumed - 2);
      const bool secret = HoldsLogin(Index, line);
      const SessionId session = module_.Session(Index);
      RunLine(Index, line);
      if (secret && module_.SameSession(Index, session)) WipeArrived(Index, line);
    } else {
      buffer.append(text.substr(0, consumed));
      std::string line = std::move(buffer);
      buffer.clear();
      line.resize(line.size() - 2);
      const bool secret = HoldsLogin(Index, line);
      const SessionId session = module_.Session(Index);
      RunLine(Index, line);
      if (secret) {
        SecretText::Wipe(line.data(), line.size());
        if (module_.SameSession(Index, session)) WipeArrived(Index, text.substr(0, consumed));
      }
    }
    return consumed;
  }
  // No complete line yet: keep it, but never more than the limit (and a CR that may pair with
  // the LF of the next arrival).
  buffer.append(text);
  if (!state.Discarding && buffer.size() <= auth_.LineLimit(Index) + 1) return text.size();
  state.Discarding = true;
  const bool endsInCR = buffer.back() == '\r';
  std::string().swap(buffer);  // the memory of a line too long to keep goes too
  if (endsInCR) buffer.push_back('\r');
  return text.size();
}

CommandInterpreter::Split CommandInterpreter::SplitLine(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

void CommandInterpreter::RunLine(int16_t Index, std::string_view line) {
  // The line is a view into text that the slot's buffer or arrival owns; the buffer is already
  // empty, and nothing of this slot can change the arrival during a yield.
  if (auth_.Responding(Index)) {
    if (line.size() > limits::MaxAuthLine) return auth_.Overlong(Index);
    return auth_.Response(Index, line);
  }
  if (line.size() > limits::MaxCommandLine) {
    module_.SendReply(Index, replies::SyntaxError);
    return;
  }
  const auto [word, argument] = SplitLine(line);
  for (const Command& command : Commands) {
    if (EqualsNoCase(word, command.Word)) {
      if (Admitted(Index, command)) (this->*command.Handler)(Index, argument);
      return;
    }
  }
  module_.SendReply(Index, replies::SyntaxError);
}

bool CommandInterpreter::Admitted(int16_t Index, const Command& command) {
  const Gates& needs = command.Needs;
  if (needs.Offered && !(this->*needs.Offered)(Index)) {
    module_.SendReply(Index, replies::SyntaxError);
    return false;
  }
  if (needs.Mail && RefusedInClear(Index)) return false;
  const SessionState& session = module_.State(Index);
  const bool extended = session.Greeting.Extended;
  const bool inside = session.Transaction.MailGiven;
  if ((needs.ExtendedOnly && !extended) ||
      (extended && needs.Where == Transaction::Inside && !inside) ||
      (extended && needs.Where == Transaction::Outside && inside)) {
    module_.SendReply(Index, replies::BadSequence);
    return false;
  }
  return true;
}

bool CommandInterpreter::AuthOffered(int16_t) const {
  return module_.Auth.Offered;
}

bool CommandInterpreter::HoldsLogin(int16_t Index, std::string_view line) const {
  return auth_.Responding(Index) || EqualsNoCase(SplitLine(line).Command, "AUTH");
}

void CommandInterpreter::WipeArrived(int16_t Index, std::string_view part) {
  std::string& arrival = module_.Received[SMTPServerModule::Slot(Index)];
  const size_t at = static_cast<size_t>(part.data() - arrival.data());
  SecretText::Wipe(arrival.data() + at, part.size());
}

const Reply* CommandInterpreter::Refusal(const MailArgument& argument) {
  switch (argument.Result) {
    case MailArgument::Verdict::Syntax:
      return &replies::ArgumentSyntax;
    case MailArgument::Verdict::NotRecognized:
      return &replies::ParameterNotRecognized;
    case MailArgument::Verdict::TooBig:
      return &replies::MessageTooBig;
    case MailArgument::Verdict::Ok:
      break;
  }
  return nullptr;
}

void CommandInterpreter::HELO(int16_t Index, std::string_view Argument) {
  module_.State(Index).EndTransaction();
  SessionState::GreetingState& greeting = module_.State(Index).Greeting;
  greeting.Extended = false;
  greeting.Name.assign(Argument);
  module_.SendReply(Index, replies::Ok);
}

void CommandInterpreter::EHLO(int16_t Index, std::string_view Argument) {
  if (Argument.find_first_not_of(' ') == std::string_view::npos) {
    module_.SendReply(Index, replies::ArgumentSyntax);
    return;
  }
  module_.State(Index).EndTransaction();
  SessionState::GreetingState& greeting = module_.State(Index).Greeting;
  greeting.Extended = true;
  greeting.Name.assign(Argument);
  Offers offers;
  offers.StartTls =
      module_.Credentials && !module_.TlsImplicit && module_.State(Index).Tls == TlsPhase::Plain;
  offers.Auth = auth_.Offer(Index);
  module_.SendReply(Index, Reply::Built(replies::EhloCode, EhloReply(offers)));
}

bool CommandInterpreter::RefusedInClear(int16_t Index) {
  if (!module_.TlsRequired || module_.State(Index).Tls == TlsPhase::Encrypted) {
    return auth_.RefusedUnauthenticated(Index);
  }
  module_.SendReply(Index, replies::MustStartTls);
  return true;
}

void CommandInterpreter::AUTH(int16_t Index, std::string_view Argument) {
  auth_.AUTH(Index, Argument);
}

void CommandInterpreter::STARTTLS(int16_t Index, std::string_view Argument) {
  SessionState& session = module_.State(Index);
  if (!Argument.empty()) return module_.SendReply(Index, replies::ArgumentSyntax);
  if (session.Tls == TlsPhase::Encrypted) return module_.SendReply(Index, replies::BadSequence);
  if (!module_.Credentials || module_.TlsImplicit) {
    return module_.SendReply(Index, replies::TlsNotAvailable);
  }
  const SessionId id = module_.Session(Index);
  session.Tls = TlsPhase::Upgrading;  // from now on nothing more of the clear text is read
  module_.SendReply(Index, replies::ReadyToStartTls);
  if (!module_.SameSession(Index, id)) return;
  module_.SMTPConnect(Index).StartTls(module_.Credentials);
}

void CommandInterpreter::Upgraded(int16_t Index) {
  module_.State(Index).AsAfterGreeting();
  MailRecord& mail = module_.Mails[SMTPServerModule::Slot(Index)];
  mail.Sender.clear();
  mail.Recipient.clear();
}

void CommandInterpreter::MAIL(int16_t Index, std::string_view Argument) {
  const size_t i = SMTPServerModule::Slot(Index);
  if (Extended(Index)) {
    if (const Reply* refusal = Refusal(ReadMailArgument(Argument, PathRole::Sender))) {
      module_.SendReply(Index, *refusal);
      return;
    }
  }
  module_.Mails[i].Sender.assign(Argument);
  SessionState& session = module_.State(Index);
  session.EndTransaction();
  session.Transaction.MailGiven = Extended(Index);
  module_.SendReply(Index, replies::SenderOk);
}

void CommandInterpreter::RCPT(int16_t Index, std::string_view Argument) {
  SessionState& session = module_.State(Index);
  std::vector<std::string>& recipients = session.Transaction.Recipients;
  if (recipients.size() >= limits::MaxRecipients) {
    module_.SendReply(Index, replies::TooManyRecipients);
    return;
  }
  if (Extended(Index)) {
    if (const Reply* refusal = Refusal(ReadMailArgument(Argument, PathRole::Recipient))) {
      module_.SendReply(Index, *refusal);
      return;
    }
  }
  recipients.emplace_back(Argument);
  MailRecord& mail = module_.Mails[SMTPServerModule::Slot(Index)];
  // The record keeps the latest too: a later message without RCPT goes there.
  mail.Recipient.assign(Argument);
  module_.SendReply(Index, replies::RecipientOk);
}

void CommandInterpreter::DATA(int16_t Index, std::string_view) {
  const SessionState& session = module_.State(Index);
  if (session.Greeting.Extended && session.Transaction.Recipients.empty()) {
    module_.SendReply(Index, replies::NoValidRecipients);
    return;
  }
  data_.Begin(Index);
  module_.SendReply(Index, replies::StartMailInput);
}

void CommandInterpreter::RSET(int16_t Index, std::string_view) {
  module_.State(Index).EndTransaction();
  module_.SendReply(Index, replies::Ok);
}

void CommandInterpreter::NOOP(int16_t Index, std::string_view) {
  module_.SendReply(Index, replies::Ok);
}

void CommandInterpreter::QUIT(int16_t Index, std::string_view) {
  const SessionId session = module_.Session(Index);
  module_.SendReply(Index, replies::Goodbye);
  // A client admitted into the slot during the reply's yield is not this QUIT's to end.
  if (module_.SameSession(Index, session)) timeouts_.EndSession(Index);
}

}  // namespace smtp
