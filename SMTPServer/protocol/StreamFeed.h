// StreamFeed - a message's text handed to the host's taker (MessageStream.h) as it arrives.
//
// The taker is begun with the data phase and kept in the slot's record until the message ends:
// each piece the scanner has added to the body goes to it, and then, when the stream is the
// body's only reader, the body is emptied again, so the session holds no more than one piece.
// A session that ends meanwhile aborts it (SMTPServerModule::AbortStream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "SMTPServer/connection/MessageLoop.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/types/MessageStream.h"

namespace smtp {

// The taker of a message that has ended whole, until its fate is known: told once whether it
// was delivered, and "not delivered" when dropped untold. Lives on the loop's thread only.
class Settlement {
 public:
  Settlement(std::unique_ptr<MessageTaker> taker, MessageLoop& loop)
      : taker_(std::move(taker)), loop_(&loop) {}
  Settlement(Settlement&&) = default;
  Settlement& operator=(Settlement&&) = delete;
  ~Settlement() { Tell(false); }
  void Delivered() { Tell(true); }

 private:
  void Tell(bool delivered);
  std::unique_ptr<MessageTaker> taker_;
  MessageLoop* loop_;
};

class StreamFeed {
 public:
  explicit StreamFeed(SMTPServerModule& table) : table_(table) {}

  // The data phase begins: the stream sink, if any, is asked for a taker. saving: the spool
  // writes the message as it arrives; stageReads: the Message stage reads the body.
  void Begin(int16_t Index, bool saving, bool stageReads);
  // Whether the slot's message is held whole as well.
  bool HoldsWhole(int16_t Index) const { return table_.Record(Index).Stream.Whole; }
  // The scanner has added to the body from before on: that goes to the takers.
  void Taken(int16_t Index, size_t before);
  // The end of data: the taker's refusal of a piece, or one because it failed at the end.
  std::optional<MessageVerdict> End(int16_t Index);
  // The taker, out of the record, to be told how the message settles.
  Settlement TakeTaker(int16_t Index);

 private:
  // The taker refused or failed: it hears nothing more, and the message is refused with this.
  void Refuse(int16_t Index, MessageVerdict refusal);
  void Give(int16_t Index, std::string_view piece);

  SMTPServerModule& table_;
};

}  // namespace smtp
