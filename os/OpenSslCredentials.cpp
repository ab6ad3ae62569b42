// OpenSslCredentials - the server context's policy, and loading with OpenSSL's own reasons.
#include "os/OpenSslCredentials.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "SMTPServer/types/SMTPError.h"

namespace smtp::os {

namespace {
// What OpenSSL has queued about the failure, oldest first; the queue is empty afterwards.
std::string Reasons() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_SYSTEM_ERROR(code) ? std::strerror(ERR_GET_REASON(code))
                                                : ERR_reason_error_string(code);
    const std::string part = reason ? reason : "error " + std::to_string(code);
    if (text.find(part) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += part;
  }
  return text.empty() ? "no reason given" : text;
}

[[noreturn]] void Fail(const std::string& what) {
  throw SMTPError(ErrorNumber::FileError, what + ": " + Reasons());
}

// A key under a passphrase fails to load instead of prompting on the server's terminal.
int NoPassphrase(char*, int, int, void*) {
  return 0;
}
}  // namespace

OpenSslCredentials::OpenSslCredentials() : context_(asio::ssl::context::tls_server) {
  SSL_CTX* context = context_.native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // OpenSSL wipes each record's decrypted text once it is read: it may be a login's, and the
  // read buffer is freed between records (SSL_MODE_RELEASE_BUFFERS) without it otherwise.
  SSL_CTX_set_options(context,
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT);
  SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
  // No server-side session cache: it kept every TLS 1.2 session of a client without tickets,
  // some 1 KiB each, up to 20,480 of them, for two hours. Tickets still resume sessions.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
}

std::shared_ptr<const OpenSslCredentials> OpenSslCredentials::Load(
    const std::string& certificateChainFile, const std::string& keyFile) {
  auto credentials = std::make_shared<OpenSslCredentials>();
  SSL_CTX* context = credentials->context_.native_handle();
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(context, certificateChainFile.c_str()) != 1) {
    Fail("TLS certificate chain file " + certificateChainFile + " cannot be used");
  }
  if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    Fail("TLS key file " + keyFile + " cannot be used with " + certificateChainFile);
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    Fail("TLS key file " + keyFile + " does not match " + certificateChainFile);
  }
  return credentials;
}

}  // namespace smtp::os
