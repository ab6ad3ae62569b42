// IpAddress - IPv4 and IPv6 addresses and networks, read from and written as their usual text.
//
// The trusted sources of the PROXY header are networks of these, and the header's addresses
// become the session's client address in the same text form the sockets give.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace smtp {

struct IpAddress {
  bool V6 = false;
  // Network order; an IPv4 address fills the first four bytes.
  std::array<uint8_t, 16> Bytes{};

  // "192.0.2.1" (four decimal parts, no leading zeros) or an IPv6 address in any of its text
  // forms ("::1", "2001:db8::1", "::ffff:192.0.2.1"); anything else is nullopt.
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress V4(const uint8_t* bytes);
  static IpAddress V6Of(const uint8_t* bytes);
  // Dotted decimal, or the canonical IPv6 form: lower case, the longest run of zero groups
  // folded into "::", an IPv4-mapped address ending in its IPv4 one ("::ffff:192.0.2.1").
  std::string Text() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpNetwork {
  IpAddress Address;
  int PrefixLength = 0;  // 0..32 for IPv4, 0..128 for IPv6

  // An address ("127.0.0.1", "::1": the address alone) or a network with its prefix length
  // ("127.0.0.0/8", "fd00::/8"); bits past the prefix may be set. Anything else is nullopt.
  static std::optional<IpNetwork> Parse(std::string_view text);
  // Whether address lies in the network; an IPv4-mapped IPv6 address counts as its IPv4 one.
  bool Contains(const IpAddress& address) const;
  // Why text is refused: "\"text\" is no IP address or network; use ...".
  static std::string Refusal(std::string_view text);
};

}  // namespace smtp
