// AcceptedRecipients - the list read, and a recipient's path matched against it.
#include "host/AcceptedRecipients.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <variant>

#include "os/RegularFile.h"

namespace smtp::host {

namespace {

// Far more than any list of addresses a person keeps; the whole list is held in memory.
constexpr size_t MaxFileSize = 64u << 20;

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold for bytes above 0x7f.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Returns a view into the caller's text, so that text must outlive it; a line of blanks only comes
// out empty.
std::string_view Trimmed(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

// A regular file only, of a bounded size: a FIFO in its place would block the thread that
// re-reads it on SIGHUP, and with it the program's signals.
std::shared_ptr<const AcceptedRecipients::List> ReadFile(const std::string& path) {
  auto read = os::ReadRegularFile(path, MaxFileSize);
  if (const auto* refusal = std::get_if<os::FileRefusal>(&read)) {
    throw std::runtime_error(path + ": cannot be read: " + refusal->reason);
  }
  return std::make_shared<const AcceptedRecipients::List>(
      AcceptedRecipients::Parse(std::get<std::string>(read), path));
}

}  // namespace

AcceptedRecipients::List AcceptedRecipients::Parse(std::string_view text, const std::string& name) {
  List list;
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // On a last line without '\n', end is npos and substr takes all that is left.
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before the skip below, so that the number in an error also counts empty lines and
    // comments.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const size_t at = line.rfind('@');
    if (at == std::string_view::npos || at + 1 == line.size() ||
        line.find_first_of(" \t<>") != std::string_view::npos) {
      throw std::runtime_error(name + " line " + std::to_string(number) + ": \"" +
                               std::string(line) +
                               "\" is neither an address (bob@example.test) nor @domain");
    }
    if (at == 0) {
      list.domains.insert(Lower(line.substr(1)));
    } else {
      list.addresses.insert(Lower(line));
    }
  }
  return list;
}

AcceptedRecipients::AcceptedRecipients(const std::vector<std::string>& domains,
                                       std::optional<std::string> file) {
  Replace(domains, std::move(file));
}

void AcceptedRecipients::Replace(const std::vector<std::string>& domains,
                                 std::optional<std::string> file) {
  // Everything that can throw on a bad file runs before the lock, so a failure leaves all three
  // members as they were and Accepts never waits for the disk.
  auto list = file ? ReadFile(*file) : std::make_shared<const List>();
  auto lowered = std::make_shared<Domains>();
  for (const auto& domain : domains) lowered->insert(Lower(domain));
  const std::lock_guard lock(mutex_);
  file_ = std::move(file);
  domains_ = std::move(lowered);
  list_ = std::move(list);
}

void AcceptedRecipients::Reload() {
  // file_ is read without the mutex: only Replace writes it, on the same thread as Reload, and
  // Accepts doesn't touch it.
  if (!file_) return;
  auto list = ReadFile(*file_);
  const std::lock_guard lock(mutex_);
  list_ = std::move(list);
}

bool AcceptedRecipients::Accepts(std::string_view path) const {
  // A source route ("@relay:bob@example.test") ends in the mailbox itself.
  if (const size_t colon = path.rfind(':');
      colon != std::string_view::npos && !path.empty() && path.front() == '@') {
    path.remove_prefix(colon + 1);
  }
  const std::string address = Lower(path);
  const size_t at = address.rfind('@');
  // Without an '@' only postmaster passes, in any case; an empty path is refused.
  if (at == std::string::npos) return address == "postmaster";
  const std::string domain = address.substr(at + 1);
  std::shared_ptr<const Domains> domains;
  std::shared_ptr<const List> list;
  {
    // Only the two pointers are copied under the lock. The lookups then run on sets that stay
    // alive and unchanged even if Reload or Replace swaps in new ones meanwhile.
    const std::lock_guard lock(mutex_);
    domains = domains_;
    list = list_;
  }
  return domains->contains(domain) || list->domains.contains(domain) ||
         list->addresses.contains(address);
}

}  // namespace smtp::host
