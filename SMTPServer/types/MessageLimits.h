// MessageLimits - how large a message and how many recipients a host takes, set beside the
// properties.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smtp {

struct MessageLimits {
  // Largest message, counted as received (before leading dots are removed), the end-of-data
  // marker not counted; advertised after EHLO as SIZE. A larger one is read to its end and
  // answered with 552, and nothing of it is delivered. A MAIL whose SIZE parameter is larger
  // gets 552 at once.
  uint64_t MaxMessageSize = uint64_t{64} << 20;
  // Recipients of one message (at least 1); one more gets 452 and changes nothing. The default
  // is the least a server must take (RFC 5321 section 4.5.3.1.8); any other value is advertised
  // after EHLO as "LIMITS RCPTMAX=" (RFC 9422).
  uint32_t MaxRecipients = 100;
  bool operator==(const MessageLimits&) const = default;
};

}  // namespace smtp
