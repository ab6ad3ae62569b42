// DataPhase - the end of a message, its reply and its delivery.
#include "SMTPServer/protocol/DataPhase.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "SMTPServer/protocol/MessageEnvelope.h"
#include "SMTPServer/protocol/RecipientVerdicts.h"
#include "SMTPServer/spool/SpoolStore.h"
#include "SMTPServer/types/SMTPError.h"
#include "SMTPServer/wire/Limits.h"
#include "SMTPServer/wire/Replies.h"

namespace smtp {
namespace {

// The one verdict an SMTP session's single reply can carry: one for the message, or the one
// that every recipient's agrees on. Another answer is the host's fault, said in fault: the
// client is told 451.
StageVerdict OneVerdict(const MessageAnswer& answer, size_t recipients, std::string& fault) {
  const std::vector<MessageVerdict>& verdicts = answer.Verdicts;
  if (answer.PerRecipient && verdicts.size() != recipients) {
    fault = std::to_string(verdicts.size()) + " verdicts for " + std::to_string(recipients) +
            " recipients";
  } else if (verdicts.empty()) {
    fault = "no verdict";
  } else if (std::any_of(verdicts.begin(), verdicts.end(), [&](const MessageVerdict& v) {
               return v.Accepted() != verdicts.front().Accepted();
             })) {
    fault =
        "verdicts per recipient that differ, which the one reply of an SMTP session cannot "
        "carry";
  } else {
    return verdicts.front();
  }
  return StageVerdict::Refuse(LocalErrorReply());
}

}  // namespace

void DataPhase::Begin(int16_t Index, bool chunks) {
  const size_t i = SMTPServerModule::Slot(Index);
  table_.Mails[i].Body.clear();
  table_.DataMode[i] = chunks ? False : True;
  table_.State(Index).Transaction.Scanner.Begin(table_.Limits.MaxMessageSize);
  const bool saving = IsTrue(props_.SaveMessage);
  streams_.Begin(Index, saving, stages_.Asks(&StageEvents::Message));
  if (saving) OpenSpool(Index);
  // A message held whole is better grown into room already faulted in.
  if (streams_.HoldsWhole(Index)) table_.ReuseSpareBody(table_.Mails[i].Body);
}

void DataPhase::OpenSpool(int16_t Index) {
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  if (stream.Refusal) return;  // nothing of it will be kept
  const MailRecord& mail = table_.Mails[SMTPServerModule::Slot(Index)];
  const SessionId session = table_.Session(Index);
  try {
    // The transaction's recipients go into the files (none: the record's Recipient).
    std::vector<std::string> recipients = table_.State(Index).Transaction.Recipients;
    if (recipients.empty()) recipients.push_back(mail.Recipient);
    stream.Spool = spool_.Open(mail.Sender, recipients,
                               [this, Index, session] { SpoolWritten(Index, session); });
  } catch (...) {
    table_.Loop().ReportError(std::current_exception());
    stream.SpoolFailed = true;
  }
}

DataScanner::Result DataPhase::Collect(int16_t Index, std::string_view text) {
  const size_t i = SMTPServerModule::Slot(Index);
  std::string& body = table_.Mails[i].Body;
  const size_t before = body.size();
  auto result = table_.State(Index).Transaction.Scanner.Consume(text, body);
  Taken(Index, before);
  if (result.ended) EndOfMessage(Index);
  return result;
}

void DataPhase::Append(int16_t Index, std::string_view unstuffed) {
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  if (stream.Overflow) return;
  std::string& body = table_.Mails[SMTPServerModule::Slot(Index)].Body;
  stream.Appended += unstuffed.size();
  if (stream.Appended > table_.State(Index).Transaction.Scanner.Limit()) {
    // It can no longer be accepted: nothing more is kept, and the 552 follows its end.
    std::string().swap(body);
    table_.AbortStream(Index, StreamAbort::TooBig);
    table_.Record(Index).Stream.Overflow = true;
    return;
  }
  const size_t before = body.size();
  body.append(unstuffed);
  Taken(Index, before);
}

void DataPhase::Taken(int16_t Index, size_t before) {
  streams_.Taken(Index, before);
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  // Too large to be kept, whatever comes: its files go now rather than at its end.
  if (stream.Spool && stream.Spool->Size() > table_.State(Index).Transaction.Scanner.Limit()) {
    stream.Spool.reset();
  }
  if (stream.Spool && !stream.Paused && stream.Spool->Queued() >= SpoolQueueBound) {
    // The disk is behind the client: the client waits, not the session's memory. The time is
    // the server's, so the countdown waits too.
    stream.Paused = true;
    timeouts_.StopTimer(Index);
  }
}

void DataPhase::SpoolWritten(int16_t Index, SessionId session) {
  if (!table_.SameSession(Index, session)) return;
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  if (!stream.Paused || (stream.Spool && stream.Spool->Queued() >= SpoolQueueBound)) return;
  stream.Paused = false;
  timeouts_.ResetTimeout(Index);
  dispatch_.Run(Index, [this, Index, session] {
    if (resume_ && table_.SameSession(Index, session)) resume_(Index);
  });
}

void DataPhase::EndOfMessage(int16_t Index) {
  const size_t i = SMTPServerModule::Slot(Index);
  table_.DataMode[i] = False;
  // The transaction ends with its message, whatever its reply.
  TransactionState ended = table_.State(Index).TakeTransaction();
  // LMTP: whatever the reply, each recipient hears it.
  if (table_.Lmtp) table_.State(Index).RecipientReplies.assign(ended.Recipients.size(), {});
  const DataScanner& scanner = ended.Scanner;
  if (scanner.TooBig() || table_.Record(Index).Stream.Overflow) {
    table_.Mails[i].Body.clear();
    table_.AbortStream(Index, StreamAbort::TooBig);
    table_.SendReply(Index, replies::MessageTooBig);
    return;
  }
  if (const std::exception_ptr failure = scanner.Failure()) {
    // Part of it could not be kept: a shortened message is no message.
    table_.Mails[i].Body.clear();
    table_.AbortStream(Index, StreamAbort::Failed);
    table_.Loop().ReportError(failure);
    table_.SendReply(Index, replies::LocalError);
    return;
  }
  const SessionId session = table_.Session(Index);
  // The taker refused a piece, or hears the end and waits to hear how it settles.
  std::optional<MessageVerdict> refusal = streams_.End(Index);
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  Spooled spooled{std::move(stream.Spool), streams_.HoldsWhole(Index)};
  const bool spoolFailed = stream.SpoolFailed;
  Settlement settled = streams_.TakeTaker(Index);
  // Its files could not be begun: the failure was told then.
  if (!refusal && spoolFailed) refusal = MessageVerdict::Refuse(LocalErrorReply());
  if (!refusal && !spooled.whole && !spooled.writer && IsTrue(props_.SaveMessage)) {
    refusal = CannotStore();
  }
  if (!refusal) refusal = AskHost(Index, ended);
  if (!table_.SameSession(Index, session)) return;  // the host restarted the server meanwhile
  if (refusal) {
    table_.Mails[i].Body.clear();
    std::string text;
    table_.SendReply(Index, ReplyOf(*refusal, table_.State(Index).Replies, text));
    return;
  }
  // The message sinks first, as always; then the stage sink's Message, which may answer later.
  if (stages_.Asks(&StageEvents::Message)) {
    return AskStage(Index, std::move(ended), std::move(settled), std::move(spooled));
  }
  Deliver(Index, std::move(ended.Recipients), std::move(settled), std::move(spooled));
}

void DataPhase::Deliver(int16_t Index, std::vector<std::string> recipients, Settlement settled,
                        Spooled spooled) {
  if (IsTrue(props_.SaveMessage)) {
    DeliverToSpool(Index, std::move(recipients), std::move(settled), std::move(spooled.writer));
  } else if (spooled.writer && !spooled.whole) {
    TakeBack(Index, std::move(recipients), std::move(settled), std::move(spooled.writer));
  } else {
    spooled.writer.reset();  // held whole as well: the files go, unread
    DeliverByEvent(Index, std::move(recipients));
    settled.Delivered();
  }
}

void DataPhase::AskStage(int16_t Index, TransactionState ended, Settlement settled,
                         Spooled spooled) {
  const size_t i = SMTPServerModule::Slot(Index);
  const Envelope envelope = MakeEnvelope(table_.State(Index), ended, table_.Mails[i]);
  auto recipients = std::make_shared<std::vector<std::string>>(std::move(ended.Recipients));
  // Refused, or never answered: the taker hears "not delivered" as the last copy goes.
  auto taker = std::make_shared<Settlement>(std::move(settled));
  // Likewise the spool's files, removed unless the message is delivered.
  auto files = std::make_shared<Spooled>(std::move(spooled));
  // LMTP: a verdict per recipient, each told its own (kept here until the message's turn).
  auto each = std::make_shared<std::vector<MessageVerdict>>();
  // What was wrong with an answer that no reply can carry, told once the message's turn comes.
  auto fault = std::make_shared<std::string>();
  const auto raise = [&](StageDecision d) {
    const size_t count = envelope.Recipients.size();
    MessageDecision decision(
        [d, count, each, fault, lmtp = table_.Lmtp](std::optional<MessageAnswer> answer) mutable {
          if (!answer) return;
          if (lmtp && answer->PerRecipient && answer->Verdicts.size() == count) {
            *each = std::move(answer->Verdicts);
            return d.Accept();
          }
          d.Answer(OneVerdict(*answer, count, *fault));
        },
        // A second answer reaches the stage's decision, which reports it.
        [d]() mutable { d.Accept(); });
    stages_.Sink()->Message(envelope, std::move(decision));
  };
  stages_.Ask(
      Index, HostStages::Wait::Holds, HostStages::Raise::To(raise),
      [this, Index, recipients, taker, files, each] {
        if (each->empty()) {
          return Deliver(Index, std::move(*recipients), std::move(*taker), std::move(*files));
        }
        DeliverEach(Index, std::move(*recipients), *each, std::move(*taker), std::move(*files));
      },
      [this, Index, fault] {
        table_.Mails[SMTPServerModule::Slot(Index)].Body.clear();
        if (fault->empty()) return;
        table_.Loop().ReportError(std::make_exception_ptr(SMTPError(
            ErrorNumber::InvalidArgument, "the Message stage's handler answered with " + *fault +
                                              "; the client was told 451 and nothing delivered")));
      });
}

void DataPhase::DeliverEach(int16_t Index, std::vector<std::string> recipients,
                            const std::vector<MessageVerdict>& verdicts, Settlement settled,
                            Spooled spooled) {
  const size_t all = recipients.size();
  std::vector<std::string> accepted =
      SplitByVerdict(table_.State(Index), std::move(recipients), verdicts, table_.Loop());
  std::string& body = table_.Mails[SMTPServerModule::Slot(Index)].Body;
  if (accepted.empty()) {
    // Every recipient refused: each hears its own line in place of this one; the files go.
    body.clear();
    return table_.SendReply(Index, replies::LocalError);
  }
  if (accepted.size() < all && spooled.writer) {
    // The files were begun for every recipient, and a refused one must have none: those of the
    // accepted are written afresh from the body, which the Message stage had held whole.
    spooled.writer.reset();
    if (!spooled.whole) {
      body.clear();
      table_.Loop().ReportError(std::make_exception_ptr(SMTPError(
          ErrorNumber::InvalidArgument,
          "a stream taker took an LMTP message alone (StreamUse::Instead) whose recipients' "
          "verdicts differ, so the spool files of those accepted could not be written apart; "
          "they were told 451")));
      return table_.SendReply(Index, replies::LocalError);
    }
  }
  Deliver(Index, std::move(accepted), std::move(settled), std::move(spooled));
}

MessageVerdict DataPhase::CannotStore() {
  table_.Loop().ReportError(std::make_exception_ptr(SMTPError(
      ErrorNumber::InvalidArgument,
      "SaveMessage was put True during a message that the stream alone took, so it was not "
      "held to be stored; the client was told 451")));
  return MessageVerdict::Refuse(LocalErrorReply());
}

std::optional<MessageVerdict> DataPhase::AskHost(int16_t Index,
                                                 const TransactionState& transaction) {
  if (!table_.Events().HearsMessages()) return std::nullopt;
  try {
    const Envelope envelope =
        MakeEnvelope(table_.State(Index), transaction, table_.Mails[SMTPServerModule::Slot(Index)]);
    return RefusalOf(table_.Events().Message(envelope), "the message handler");
  } catch (...) {
    table_.Loop().ReportError(std::current_exception());
    return MessageVerdict::Refuse(LocalErrorReply());
  }
}

void DataPhase::DeliverToSpool(int16_t Index, std::vector<std::string> recipients,
                               Settlement settled, std::shared_ptr<SpoolWriter> writer) {
  // Stored before it is acknowledged: a 250 is a promise that the message is kept, for every
  // recipient.
  const size_t i = SMTPServerModule::Slot(Index);
  MailRecord& mail = table_.Mails[i];
  const SessionId session = table_.Session(Index);
  // The transaction's recipients go into the files.
  if (recipients.empty()) recipients.push_back(mail.Recipient);
  // The flush is the server's time, not the client's silence.
  timeouts_.StopTimer(Index);
  const uint64_t settling = ++nextSettling_;
  try {
    settling_.emplace(settling, std::move(settled));
    SpoolStore::Saved done = [this, Index, session, settling](const std::vector<std::string>& paths,
                                                              std::exception_ptr failure) {
      dispatch_.Resume(Index, [&] { Stored(Index, session, paths, failure, settling); });
    };
    if (writer) {
      // Written as it arrived: what is held of it whole is needed no more.
      std::string().swap(mail.Body);
      writer->Finish(std::move(done));
    } else {
      // Held whole (SaveMessage put True during it): the store keeps the one copy of the
      // message that every recipient's file is written from.
      spool_.SaveMailFilesInBackground(mail.Sender, recipients, std::move(mail.Body),
                                       std::move(done));
    }
  } catch (...) {
    settling_.erase(settling);
    table_.Loop().ReportError(std::current_exception());
    timeouts_.ResetTimeout(Index);
    table_.SendReply(Index, replies::LocalError);
    return;
  }
  table_.Record(Index).Save = {.Storing = true, .Abandoned = false};
  dispatch_.Hold(Index);
}

void DataPhase::TakeBack(int16_t Index, std::vector<std::string> recipients, Settlement settled,
                         std::shared_ptr<SpoolWriter> writer) {
  const SessionId session = table_.Session(Index);
  timeouts_.StopTimer(Index);
  try {
    auto held = std::make_shared<Settlement>(std::move(settled));
    writer->TakeBack([this, Index, session, recipients, held](std::string body,
                                                              std::exception_ptr failure) {
      dispatch_.Resume(
          Index, [&] { TakenBack(Index, session, std::move(body), failure, recipients, *held); });
    });
  } catch (...) {
    table_.Loop().ReportError(std::current_exception());
    timeouts_.ResetTimeout(Index);
    table_.SendReply(Index, replies::LocalError);
    return;
  }
  table_.Record(Index).Save = {.Storing = true, .Abandoned = false};
  dispatch_.Hold(Index);
}

void DataPhase::TakenBack(int16_t Index, SessionId session, std::string body,
                          std::exception_ptr failure, std::vector<std::string> recipients,
                          Settlement& settled) {
  const bool abandoned = std::exchange(table_.Record(Index).Save, {}).Abandoned;
  if (!table_.SameSession(Index, session) || abandoned) return;
  timeouts_.ResetTimeout(Index);
  if (failure) {
    table_.Loop().ReportError(failure);
    table_.SendReply(Index, replies::LocalError);
  } else {
    table_.Mails[SMTPServerModule::Slot(Index)].Body = std::move(body);
    DeliverByEvent(Index, std::move(recipients));
    settled.Delivered();
  }
  // The events may hold the slot a few turns more; they go on with its text then.
  if (resume_ && table_.SameSession(Index, session) && !table_.Record(Index).Save.Storing) {
    resume_(Index);
  }
}

void DataPhase::Abandon(int16_t Index) {
  table_.DataMode[SMTPServerModule::Slot(Index)] = False;
  table_.AbortStream(Index, StreamAbort::Failed);
  SessionRecord::SaveState& save = table_.Record(Index).Save;
  if (save.Storing) save.Abandoned = true;
}

void DataPhase::Stored(int16_t Index, SessionId session, const std::vector<std::string>& paths,
                       std::exception_ptr failure, uint64_t settling) {
  auto settled = settling_.extract(settling);
  try {
    if (Reply(Index, session, paths, failure) && !settled.empty()) settled.mapped().Delivered();
  } catch (...) {
    // The client would wait for a reply that never comes.
    table_.Loop().ReportError(std::current_exception());
    if (table_.SameSession(Index, session)) timeouts_.EndSession(Index);
    return;
  }
  if (resume_ && table_.SameSession(Index, session)) resume_(Index);
}

bool DataPhase::Reply(int16_t Index, SessionId session, const std::vector<std::string>& paths,
                      std::exception_ptr failure) {
  SessionRecord::SaveState& save = table_.Record(Index).Save;
  save.Storing = false;
  // Replies only to the session that sent the message (a restart may have ended it meanwhile).
  const bool same = table_.SameSession(Index, session);
  if (failure) {
    table_.Loop().ReportError(failure);
    if (same) {
      timeouts_.ResetTimeout(Index);
      table_.SendReply(Index, replies::LocalError);
    }
    return false;
  }
  if (save.Abandoned) {
    spool_.Discard(paths);
    return false;
  }
  std::vector<std::string> FileNames;
  try {
    // Everything that may fail comes before the 250: after it, only the events are raised.
    FileNames = paths;
    if (same) {
      timeouts_.ResetTimeout(Index);
      table_.SendReply(Index, replies::MailReceived);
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
      table_.Loop().ReportError(std::current_exception());
    }
  }
  return true;
}

// A message delivered by event, one recipient a turn, held aside from the slot meanwhile so that
// what is delivered is the message whose marker was found, even if the slot changes hands.
struct DataPhase::EventDelivery {
  int16_t Index = 0;
  SessionId session{};
  MailRecord mail;
  std::vector<std::string> recipients;
  std::vector<std::string> senders;
  std::string copy;
  size_t next = 0;
  size_t copied = 0;  // of the body, into the next recipient's copy
  bool held = false;  // the slot waits for the last event
  Variant MsgFrom, MsgTo;
};

void DataPhase::DeliverByEvent(int16_t Index, std::vector<std::string> recipients) {
  const size_t i = SMTPServerModule::Slot(Index);
  auto delivery = std::make_shared<EventDelivery>();
  EventDelivery& d = *delivery;
  d.Index = Index;
  d.session = table_.Session(Index);
  d.mail = std::move(table_.Mails[i]);
  d.recipients = std::move(recipients);
  if (d.recipients.empty()) d.recipients.push_back(std::move(d.mail.Recipient));
  // Each event sees the message as received: every recipient but the last gets a copy, so a
  // host's assignments in one event reach no other. One copy at a time, whatever the count.
  // What the copies need is made before the 250, so that nothing can fail between it and the
  // events.
  d.senders.assign(d.recipients.size() - 1, d.mail.Sender);
  if (d.recipients.size() > 1) d.copy.reserve(d.mail.Body.size());
  table_.SendReply(Index, replies::MailReceived);
  RaiseEvents(std::move(delivery));
}

void DataPhase::RaiseEvents(std::shared_ptr<EventDelivery> delivery) {
  EventDelivery& d = *delivery;
  while (Step(d)) {
    // A turn per step: the other sessions go on between the pieces of a large message's copies.
    try {
      table_.Loop().Later([this, alive = std::weak_ptr<char>(alive_), delivery] {
        if (alive.expired()) return;
        dispatch_.Resume(delivery->Index, [&] { RaiseEvents(delivery); });
      });
    } catch (...) {
      continue;  // no room for another turn: the rest now, rather than never
    }
    d.held = true;
    table_.Record(d.Index).Save = {.Storing = true, .Abandoned = false};
    dispatch_.Hold(d.Index);
    return;
  }
  const bool same = table_.SameSession(d.Index, d.session);
  if (d.held) table_.Record(d.Index).Save = {};
  if (!same) return;
  // The host's assignments in the last event stay: a later message without MAIL or RCPT carries
  // them.
  table_.Mails[SMTPServerModule::Slot(d.Index)] = {d.MsgFrom.TakeString(), d.MsgTo.TakeString(),
                                                   std::move(d.mail.Body)};
  if (d.held && resume_) resume_(d.Index);
}

bool DataPhase::Step(EventDelivery& d) {
  const bool last = d.next + 1 == d.recipients.size();
  if (!last) {
    try {
      if (d.copied == 0) d.copy.clear();
      const size_t piece = std::min(CopyPiece, d.mail.Body.size() - d.copied);
      d.copy.append(d.mail.Body, d.copied, piece);
      d.copied += piece;
      if (d.copied < d.mail.Body.size()) return true;
    } catch (...) {
      // No room for the copy (the host made it smaller): this recipient's event cannot be had.
      table_.Loop().ReportError(std::current_exception());
      d.copied = 0;
      ++d.next;
      return true;
    }
  }
  d.copied = 0;
  RaiseNext(d);
  return !last;
}

void DataPhase::RaiseNext(EventDelivery& d) {
  const size_t k = d.next++;
  const bool last = k + 1 == d.recipients.size();
  if (last) std::string().swap(d.copy);
  d.MsgFrom = Variant(last ? std::move(d.mail.Sender) : std::move(d.senders[k]));
  d.MsgTo = Variant(std::move(d.recipients[k]));
  try {
    table_.Events().NewMailData(d.MsgFrom, d.MsgTo, last ? d.mail.Body : d.copy);
  } catch (...) {
    table_.Loop().ReportError(std::current_exception());
  }
}

}  // namespace smtp
