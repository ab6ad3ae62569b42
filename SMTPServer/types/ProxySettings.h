// ProxySettings - the sources whose connections begin with a PROXY header, set beside the six
// properties.
//
// Empty, nothing changes: every connection is a client's own. Otherwise every connection must
// come from one of the trusted sources (load balancers) and begin with a PROXY header (version 1
// or 2) within the session's Timeout, before the greeting; the client address it carries is the
// session's. A connection from elsewhere, or whose header is malformed, too long or unfinished,
// is closed without a word and is no session (no Connections event, not in SessionCount).
#pragma once

#include <string>
#include <vector>

namespace smtp {

struct ProxySettings {
  // Each an address ("127.0.0.1", "::1") or a network with its prefix length ("10.0.0.0/8",
  // "fd00::/8"), IPv4 or IPv6; an IPv4 source also matches its IPv4-mapped IPv6 form.
  std::vector<std::string> TrustedSources;

  bool Enabled() const { return !TrustedSources.empty(); }
};

}  // namespace smtp
