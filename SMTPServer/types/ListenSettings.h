// ListenSettings - what the server's listener speaks, set beside the properties.
#pragma once

namespace smtp {

struct ListenSettings {
  // LMTP (RFC 2033) in place of SMTP: LHLO greets (HELO and EHLO are unknown commands, as LHLO
  // is to an SMTP server), every session has the extended session's rules and its enhanced
  // status codes, and the end of a message is answered once per accepted recipient, in RCPT
  // order, each with that recipient's own verdict.
  bool Lmtp = false;
  bool operator==(const ListenSettings&) const = default;
};

}  // namespace smtp
