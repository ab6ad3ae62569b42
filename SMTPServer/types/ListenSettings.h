// ListenSettings - what the server's listener speaks, set beside the properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace smtp {

// A UNIX domain socket to listen on in place of the TCP port and local address. A socket file
// left at Path by an earlier run is replaced; any other file there refuses the listen. The file
// is removed when listening ends. Each client's address is Path (port 0).
struct UnixListenAddress {
  std::string Path;
  std::optional<uint32_t> Mode = std::nullopt;  // the file's permission bits; none: the umask's
  std::string Owner = {};  // "user", "user:group" or ":group"; empty: the process's
  bool operator==(const UnixListenAddress&) const = default;
};

struct ListenSettings {
  // LMTP (RFC 2033) in place of SMTP: LHLO greets (HELO and EHLO are unknown commands, as LHLO
  // is to an SMTP server), every session has the extended session's rules and its enhanced
  // status codes, and the end of a message is answered once per accepted recipient, in RCPT
  // order, each with that recipient's own verdict.
  bool Lmtp = false;
  // Where set, the server listens on this UNIX domain socket; ServerPort and LocalIP are unused.
  std::optional<UnixListenAddress> Unix = std::nullopt;
  bool operator==(const ListenSettings&) const = default;
};

}  // namespace smtp
