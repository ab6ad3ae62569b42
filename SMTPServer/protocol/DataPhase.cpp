// DataPhase - the end of a message, its reply and its delivery.
#include "SMTPServer/protocol/DataPhase.h"

#include <exception>
#include <utility>

#include "SMTPServer/protocol/Limits.h"
#include "SMTPServer/protocol/MessageEnvelope.h"
#include "SMTPServer/protocol/Replies.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp {

void DataPhase::Begin(int16_t Index) {
  const size_t i = SMTPServerModule::Slot(Index);
  module_.Mails[i].Body.clear();
  module_.ReuseSpareBody(module_.Mails[i].Body);
  module_.DataMode[i] = True;
  module_.State(Index).Transaction.Scanner.Begin(limits::MaxMessageSize);
}

DataScanner::Result DataPhase::Collect(int16_t Index, std::string_view text) {
  const size_t i = SMTPServerModule::Slot(Index);
  auto result = module_.State(Index).Transaction.Scanner.Consume(text, module_.Mails[i].Body);
  if (result.ended) EndOfMessage(Index);
  return result;
}

void DataPhase::EndOfMessage(int16_t Index) {
  const size_t i = SMTPServerModule::Slot(Index);
  module_.DataMode[i] = False;
  // The transaction ends with its message, whatever its reply.
  TransactionState ended = module_.State(Index).EndTransaction();
  const DataScanner& scanner = ended.Scanner;
  if (scanner.TooBig()) {
    module_.Mails[i].Body.clear();
    module_.SendLine(Index, replies::MessageTooBig);
    return;
  }
  if (const std::exception_ptr failure = scanner.Failure()) {
    // Part of it could not be kept: a shortened message is no message.
    module_.Mails[i].Body.clear();
    module_.Loop().ReportError(failure);
    module_.SendLine(Index, replies::LocalError);
    return;
  }
  const SessionId session = module_.Session(Index);
  const std::string refusal = AskHost(Index, ended);
  if (!module_.SameSession(Index, session)) return;  // the host restarted the server meanwhile
  if (!refusal.empty()) {
    module_.Mails[i].Body.clear();
    module_.SendLine(Index, refusal);
    return;
  }
  if (IsTrue(props_.SaveMessage)) {
    DeliverToSpool(Index, std::move(ended.Recipients));
  } else {
    DeliverByEvent(Index, std::move(ended.Recipients));
  }
}

std::string DataPhase::AskHost(int16_t Index, const TransactionState& transaction) {
  if (!module_.Events().HearsMessages()) return {};
  try {
    const Envelope envelope = MakeEnvelope(module_.State(Index), transaction,
                                           module_.Mails[SMTPServerModule::Slot(Index)]);
    MessageVerdict verdict = module_.Events().Message(envelope);
    if (verdict.Accepted()) return {};
    if (!IsRefusalLine(verdict.Reply())) {
      throw SMTPError(ErrorNumber::InvalidArgument,
                      "the message handler refused a message with \"" +
                          verdict.Reply().substr(0, 80) +
                          "\", which is not a 4xx or 5xx reply line; the client was told 451");
    }
    return verdict.Reply();
  } catch (...) {
    module_.Loop().ReportError(std::current_exception());
    return std::string(replies::LocalError);
  }
}

void DataPhase::DeliverToSpool(int16_t Index, std::vector<std::string> recipients) {
  // Stored before it is acknowledged: a 250 is a promise that the message is kept, for every
  // recipient.
  const size_t i = SMTPServerModule::Slot(Index);
  MailRecord& mail = module_.Mails[i];
  const SessionId session = module_.Session(Index);
  // The transaction's recipients go into the files.
  if (recipients.empty()) recipients.push_back(mail.Recipient);
  // The flush is the server's time, not the client's silence.
  timeouts_.StopTimer(Index);
  try {
    // The store keeps the one copy of the message that every recipient's file is written from.
    spool_.SaveMailFilesInBackground(
        mail.Sender, recipients, std::move(mail.Body),
        [this, Index, session](const std::vector<std::string>& paths, std::exception_ptr failure) {
          dispatch_.Resume(Index, [&] { Stored(Index, session, paths, failure); });
        });
  } catch (...) {
    module_.Loop().ReportError(std::current_exception());
    timeouts_.ResetTimeout(Index);
    module_.SendLine(Index, replies::LocalError);
    return;
  }
  module_.Record(Index).Save = {.Storing = true, .Abandoned = false};
  dispatch_.Hold(Index);
}

void DataPhase::Abandon(int16_t Index) {
  module_.DataMode[SMTPServerModule::Slot(Index)] = False;
  SessionRecord::SaveState& save = module_.Record(Index).Save;
  if (save.Storing) save.Abandoned = true;
}

void DataPhase::Stored(int16_t Index, SessionId session, const std::vector<std::string>& paths,
                       std::exception_ptr failure) {
  try {
    Reply(Index, session, paths, failure);
  } catch (...) {
    // The client would wait for a reply that never comes.
    module_.Loop().ReportError(std::current_exception());
    if (module_.SameSession(Index, session)) timeouts_.EndSession(Index);
    return;
  }
  if (resume_ && module_.SameSession(Index, session)) resume_(Index);
}

void DataPhase::Reply(int16_t Index, SessionId session, const std::vector<std::string>& paths,
                      std::exception_ptr failure) {
  SessionRecord::SaveState& save = module_.Record(Index).Save;
  save.Storing = false;
  // Replies only to the session that sent the message (a restart may have ended it meanwhile).
  const bool same = module_.SameSession(Index, session);
  if (failure) {
    module_.Loop().ReportError(failure);
    if (same) {
      timeouts_.ResetTimeout(Index);
      module_.SendLine(Index, replies::LocalError);
    }
    return;
  }
  if (save.Abandoned) return spool_.Discard(paths);
  std::vector<std::string> FileNames;
  try {
    // Everything that may fail comes before the 250: after it, only the events are raised.
    FileNames = paths;
    if (same) {
      timeouts_.ResetTimeout(Index);
      module_.SendLine(Index, replies::MailReceived);
    }
  } catch (...) {
    // Not acknowledged, so not kept.
    spool_.Discard(paths);
    throw;
  }
  // One file per recipient, announced in the order of their RCPT; a host that fails on one
  // still hears of the others.
  for (std::string& FileName : FileNames) {
    try {
      spool_.RaiseNewMailFile(std::move(FileName));
    } catch (...) {
      module_.Loop().ReportError(std::current_exception());
    }
  }
}

void DataPhase::DeliverByEvent(int16_t Index, std::vector<std::string> recipients) {
  const size_t i = SMTPServerModule::Slot(Index);
  const SessionId session = module_.Session(Index);
  // Held aside across the reply's yield, so that what is delivered is the message whose marker
  // was found, even if the slot changes hands meanwhile.
  MailRecord mail = std::move(module_.Mails[i]);
  if (recipients.empty()) recipients.push_back(std::move(mail.Recipient));
  // Each event sees the message as received: every recipient but the last gets a copy, so a
  // host's assignments in one event reach no other. One copy at a time, whatever the count.
  // What the copies need is made before the 250, so that nothing can fail between it and the
  // events.
  std::vector<std::string> senders(recipients.size() - 1, mail.Sender);
  std::string copy;
  if (recipients.size() > 1) copy.reserve(mail.Body.size());
  module_.SendLine(Index, replies::MailReceived);
  Variant MsgFrom, MsgTo;
  for (size_t k = 0; k < recipients.size(); ++k) {
    // A turn per recipient: the other sessions go on between the copies of a large message.
    if (k > 0) Yield();
    const bool last = k + 1 == recipients.size();
    if (last) std::string().swap(copy);
    MsgFrom = Variant(last ? std::move(mail.Sender) : std::move(senders[k]));
    MsgTo = Variant(std::move(recipients[k]));
    try {
      std::string& MsgBody = last ? mail.Body : copy.assign(mail.Body);
      module_.Events().NewMailData(MsgFrom, MsgTo, MsgBody);
    } catch (...) {
      module_.Loop().ReportError(std::current_exception());
    }
  }
  if (!module_.SameSession(Index, session)) return;
  // The host's assignments in the last event stay: a later message without MAIL or RCPT carries
  // them.
  module_.Mails[i] = {MsgFrom.TakeString(), MsgTo.TakeString(), std::move(mail.Body)};
}

void DataPhase::Yield() noexcept {
  try {
    module_.Loop().DoEvents();
  } catch (...) {
    try {
      module_.Loop().ReportError(std::current_exception());
    } catch (...) {
    }
  }
}

}  // namespace smtp
