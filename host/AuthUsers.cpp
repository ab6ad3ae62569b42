// AuthUsers - the user file's lines, and passwords hashed with libcrypt against them.
#include "host/AuthUsers.h"

#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "SMTPServer/types/SecretText.h"
#include "os/RegularFile.h"

namespace smtp::host {

namespace {

// A users file larger than this is no users file (a hundred thousand users fit in it).
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;

// The hash of phrase under setting (a whole hash, or a salt), inside data; null when libcrypt
// cannot make one (an unknown method, a malformed setting, a phrase over its length limit).
const char* Crypt(const char* phrase, const std::string& setting, crypt_data& data) {
  const char* hashed = crypt_rn(phrase, setting.c_str(), &data, sizeof data);
  return hashed && hashed[0] != '*' ? hashed : nullptr;
}

// Whether hashed is text, compared in a time that depends on the lengths only.
bool SameText(const char* hashed, const std::string& text) {
  if (std::strlen(hashed) != text.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    differ |= static_cast<unsigned char>(hashed[i] ^ text[i]);
  }
  return differ == 0;
}

using Clock = std::chrono::steady_clock;

// Crypt of a sample phrase, timed: took becomes the longest of its old value and this hash's
// time, rounded up to the millisecond.
const char* TimedCrypt(const std::string& setting, crypt_data& data,
                       std::chrono::milliseconds& took) {
  const auto start = Clock::now();
  const char* hashed = Crypt("x", setting, data);
  took = std::max(took, std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start));
  return hashed;
}

// Whether libcrypt can check passwords against hash: hashed under itself it must come out as
// long, with the same setting (method, cost, salt), or it was cut short or mistyped. Its time
// goes into costliest as TimedCrypt's does.
bool Checkable(const std::string& hash, std::chrono::milliseconds& costliest) {
  auto data = std::make_unique<crypt_data>();
  const char* hashed = TimedCrypt(hash, *data, costliest);
  if (!hashed || std::strlen(hashed) != hash.size()) return false;
  const size_t dollar = hash.rfind('$');
  const size_t setting = dollar == std::string::npos ? 2 : dollar;
  return hash.compare(0, setting, hashed, setting) == 0;
}

// A fresh salt of libcrypt's default method, for a file without users.
std::string DefaultSetting() {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting)) {
    throw std::system_error(errno, std::generic_category(), "libcrypt made no salt");
  }
  return setting;
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::string AuthUsers::ReadFile(const std::string& path) {
  // A regular file only, of a bounded size: a FIFO in its place must not block the thread that
  // reads it again on SIGHUP.
  auto read = os::ReadRegularFile(path, kMaxFileSize);
  if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
  const auto& refusal = std::get<os::FileRefusal>(read);
  const bool system = refusal.why == os::FileRefusal::Why::Missing ||
                      refusal.why == os::FileRefusal::Why::Unreadable;
  throw std::runtime_error(path + (system ? ": cannot be read: " : " ") + refusal.reason);
}

AuthUsers AuthUsers::Load(const std::string& path) {
  AuthUsers users = Parse(ReadFile(path), path);
  users.shared_->path = path;
  return users;
}

void AuthUsers::Reload() {
  if (shared_->path.empty()) throw std::runtime_error("the users were not read from a file");
  auto table = ParseTable(ReadFile(shared_->path), shared_->path);
  std::lock_guard lock(shared_->mutex);
  shared_->table = std::move(table);
}

std::shared_ptr<const AuthUsers::Table> AuthUsers::Snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->table;
}

AuthUsers AuthUsers::Parse(std::string_view text, const std::string& name, Matcher matches) {
  AuthUsers users;
  users.shared_ = std::make_shared<Shared>();
  users.shared_->matches = std::move(matches);
  users.shared_->table = ParseTable(text, name);
  return users;
}

std::shared_ptr<const AuthUsers::Table> AuthUsers::ParseTable(std::string_view text,
                                                              const std::string& name) {
  auto users = std::make_shared<Table>();
  std::unordered_map<std::string, size_t> lineOf;
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto malformed = [&](const std::string& why) {
      return std::runtime_error(name + ":" + std::to_string(number) + ": " + why);
    };
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw malformed("no ':' between the user and the hash");
    const std::string user(line.substr(0, colon));
    const std::string hash(line.substr(colon + 1));
    if (user.empty()) throw malformed("no user before the ':'");
    if (HasControlCharacter(user)) throw malformed("a control character in the user name");
    if (hash.empty()) throw malformed("no hash after the ':'");
    if (hash.find(':') != std::string::npos) {
      throw malformed("more than one ':' (a line is user:hash)");
    }
    if (const auto [first, added] = lineOf.emplace(user, number); !added) {
      throw malformed("the user is already on line " + std::to_string(first->second));
    }
    if (!Checkable(hash, users->costliest)) {
      throw malformed(
          "not a hash that libcrypt can check (one as mkpasswd or openssl passwd make it)");
    }
    if (users->dummy.empty()) users->dummy = hash;
    users->hashes.emplace(user, hash);
  }
  if (users->dummy.empty()) {
    users->dummy = DefaultSetting();
    TimedCrypt(users->dummy, *std::make_unique<crypt_data>(), users->costliest);
  }
  return users;
}

bool AuthUsers::PasswordMatches(std::string_view password, const std::string& hash) {
  // A NUL would end the phrase early: "secret\0anything" must not pass for "secret". Such a
  // password is refused after a hash of its own, so that it takes as long as any other.
  const bool whole = password.find('\0') == std::string_view::npos;
  SecretText phrase;
  char* text = phrase.Room(password.size() + 1);
  if (whole) std::memcpy(text, password.data(), password.size());
  text[whole ? password.size() : 0] = '\0';
  // libcrypt's state holds what it derived from the phrase: wiped with it.
  SecretText state;
  auto* data = new (state.Room(sizeof(crypt_data))) crypt_data{};
  const char* hashed = Crypt(text, hash, *data);
  return whole && hashed && SameText(hashed, hash);
}

bool AuthUsers::Check(std::string_view user, std::string_view password) const {
  const auto table = Snapshot();
  const auto found = table->hashes.find(std::string(user));
  const bool matches =
      shared_->matches(password, found != table->hashes.end() ? found->second : table->dummy);
  return found != table->hashes.end() && matches;
}

}  // namespace smtp::host
