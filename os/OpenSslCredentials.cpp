// OpenSslCredentials - the server context's policy, and loading with OpenSSL's own reasons.
#include "os/OpenSslCredentials.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <variant>

#include "SMTPServer/types/SMTPError.h"
#include "os/RegularFile.h"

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

// Bounds a certificate chain or key file: far beyond any real one.
constexpr size_t MaxPemFile = 1024 * 1024;

// A file's text, wiped when it goes: a key's text is a secret.
struct PemText {
  std::string text;
  explicit PemText(std::string t) : text(std::move(t)) {}
  ~PemText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The text of a certificate or key file: a regular file only (a FIFO in its place must not block
// the loading thread for ever), of a bounded size. what names the file ("TLS key file F").
std::string ReadPem(const std::string& file, const std::string& what) {
  auto read = ReadRegularFile(file, MaxPemFile);
  if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
  const FileRefusal& refusal = std::get<FileRefusal>(read);
  const bool system =
      refusal.why == FileRefusal::Why::Missing || refusal.why == FileRefusal::Why::Unreadable;
  throw SMTPError(ErrorNumber::FileError,
                  what + " cannot be used: " + (system ? refusal.reason : "it " + refusal.reason));
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio Memory(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// The leaf certificate, then the rest of the chain, as OpenSSL's own chain file loading takes
// them (the leaf with its trust settings, the others plain).
void UseChain(SSL_CTX* context, const std::string& pem, const std::string& what) {
  const Bio bio = Memory(pem);
  X509* leaf = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  const bool used = leaf && SSL_CTX_use_certificate(context, leaf) == 1;
  X509_free(leaf);
  if (!used || SSL_CTX_clear_chain_certs(context) != 1) Fail(what + " cannot be used");
  while (X509* issuer = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(context, issuer) != 1) {
      X509_free(issuer);
      Fail(what + " cannot be used");
    }
  }
  // The text's end shows as "no start line"; anything else is a fault of the file.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    Fail(what + " cannot be used");
  }
  ERR_clear_error();
}

void UseKey(SSL_CTX* context, const std::string& pem, const std::string& what) {
  const Bio bio = Memory(pem);
  EVP_PKEY* key =
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  const bool used = key && SSL_CTX_use_PrivateKey(context, key) == 1;
  EVP_PKEY_free(key);
  if (!used) Fail(what);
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
  const std::string chainUnusable = "TLS certificate chain file " + certificateChainFile;
  UseChain(context, ReadPem(certificateChainFile, chainUnusable), chainUnusable);
  const std::string keyUnusable = "TLS key file " + keyFile;
  PemText key(ReadPem(keyFile, keyUnusable));
  UseKey(context, key.text, keyUnusable + " cannot be used with " + certificateChainFile);
  if (SSL_CTX_check_private_key(context) != 1) {
    Fail("TLS key file " + keyFile + " does not match " + certificateChainFile);
  }
  return credentials;
}

}  // namespace smtp::os
