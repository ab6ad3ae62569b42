// SocketFile - the stale-socket check, mode and owner, and removal of a UNIX socket's file.
#include "os/SocketFile.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "SMTPServer/types/SMTPError.h"

namespace smtp::os {

namespace {
[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw SMTPError(ErrorNumber::SocketError, "Listen on unix:" + path + " failed: " + what);
}

std::string Errno() {
  // Reads errno at the moment of the call, so no other system call may come between the failure
  // and this.
  return std::strerror(errno);
}

// Whether a server still accepts on the socket at path.
bool Answered(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of sun_path, so the zero from the initialization still ends the
  // path.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  // A socket's file outlives the process that bound it; connecting to one that nobody listens on
  // is refused, which tells a stale file from a live server.
  const bool answered =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

uid_t UserId(const std::string& path, const std::string& name) {
  // The strings of entry point into this buffer, so only the numeric id may leave the function.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (!found) Fail(path, "no user \"" + name + "\" for its owner");
  return found->pw_uid;
}

gid_t GroupId(const std::string& path, const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (!found) Fail(path, "no group \"" + name + "\" for its owner");
  return found->gr_gid;
}

void SetOwner(const std::string& path, const std::string& owner) {
  // "mail:adm" sets both, "mail" or "mail:" the user alone, ":adm" the group alone: an id of -1
  // tells chown to leave that one unchanged.
  const auto colon = owner.find(':');
  const std::string user = owner.substr(0, colon);
  const std::string groupName = colon == std::string::npos ? "" : owner.substr(colon + 1);
  const uid_t uid = user.empty() ? static_cast<uid_t>(-1) : UserId(path, user);
  const gid_t gid = groupName.empty() ? static_cast<gid_t>(-1) : GroupId(path, groupName);
  if (::chown(path.c_str(), uid, gid) != 0) Fail(path, "owner " + owner + ": " + Errno());
}
}  // namespace

// Belongs before bind, which fails while any file has the path. lstat does not follow a symbolic
// link, so a link is refused here even when it leads to a socket.
void ClearStaleSocket(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    Fail(path, Errno());
  }
  if (!S_ISSOCK(status.st_mode)) Fail(path, "the file there is not a socket; it is left as it is");
  if (Answered(path)) Fail(path, "another server listens on it");
  // A file that vanished since the lstat is as good as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Fail(path, "its stale socket cannot be removed: " + Errno());
  }
}

// Needs the socket already bound, since the file must exist. The caller keeps the returned inode
// number for RemoveSocketFile.
ino_t ClaimSocketFile(const UnixListenAddress& address) {
  const std::string& path = address.Path;
  // The mode goes first: after chown hands the file to another user, a process without privileges
  // could no longer change it.
  if (address.Mode && ::chmod(path.c_str(), static_cast<mode_t>(*address.Mode)) != 0) {
    Fail(path, "mode: " + Errno());
  }
  if (!address.Owner.empty()) SetOwner(path, address.Owner);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) Fail(path, Errno());
  return status.st_ino;
}

// A server started later may have put its own socket at this path; its differing inode number
// keeps that file in place. Failures stay silent.
void RemoveSocketFile(const std::string& path, ino_t inode) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return;
  if (S_ISSOCK(status.st_mode) && status.st_ino == inode) ::unlink(path.c_str());
}

}  // namespace smtp::os
