// AtomicFile - temporary file, fsync, rename, fsync of the directory (POSIX).
#include "os/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "SMTPServer/types/SMTPError.h"

namespace smtp {
namespace {

[[noreturn]] void Fail(const std::filesystem::path& file, const std::string& step, int error) {
  throw SMTPError(ErrorNumber::FileError, "Cannot save \"" + file.string() + "\": " + step +
                                              " failed: " + std::strerror(error));
}

// Closes the descriptor and removes the temporary file unless the rename has happened.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
  bool renamed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!renamed && !path.empty()) ::unlink(path.c_str());
  }
};

// A name of our own beside the target; O_EXCL keeps two writers (or a leftover) apart.
void Create(TempFile& temp, const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = "." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter++);
    auto path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp.path = path;
      temp.fd = fd;
      return;
    }
    if (errno != EEXIST) Fail(file, "creating the temporary file " + path.string(), errno);
  }
  Fail(file, "creating a temporary file", EEXIST);
}

void WriteAll(int fd, std::string_view text, const std::filesystem::path& file) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail(file, "writing", errno);
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void SyncDirectory(const std::filesystem::path& file) {
  auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail(file, "opening its directory to flush it", errno);
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (result != 0) Fail(file, "flushing its directory", error);
}

// The file that File's chain of symbolic links ends at (File itself when it is none), which may
// not exist yet; a relative link is taken from the directory of the link.
std::filesystem::path Target(const std::filesystem::path& file) {
  std::filesystem::path path = file;
  for (int link = 0; link < 40; ++link) {  // the system's own limit for one path
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      Fail(file, "examining " + path.string(), errno);
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    auto target = std::filesystem::read_symlink(path, error);
    if (error) Fail(file, "reading the symbolic link " + path.string(), error.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  Fail(file, "following its symbolic links", ELOOP);
}

}  // namespace

std::filesystem::path AtomicWriteTarget(const std::filesystem::path& File) {
  return Target(File);
}

void WriteFileAtomically(const std::filesystem::path& File, std::string_view Text) {
  // Through a symbolic link: the link stays, its target is replaced.
  const std::filesystem::path target = Target(File);
  TempFile temp;
  Create(temp, target);
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && ::fchmod(temp.fd, old.st_mode & 07777) != 0) {
    Fail(File, "keeping the file's permissions", errno);
  }
  WriteAll(temp.fd, Text, File);
  if (::fsync(temp.fd) != 0) Fail(File, "flushing", errno);
  int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) Fail(File, "closing", errno);
  if (::rename(temp.path.c_str(), target.c_str()) != 0) Fail(File, "renaming into place", errno);
  temp.renamed = true;
  SyncDirectory(target);
}

}  // namespace smtp
