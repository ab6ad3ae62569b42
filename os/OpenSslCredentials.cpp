// OpenSslCredentials - the contexts' policy, the chains read, and the server name's choice.
#include "os/OpenSslCredentials.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "SMTPServer/types/SMTPError.h"
#include "os/OpenSslChain.h"

namespace smtp::os {

namespace {
int NoPassphrase(char*, int, int, void*) {
  return 0;
}

// Without a required certificate a client's that does not verify is still taken: the envelope
// tells the verdict, and the host decides.
int AcceptAnyCertificate(int, X509_STORE_CTX*) {
  return 1;
}

// Why only OpenSSL knows: the group names are its own.
void UseGroups(SSL_CTX* context, const std::string& groups) {
  ERR_clear_error();
  if (SSL_CTX_set1_groups_list(context, groups.c_str()) != 1) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "TLS groups \"" + groups + "\": OpenSSL does not know one of them (" +
                        OpenSslReasons() + "); names such as X25519, P-256, P-384");
  }
}

void UseClientAuthorities(SSL_CTX* context, const TlsSettings& settings,
                          const X509Stack& authorities) {
  if (!authorities) return;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (int i = 0; i < sk_X509_num(authorities.get()); ++i) {
    X509* authority = sk_X509_value(authorities.get(), i);
    if (X509_STORE_add_cert(store, authority) != 1 ||
        SSL_CTX_add_client_CA(context, authority) != 1) {
      throw SMTPError(ErrorNumber::FileError, "TLS client authorities file " +
                                                  settings.ClientCaFile +
                                                  " cannot be used: " + OpenSslReasons());
    }
  }
  if (settings.RequireClientCertificate) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, AcceptAnyCertificate);
  }
}

// The same policy in every context: a handshake keeps the first one's version, options and
// groups when its server name moves it to another, but verifies a client against the other's.
void UsePolicy(SSL_CTX* context, const TlsSettings& settings, const X509Stack& authorities) {
  SSL_CTX_set_min_proto_version(
      context, settings.MinVersion == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // OpenSSL wipes each record's decrypted text once it is read: it may be a login's, and the
  // read buffer is freed between records (SSL_MODE_RELEASE_BUFFERS) without it otherwise.
  SSL_CTX_set_options(context,
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT);
  SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
  // No server-side session cache: it kept every TLS 1.2 session of a client without tickets,
  // some 1 KiB each, up to 20,480 of them, for two hours. Tickets still resume sessions.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // A ticket's session resumes only where this matches; without it a client with a certificate
  // could not resume at all.
  static const unsigned char kSessionContext[] = "smtpserver";
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  UseGroups(context, settings.Groups);
  UseClientAuthorities(context, settings, authorities);
}

// The kinds of key the client's signature algorithms can check, in CertificateChoice's names
// (none when it sent no list: TLS 1.2 then takes what the cipher suite allows).
std::vector<std::string> KindsTaken(SSL* ssl) {
  std::vector<std::string> kinds;
  const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    int sign = 0;
    SSL_get_sigalgs(ssl, i, &sign, nullptr, nullptr, nullptr, nullptr);
    // RSA-PSS signatures are made with an RSA key (rsa_pss_rsae_*).
    const std::string kind = sign == EVP_PKEY_RSA || sign == EVP_PKEY_RSA_PSS ? "RSA"
                             : sign == EVP_PKEY_EC                            ? "ECDSA"
                                                                              : OBJ_nid2sn(sign);
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  return kinds;
}

// The chains given by file, then the directory's NAME.pem files in name order.
std::vector<TlsChain> ChainFiles(const TlsSettings& settings) {
  std::vector<TlsChain> chains = settings.Chains();
  if (settings.ChainDirectory.empty()) return chains;
  std::error_code error;
  std::vector<std::string> files;
  for (std::filesystem::directory_iterator it(settings.ChainDirectory, error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.front() != '.' && name.ends_with(".pem")) {
      files.push_back(it->path().string());
    }
  }
  if (error) {
    throw SMTPError(ErrorNumber::FileError, "TLS directory " + settings.ChainDirectory +
                                                " cannot be read: " + error.message());
  }
  if (files.empty()) {
    throw SMTPError(ErrorNumber::FileError,
                    "TLS directory " + settings.ChainDirectory +
                        " holds no NAME.pem file (a key and its certificate chain)");
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) chains.push_back({file, file});
  return chains;
}
}  // namespace

OpenSslCredentials::OpenSslCredentials() : context_(asio::ssl::context::tls_server) {}

OpenSslCredentials::~OpenSslCredentials() {
  for (SSL_CTX* context : others_) SSL_CTX_free(context);
}

std::shared_ptr<const OpenSslCredentials> OpenSslCredentials::Load(const TlsSettings& settings) {
  std::vector<OpenSslChain> chains;
  std::vector<ChainFacts> facts;
  for (const TlsChain& files : ChainFiles(settings)) {
    chains.push_back(OpenSslChain::Load(files));
    facts.push_back(chains.back().facts);
  }
  X509Stack authorities;
  if (!settings.ClientCaFile.empty()) {
    authorities = LoadCertificates(settings.ClientCaFile,
                                   "TLS client authorities file " + settings.ClientCaFile);
  }
  auto credentials = std::make_shared<OpenSslCredentials>();
  credentials->choice_.emplace(facts);
  const auto& groups = credentials->choice_->Groups();
  for (size_t g = 0; g < groups.size(); ++g) {
    SSL_CTX* context = credentials->context_.native_handle();
    if (g > 0) {
      context = SSL_CTX_new(TLS_server_method());
      if (!context) throw SMTPError(ErrorNumber::FileError, "TLS: " + OpenSslReasons());
      credentials->others_.push_back(context);
    }
    UsePolicy(context, settings, authorities);
    for (size_t chain : groups[g]) chains[chain].UseIn(context);
  }
  if (groups.size() > 1) {
    SSL_CTX* first = credentials->context_.native_handle();
    SSL_CTX_set_tlsext_servername_callback(first, &OpenSslCredentials::ServerName);
    SSL_CTX_set_tlsext_servername_arg(first, credentials.get());
  }
  return credentials;
}

// On the connection's thread, in its handshake: reads only what Load left.
int OpenSslCredentials::ServerName(SSL* ssl, int*, void* self) {
  const auto& credentials = *static_cast<const OpenSslCredentials*>(self);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const size_t choice = credentials.choice_->For(name ? name : "", KindsTaken(ssl));
  if (choice > 0) SSL_set_SSL_CTX(ssl, credentials.others_[choice - 1]);
  // A name no chain serves has the first chain: never an alert.
  return SSL_TLSEXT_ERR_OK;
}

void OpenSslCredentials::TellClientCertificate(SSL* ssl, NegotiatedTls& tls) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) return;
  std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), &BIO_free);
  if (text &&
      X509_NAME_print_ex(text.get(), X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(text.get(), &data);
    tls.ClientSubject.assign(data, static_cast<size_t>(size));
  }
  tls.ClientVerified = SSL_get_verify_result(ssl) == X509_V_OK;
}

}  // namespace smtp::os
