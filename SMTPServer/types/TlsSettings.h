// TlsSettings - the server's TLS configuration, set beside the six properties.
//
// Without a certificate chain file the service is plaintext only. The protocol floor is TLS 1.2,
// the ciphers are the system's OpenSSL policy, compression and client-initiated renegotiation are
// off; none of that is configurable here.
#pragma once

#include <string>

namespace smtp {

enum class TlsMode {
  StartTls,  // plaintext first; the client asks for TLS with STARTTLS
  Implicit,  // every connection is encrypted before the greeting (the port 465 style)
};

struct TlsSettings {
  std::string CertificateChainFile;  // PEM: the server's certificate, then its intermediates
  std::string KeyFile;               // PEM: the certificate's private key
  TlsMode Mode = TlsMode::StartTls;
  // No mail is taken over a session that is not encrypted. Needs a certificate (ServerListen
  // checks).
  bool Required = false;

  bool Enabled() const { return !CertificateChainFile.empty(); }
};

}  // namespace smtp
