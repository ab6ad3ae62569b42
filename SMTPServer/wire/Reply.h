// Reply - one reply as a record (its code, its enhanced status code, its text) and the lines a
// session is sent for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "SMTPServer/types/MessageEvents.h"

namespace smtp {

struct Reply {
  uint16_t Code = 0;
  std::string_view Enhanced;  // its RFC 3463 code ("2.1.0"); empty: none
  std::string_view Text;      // a reply of several lines has them separated by CR LF
  // The whole line without the enhanced code, where it is one line written in advance (Fixed):
  // most replies are sent so, and are then copied, not composed.
  std::string_view Plain;

  // A reply made as it is sent (several lines, or the host's): its code, text and enhanced code.
  static constexpr Reply Built(uint16_t code, std::string_view text,
                               std::string_view enhanced = {}) {
    return {code, enhanced, text, {}};
  }
  // A reply of the table: its one line as sent without an enhanced code ("250 Ok"), and that
  // code.
  static constexpr Reply Fixed(std::string_view line, std::string_view enhanced) {
    const auto digit = [&](size_t k) { return static_cast<uint16_t>(line[k] - '0'); };
    return {static_cast<uint16_t>(digit(0) * 100 + digit(1) * 10 + digit(2)), enhanced,
            line.size() > 4 ? line.substr(4) : std::string_view(), line};
  }
};

// How one session's replies are written.
struct ReplyStyle {
  // With the enhanced status codes (nothing negotiates them yet, so no session has them).
  bool Enhanced = false;
};

// Appends the reply's lines to out, each with its CR LF: the code, "-" on every line but the
// last and a space on it, the enhanced code where style writes it, then the text. A reply
// without text is its code alone, but for a continuation (3xx), whose text follows the space
// even when empty ("334 ").
void AppendReply(std::string& out, const Reply& reply, ReplyStyle style);

// A host's text without the enhanced code at its start ("5.1.1 No such user"), and that code
// (empty: none).
struct HostText {
  std::string_view Enhanced;
  std::string_view Text;
};
HostText SplitHostText(std::string_view text);

// The host's reply as the record a session of style is sent. With enhanced codes it carries
// its own code (the record's, else the one its text begins with) where that is of the reply's
// class, else the class's generic one ("5.0.0"); without, a code its text begins with goes.
Reply Of(const HostReply& reply, ReplyStyle style);

// Whether a host may refuse with reply: a 4xx or 5xx code, no control characters, and 512 bytes
// at most as one line (RFC 5321 section 4.5.3.1.5). An enhanced code of another class, or none
// that is one, does not refuse it: Of gives the reply the class's generic code instead.
bool IsRefusal(const HostReply& reply);

// Whether verdict refuses with lines a client may be sent: each a refusal, all of one code.
bool IsSendable(const MessageVerdict& verdict);

// The refusal of a sendable verdict, of one line or several, as the record a session of style
// is sent; its text is kept in text.
Reply ReplyOf(const MessageVerdict& verdict, ReplyStyle style, std::string& text);

}  // namespace smtp
