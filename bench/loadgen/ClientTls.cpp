// ClientTls - the client context: pinned version and cipher, the test CA, no session resumption.
#include "bench/loadgen/ClientTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace loadgen {

// Builds the OpenSSL client context that connections make their TLS sessions from, and turns
// OpenSSL's error queue into exception text. The constructor applies the settings in turn and
// throws at the first one refused. TlsError drains the calling thread's queue, so it has to run on
// the thread where the call failed.
std::string TlsError(const std::string& what) {
  std::string text = what;
  while (const unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += text == what ? ": " : "; ";
    text += reason;
  }
  return text;
}

ClientTls::ClientTls(const TlsSettings& settings) : context_(SSL_CTX_new(TLS_client_method())) {
  if (!context_) throw std::runtime_error(TlsError("TLS client context"));
  const int version = settings.version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  // Equal lower and upper bounds leave one version to offer, so a server without it fails the
  // handshake instead of falling back.
  SSL_CTX_set_min_proto_version(context_, version);
  SSL_CTX_set_max_proto_version(context_, version);
  // Every session a full handshake: the cost measured is that of a new client.
  SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
  const bool pinned =
      settings.cipher.empty() ||
      (version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(context_, settings.cipher.c_str())
                                 : SSL_CTX_set_cipher_list(context_, settings.cipher.c_str())) == 1;
  if (!pinned) {
    // A constructor that throws gets no destructor call, so the context is freed by hand here.
    SSL_CTX_free(context_);
    throw std::runtime_error(TlsError("TLS cipher " + settings.cipher));
  }
  if (!settings.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(context_, settings.caFile.c_str(), nullptr) != 1) {
      SSL_CTX_free(context_);
      throw std::runtime_error(TlsError("TLS CA file " + settings.caFile));
    }
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    verifies_ = true;
  }
}

ClientTls::~ClientTls() {
  SSL_CTX_free(context_);
}

}  // namespace loadgen
