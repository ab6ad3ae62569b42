// SpoolJournal - a first line that says what the file is, an identity a line, a last line that
// says it is whole.
#include "SMTPServer/spool/SpoolJournal.h"

namespace smtp::journal {

namespace {

constexpr std::string_view First = "spool journal 1\n";
constexpr std::string_view Last = "end\n";

}  // namespace

std::string Text(const std::vector<std::string>& identities) {
  std::string text(First);
  for (const std::string& identity : identities) text.append(identity).append("\n");
  return text.append(Last);
}

std::optional<std::vector<std::string>> Identities(std::string_view text) {
  if (!text.starts_with(First) || !text.ends_with(Last)) return std::nullopt;
  text.remove_prefix(First.size());
  text.remove_suffix(Last.size());
  std::vector<std::string> identities;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    identities.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return identities;
}

}  // namespace smtp::journal
