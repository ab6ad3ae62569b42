// Chunking - BDAT's size and LAST, its refusals, the chunk read, and the replies held meanwhile.
#include "SMTPServer/protocol/Chunking.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "SMTPServer/protocol/CommandInterpreter.h"
#include "SMTPServer/protocol/StageRequests.h"
#include "SMTPServer/types/NoCase.h"
#include "SMTPServer/wire/Replies.h"

namespace smtp {
namespace {

// A chunk's size: digits only (leading zeros allowed) whose value fits in 64 bits.
std::optional<uint64_t> ReadChunkSize(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

bool Chunking::Announce(int16_t Index, std::string_view argument) {
  const std::optional<uint64_t> size =
      ReadChunkSize(CommandInterpreter::SplitLine(argument).Command);
  if (!size) {
    // Where the chunk ends cannot be told: any of its bytes read as a command could be anything.
    const SessionId session = table_.Session(Index);
    table_.SendReply(Index, replies::ChunkSizeUnreadable);
    if (!table_.SameSession(Index, session)) return false;
    table_.State(Index).Ending = SessionEnd::Refused;
    timeouts_.EndSession(Index);
    return false;
  }
  SessionState::ChunkState& chunk = table_.State(Index).Chunk;
  chunk = {};
  chunk.Pending = true;
  chunk.Left = *size;
  chunk.Recipients = table_.State(Index).Transaction.Recipients.size();
  return true;
}

void Chunking::BDAT(int16_t Index, std::string_view argument) {
  SessionState& state = table_.State(Index);
  SessionState::ChunkState& chunk = state.Chunk;
  TransactionState& transaction = state.Transaction;
  const std::string_view rest = CommandInterpreter::SplitLine(argument).Argument;
  if (!rest.empty() && !EqualsNoCase(rest, "LAST")) {
    return table_.SendReply(Index, replies::ArgumentSyntax);
  }
  chunk.Last = !rest.empty();
  if (transaction.Recipients.empty()) return table_.SendReply(Index, replies::NoValidRecipients);
  // The chunks together may not outgrow the limit: one that would is refused as it is announced,
  // and the message with it.
  if (chunk.Left > table_.Limits.MaxMessageSize - transaction.ChunkBytes) {
    Drop(Index, StreamAbort::TooBig);
    state.EndTransaction();
    return table_.SendReply(Index, replies::MessageTooBig);
  }
  if (transaction.Chunks) return Take(Index);
  if (!stages_.Asks(&StageEvents::Data)) {
    data_.Begin(Index, true);
    transaction.Chunks = true;
    return Take(Index);
  }
  chunk.Deciding = true;
  stages_.AskStage(
      Index, HostStages::Wait::Holds, &StageEvents::Data,
      MakeDataRequest(state, table_.Mails[SMTPServerModule::Slot(Index)]),
      [this, Index] {
        table_.State(Index).Chunk.Deciding = false;
        data_.Begin(Index, true);
        table_.State(Index).Transaction.Chunks = true;
        Take(Index);
        Ran(Index);
      },
      [this, Index] {
        table_.State(Index).Chunk.Deciding = false;
        table_.State(Index).EndTransaction();
        // The refusal follows: held until the chunk is read, or sent at once after no bytes.
        Ran(Index);
      });
}

void Chunking::Take(int16_t Index) {
  SessionState& state = table_.State(Index);
  state.Chunk.Into = true;
  state.Transaction.ChunkBytes += state.Chunk.Left;
  if (!state.Chunk.Last) table_.SendReply(Index, replies::ChunkReceived);
}

void Chunking::Ran(int16_t Index) {
  const SessionState::ChunkState& chunk = table_.State(Index).Chunk;
  if (chunk.Pending && !chunk.Deciding && chunk.Left == 0) Finish(Index);
}

size_t Chunking::Read(int16_t Index, std::string_view text, bool& ended) {
  SessionState::ChunkState& chunk = table_.State(Index).Chunk;
  const size_t taken = static_cast<size_t>(std::min<uint64_t>(chunk.Left, text.size()));
  chunk.Left -= taken;
  const bool done = chunk.Left == 0;
  if (chunk.Into) {
    const SessionId session = table_.Session(Index);
    data_.Append(Index, text.substr(0, taken));
    if (!table_.SameSession(Index, session)) return taken;  // the host ended it meanwhile
  }
  if (done) {
    ended = true;
    Finish(Index);
  }
  return taken;
}

void Chunking::Finish(int16_t Index) {
  SessionState::ChunkState& chunk = table_.State(Index).Chunk;
  const bool ends = chunk.Into && chunk.Last;
  std::string held = std::exchange(chunk.Held, {});
  // LMTP: a LAST refused is answered once for each recipient, as the message's end would be.
  if (table_.Lmtp && chunk.Last && !chunk.Into) {
    const std::string once = held;
    for (size_t k = 1; k < chunk.Recipients; ++k) held += once;
  }
  chunk = {};
  const SessionId session = table_.Session(Index);
  if (!held.empty()) table_.SendHeld(Index, held);
  if (ends && table_.SameSession(Index, session)) data_.Finish(Index);
}

void Chunking::Drop(int16_t Index, StreamAbort why) {
  if (!table_.State(Index).Transaction.Chunks) return;
  table_.Mails[SMTPServerModule::Slot(Index)].Body.clear();
  table_.AbortStream(Index, why);
}

bool Chunking::AllowsData(int16_t Index) const {
  const TransactionState& transaction = table_.State(Index).Transaction;
  return !transaction.Chunks && !transaction.BinaryMime;
}

}  // namespace smtp
