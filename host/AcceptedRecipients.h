// AcceptedRecipients - the recipients the smtpserver program takes at RCPT: those of the
// --accept-domain domains and those the --accept-recipients file lists (an address, or @domain
// for all of a domain, per line), matched without regard to case. Without either, all.
//
// The file is read at start, and again on request (SIGHUP) on the caller's thread, never a
// loop's: a file that cannot be read or holds a malformed line then leaves the list in use as
// it was. Lines: empty ones and those that begin with '#' are skipped, blanks around an entry
// and a CR before the line end are dropped.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace smtp::host {

class AcceptedRecipients {
 public:
  // Reads the file; fails with a std::runtime_error naming it and, for a malformed line, its
  // number.
  AcceptedRecipients(const std::vector<std::string>& domains, std::optional<std::string> file);

  // Whether the path of a RCPT (between its angle brackets) is taken. The bare Postmaster,
  // which every server takes (RFC 5321 section 4.5.1), is; so is a source route's end.
  // Safe to call from several threads at once, also during Reload.
  bool Accepts(std::string_view path) const;
  // Reads the file again; the same failures, and the list stays.
  void Reload();
  // Takes other domains and another file (a settings file read again): the same failures, and
  // everything stays. Reload and Replace are called from one thread.
  void Replace(const std::vector<std::string>& domains, std::optional<std::string> file);

  // The entries of a file's text; name stands for the file in the errors.
  struct List {
    std::unordered_set<std::string> addresses;  // lower case
    std::unordered_set<std::string> domains;    // lower case, without the '@'
  };
  static List Parse(std::string_view text, const std::string& name);

 private:
  using Domains = std::unordered_set<std::string>;
  std::optional<std::string> file_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Domains> domains_;  // the options', lower case
  std::shared_ptr<const List> list_;        // the file's, replaced whole by Reload
};

}  // namespace smtp::host
