// SMTPServerModule - a session's beginning and end, SendLine, FindFreeConnection,
// RaiseConnections.
#include "SMTPServer/connection/SMTPServerModule.h"

#include <initializer_list>
#include <utility>

namespace smtp {

void SMTPServerModule::SlotOutOfRange(int16_t Index) {
  throw SMTPError(ErrorNumber::SubscriptOutOfRange, "Subscript out of range: slot " +
                                                        std::to_string(Index) + " is not 0 to " +
                                                        std::to_string(HighestSlot));
}

// SessionCount counts exactly the slots whose session is Counted: CountSession, RetireSession and
// StopCounting are the only routines that change either.
SessionId SMTPServerModule::BeginSession(int16_t Index) {
  const SessionId session = BeginConnection(Index);
  CountSession(Index);
  return session;
}

SessionId SMTPServerModule::BeginConnection(int16_t Index) {
  SocketAddress client = SMTPConnect(Index).RemoteAddress();
  SocketAddress server = SMTPConnect(Index).LocalAddress();
  Renew(Index);
  State(Index).Client = std::move(client);
  State(Index).Server = std::move(server);
  return Session(Index);
}

void SMTPServerModule::CountSession(int16_t Index) {
  SessionCount = int16::Add(SessionCount, 1, "SessionCount + 1");
  State(Index).Counted = true;
  Identify(Index);
}

void SMTPServerModule::Identify(int16_t Index) {
  if (State(Index).Identity == 0) State(Index).Identity = ++sessionsBegun_;
}

bool SMTPServerModule::RetireSession(int16_t Index) {
  const bool counted = Counted(Index);
  // A connection that became a session, or was asked about, is heard of once as it ends.
  if (Gate && State(Index).Identity != 0) Gate->Ended(Index);
  Renew(Index);
  // A session that a later ServerListen stopped counting must not lower the new count.
  if (!counted) return false;
  SessionCount = int16::Sub(SessionCount, 1, "SessionCount - 1");
  return true;
}

void SMTPServerModule::StopCounting() {
  for (SessionRecord& record : Sessions) record.Session.Counted = false;
  SessionCount = 0;
}

namespace {
// What the taker of a message still arriving hears of its session's end (QUIT and a refusal
// cannot come in the middle of a message).
StreamAbort AbortOf(SessionEnd how) {
  if (how == SessionEnd::TimedOut) return StreamAbort::TimedOut;
  if (how == SessionEnd::HungUp) return StreamAbort::HungUp;
  return StreamAbort::ServerClosing;
}
}  // namespace

SMTPServerModule::~SMTPServerModule() {
  for (int16_t i = 0; i <= HighestSlot; ++i) AbortStream(i, StreamAbort::ServerClosing);
}

void SMTPServerModule::AbortStream(int16_t Index, StreamAbort why) {
  SessionRecord::StreamState stream = std::move(Record(Index).Stream);
  Record(Index).Stream = {};
  if (stream.Taker) Abort(*stream.Taker, why);
}

void SMTPServerModule::Abort(MessageTaker& taker, StreamAbort why) {
  try {
    taker.Abort(why);
  } catch (...) {
    loop_.ReportError(std::current_exception());
  }
}

void SMTPServerModule::Renew(int16_t Index) {
  const size_t i = Slot(Index);
  SessionRecord& record = Sessions[i];
  AbortStream(Index, AbortOf(record.Session.Ending));
  record.Id = SessionId{static_cast<uint32_t>(record.Id) + 1};
  record.Session = SessionState();
  DataMode[i] = False;
  MailRecord& mail = Mails[i];
  KeepSpareBody(mail.Body);
  // Swapped with empty strings: assigning one would keep the old capacity.
  for (std::string* text :
       {&LineBuffer[i], &Received[i], &mail.Sender, &mail.Recipient, &mail.Body}) {
    std::string().swap(*text);
  }
}

void SMTPServerModule::SendLine(int16_t Index, std::string_view Text) {
  if (!Yield(Index)) return;
  line_.assign(Text).append("\r\n");
  SMTPConnect(Index).SendData(line_);
}

void SMTPServerModule::SendHeld(int16_t Index, std::string_view lines) {
  if (!Yield(Index)) return;
  SMTPConnect(Index).SendData(lines);
}

void SMTPServerModule::SendReply(int16_t Index, const Reply& reply) {
  SessionState& state = State(Index);
  // A BDAT's reply waits until its chunk is read, whichever part of the server made it.
  if (state.Chunk.Pending) [[unlikely]] {
    return AppendReply(state.Chunk.Held, reply, state.Replies);
  }
  if (!Yield(Index)) return;
  const ReplyStyle style = State(Index).Replies;
  if (!reply.Plain.empty() && !style.Enhanced) {
    line_.assign(reply.Plain).append("\r\n");  // most replies: a copy
  } else {
    line_.clear();
    AppendReply(line_, reply, style);
  }
  if (!State(Index).RecipientReplies.empty()) PerRecipient(Index);
  SMTPConnect(Index).SendData(line_);
}

void SMTPServerModule::PerRecipient(int16_t Index) {
  const std::vector<std::string> owed = std::exchange(State(Index).RecipientReplies, {});
  std::string lines;
  for (const std::string& own : owed) lines.append(own.empty() ? line_ : own);
  line_ = std::move(lines);
}

int16_t SMTPServerModule::FindFreeConnection() {
  const int16_t last = MaxIndex;
  for (int16_t i = 0; i <= last && i <= HighestSlot; ++i) {
    if (SMTPConnect(i).State() == sckClosed) return i;
  }
  return NoFreeSlot;
}

void SMTPServerModule::RaiseConnections() {
  try {
    events_.Connections(SessionCount);
  } catch (...) {
    loop_.ReportError(std::current_exception());
  }
}

}  // namespace smtp
