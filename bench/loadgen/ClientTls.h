// ClientTls - the load generator's TLS client side: one OpenSSL context shared by its threads,
// with the protocol version and cipher pinned, so that every server measured negotiates the same.
#pragma once

#include <string>

struct ssl_ctx_st;

namespace loadgen {

struct TlsSettings {
  std::string caFile;  // the test CA that signed the server's certificate; empty: no checks
  int version = 13;    // 12 (TLS 1.2) or 13 (TLS 1.3), the only one offered
  std::string cipher;  // the only cipher (1.2) or ciphersuite (1.3) offered; empty: the defaults
};

class ClientTls {
 public:
  // Throws std::runtime_error with OpenSSL's reason when a setting cannot be used.
  explicit ClientTls(const TlsSettings& settings);
  ~ClientTls();
  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;

  ssl_ctx_st* Context() const { return context_; }
  bool Verifies() const { return verifies_; }

 private:
  ssl_ctx_st* context_ = nullptr;
  bool verifies_ = false;
};

// OpenSSL's queued reasons, oldest first, after `what`; the queue is empty afterwards.
std::string TlsError(const std::string& what);

}  // namespace loadgen
