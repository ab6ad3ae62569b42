// EndpointAddress - reading and writing the address syntax.
#include "SMTPServer/types/EndpointAddress.h"

#include <charconv>

namespace smtp {

namespace {

constexpr std::string_view kInet = "inet:";
constexpr std::string_view kUnix = "unix:";
constexpr std::string_view kForms = "inet:HOST:PORT, inet:[IPv6]:PORT or unix:PATH";

std::optional<EndpointAddress> Refuse(std::string_view text, const std::string& why,
                                      std::string* error) {
  if (error) *error = "\"" + std::string(text) + "\": " + why + " (" + std::string(kForms) + ")";
  return std::nullopt;
}

std::optional<uint16_t> ReadPort(std::string_view digits, bool allowZero) {
  unsigned value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [at, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc{} || at != end || value > 65535) return std::nullopt;
  if (value == 0 && !allowZero) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<EndpointAddress> ReadInet(std::string_view text, std::string_view rest,
                                        std::string* error, bool allowZeroPort) {
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Refuse(text, "an unclosed '['", error);
    host = rest.substr(1, close - 1);
    if (rest.substr(close + 1, 1) != ":") return Refuse(text, "no port after ']'", error);
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Refuse(text, "no port", error);
    host = rest.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Refuse(text, "an IPv6 address stands in brackets", error);
    }
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return Refuse(text, "no host", error);
  const auto number = ReadPort(port, allowZeroPort);
  if (!number) {
    return Refuse(
        text, "the port is no number from " + std::string(allowZeroPort ? "0" : "1") + " to 65535",
        error);
  }
  EndpointAddress address;
  address.Host = std::string(host);
  address.Port = *number;
  return address;
}

}  // namespace

std::string EndpointAddress::Text() const {
  if (Family == Kind::Unix) return std::string(kUnix) + Path;
  const bool v6 = Host.find(':') != std::string::npos;
  return std::string(kInet) + (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

std::optional<EndpointAddress> ParseEndpointAddress(std::string_view text, std::string* error,
                                                    bool allowZeroPort) {
  if (text.starts_with(kInet)) {
    return ReadInet(text, text.substr(kInet.size()), error, allowZeroPort);
  }
  if (text.starts_with(kUnix)) {
    EndpointAddress address;
    address.Family = EndpointAddress::Kind::Unix;
    address.Path = std::string(text.substr(kUnix.size()));
    if (address.Path.empty()) return Refuse(text, "no path", error);
    return address;
  }
  return Refuse(text, "begins with neither inet: nor unix:", error);
}

}  // namespace smtp
