// MessageEvents - the second event sink: one event per message, with its whole envelope, whose
// handler decides the reply.
//
// Beside SMTPServerEvents, not instead of it: a host may advise either or both. Message is raised
// once per message when its end has been found, before any reply; accepted, the 250 follows and
// then the per-recipient events (NewMailData, or the spool files and NewMailFile); refused, the
// client gets the handler's line and nothing is delivered. A handler that throws refuses with the
// 451 line, and its failure goes to the loop's error callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SMTPServer/types/SessionFacts.h"

namespace smtp {

// A MAIL or RCPT parameter as sent: SIZE=1000 is {"SIZE", "1000"}, SMTPUTF8 is {"SMTPUTF8", ""}.
struct EnvelopeParameter {
  std::string Keyword;
  std::string Value;
  bool operator==(const EnvelopeParameter&) const = default;
};

struct EnvelopeRecipient {
  std::string Argument;  // the RCPT argument as sent ("TO:<bob@example.org>"), as MsgTo has it
  std::string Path;      // between its angle brackets; empty when it has none
};

// The session's facts (SessionFacts: its identity, both ends, TLS, the greeting, who logged
// in), then the message's.
struct Envelope : SessionFacts {
  std::string Sender;  // the MAIL argument as sent, as MsgFrom has it
  std::string SenderPath;
  // MAIL's parameters (SIZE, BODY, SMTPUTF8), in an extended session; none in a plain one,
  // whose arguments are not read.
  std::vector<EnvelopeParameter> Parameters;
  std::vector<EnvelopeRecipient> Recipients;       // in RCPT order
  std::chrono::system_clock::time_point Received;  // when the end of the message was found
  std::string_view Body;  // the message as delivered; valid only during the event
};

// A reply of the host's, as a record.
struct HostReply {
  int Code = 0;  // 4xx (try again later) or 5xx (do not)
  // Its RFC 3463 code ("5.1.1"); empty: none. One of another class than Code, or none that is
  // one, is sent as the class's generic code ("5.0.0").
  std::string Enhanced;
  std::string Text;  // one line, without CR or LF
};

// The handler's decision.
class MessageVerdict {
 public:
  static MessageVerdict Accept() { return MessageVerdict(); }
  // Refuses with a reply line of the host's choosing: three digits beginning with 4 (try again
  // later) or 5 (do not), then nothing or a space and text, without CR or LF ("550 No such user
  // here"). Any other line refuses with the 451 line instead, and is reported as the handler's
  // failure.
  static MessageVerdict Refuse(std::string line);
  // Refuses with a reply given as a record, checked as a line is. Its enhanced code is sent
  // only to a session that has negotiated enhanced status codes.
  static MessageVerdict Refuse(HostReply reply) { return MessageVerdict(std::move(reply)); }
  // Refuses with a reply of several lines, one record each, every one checked as a line is and
  // all of one code; none refuses with the 451 line, reported.
  static MessageVerdict Refuse(std::vector<HostReply> lines);

  bool Accepted() const { return !refused_; }
  // The refusal (of no code when its line was no reply line at all, the line then its text).
  const HostReply& Refusal() const { return refusal_; }
  // The refusal as one line, its enhanced code included.
  std::string Reply() const;
  // The lines after the first of a refusal of several lines; empty for one line.
  const std::vector<HostReply>& Further() const { return further_; }

 private:
  MessageVerdict() = default;
  explicit MessageVerdict(HostReply reply) : refused_(true), refusal_(std::move(reply)) {}
  bool refused_ = false;
  HostReply refusal_;
  std::vector<HostReply> further_;
};

class MessageEvents {
 public:
  virtual ~MessageEvents() = default;
  // A message has ended; nothing is replied or delivered until this returns.
  virtual MessageVerdict Message(const Envelope& envelope) = 0;
};

}  // namespace smtp
