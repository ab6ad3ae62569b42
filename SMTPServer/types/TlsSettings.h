// TlsSettings - the server's TLS configuration, set beside the six properties.
//
// Without a certificate chain the service is plaintext only. The ciphers are the system's OpenSSL
// policy, compression and client-initiated renegotiation are off; none of that is configurable
// here. Every other TLS setting of the C++, C and Python surfaces and of the program is one field
// of this record, checked in one place (TlsSettingsProblem).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace smtp {

enum class TlsMode {
  StartTls,  // plaintext first; the client asks for TLS with STARTTLS
  Implicit,  // every connection is encrypted before the greeting (the port 465 style)
};

// The lowest protocol version a handshake may agree on.
enum class TlsVersion { Tls12, Tls13 };

// One certificate chain and its private key.
struct TlsChain {
  std::string CertificateChainFile;  // PEM: the server's certificate, then its intermediates
  std::string KeyFile;               // PEM: the certificate's private key
  bool operator==(const TlsChain&) const = default;
};

// X25519 first: it is what senders offer, and a P-384 exchange costs about 20 times as much.
inline constexpr std::string_view kDefaultTlsGroups = "X25519:P-256:P-384:P-521";

struct TlsSettings {
  TlsSettings() = default;
  TlsSettings(std::string certificateChainFile, std::string keyFile,
              TlsMode mode = TlsMode::StartTls, bool required = false)
      : CertificateChainFile(std::move(certificateChainFile)),
        KeyFile(std::move(keyFile)),
        Mode(mode),
        Required(required) {}

  // The first chain: the one for a client that names no server, or a name no chain serves.
  std::string CertificateChainFile;
  std::string KeyFile;
  TlsMode Mode = TlsMode::StartTls;
  // No mail is taken over a session that is not encrypted. Needs a certificate (ServerListen
  // checks).
  bool Required = false;
  // Further chains, in order: for other server names (SNI), or the same names with another kind
  // of key (RSA beside ECDSA), which the client's offer chooses between.
  std::vector<TlsChain> MoreChains;
  // A directory of NAME.pem files, each a key and its chain, taken in name order after the
  // chains above (the first of them is the default when no CertificateChainFile is set). Read
  // again at each load, so a reload sees files added or removed.
  std::string ChainDirectory;
  // Client certificates: requested and verified against the authorities of this PEM file; a
  // client may still send none, or one that does not verify, unless RequireClientCertificate.
  std::string ClientCaFile;
  // A handshake without a certificate that verifies fails (needs ClientCaFile).
  bool RequireClientCertificate = false;
  // The key-exchange groups taken, in the server's order of preference (OpenSSL's names).
  std::string Groups{kDefaultTlsGroups};
  TlsVersion MinVersion = TlsVersion::Tls12;

  bool Enabled() const { return !CertificateChainFile.empty() || !ChainDirectory.empty(); }
  // The chains given by file, the first one first (the directory's are read at load).
  std::vector<TlsChain> Chains() const;
  bool operator==(const TlsSettings&) const = default;
};

// What makes settings unusable, or "" when there is nothing: a chain without its key or a key
// without its chain, more chains without a first, client certificates without TLS, a required
// client certificate without authorities, a groups list that is no list of names, TLS required
// without a certificate.
std::string TlsSettingsProblem(const TlsSettings& settings);
// The groups list's problem alone, or "" ("X25519:P-256": names separated by colons).
std::string TlsGroupsProblem(std::string_view groups);

// "1.2" or "1.3", and back (nothing for any other text).
std::string_view TlsVersionName(TlsVersion version);
std::optional<TlsVersion> ParseTlsVersion(std::string_view text);

}  // namespace smtp
