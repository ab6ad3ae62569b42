// OpenSslChain - PEM text read from regular files, parsed, checked, and described.
#include "os/OpenSslChain.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <variant>

#include "SMTPServer/types/SMTPError.h"
#include "os/RegularFile.h"

namespace smtp::os {

namespace {
[[noreturn]] void Fail(const std::string& what) {
  throw SMTPError(ErrorNumber::FileError, what + ": " + OpenSslReasons());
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

// The text of a PEM file: a regular file only (a FIFO in its place must not block the loading
// thread for ever), of a bounded size. what names the file ("TLS key file F").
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

// The text's end shows as "no start line"; anything else is a fault of the file.
bool EndedCleanly() {
  const unsigned long last = ERR_peek_last_error();
  const bool clean =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (clean) ERR_clear_error();
  return clean;
}

// The certificates after the first, in order.
X509Stack ReadRest(BIO* bio, const std::string& what) {
  X509Stack rest(sk_X509_new_null());
  if (!rest) Fail(what + " cannot be used");
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr)) {
    if (sk_X509_push(rest.get(), certificate) == 0) {
      X509_free(certificate);
      Fail(what + " cannot be used");
    }
  }
  if (!EndedCleanly()) Fail(what + " cannot be used");
  return rest;
}

std::string Text(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
}

// The DNS names of the certificate's subjectAltName, or else its common name, as clients match.
std::vector<std::string> NamesOf(X509* leaf) {
  std::vector<std::string> names;
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
    if (name->type == GEN_DNS) names.push_back(Text(name->d.dNSName));
  }
  GENERAL_NAMES_free(alt);
  if (!names.empty()) return names;
  const X509_NAME* subject = X509_get_subject_name(leaf);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) names.push_back(Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at))));
  return names;
}

std::string KindOf(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_EC:
      return "ECDSA";
    default:
      return OBJ_nid2sn(EVP_PKEY_get_base_id(key));
  }
}
}  // namespace

std::string OpenSslReasons() {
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

OpenSslChain OpenSslChain::Load(const TlsChain& files) {
  ERR_clear_error();
  OpenSslChain chain;
  const std::string& chainFile = files.CertificateChainFile;
  const std::string chainUnusable = "TLS certificate chain file " + chainFile;
  const PemText chainText(ReadPem(chainFile, chainUnusable));
  // The leaf with its trust settings, the others plain, as OpenSSL's own chain file loading.
  const Bio bio = Memory(chainText.text);
  chain.leaf.reset(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr)
                       : nullptr);
  if (!chain.leaf) Fail(chainUnusable + " cannot be used");
  chain.intermediates = ReadRest(bio.get(), chainUnusable);

  const std::string keyUnusable = "TLS key file " + files.KeyFile;
  const PemText keyText(files.KeyFile == chainFile ? chainText.text
                                                   : ReadPem(files.KeyFile, keyUnusable));
  const Bio keyBio = Memory(keyText.text);
  chain.key.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr)
                         : nullptr);
  if (!chain.key) Fail(keyUnusable + " cannot be used with " + chainFile);
  ERR_clear_error();
  if (X509_check_private_key(chain.leaf.get(), chain.key.get()) != 1) {
    Fail(keyUnusable + " does not match " + chainFile);
  }
  chain.facts = {chainFile, NamesOf(chain.leaf.get()), KindOf(chain.key.get())};
  return chain;
}

void OpenSslChain::UseIn(SSL_CTX* context) const {
  ERR_clear_error();
  if (SSL_CTX_use_cert_and_key(context, leaf.get(), key.get(), intermediates.get(), 1) != 1) {
    Fail("TLS certificate chain file " + facts.File + " cannot be used");
  }
}

X509Stack LoadCertificates(const std::string& file, const std::string& what) {
  ERR_clear_error();
  const PemText text(ReadPem(file, what));
  const Bio bio = Memory(text.text);
  if (!bio) Fail(what + " cannot be used");
  X509Stack certificates = ReadRest(bio.get(), what);
  if (sk_X509_num(certificates.get()) == 0) {
    throw SMTPError(ErrorNumber::FileError, what + " cannot be used: it holds no certificate");
  }
  return certificates;
}

}  // namespace smtp::os
