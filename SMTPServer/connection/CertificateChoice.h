// CertificateChoice - which of the server's certificate chains a handshake gets.
//
// The platform reads each chain's names and kind of key; chains that serve the same names with
// different kinds of key (RSA beside ECDSA) form one choice, which the client's offer settles in
// the handshake. The client's server name (SNI) picks a choice: a name served exactly first, then
// a wildcard's, else the first chain's, so a name no chain serves still gets a certificate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace smtp {

// What the platform read from one chain.
struct ChainFacts {
  std::string File;                // the certificate chain file, for errors
  std::vector<std::string> Names;  // DNS names the certificate serves ("*.example.com" included)
  std::string KeyKind;             // "RSA", "ECDSA", ...
};

class CertificateChoice {
 public:
  // Groups the chains, in order: the first holds the first chain. Throws SMTPError when no chain
  // is given, or two serve the same names with the same kind of key (one would never be shown).
  explicit CertificateChoice(const std::vector<ChainFacts>& chains);

  // The chains of each group, as indexes into the chains given.
  const std::vector<std::vector<size_t>>& Groups() const { return groups_; }
  // The group for the name the client sent ("" when it sent none): 0 unless another serves it.
  // clientTakes, when known, lists the kinds of key the client can check: a group with none of
  // them gives way to the first, as a name no chain serves does, rather than fail the handshake.
  size_t For(std::string_view serverName, const std::vector<std::string>& clientTakes = {}) const;

 private:
  size_t ByName(std::string_view serverName) const;

  std::vector<std::vector<size_t>> groups_;
  std::vector<std::vector<std::string>> names_;  // each group's names
  std::vector<std::vector<std::string>> kinds_;  // each group's kinds of key
};

}  // namespace smtp
