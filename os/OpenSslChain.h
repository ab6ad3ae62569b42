// OpenSslChain - one certificate chain and its key read from PEM files and checked, with what
// the certificate choice needs to know of it (its names, its kind of key). Failures carry
// OpenSSL's own reasons.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "SMTPServer/connection/CertificateChoice.h"
#include "SMTPServer/types/TlsSettings.h"

namespace smtp::os {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

struct OpenSslChain {
  X509Ptr leaf;
  X509Stack intermediates;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  ChainFacts facts;

  // Throws SMTPError naming the file and OpenSSL's reason when either file cannot be read or
  // used, or the key is not the certificate's. The two files may be one.
  static OpenSslChain Load(const TlsChain& files);
  // Puts it into context, beside the chains of other kinds of key already there.
  void UseIn(SSL_CTX* context) const;
};

// Every certificate of a PEM file (a client authorities file), at least one; throws SMTPError
// naming the file otherwise. what names it ("TLS client authorities file F").
X509Stack LoadCertificates(const std::string& file, const std::string& what);

// What OpenSSL has queued about a failure, oldest first; the queue is empty afterwards.
std::string OpenSslReasons();

}  // namespace smtp::os
