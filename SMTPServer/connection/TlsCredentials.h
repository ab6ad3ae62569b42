// TlsCredentials - a loaded certificate chain and key, as the platform made them.
//
// Opaque to the component: it keeps the current one and hands it to each socket it asks to start
// TLS. A socket keeps the one its handshake began with, so a reload changes new handshakes only.
#pragma once

namespace smtp {

class TlsCredentials {
 public:
  virtual ~TlsCredentials() = default;
};

}  // namespace smtp
