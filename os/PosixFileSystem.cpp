// PosixFileSystem - open/write/fsync/close, renaming without replacing, fsync of a directory.
#include "os/PosixFileSystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

std::string TemporaryName() {
  static std::atomic<uint64_t> counter{0};
  // Asked once, not per file: a forked child that keeps its parent's id may form a taken name,
  // which the exclusive create refuses and the next attempt replaces.
  static const long pid = static_cast<long>(::getpid());
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char name[80];
  std::snprintf(name, sizeof name, ".spool-%ld-%llu-%llx.tmp", pid,
                static_cast<unsigned long long>(++counter), static_cast<unsigned long long>(now));
  return name;
}

class PosixNewFile final : public NewFile {
 public:
  PosixNewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixNewFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Path() const override { return path_; }

  // Small pieces are gathered and go to the kernel with the flush, on whichever thread flushes:
  // the loop's thread then makes no write call for a usual message.
  void Write(std::string_view data) override {
    if (pending_.size() + data.size() <= GatherLimit) {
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

std::unique_ptr<NewFile> PosixFileSystem::CreateTemporary(const std::string& directory) {
  for (int attempt = 0; attempt < MaxTemporaryNames; ++attempt) {
    std::string path = directory + TemporaryName();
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
