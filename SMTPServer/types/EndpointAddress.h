// EndpointAddress - where a connection goes or is listened for, in the one syntax every option of
// the program shares: "inet:HOST:PORT", "inet:[IPv6]:PORT" or "unix:PATH".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace smtp {

struct EndpointAddress {
  enum class Kind { Inet, Unix };
  Kind Family = Kind::Inet;
  std::string Host;  // Inet: a name or an IP address, without the brackets of an IPv6 one
  uint16_t Port = 0;
  std::string Path;  // Unix: the socket's path

  // The address in the syntax it is read in ("inet:[::1]:10023").
  std::string Text() const;
  bool operator==(const EndpointAddress&) const = default;
};

// The address text gives, or nullopt with why in *error ("inet:host:port needs a port ...").
// A port is 1 to 65535 (0 only where allowZeroPort: a listener's "any free port"); a host or a
// path is never empty; an IPv6 address stands in brackets.
std::optional<EndpointAddress> ParseEndpointAddress(std::string_view text, std::string* error,
                                                    bool allowZeroPort = false);

}  // namespace smtp
