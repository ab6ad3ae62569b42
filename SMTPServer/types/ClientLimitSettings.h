// ClientLimitSettings - the limits per client address, set beside the six properties.
//
// A client is its address, or, behind a trusted balancer, the address of its PROXY header; an
// IPv6 client is counted by its network of Ipv6Prefix bits, since one host commonly has a whole
// /64. Each count is summed over every instance that shares the table (ClientLimitTable.h). A
// limit of 0 is no limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace smtp {

struct ClientLimitSettings {
  // Sessions one client holds at once. Over it: "421 Too many connections from your address" in
  // place of the greeting, and the connection ends. While any client was turned away for want
  // of a free slot in the last minute, a client also holds at most half of the slots.
  uint32_t Sessions = 10;
  // Connections a client opens in a minute (from its first), those turned away by the other
  // limits included, so a client that reconnects at once stays out; over it, the same 421.
  uint32_t ConnectionsPerMinute = 0;
  // MAIL and RCPT commands a client gives in a minute; over it: 452 (4.7.0).
  uint32_t MessagesPerMinute = 0;
  uint32_t RecipientsPerMinute = 0;
  // Logins refused in an hour; once there, AUTH gets 454 (4.7.0) without asking the host.
  uint32_t FailedLoginsPerHour = 0;
  // The bits of an IPv6 address that name a client: 1 to 128.
  int Ipv6Prefix = 64;
  // Addresses or networks exempt from every limit ("10.0.0.0/8", "::1"): the balancer,
  // internal relays.
  std::vector<std::string> Exempt;
  // The clients the table counts at most; past it the one heard of least recently is forgotten.
  size_t TableSize = 4096;
  bool operator==(const ClientLimitSettings&) const = default;
};

}  // namespace smtp
