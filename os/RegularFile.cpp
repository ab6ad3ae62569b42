// RegularFile - checked before it is opened and again once it is open, without blocking.
#include "os/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace smtp::os {

namespace {

// What kind of file a mode says, for the refusal of one that is not regular.
const char* Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

FileRefusal System(int error) {
  return {error == ENOENT ? FileRefusal::Why::Missing : FileRefusal::Why::Unreadable,
          std::strerror(error)};
}

std::optional<FileRefusal> Check(const struct stat& info, size_t maxSize) {
  if (!S_ISREG(info.st_mode)) {
    return FileRefusal{FileRefusal::Why::NotRegular,
                       std::string("is ") + Kind(info.st_mode) + ", not a regular file"};
  }
  if (static_cast<uintmax_t>(info.st_size) > maxSize) {
    return FileRefusal{FileRefusal::Why::TooLarge, "holds " + std::to_string(info.st_size) +
                                                       " bytes, more than the " +
                                                       std::to_string(maxSize)};
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::string, FileRefusal> ReadRegularFile(const std::filesystem::path& file,
                                                       size_t maxSize) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return System(errno);
  if (auto refusal = Check(info, maxSize)) return *refusal;
  // Non-blocking, should another kind of file have taken its place meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return System(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &info) != 0) return System(errno);
  if (auto refusal = Check(info, maxSize)) return *refusal;
  std::string text;
  char buffer[4096];
  // One byte beyond the bound tells a file that grew meanwhile.
  while (text.size() <= maxSize) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return System(errno);
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (text.size() > maxSize) {
    return FileRefusal{FileRefusal::Why::TooLarge,
                       "holds more than the " + std::to_string(maxSize) + " bytes"};
  }
  return text;
}

}  // namespace smtp::os
