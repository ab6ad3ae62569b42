// ReplySettings - how the server speaks for itself in its replies, set beside the properties.
#pragma once

#include <string>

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

}  // namespace smtp
