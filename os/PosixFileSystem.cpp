// PosixFileSystem - open/write/fsync/close, renaming without replacing, fsync of a directory.
#include "os/PosixFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "SMTPServer/types/SMTPError.h"

namespace smtp::os {

namespace {

// Temporary names tried before CreateTemporary gives up; a clash needs another writer that
// picked the same process id, counter and clock reading.
constexpr int MaxTemporaryNames = 100;

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

// A directory as open(2) takes it: "" is the current one.
std::string Openable(const std::string& directory) {
  return directory.empty() ? "." : directory;
}

[[noreturn]] void Fail(const std::string& what, int error) {
  throw SMTPError(ErrorNumber::FileError, what + ": " + std::generic_category().message(error));
}

constexpr std::string_view Prefix = ".spool-";
constexpr const char* TemporarySuffix = ".tmp";
constexpr const char* JournalSuffix = ".journal";
constexpr std::string_view LockSuffix = ".lock";
constexpr size_t WriterBits = 16;  // hex digits of the writer's random part

std::string NewWriter() {
  std::random_device random;
  const uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
  char writer[48];
  std::snprintf(writer, sizeof writer, "%ld-%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(bits));
  return writer;
}

std::string LockPath(const std::string& directory, const std::string& writer) {
  return directory + std::string(Prefix) + writer + std::string(LockSuffix);
}

bool Digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer and kind of a leftover's name (".spool-<pid>-<16 hex>-<n>.tmp" or ".journal",
// ".spool-<pid>-<16 hex>.lock"); none for a name of another form.
std::optional<std::pair<std::string, LeftoverKind>> ParseLeftover(std::string_view name) {
  if (!name.starts_with(Prefix)) return std::nullopt;
  name.remove_prefix(Prefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !Digits(name.substr(0, dash))) return std::nullopt;
  const size_t writerEnd = dash + 1 + WriterBits;
  if (name.size() <= writerEnd) return std::nullopt;
  const std::string_view random = name.substr(dash + 1, WriterBits);
  if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  std::string writer(name.substr(0, writerEnd));
  std::string_view rest = name.substr(writerEnd);
  if (rest == LockSuffix) return std::pair{std::move(writer), LeftoverKind::WriterLock};
  if (!rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  for (auto [suffix, kind] : {std::pair{std::string_view(TemporarySuffix), LeftoverKind::Temporary},
                              std::pair{std::string_view(JournalSuffix), LeftoverKind::Journal}}) {
    if (rest.ends_with(suffix) && Digits(rest.substr(0, rest.size() - suffix.size()))) {
      return std::pair{std::move(writer), kind};
    }
  }
  return std::nullopt;
}

// The names in directory, "." and ".." left out.
std::vector<std::string> Names(const std::string& directory) {
  DIR* dir = ::opendir(Openable(directory).c_str());
  if (!dir) Fail("cannot read the directory " + Quoted(Openable(directory)), errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) Fail("cannot read the directory " + Quoted(Openable(directory)), error);
  return names;
}

class PosixNewFile final : public NewFile {
 public:
  PosixNewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixNewFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Path() const override { return path_; }

  // Small pieces are gathered and go to the kernel with the flush, on whichever thread flushes:
  // the loop's thread then makes no write call for a usual message. A large piece (of a message
  // written as it arrives) goes at once, so that no thread keeps a copy of it.
  void Write(std::string_view data) override {
    if (data.size() < DirectWrite && pending_.size() + data.size() <= GatherLimit) {
      pending_.append(data);
      return;
    }
    WritePending();
    WriteAll(data);
  }

  void Flush() override {
    WritePending();
    if (::fsync(fd_) != 0) Fail("cannot flush " + Quoted(path_) + " to disk", errno);
  }

  void Close() override {
    if (fd_ >= 0) WritePending();
    const int fd = fd_;
    fd_ = -1;  // closed even when close reports an error
    if (::close(fd) != 0) Fail("cannot close " + Quoted(path_), errno);
  }

 private:
  static constexpr size_t GatherLimit = 64 * 1024;
  static constexpr size_t DirectWrite = 16 * 1024;

  void WritePending() {
    std::string pending = std::exchange(pending_, {});
    WriteAll(pending);
  }

  void WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("cannot write to " + Quoted(path_), errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string path_;
  int fd_;
  std::string pending_;  // written, not yet handed to the kernel
};

}  // namespace

bool PosixFileSystem::Exists(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  Fail("cannot test whether " + Quoted(path) + " exists", errno);
}

PosixFileSystem::PosixFileSystem() : writer_(NewWriter()) {}

PosixFileSystem::~PosixFileSystem() {
  for (const auto& [directory, fd] : locks_) {
    ::unlink(LockPath(directory, writer_).c_str());
    ::close(fd);
  }
}

std::unique_ptr<NewFile> PosixFileSystem::CreateTemporary(const std::string& directory) {
  return Create(directory, TemporarySuffix);
}

std::unique_ptr<NewFile> PosixFileSystem::CreateJournal(const std::string& directory) {
  return Create(directory, JournalSuffix);
}

std::unique_ptr<NewFile> PosixFileSystem::Create(const std::string& directory, const char* suffix) {
  static std::atomic<uint64_t> counter{0};
  HoldLock(directory);
  for (int attempt = 0; attempt < MaxTemporaryNames; ++attempt) {
    // A forked child keeps its parent's writer: the exclusive create refuses a name it formed
    // too, and the next attempt takes another.
    std::string path =
        directory + std::string(Prefix) + writer_ + "-" + std::to_string(++counter) + suffix;
    // Mail is private: the owner's alone, whatever the umask lets through. The spool name keeps
    // the rights, since it names this same file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      try {
        return std::make_unique<PosixNewFile>(std::move(path), fd);
      } catch (...) {
        // No memory to keep it: nobody would know the file is there.
        ::close(fd);
        ::unlink(path.c_str());
        throw;
      }
    }
    if (errno != EEXIST) {
      Fail("cannot create a file in " + Quoted(Openable(directory)), errno);
    }
  }
  Fail("cannot create a file in " + Quoted(Openable(directory)), EEXIST);
}

void PosixFileSystem::HoldLock(const std::string& directory) {
  std::lock_guard guard(mutex_);
  if (locks_.contains(directory)) return;
  const std::string path = LockPath(directory, writer_);
  // Locked under a name no cleaner looks at, then renamed (the lock stays with the file): a
  // cleaner never meets this writer's lock file unlocked, so never takes it for an ended one's.
  const std::string fresh = path + TemporarySuffix;
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot create a file in " + Quoted(Openable(directory)), errno);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // Where the file system has no locks, no cleaner can tell either: the file stands all the same.
  (void)::fcntl(fd, F_OFD_SETLK, &whole);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(fresh.c_str());
    Fail("cannot create a file in " + Quoted(Openable(directory)), error);
  }
  try {
    locks_.emplace(directory, fd);
  } catch (...) {
    ::unlink(path.c_str());
    ::close(fd);
    throw;
  }
}

bool PosixFileSystem::WriterEnded(const std::string& directory, const std::string& writer) {
  if (writer == writer_) return false;
  const std::string path = LockPath(directory, writer);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A writer makes its lock file before any other and removes it last: without one it ended.
  if (fd < 0) return errno == ENOENT;
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  const bool ended = ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
  ::close(fd);
  return ended;
}

std::vector<Leftover> PosixFileSystem::Leftovers(const std::string& directory) {
  {
    // This writer's lock is as new as the last look: readers that clear old files from a
    // directory by their age (a Maildir's tmp/, after 36 hours) leave it.
    std::lock_guard guard(mutex_);
    if (auto it = locks_.find(directory); it != locks_.end()) ::futimens(it->second, nullptr);
  }
  std::vector<Leftover> leftovers;
  std::map<std::string, bool> ended;  // by writer, each tested once
  for (const std::string& name : Names(directory)) {
    auto parsed = ParseLeftover(name);
    if (!parsed) continue;
    auto [it, fresh] = ended.try_emplace(parsed->first, false);
    if (fresh) it->second = WriterEnded(directory, parsed->first);
    leftovers.push_back({directory + name, parsed->second, it->second});
  }
  return leftovers;
}

std::vector<std::string> PosixFileSystem::List(const std::string& directory) {
  std::vector<std::string> paths;
  for (const std::string& name : Names(directory)) {
    if (!name.starts_with('.')) paths.push_back(directory + name);
  }
  return paths;
}

std::string PosixFileSystem::Identity(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    Fail("cannot test whether " + Quoted(path) + " exists", errno);
  }
  char identity[128];
  std::snprintf(identity, sizeof identity, "%llu:%llu:%lld:%lld.%09ld",
                static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size),
                static_cast<long long>(info.st_mtim.tv_sec),
                static_cast<long>(info.st_mtim.tv_nsec));
  return identity;
}

std::string PosixFileSystem::Read(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + Quoted(path), errno);
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      Fail("cannot read " + Quoted(path), error);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

Placed PosixFileSystem::Place(const std::string& from, const std::string& to) {
  // One call where the file system can rename without replacing; a link and an unlink elsewhere.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Placed::InPlace;
  }
  if (errno == EEXIST) return Placed::NameTaken;
  if (errno != EINVAL && errno != ENOSYS) {
    Fail("cannot link " + Quoted(from) + " to " + Quoted(to), errno);
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return Placed::NameTaken;
    Fail("cannot link " + Quoted(from) + " to " + Quoted(to), errno);
  }
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());  // back to one name, so the caller's cleanup leaves nothing
    Fail("cannot remove " + Quoted(from) + " after linking it to " + Quoted(to), error);
  }
  return Placed::InPlace;
}

void PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) Fail("cannot remove " + Quoted(path), errno);
}

void PosixFileSystem::FlushDirectory(const std::string& directory) {
  const std::string path = Openable(directory);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open the directory " + Quoted(path), errno);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) Fail("cannot flush the directory " + Quoted(path) + " to disk", error);
}

}  // namespace smtp::os
