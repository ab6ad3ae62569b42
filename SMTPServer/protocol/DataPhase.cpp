// DataPhase - the end of a message, its reply and its delivery.
#include "SMTPServer/protocol/DataPhase.h"

#include <exception>

#include "SMTPServer/protocol/Limits.h"
#include "SMTPServer/protocol/Replies.h"

namespace smtp {

void DataPhase::Begin(int16_t Index) {
  const size_t i = SMTPServerModule::Slot(Index);
  module_.Mails[i].Body.clear();
  module_.ReuseSpareBody(module_.Mails[i].Body);
  module_.DataMode[i] = True;
  scanners_[i].Begin(limits::MaxMessageSize);
}

DataScanner::Result DataPhase::Collect(int16_t Index, std::string_view text) {
  const size_t i = SMTPServerModule::Slot(Index);
  auto result = scanners_[i].Consume(text, module_.Mails[i].Body);
  if (result.ended) EndOfMessage(Index);
  return result;
}

void DataPhase::EndOfMessage(int16_t Index) {
  const size_t i = SMTPServerModule::Slot(Index);
  module_.DataMode[i] = False;
  if (scanners_[i].TooBig()) {
    module_.Mails[i].Body.clear();
    module_.Mails[i].Recipients.clear();
    module_.SendLine(Index, replies::MessageTooBig);
    return;
  }
  if (IsTrue(props_.SaveMessage)) {
    DeliverToSpool(Index);
  } else {
    DeliverByEvent(Index);
  }
}

void DataPhase::DeliverToSpool(int16_t Index) {
  // Stored before it is acknowledged: a 250 is a promise that the message is kept, for every
  // recipient.
  const size_t i = SMTPServerModule::Slot(Index);
  MailRecord& mail = module_.Mails[i];
  const uint32_t session = module_.SessionId[i];
  // The transaction ends here, whatever the outcome; its recipients go into the files.
  std::vector<std::string> recipients = std::move(mail.Recipients);
  mail.Recipients.clear();
  if (recipients.empty()) recipients.push_back(mail.Recipient);
  try {
    spool_.SaveMailFilesInBackground(
        mail.Sender, recipients, mail.Body,
        [this, Index, session](const std::vector<std::string>& paths, std::exception_ptr failure) {
          dispatch_.Resume(Index, [&] { Stored(Index, session, paths, failure); });
        });
  } catch (...) {
    module_.Loop().ReportError(std::current_exception());
    module_.SendLine(Index, replies::LocalError);
    return;
  }
  storing_[i] = true;
  dispatch_.Hold(Index);
  // The flush is the server's time, not the client's silence.
  timeouts_.StopTimer(Index);
}

void DataPhase::Stored(int16_t Index, uint32_t session, const std::vector<std::string>& paths,
                       std::exception_ptr failure) {
  storing_[SMTPServerModule::Slot(Index)] = false;
  // Replies only to the session that sent the message (a restart may have ended it meanwhile).
  const bool same = module_.SameSession(Index, session);
  if (same) timeouts_.ResetTimeout(Index);
  if (failure) {
    module_.Loop().ReportError(failure);
    if (same) module_.SendLine(Index, replies::LocalError);
  } else {
    if (same) module_.SendLine(Index, replies::MailReceived);
    // One file per recipient, announced in the order of their RCPT; a host that fails on one
    // still hears of the others.
    for (const std::string& path : paths) {
      try {
        spool_.RaiseNewMailFile(path);
      } catch (...) {
        module_.Loop().ReportError(std::current_exception());
      }
    }
  }
  if (resume_ && module_.SameSession(Index, session)) resume_(Index);
}

void DataPhase::DeliverByEvent(int16_t Index) {
  const size_t i = SMTPServerModule::Slot(Index);
  const uint32_t session = module_.SessionId[i];
  // Held aside across the reply's yield, so that what is delivered is the message whose marker
  // was found, even if the slot changes hands meanwhile.
  MailRecord mail = std::move(module_.Mails[i]);
  module_.Mails[i].Recipients.clear();
  std::vector<std::string> recipients = std::move(mail.Recipients);
  if (recipients.empty()) recipients.push_back(std::move(mail.Recipient));
  module_.SendLine(Index, replies::MailReceived);
  // Each event sees the message as received: every recipient but the last gets a copy, so a
  // host's assignments in one event reach no other. One copy at a time, whatever the count.
  std::string copy;
  Variant MsgFrom, MsgTo;
  for (size_t k = 0; k < recipients.size(); ++k) {
    const bool last = k + 1 == recipients.size();
    if (last) std::string().swap(copy);
    MsgFrom = last ? Variant(std::move(mail.Sender)) : Variant(mail.Sender);
    MsgTo = Variant(std::move(recipients[k]));
    std::string& MsgBody = last ? mail.Body : copy.assign(mail.Body);
    try {
      module_.Events().NewMailData(MsgFrom, MsgTo, MsgBody);
    } catch (...) {
      module_.Loop().ReportError(std::current_exception());
    }
  }
  if (!module_.SameSession(Index, session)) return;
  // The host's assignments in the last event stay: a later message without MAIL or RCPT carries
  // them.
  module_.Mails[i] = {MsgFrom.TakeString(), MsgTo.TakeString(), std::move(mail.Body), {}};
}

}  // namespace smtp
