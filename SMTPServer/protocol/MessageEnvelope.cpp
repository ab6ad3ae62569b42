// MessageEnvelope - the session's facts and the transaction's arguments, read.
#include "SMTPServer/protocol/MessageEnvelope.h"

#include "SMTPServer/protocol/MailArgument.h"
#include "SMTPServer/types/SMTPError.h"
#include "SMTPServer/wire/Replies.h"

namespace smtp {
namespace {

// The path of an argument, as far as it could be read (a plain session's need not be).
std::string PathOf(const MailArgument& read) {
  // Copied, because the view points into the argument's text. It is empty when reading stopped
  // before the path, but a path followed by bad parameters is still returned.
  return std::string(read.Path);
}

}  // namespace

// Works on the base part of a larger record: MakeEnvelope passes its whole envelope here and then
// adds what belongs to the message.
void TellFacts(SessionFacts& facts, const SessionState& state) {
  facts.Session = state.Identity;
  facts.ClientAddress = state.Client.IP;
  facts.ClientPort = state.Client.Port;
  facts.ServerAddress = state.Server.IP;
  facts.ServerPort = state.Server.Port;
  facts.TlsProtocol = state.Negotiated.Protocol;  // empty unless encrypted
  facts.TlsCipher = state.Negotiated.Cipher;
  facts.TlsClientSubject = state.Negotiated.ClientSubject;
  facts.TlsClientVerified = state.Negotiated.ClientVerified;
  facts.Greeting = state.Greeting.Name;
  facts.Extended = state.Greeting.Extended;
  facts.User = state.Auth.User;
}

Envelope MakeEnvelope(const SessionState& state, const TransactionState& transaction,
                      const MailRecord& mail) {
  Envelope envelope;
  TellFacts(envelope, state);
  envelope.Sender = mail.Sender;
  // The verdict in Result is not consulted here: the path is taken as far as it was read, and
  // Sender above keeps the argument as sent.
  const MailArgument sender = ReadMailArgument(mail.Sender, PathRole::Sender);
  envelope.SenderPath = PathOf(sender);
  // A plain session's argument may happen to parse as having parameters, so they are passed on
  // only when the greeting was extended.
  if (state.Greeting.Extended) {
    for (const MailParameter& p : sender.Parameters) {
      envelope.Parameters.push_back({std::string(p.Keyword), std::string(p.Value)});
    }
  }
  // Without RCPT in its transaction (a plain session), the message goes to the last recipient.
  auto add = [&](const std::string& argument) {
    // Each recipient is given twice, as the argument sent and as the path read from it.
    envelope.Recipients.push_back(
        {argument, PathOf(ReadMailArgument(argument, PathRole::Recipient))});
  };
  if (transaction.Recipients.empty()) {
    add(mail.Recipient);
  } else {
    for (const std::string& argument : transaction.Recipients) add(argument);
  }
  // The moment the envelope is built, not the start of the transaction.
  envelope.Received = std::chrono::system_clock::now();
  envelope.Body = mail.Body;
  return envelope;
}

// Acceptance is tested first, so the reply text is checked only for a refusal. A verdict that is
// returned is therefore a refusal that IsSendable has passed.
std::optional<MessageVerdict> RefusalOf(const MessageVerdict& verdict, std::string_view who) {
  if (verdict.Accepted()) return std::nullopt;
  if (!IsSendable(verdict)) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    std::string(who) + " refused a message with \"" +
                        verdict.Reply().substr(0, 80) +
                        "\", which is not a 4xx or 5xx reply (of one code on every line); the "
                        "client was told 451");
  }
  return verdict;
}

HostReply LocalErrorReply() {
  const smtp::Reply& failed = replies::LocalError;
  return HostReply{failed.Code, std::string(failed.Enhanced), std::string(failed.Text)};
}

}  // namespace smtp
