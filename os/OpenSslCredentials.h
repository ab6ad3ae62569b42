// OpenSslCredentials - a certificate chain and key loaded into an OpenSSL server context.
//
// The context carries the server's TLS policy: TLS 1.2 at least, the system's cipher policy, no
// compression, no renegotiation, no passphrase prompt, no session cache (what a session holds
// goes with it). Each connection's TLS stream keeps the
// credentials it began with, so a reload leaves encrypted sessions as they are.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "SMTPServer/connection/TlsCredentials.h"

namespace smtp::os {

class OpenSslCredentials final : public TlsCredentials {
 public:
  // Throws SMTPError naming the file and OpenSSL's reason when either file cannot be used or the
  // key is not the certificate's.
  static std::shared_ptr<const OpenSslCredentials> Load(const std::string& certificateChainFile,
                                                        const std::string& keyFile);

  OpenSslCredentials();
  // A stream made over it changes nothing of it; Asio asks for a mutable one all the same.
  asio::ssl::context& Context() const { return context_; }

 private:
  mutable asio::ssl::context context_;
};

}  // namespace smtp::os
