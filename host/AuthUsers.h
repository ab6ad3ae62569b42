// AuthUsers - the smtpserver program's user file (--auth-users): who may log in, each with a
// crypt(3) hash, and the check of a password against it.
//
// A line is `user:hash`, with the hash as mkpasswd or `openssl passwd` make it; empty lines and
// lines that begin with '#' are skipped, a CR before the line end is dropped. The file is read
// at start and again by Reload (SIGHUP); a check under way keeps the table it began with.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace smtp::host {

class AuthUsers {
 public:
  // Whether password hashes to hash (libcrypt's crypt_rn). Every copy of the password and of the
  // hashing state is wiped before it returns. Safe to call from several threads at once.
  static bool PasswordMatches(std::string_view password, const std::string& hash);
  using Matcher = std::function<bool(std::string_view password, const std::string& hash)>;

  // Reads and checks the file. Fails with a std::runtime_error that names the file and, for a
  // malformed line, its number; never the line's text, which may be a password typed by mistake.
  // Each hash is computed once here to see that libcrypt can check it, and timed.
  static AuthUsers Load(const std::string& path);
  // The same from text already read; name stands for the file in the errors. matches checks the
  // passwords (tests watch it).
  static AuthUsers Parse(std::string_view text, const std::string& name,
                         Matcher matches = PasswordMatches);

  // Reads the file of Load again and takes it in place of the table in use, which stays when it
  // fails (the same errors as Load). Safe while other threads Check; also from a copy.
  void Reload();

  // Whether password is user's. An unknown user's password is hashed too, as a known one's; that
  // a refusal's time tells no names is LoginChecker's hold. Const, and safe to call from several
  // threads at once.
  bool Check(std::string_view user, std::string_view password) const;

  size_t Size() const { return Snapshot()->hashes.size(); }
  // How long the costliest hash of the file took when it was read (at least 1 ms): what a
  // refusal waits for so that its time tells neither the user nor the user's hash method.
  std::chrono::milliseconds CostliestHash() const { return Snapshot()->costliest; }

 private:
  struct Table {
    std::unordered_map<std::string, std::string> hashes;
    // What an unknown user's password is hashed against: the first user's hash, so that it
    // costs the CPU a known user's does in the usual file where all hashes are of one kind.
    std::string dummy;
    std::chrono::milliseconds costliest{1};
  };
  // Shared by the copies, so that a reload reaches every worker's checker.
  struct Shared {
    Matcher matches;
    std::string path;  // Load's; empty for a table Parse made
    std::mutex mutex;
    std::shared_ptr<const Table> table;
  };
  AuthUsers() = default;
  static std::shared_ptr<const Table> ParseTable(std::string_view text, const std::string& name);
  static std::string ReadFile(const std::string& path);
  std::shared_ptr<const Table> Snapshot() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace smtp::host
