// TlsSettings - the checks every surface's settings go through, and the version names.
#include "SMTPServer/types/TlsSettings.h"

namespace smtp {

// A first pair with only one half set is still included, so that TlsSettingsProblem can find it
// and name it.
std::vector<TlsChain> TlsSettings::Chains() const {
  std::vector<TlsChain> chains;
  if (!CertificateChainFile.empty() || !KeyFile.empty()) {
    chains.push_back({CertificateChainFile, KeyFile});
  }
  chains.insert(chains.end(), MoreChains.begin(), MoreChains.end());
  return chains;
}

// Checks the form of the list only; whether a group of that name exists is not looked up.
std::string TlsGroupsProblem(std::string_view groups) {
  const std::string shown = "TLS groups \"" + std::string(groups) + "\"";
  if (groups.empty())
    return shown + ": no group is named; the default is " + std::string(kDefaultTlsGroups);
  size_t start = 0;
  for (;;) {
    const size_t end = groups.find(':', start);
    // For the last name end is npos, and substr cuts the oversized length to what is left.
    const std::string_view name = groups.substr(start, end - start);
    // Catches a leading, doubled or trailing colon: after "X25519:" start equals the text's size,
    // so the name is empty.
    if (name.empty()) return shown + ": an empty name between colons (X25519:P-256)";
    for (const char c : name) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!allowed) return shown + ": names are separated by colons (X25519:P-256)";
    }
    if (end == std::string_view::npos) return "";
    start = end + 1;
  }
}

// Returns the first problem found, so the order of the checks decides which message a host sees.
// Files are not opened here.
std::string TlsSettingsProblem(const TlsSettings& s) {
  const std::vector<TlsChain> chains = s.Chains();
  for (size_t i = 0; i < chains.size(); ++i) {
    // True when exactly one of the two is set; the message then names that one.
    if (chains[i].CertificateChainFile.empty() != chains[i].KeyFile.empty()) {
      return "TLS chain " + std::to_string(i + 1) + " (" +
             (chains[i].KeyFile.empty() ? chains[i].CertificateChainFile : chains[i].KeyFile) +
             "): the certificate chain file and the key file go together; give both";
    }
  }
  // The loop has already reported a lone key, so the whole first pair is missing here. A
  // ChainDirectory does not lift this check.
  if (s.CertificateChainFile.empty() && !s.MoreChains.empty()) {
    return "TLS: more chains are given but no first one (CertificateChainFile), which is the "
           "default for clients that name no server";
  }
  // Enabled also counts a ChainDirectory, so a directory alone satisfies this check and the one
  // for Required.
  if (!s.Enabled() && (!s.ClientCaFile.empty() || s.RequireClientCertificate)) {
    return "TLS: client certificates are asked for but no certificate chain is set, so no "
           "session is encrypted; set a certificate chain or no client authorities";
  }
  if (s.RequireClientCertificate && s.ClientCaFile.empty()) {
    return "TLS: a client certificate is required but no client authorities file is set, so "
           "none could verify; set ClientCaFile or do not require one";
  }
  if (s.Required && !s.Enabled()) {
    return "TLS is required but no TLS certificate is set, so no client could send mail; set a "
           "certificate or do not require TLS";
  }
  return TlsGroupsProblem(s.Groups);
}

std::string_view TlsVersionName(TlsVersion version) {
  return version == TlsVersion::Tls13 ? "1.3" : "1.2";
}

std::optional<TlsVersion> ParseTlsVersion(std::string_view text) {
  if (text == "1.2") return TlsVersion::Tls12;
  if (text == "1.3") return TlsVersion::Tls13;
  return std::nullopt;
}

}  // namespace smtp
