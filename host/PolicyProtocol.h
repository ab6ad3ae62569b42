// PolicyProtocol - the policy delegation protocol's text: a request is "name=value" lines ended
// by an empty line; so is the answer, whose "action" attribute says what to do.
//
// No I/O here: the request is written to a string, the answer read from text as it arrives, and
// the action turned into what the program does with it, so that each rule can be shown on
// recorded exchanges.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SMTPServer/types/MessageEvents.h"

namespace smtp::host {

// A request's attributes, in order: ("request", "smtpd_access_policy"), ("protocol_state",
// "RCPT"), ...
using PolicyAttributes = std::vector<std::pair<std::string, std::string>>;

// The request as sent: each attribute a line (a value's CR, LF and NUL bytes, which the protocol
// cannot carry, become spaces), then the empty line.
std::string FormatPolicyRequest(const PolicyAttributes& attributes);

// The longest line an answer may have, and the most an answer may hold: past either the server
// is talking nonsense, and its connection is given up.
inline constexpr size_t kPolicyLineLimit = size_t{1} << 20;
inline constexpr size_t kPolicyAnswerLimit = 2 * kPolicyLineLimit;

// Reads answers from a connection's text as it arrives, one after another.
class PolicyAnswerReader {
 public:
  struct Result {
    enum class Kind { NeedMore, Answer, Garbage } kind = Kind::NeedMore;
    std::string action;  // Answer: the action attribute's value
    std::string why;     // Garbage: what was wrong
  };
  // Takes text (any split), returns the first complete answer or fault it finds; text past an
  // answer waits for the next call (with empty text, say). After Garbage the reader is spent.
  Result Feed(std::string_view text);
  // Whether part of an answer has arrived (a connection that ends now ended mid-answer).
  bool Partial() const { return !pending_.empty() || !lines_.empty(); }

 private:
  Result Line(std::string_view line);

  std::string pending_;             // an unfinished line, or text waiting behind an answer
  std::vector<std::string> lines_;  // the answer's attribute lines so far
  size_t answerBytes_ = 0;
  bool spent_ = false;
};

// What an action asks of the program.
struct PolicyAction {
  enum class Kind {
    Accept,     // OK, DUNNO: on to the next check
    Refuse,     // REJECT, DEFER, DEFER_IF_PERMIT, 4xx/5xx: reply
    Prepend,    // PREPEND header: the header added to the message
    Discard,    // DISCARD: 250, nothing delivered
    Notice,     // WARN, INFO: logged, then as DUNNO
    NotServed,  // HOLD, FILTER, REDIRECT, BCC, DEFER_IF_REJECT: logged, then as DUNNO
    Unknown,    // no action the protocol knows, or one given wrong: a temporary refusal
  } kind = Kind::Unknown;
  HostReply reply;     // Refuse: the reply
  std::string header;  // Prepend: the header line, without its line end
  std::string text;    // the action's text (Discard, Notice), or (Unknown) why it is refused
};

PolicyAction ReadPolicyAction(std::string_view action);

}  // namespace smtp::host
