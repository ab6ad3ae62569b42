// EhloReply - the multi-line 250 that answers EHLO: the server's name, then one keyword a line.
//
// The keyword list is made from what the session is offered, so that an extension that is only
// sometimes available (one that needs a certificate or a password table) appears only then.
#pragma once

#include <string>
#include <string_view>

#include "SMTPServer/types/MessageLimits.h"

namespace smtp {

// What a session is offered beyond the fixed keywords.
struct Offers {
  bool StartTls = false;        // STARTTLS, while the session is in the clear and a context exists
  std::string_view Auth;        // the AUTH mechanisms, separated by spaces; empty: no AUTH line
  bool EnhancedCodes = false;   // ENHANCEDSTATUSCODES
  std::string_view ServerName;  // put first on the first line; empty: none
};

// The text of the 250 reply: its lines separated by CR LF, without their codes (AppendReply
// writes them). SIZE gives the message size limit, and LIMITS RCPTMAX the recipient limit where
// it is not the default.
std::string EhloReply(const Offers& offers, const MessageLimits& limits = {});

}  // namespace smtp
