// MessageEnvelope - the session's facts and the transaction's arguments, read.
#include "SMTPServer/protocol/MessageEnvelope.h"

#include "SMTPServer/protocol/MailArgument.h"

namespace smtp {
namespace {

// The path of an argument, as far as it could be read (a plain session's need not be).
std::string PathOf(const MailArgument& read) {
  return std::string(read.Path);
}

}  // namespace

Envelope MakeEnvelope(const SessionState& session, const TransactionState& transaction,
                      const MailRecord& mail) {
  Envelope envelope;
  envelope.Session = session.Identity;
  envelope.ClientAddress = session.Client.IP;
  envelope.ClientPort = session.Client.Port;
  envelope.ServerAddress = session.Server.IP;
  envelope.ServerPort = session.Server.Port;
  envelope.TlsProtocol = session.Negotiated.Protocol;  // empty unless encrypted
  envelope.TlsCipher = session.Negotiated.Cipher;
  envelope.Greeting = session.Greeting.Name;
  envelope.Extended = session.Greeting.Extended;
  envelope.Sender = mail.Sender;
  const MailArgument sender = ReadMailArgument(mail.Sender, PathRole::Sender);
  envelope.SenderPath = PathOf(sender);
  if (session.Greeting.Extended) {
    for (const MailParameter& p : sender.Parameters) {
      envelope.Parameters.push_back({std::string(p.Keyword), std::string(p.Value)});
    }
  }
  // Without RCPT in its transaction (a plain session), the message goes to the last recipient.
  auto add = [&](const std::string& argument) {
    envelope.Recipients.push_back(
        {argument, PathOf(ReadMailArgument(argument, PathRole::Recipient))});
  };
  if (transaction.Recipients.empty()) {
    add(mail.Recipient);
  } else {
    for (const std::string& argument : transaction.Recipients) add(argument);
  }
  envelope.Received = std::chrono::system_clock::now();
  envelope.Body = mail.Body;
  envelope.User = session.Auth.User;
  return envelope;
}

}  // namespace smtp
