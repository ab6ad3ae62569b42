// OpenSslCredentials - the server's certificate chains loaded into OpenSSL server contexts.
//
// A context per choice of chains (see CertificateChoice): a handshake begins with the first, and
// the client's server name moves it to another. Each carries the server's TLS policy: the lowest
// version and the groups of the settings, the system's cipher policy, no compression, no
// renegotiation, no passphrase prompt, no session cache (what a session holds goes with it), and
// the client authorities when there are some. Each connection's TLS stream keeps the credentials
// it began with, so a reload leaves encrypted sessions as they are.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SMTPServer/connection/CertificateChoice.h"
#include "SMTPServer/connection/Socket.h"
#include "SMTPServer/connection/TlsCredentials.h"
#include "SMTPServer/types/TlsSettings.h"

namespace smtp::os {

class OpenSslCredentials final : public TlsCredentials {
 public:
  // Throws SMTPError naming the file and OpenSSL's reason when a file cannot be used or a key is
  // not its certificate's, and naming the setting when the groups cannot be used.
  static std::shared_ptr<const OpenSslCredentials> Load(const TlsSettings& settings);

  OpenSslCredentials();
  ~OpenSslCredentials() override;
  // A stream made over it changes nothing of it; Asio asks for a mutable one all the same.
  asio::ssl::context& Context() const { return context_; }

  // The client certificate of a finished handshake, into tls.
  static void TellClientCertificate(SSL* ssl, NegotiatedTls& tls);

 private:
  static int ServerName(SSL* ssl, int* alert, void* self);

  mutable asio::ssl::context context_;  // the first choice's, where every handshake begins
  std::vector<SSL_CTX*> others_;        // the other choices', in order, owned
  std::optional<CertificateChoice> choice_;
};

}  // namespace smtp::os
