// StreamFeed - the taker begun, fed, refusing, and told how its message settled.
#include "SMTPServer/protocol/StreamFeed.h"

#include <exception>
#include <string>
#include <utility>

#include "SMTPServer/protocol/MessageEnvelope.h"
#include "SMTPServer/spool/SpoolStore.h"

namespace smtp {

void Settlement::Tell(bool delivered) {
  const std::unique_ptr<MessageTaker> taker = std::move(taker_);
  if (!taker) return;
  try {
    taker->Settled(delivered);
  } catch (...) {
    loop_->ReportError(std::current_exception());
  }
}

void StreamFeed::Begin(int16_t Index, bool saving, bool stageReads) {
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  stream = {};
  const EventConnection& events = table_.Events();
  MessageStream* sink = events.StreamSink();
  if (sink) {
    const size_t i = SMTPServerModule::Slot(Index);
    const SessionState& session = table_.State(Index);
    try {
      stream.Taker = sink->Begin(MakeEnvelope(session, session.Transaction, table_.Mails[i]));
    } catch (...) {
      table_.Loop().ReportError(std::current_exception());
      return Refuse(Index, MessageVerdict::Refuse(LocalErrorReply()));
    }
  }
  // Held whole only for a reader of the whole: the spool writes it as it comes, and a stream
  // taker alone needs no more than the piece it is given. Put False by the end of the message,
  // SaveMessage has the spool give it back whole for NewMailData.
  if (saving) {
    stream.Whole = events.HoldsBodies() && (events.HearsMessages() || stageReads);
  } else {
    stream.Whole = !stream.Taker || events.HoldsBodies();
  }
}

void StreamFeed::Taken(int16_t Index, size_t before) {
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  if (stream.Whole && !stream.Taker && !stream.Spool) return;  // the common case: nothing to do
  std::string& body = table_.Mails[SMTPServerModule::Slot(Index)].Body;
  if (stream.Refusal) {
    body.clear();  // refused: the rest is read and let go
    return;
  }
  if (body.size() > before) {
    const SessionId session = table_.Session(Index);
    if (stream.Taker) Give(Index, std::string_view(body).substr(before));
    if (!table_.SameSession(Index, session)) return;
    // After the host's taker, which may refuse it: then it is not written either. Held by
    // nobody else, the piece itself goes to the spool.
    if (stream.Spool && !stream.Whole && before == 0) {
      stream.Spool->Take(body);
    } else if (stream.Spool) {
      stream.Spool->Write(std::string_view(body).substr(before));
    }
  }
  // The stream alone reads it: the room stays one piece's.
  if (!stream.Whole) body.clear();
}

void StreamFeed::Give(int16_t Index, std::string_view piece) {
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  stream.Given += piece.size();
  if (stream.Given > table_.State(Index).Transaction.Scanner.Limit()) {
    // It can no longer be accepted, whatever comes: the 552 follows its end.
    return table_.AbortStream(Index, StreamAbort::TooBig);
  }
  // Held here during the call: a host that ends the session meanwhile (a new ServerListen)
  // does not destroy the taker under it, and it hears the abort once the call is over.
  std::unique_ptr<MessageTaker> taker = std::move(stream.Taker);
  const SessionId session = table_.Session(Index);
  std::optional<MessageVerdict> refusal;
  try {
    refusal = RefusalOf(taker->Piece(piece), "the message taker");
  } catch (...) {
    table_.Loop().ReportError(std::current_exception());
    refusal = MessageVerdict::Refuse(LocalErrorReply());
  }
  if (!table_.SameSession(Index, session)) {
    return table_.Abort(*taker, StreamAbort::ServerClosing);
  }
  stream.Taker = std::move(taker);
  if (refusal) Refuse(Index, std::move(*refusal));
}

void StreamFeed::Refuse(int16_t Index, MessageVerdict refusal) {
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  stream.Refusal = std::move(refusal);
  stream.Whole = false;
  table_.Mails[SMTPServerModule::Slot(Index)].Body.clear();
  std::unique_ptr<MessageTaker>().swap(stream.Taker);
  stream.Spool.reset();  // nothing of a refused message is kept
}

std::optional<MessageVerdict> StreamFeed::End(int16_t Index) {
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  if (stream.Refusal) return std::move(stream.Refusal);
  if (!stream.Taker) return std::nullopt;
  try {
    stream.Taker->End();
  } catch (...) {
    table_.Loop().ReportError(std::current_exception());
    return MessageVerdict::Refuse(LocalErrorReply());
  }
  return std::nullopt;
}

Settlement StreamFeed::TakeTaker(int16_t Index) {
  SessionRecord::StreamState& stream = table_.Record(Index).Stream;
  Settlement settlement(std::move(stream.Taker), table_.Loop());
  stream = {};
  return settlement;
}

}  // namespace smtp
