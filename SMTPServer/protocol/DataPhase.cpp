// DataPhase - the end of a message, its reply and its delivery.
#include "SMTPServer/protocol/DataPhase.h"

#include <exception>

#include "SMTPServer/protocol/Limits.h"
#include "SMTPServer/protocol/Replies.h"

namespace smtp {

void DataPhase::Begin(int16_t Index) {
  const size_t i = SMTPServerModule::Slot(Index);
  module_.Mails[i].Body.clear();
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
  // Stored before it is acknowledged: a 250 is a promise that the message is kept.
  const size_t i = SMTPServerModule::Slot(Index);
  const MailRecord& mail = module_.Mails[i];
  const uint32_t session = module_.SessionId[i];
  try {
    spool_.SaveMailFileInBackground(
        mail.Sender, mail.Recipient, mail.Body,
        [this, Index, session](const std::string& path, std::exception_ptr failure) {
          dispatch_.Resume(Index, [&] { Stored(Index, session, path, failure); });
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

void DataPhase::Stored(int16_t Index, uint32_t session, const std::string& path,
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
    try {
      spool_.RaiseNewMailFile(path);
    } catch (...) {
      module_.Loop().ReportError(std::current_exception());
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
  module_.SendLine(Index, replies::MailReceived);
  Variant MsgFrom(std::move(mail.Sender));
  Variant MsgTo(std::move(mail.Recipient));
  try {
    module_.Events().NewMailData(MsgFrom, MsgTo, mail.Body);
  } catch (...) {
    module_.Loop().ReportError(std::current_exception());
  }
  if (!module_.SameSession(Index, session)) return;
  // The host's assignments stay: a later message without MAIL or RCPT carries them.
  module_.Mails[i] = {MsgFrom.TakeString(), MsgTo.TakeString(), std::move(mail.Body)};
}

}  // namespace smtp
