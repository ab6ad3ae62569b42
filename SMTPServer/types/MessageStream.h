// MessageStream - the message as it arrives: a host takes the body in pieces instead of whole.
//
// After the 354 (and once the Data stage, if any, has accepted), Begin is asked for a taker of
// the message; it gets every piece of the text in order, dot-unstuffing done (an empty message
// has none, and pieces may be of any size, split anywhere), then End once the end of data is
// found, before the message sinks and the Message stage decide; then Settled says whether the
// message was delivered (acknowledged with 250, and stored first with SaveMessage True).
//
// A piece may be refused: the taker hears nothing more, the rest of the message is read and
// discarded, and once its end comes the client gets the taker's line; nothing is delivered and no
// message sink or stage is asked. A refusal that is no 4xx/5xx line, or a taker that throws,
// refuses with 451 and goes to the loop's error callback.
//
// A message that ends otherwise than by its end of data, or whose end finds it too large,
// aborts its taker with why instead of End: nothing of it is delivered.
//
// Every call is made on the loop thread; Abort and Settled throw nothing into the session (a
// failure goes to the error callback).
#pragma once

#include <memory>
#include <string_view>

#include "SMTPServer/types/MessageEvents.h"

namespace smtp {

enum class StreamAbort {
  HungUp,         // the client closed the connection
  TimedOut,       // the client was silent too long ("421 Timeout")
  TooBig,         // the message outgrew the size limit (552 at its end)
  ServerClosing,  // ServerClose, a new ServerListen, or the instance destroyed
  Failed,         // the session could not go on (out of memory, most likely)
  Reset,  // RSET, HELO, EHLO or STARTTLS ended a message sent in BDAT chunks before its last
};

// The name of why, for logs: "hangup", "timeout", "too-big", "closing", "failed", "reset".
std::string_view NameOf(StreamAbort why);

class MessageTaker {
 public:
  virtual ~MessageTaker() = default;
  // The next piece of the message; Accept to go on, a refusal to refuse the message now.
  virtual MessageVerdict Piece(std::string_view text) = 0;
  // Every piece has been given: the message ended whole.
  virtual void End() {}
  // After End: whether the message was delivered or refused.
  virtual void Settled(bool delivered) { (void)delivered; }
  // The message ended before its end of data (or was too large): nothing comes after this.
  virtual void Abort(StreamAbort why) { (void)why; }
};

// Whether the stream is the body's only reader.
enum class StreamUse {
  // The message is still held whole for the other sinks, as without a stream: Envelope::Body,
  // NewMailData's MsgBody and the spool files have it.
  Beside,
  // The stream instead: Envelope::Body and NewMailData's MsgBody are empty, and no session holds
  // its message whole (with SaveMessage True the spool stores it whole, written as it arrives;
  // put False during it, SaveMessage has NewMailData hear the message whole, read back).
  Instead,
};

class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // A message's text begins; envelope.Body is empty. A taker for it, or null to leave it untaken.
  virtual std::unique_ptr<MessageTaker> Begin(const Envelope& envelope) = 0;
};

}  // namespace smtp
