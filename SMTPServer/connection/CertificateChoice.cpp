// CertificateChoice - grouping by names and kind of key, and matching a name as clients do.
#include "SMTPServer/connection/CertificateChoice.h"

#include <algorithm>

#include "SMTPServer/types/NoCase.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp {

namespace {
// Sorts certificate chains into groups at construction, then answers each handshake with a group's
// index. Names are lower-cased, sorted and stripped of duplicates first, so chains listing the
// same hosts in another order or case land together. The three member vectors grow in step and
// share that index. For asks ByName for the group, then checks it against the client's kinds of
// key; index 0 doubles as the fallback.
std::vector<std::string> Folded(std::vector<std::string> names) {
  for (std::string& name : names) {
    for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A wildcard stands for one whole leftmost label (RFC 6125 6.4.3, as browsers and mail clients
// take it): "*.example.com" serves "mx.example.com", not "example.com" nor "a.mx.example.com".
bool WildcardServes(std::string_view pattern, std::string_view name) {
  if (pattern.size() < 3 || pattern.substr(0, 2) != "*.") return false;
  // Cutting at the first dot lets the wildcard cover one label: "a.mx.example.com" leaves
  // ".mx.example.com", which differs from ".example.com".
  const size_t dot = name.find('.');
  return dot != std::string_view::npos && dot > 0 &&
         EqualsNoCase(name.substr(dot), pattern.substr(1));
}
}  // namespace

CertificateChoice::CertificateChoice(const std::vector<ChainFacts>& chains) {
  if (chains.empty()) throw SMTPError(ErrorNumber::InvalidArgument, "TLS: no certificate chain");
  for (size_t i = 0; i < chains.size(); ++i) {
    const std::vector<std::string> names = Folded(chains[i].Names);
    const auto same = std::find(names_.begin(), names_.end(), names);
    if (same == names_.end()) {
      groups_.push_back({i});
      names_.push_back(names);
      kinds_.push_back({chains[i].KeyKind});
      continue;
    }
    std::vector<size_t>& group = groups_[static_cast<size_t>(same - names_.begin())];
    for (size_t other : group) {
      if (chains[other].KeyKind == chains[i].KeyKind) {
        throw SMTPError(ErrorNumber::InvalidArgument,
                        "TLS certificate chain file " + chains[i].File +
                            " serves the same names "
                            "with the same kind of key (" +
                            chains[i].KeyKind + ") as " + chains[other].File +
                            ", so one of them would never be shown");
      }
    }
    group.push_back(i);
    kinds_[static_cast<size_t>(same - names_.begin())].push_back(chains[i].KeyKind);
  }
}

size_t CertificateChoice::For(std::string_view serverName,
                              const std::vector<std::string>& clientTakes) const {
  const size_t group = ByName(serverName);
  // Group 0 needs no check of kinds, being what a mismatch falls back to anyway.
  if (group == 0 || clientTakes.empty()) return group;
  for (const std::string& kind : kinds_[group]) {
    if (std::find(clientTakes.begin(), clientTakes.end(), kind) != clientTakes.end()) return group;
  }
  return 0;
}

size_t CertificateChoice::ByName(std::string_view serverName) const {
  // A fully qualified "mx.example.com." loses its final dot to match the certificate's form; a
  // lone "." becomes empty and gets group 0.
  if (!serverName.empty() && serverName.back() == '.') serverName.remove_suffix(1);
  if (serverName.empty()) return 0;
  // Exact names are tried in all groups before wildcards: with "*.example.com" in group 0 and
  // "mx.example.com" in group 1, "mx.example.com" gets 1.
  for (size_t g = 0; g < names_.size(); ++g) {
    for (const std::string& name : names_[g]) {
      if (EqualsNoCase(name, serverName)) return g;
    }
  }
  for (size_t g = 0; g < names_.size(); ++g) {
    for (const std::string& name : names_[g]) {
      if (WildcardServes(name, serverName)) return g;
    }
  }
  return 0;
}

}  // namespace smtp
