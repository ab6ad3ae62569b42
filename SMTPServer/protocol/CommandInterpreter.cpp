// CommandInterpreter - line assembly, the split, the command table and its handlers.
#include "SMTPServer/protocol/CommandInterpreter.h"

#include <optional>
#include <utility>

#include "SMTPServer/protocol/EhloReply.h"
#include "SMTPServer/protocol/MailArgument.h"
#include "SMTPServer/protocol/StageRequests.h"
#include "SMTPServer/types/NoCase.h"
#include "SMTPServer/wire/Limits.h"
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
    {"BDAT",
     &CommandInterpreter::BDAT,
     {.Offered = &CommandInterpreter::ChunkingOffered,
      .Chunk = true,
      .Mail = true,
      .Where = Where::Inside}},
    {"HELO", &CommandInterpreter::HELO, {.Offered = &CommandInterpreter::SmtpOffered}},
    {"EHLO", &CommandInterpreter::EHLO, {.Offered = &CommandInterpreter::SmtpOffered}},
    {"LHLO", &CommandInterpreter::LHLO, {.Offered = &CommandInterpreter::LmtpOffered}},
    {"RSET", &CommandInterpreter::RSET, {}},
    {"NOOP", &CommandInterpreter::NOOP, {}},
    {"QUIT", &CommandInterpreter::QUIT, {}},
    {"STARTTLS", &CommandInterpreter::STARTTLS, {.Offered = &CommandInterpreter::TlsOffered}},
    {"AUTH",
     &CommandInterpreter::AUTH,
     {.Offered = &CommandInterpreter::AuthOffered, .ExtendedOnly = true, .Where = Where::Outside}},
};

std::span<const CommandInterpreter::Command> CommandInterpreter::Table() {
  return Commands;
}

size_t CommandInterpreter::AssembleLine(int16_t Index, std::string_view text, bool& ended) {
  std::string& buffer = table_.LineBuffer[SMTPServerModule::Slot(Index)];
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
      LineTooLong(Index);
    } else if (buffer.empty()) {
      // A view into the arrival, which the session's end during a reply's yield releases.
      const std::string_view line = text.substr(0, consumed - 2);
      const bool secret = HoldsLogin(Index, line);
      const SessionId session = table_.Session(Index);
      RunLine(Index, line);
      if (secret && table_.SameSession(Index, session)) WipeArrived(Index, line);
    } else {
      buffer.append(text.substr(0, consumed));
      std::string line = std::move(buffer);
      buffer.clear();
      line.resize(line.size() - 2);
      const bool secret = HoldsLogin(Index, line);
      const SessionId session = table_.Session(Index);
      RunLine(Index, line);
      if (secret) {
        SecretText::Wipe(line.data(), line.size());
        if (table_.SameSession(Index, session)) WipeArrived(Index, text.substr(0, consumed));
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
  // Behind decisions of the host's, only a RCPT is asked at once; any other command waits for
  // them, since what it means depends on their answers.
  if (stages_.Waiting(Index) &&
      (stages_.Holding(Index) || !EqualsNoCase(SplitLine(line).Command, "RCPT"))) {
    return stages_.Defer(Index, line);
  }
  if (line.size() > auth_.LineLimit(Index)) return LineTooLong(Index);
  // Inside a login exchange a line is its response, no command.
  if (auth_.Responding(Index)) return auth_.Response(Index, line);
  const auto [word, argument] = SplitLine(line);
  for (const Command& command : Commands) {
    if (EqualsNoCase(word, command.Word)) {
      const SessionId session = table_.Session(Index);
      if (Admitted(Index, command, argument)) (this->*command.Handler)(Index, argument);
      if (command.Needs.Chunk && table_.SameSession(Index, session)) chunks_.Ran(Index);
      return;
    }
  }
  Refuse(Index, replies::SyntaxError);
}

void CommandInterpreter::Refuse(int16_t Index, const Reply& reply) {
  // A pipelined RCPT is read while earlier ones wait for the host: the server's own refusal of
  // a line takes its turn behind them.
  stages_.ReplyInTurn(Index, reply);
}

bool CommandInterpreter::Admitted(int16_t Index, const Command& command,
                                  std::string_view argument) {
  const Gates& needs = command.Needs;
  if (needs.Offered && !(this->*needs.Offered)(Index)) {
    Refuse(Index, replies::SyntaxError);
    return false;
  }
  if (needs.Chunk && !chunks_.Announce(Index, argument)) return false;
  if (needs.Mail && RefusedInClear(Index)) return false;
  const SessionState& state = table_.State(Index);
  const bool extended = state.Greeting.Extended;
  const bool inside = state.Transaction.MailGiven;
  // LMTP has no plain session: mail waits for LHLO.
  if ((needs.ExtendedOnly && !extended) || (needs.Mail && table_.Lmtp && !extended) ||
      (extended && needs.Where == Transaction::Inside && !inside) ||
      (extended && needs.Where == Transaction::Outside && inside)) {
    Refuse(Index, replies::BadSequence);
    return false;
  }
  return true;
}

bool CommandInterpreter::AuthOffered(int16_t) const {
  return table_.Auth.Offered;
}

bool CommandInterpreter::TlsOffered(int16_t) const {
  return table_.Credentials != nullptr;
}

bool CommandInterpreter::SmtpOffered(int16_t) const {
  return !table_.Lmtp;
}

bool CommandInterpreter::LmtpOffered(int16_t) const {
  return table_.Lmtp;
}

void CommandInterpreter::LineTooLong(int16_t Index) {
  if (auth_.Responding(Index)) return auth_.Overlong(Index);
  Refuse(Index, replies::SyntaxError);
}

bool CommandInterpreter::HoldsLogin(int16_t Index, std::string_view line) const {
  return auth_.Responding(Index) || EqualsNoCase(SplitLine(line).Command, "AUTH");
}

void CommandInterpreter::WipeArrived(int16_t Index, std::string_view part) {
  std::string& arrival = table_.Received[SMTPServerModule::Slot(Index)];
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
  if (!stages_.Asks(&StageEvents::Greeting)) return Greeted(Index, Argument, false);
  stages_.AskStage(Index, HostStages::Wait::Holds, &StageEvents::Greeting,
                   MakeGreetingRequest(table_.State(Index), Argument, false),
                   [this, Index, name = std::string(Argument)] { Greeted(Index, name, false); });
}

// LMTP's greeting is EHLO's, and so is all that follows it (Greeted tells them apart).
void CommandInterpreter::LHLO(int16_t Index, std::string_view Argument) {
  EHLO(Index, Argument);
}

void CommandInterpreter::EHLO(int16_t Index, std::string_view Argument) {
  if (Argument.find_first_not_of(' ') == std::string_view::npos) {
    table_.SendReply(Index, replies::ArgumentSyntax);
    return;
  }
  if (!stages_.Asks(&StageEvents::Greeting)) return Greeted(Index, Argument, true);
  stages_.AskStage(Index, HostStages::Wait::Holds, &StageEvents::Greeting,
                   MakeGreetingRequest(table_.State(Index), Argument, true),
                   [this, Index, name = std::string(Argument)] { Greeted(Index, name, true); });
}

void CommandInterpreter::Greeted(int16_t Index, std::string_view name, bool ehlo) {
  EndTransaction(Index);
  SessionState::GreetingState& greeting = table_.State(Index).Greeting;
  greeting.Extended = ehlo;
  greeting.Name.assign(name);
  // LMTP requires the enhanced codes (RFC 2033 section 5).
  const bool enhanced = table_.Speaking.EnhancedStatusCodes || table_.Lmtp;
  table_.State(Index).Replies.Enhanced = ehlo && enhanced;
  if (!ehlo) return table_.SendReply(Index, replies::Ok);
  Offers offers;
  offers.EnhancedCodes = enhanced;
  offers.ServerName = table_.Speaking.ServerName;
  offers.StartTls =
      table_.Credentials && !table_.TlsImplicit && table_.State(Index).Tls == TlsPhase::Plain;
  offers.Auth = auth_.Offer(Index);
  table_.SendReply(Index, Reply::Built(replies::EhloCode, EhloReply(offers, table_.Limits)));
}

bool CommandInterpreter::RefusedInClear(int16_t Index) {
  if (!table_.TlsRequired || table_.State(Index).Tls == TlsPhase::Encrypted) {
    if (!auth_.Unauthenticated(Index)) return false;
    Refuse(Index, replies::AuthRequired);
    return true;
  }
  Refuse(Index, replies::MustStartTls);
  return true;
}

bool CommandInterpreter::WithinClientLimit(int16_t Index,
                                           bool (ClientLimitTable::*take)(const ClientKey&,
                                                                          ClientLimitTable::Time)) {
  const ClientHold& client = table_.State(Index).PerClient;
  return !client.Table() || (client.Table()->*take)(client.Key(), table_.Clock());
}

void CommandInterpreter::AUTH(int16_t Index, std::string_view Argument) {
  auth_.AUTH(Index, Argument);
}

void CommandInterpreter::STARTTLS(int16_t Index, std::string_view Argument) {
  SessionState& state = table_.State(Index);
  if (!Argument.empty()) return table_.SendReply(Index, replies::ArgumentSyntax);
  if (state.Tls == TlsPhase::Encrypted) return table_.SendReply(Index, replies::BadSequence);
  // Set up, but its listener's sessions begin encrypted: none can start one.
  if (table_.TlsImplicit) return table_.SendReply(Index, replies::TlsNotAvailable);
  const SessionId id = table_.Session(Index);
  state.Tls = TlsPhase::Upgrading;  // from now on nothing more of the clear text is read
  table_.SendReply(Index, replies::ReadyToStartTls);
  if (!table_.SameSession(Index, id)) return;
  table_.SMTPConnect(Index).StartTls(table_.Credentials);
}

void CommandInterpreter::Upgraded(int16_t Index) {
  chunks_.Drop(Index);
  table_.State(Index).AsAfterGreeting();
  MailRecord& mail = table_.Mails[SMTPServerModule::Slot(Index)];
  mail.Sender.clear();
  mail.Recipient.clear();
}

void CommandInterpreter::MAIL(int16_t Index, std::string_view Argument) {
  bool binary = false;
  if (Extended(Index)) {
    const MailArgument read =
        ReadMailArgument(Argument, PathRole::Sender, table_.Limits.MaxMessageSize);
    if (const Reply* refusal = Refusal(read)) return table_.SendReply(Index, *refusal);
    binary = read.Body == BodyType::BinaryMime;
  }
  if (!WithinClientLimit(Index, &ClientLimitTable::Message)) {
    return table_.SendReply(Index, replies::TooManyMessagesFromClient);
  }
  if (!stages_.Asks(&StageEvents::Sender)) return SenderTaken(Index, Argument, binary);
  stages_.AskStage(Index, HostStages::Wait::Holds, &StageEvents::Sender,
                   MakeSenderRequest(table_.State(Index), Argument),
                   [this, Index, argument = std::string(Argument), binary] {
                     SenderTaken(Index, argument, binary);
                   });
}

void CommandInterpreter::SenderTaken(int16_t Index, std::string_view argument, bool binary) {
  table_.Mails[SMTPServerModule::Slot(Index)].Sender.assign(argument);
  SessionState& state = table_.State(Index);
  state.EndTransaction();
  state.Transaction.MailGiven = Extended(Index);
  state.Transaction.BinaryMime = binary;
  table_.SendReply(Index, replies::SenderOk);
}

void CommandInterpreter::RCPT(int16_t Index, std::string_view Argument) {
  SessionState& state = table_.State(Index);
  // A message in chunks is begun for the recipients it had: one taken now would get no copy.
  if (state.Transaction.Chunks) return stages_.ReplyInTurn(Index, replies::BadSequence);
  // Those the host still decides count: each may yet be taken.
  if (state.Transaction.Recipients.size() + stages_.Outstanding(Index) >=
      table_.Limits.MaxRecipients) {
    return stages_.ReplyInTurn(Index, replies::TooManyRecipients);
  }
  if (Extended(Index)) {
    if (const Reply* refusal = Refusal(ReadMailArgument(Argument, PathRole::Recipient))) {
      return stages_.ReplyInTurn(Index, *refusal);
    }
  }
  if (!WithinClientLimit(Index, &ClientLimitTable::Recipient)) {
    return stages_.ReplyInTurn(Index, replies::TooManyRecipientsFromClient);
  }
  if (!stages_.Waiting(Index) && !stages_.Asks(&StageEvents::Recipient)) {
    return RecipientTaken(Index, Argument);
  }
  // A handler that leads to another RCPT during its call: that one fills a request of its own.
  std::optional<RecipientRequest> spare;
  RecipientRequest& request =
      std::exchange(askingRecipient_, true) ? spare.emplace() : recipientRequest_;
  const struct Release {
    bool& asking;
    bool mine;
    ~Release() {
      if (mine) asking = false;
    }
  } release{askingRecipient_, !spare};
  FillRecipientRequest(request, state, table_.Mails[SMTPServerModule::Slot(Index)], Argument);
  stages_.AskStage(Index, HostStages::Wait::Reads, &StageEvents::Recipient, request,
                   RecipientTaker{this, Index, Argument},
                   [this, Index] { table_.State(Index).Transaction.RecipientRefused = true; });
}

void CommandInterpreter::RecipientTaker::operator()() const {
  self->RecipientTaken(Index, argument);
}

std::function<void()> CommandInterpreter::RecipientTaker::Kept() const {
  return [self = self, Index = Index, kept = std::string(argument)] {
    self->RecipientTaken(Index, kept);
  };
}

void CommandInterpreter::RecipientTaken(int16_t Index, std::string_view argument) {
  table_.State(Index).Transaction.Recipients.emplace_back(argument);
  MailRecord& mail = table_.Mails[SMTPServerModule::Slot(Index)];
  // The record keeps the latest too: a later message without RCPT goes there.
  mail.Recipient.assign(argument);
  table_.SendReply(Index, replies::RecipientOk);
}

void CommandInterpreter::DATA(int16_t Index, std::string_view) {
  const SessionState& state = table_.State(Index);
  if (!chunks_.AllowsData(Index)) return table_.SendReply(Index, replies::BadSequence);
  if (state.Transaction.Recipients.empty()) {
    if (state.Greeting.Extended) return table_.SendReply(Index, replies::NoValidRecipients);
    // After HELO a message without RCPT goes to the record's recipient; one whose every RCPT
    // the host refused goes nowhere.
    if (state.Transaction.RecipientRefused) {
      return table_.SendReply(Index, replies::NoRecipientTaken);
    }
  }
  if (!stages_.Asks(&StageEvents::Data)) return DataStarts(Index);
  stages_.AskStage(
      Index, HostStages::Wait::Holds, &StageEvents::Data,
      MakeDataRequest(state, table_.Mails[SMTPServerModule::Slot(Index)]),
      [this, Index] { DataStarts(Index); },
      [this, Index] { table_.State(Index).EndTransaction(); });
}

void CommandInterpreter::DataStarts(int16_t Index) {
  data_.Begin(Index);
  table_.SendReply(Index, replies::StartMailInput);
}

void CommandInterpreter::BDAT(int16_t Index, std::string_view Argument) {
  chunks_.BDAT(Index, Argument);
}

void CommandInterpreter::EndTransaction(int16_t Index) {
  chunks_.Drop(Index);
  table_.State(Index).EndTransaction();
}

void CommandInterpreter::RSET(int16_t Index, std::string_view) {
  EndTransaction(Index);
  table_.SendReply(Index, replies::Ok);
}

void CommandInterpreter::NOOP(int16_t Index, std::string_view) {
  table_.SendReply(Index, replies::Ok);
}

void CommandInterpreter::QUIT(int16_t Index, std::string_view) {
  const SessionId session = table_.Session(Index);
  table_.SendReply(Index, replies::Goodbye);
  // A client admitted into the slot during the reply's yield is not this QUIT's to end.
  if (!table_.SameSession(Index, session)) return;
  table_.State(Index).Ending = SessionEnd::Quit;
  timeouts_.EndSession(Index);
}

}  // namespace smtp
