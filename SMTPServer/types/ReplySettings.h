// ReplySettings - how the server speaks for itself in its replies, set beside the properties.
#pragma once

#include <string>
#include <string_view>

namespace smtp {

struct ReplySettings {
  // ENHANCEDSTATUSCODES offered after EHLO (RFC 2034): a session that began with EHLO then has
  // every reply but the greeting, the EHLO reply and the 354 carry its RFC 3463 code. Replies
  // before EHLO and a session begun with HELO are written as without it.
  bool EnhancedStatusCodes = false;
  // The server's domain, put first on the greeting's first line and the EHLO reply's (RFC 5321
  // sections 4.1.1.1 and 4.2); empty: they name none, as ever.
  std::string ServerName;
  bool operator==(const ReplySettings&) const = default;
};

// Why name cannot be the server's name, or empty when it can: it goes on the first line of two
// replies, so it is one word of printable ASCII, as a domain or an address literal is, of 255
// bytes at most (RFC 5321 section 4.5.3.1.2).
inline std::string ServerNameProblem(std::string_view name) {
  if (name.size() > 255) {
    return "the server name is " + std::to_string(name.size()) + " bytes long; it is 255 at most";
  }
  for (const char c : name) {
    if (c <= ' ' || c > '~') {
      return "the server name \"" + std::string(name.substr(0, 80)) +
             "\" holds a space or a character that is not printable ASCII; it is one word, as "
             "mx.example.test";
    }
  }
  return {};
}

}  // namespace smtp
