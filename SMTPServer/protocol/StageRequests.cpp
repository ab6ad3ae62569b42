// StageRequests - the session's facts, and the arguments read as far as the session reads them.
#include "SMTPServer/protocol/StageRequests.h"

#include "SMTPServer/protocol/MailArgument.h"
#include "SMTPServer/protocol/MessageEnvelope.h"

namespace smtp {
namespace {

// The path and (after EHLO) the parameters of a MAIL or RCPT argument.
template <class Request>
void ReadArgument(Request& request, const SessionState& state, std::string_view argument,
                  PathRole role) {
  request.Argument.assign(argument);
  const MailArgument read = ReadMailArgument(argument, role);
  request.Path.assign(read.Path);
  request.Parameters.clear();
  if (!state.Greeting.Extended) return;
  for (const MailParameter& p : read.Parameters) {
    request.Parameters.push_back({std::string(p.Keyword), std::string(p.Value)});
  }
}

// Each accepted recipient, over what recipients held before.
void TellRecipients(std::vector<EnvelopeRecipient>& recipients,
                    const TransactionState& transaction) {
  recipients.resize(transaction.Recipients.size());
  for (size_t k = 0; k < recipients.size(); ++k) {
    const std::string& argument = transaction.Recipients[k];
    if (recipients[k].Argument == argument) continue;  // told at the last RCPT already
    recipients[k].Argument.assign(argument);
    recipients[k].Path.assign(ReadMailArgument(argument, PathRole::Recipient).Path);
  }
}

std::vector<EnvelopeRecipient> Recipients(const TransactionState& transaction) {
  std::vector<EnvelopeRecipient> recipients;
  TellRecipients(recipients, transaction);
  return recipients;
}

}  // namespace

ConnectRequest MakeConnectRequest(const SessionState& state, bool proxied) {
  ConnectRequest request;
  TellFacts(request, state);
  request.Proxied = proxied;
  return request;
}

GreetingRequest MakeGreetingRequest(const SessionState& state, std::string_view name, bool ehlo) {
  GreetingRequest request;
  TellFacts(request, state);
  request.Name = name;
  request.Ehlo = ehlo;
  return request;
}

SenderRequest MakeSenderRequest(const SessionState& state, std::string_view argument) {
  SenderRequest request;
  TellFacts(request, state);
  ReadArgument(request, state, argument, PathRole::Sender);
  return request;
}

void FillRecipientRequest(RecipientRequest& request, const SessionState& state,
                          const MailRecord& mail, std::string_view argument) {
  TellFacts(request, state);
  request.Sender.assign(mail.Sender);
  ReadArgument(request, state, argument, PathRole::Recipient);
  TellRecipients(request.Accepted, state.Transaction);
}

DataRequest MakeDataRequest(const SessionState& state, const MailRecord& mail) {
  DataRequest request;
  TellFacts(request, state);
  request.Sender = mail.Sender;
  request.Recipients = Recipients(state.Transaction);
  // Without RCPT in its transaction (after HELO) the message goes to the record's recipient.
  if (request.Recipients.empty()) {
    request.Recipients.push_back(
        {mail.Recipient, std::string(ReadMailArgument(mail.Recipient, PathRole::Recipient).Path)});
  }
  return request;
}

CloseReport MakeCloseReport(const SessionState& state, SessionEnd how) {
  CloseReport report;
  TellFacts(report, state);
  report.How = how;
  return report;
}

}  // namespace smtp
