// LoopbackClient - blocking POSIX sockets with poll() for the timeouts.
#include "LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace smtp::testing {

namespace {
// Lets the repeated polls of one call share a single deadline. A passed deadline gives 0, since
// poll takes a negative timeout as waiting without end.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}
}  // namespace

LoopbackClient::LoopbackClient(uint16_t port, const std::string& host) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // An IPv6 literal contains a colon and an IPv4 literal does not, which is enough to pick the
  // family.
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // Kept before close, which may change errno. The descriptor has to be closed here because a
    // constructor that throws gets no destructor call.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + ": " +
                             std::strerror(error));
  }
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept
    : fd_(other.fd_), ended_(other.ended_), reset_(other.reset_) {
  // Ownership moves: without this both destructors would close the same descriptor.
  other.fd_ = -1;
}

bool LoopbackClient::Send(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!text.empty()) {
    pollfd waiting{fd_, POLLOUT, 0};
    if (::poll(&waiting, 1, RemainingMs(deadline)) <= 0) return false;
    // MSG_DONTWAIT keeps a large send from blocking past the deadline, and MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    // A send may take just part of the text; the rest goes in the next round under the same
    // deadline.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True means the caller may go on, even if nothing was added because the data was not ready after
// all or a signal interrupted. False means a timeout, the end of the stream or an error, and of
// these a timeout sets neither flag.
bool LoopbackClient::ReadSome(std::string& into, std::chrono::steady_clock::time_point deadline) {
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, RemainingMs(deadline)) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n == 0) {
    ended_ = true;
  } else if (errno == EAGAIN || errno == EINTR) {
    return true;
  } else {
    reset_ = true;
  }
  return false;
}

std::string LoopbackClient::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  // The marker counts only at the very end of what has arrived; one followed by further bytes in
  // the same chunk does not stop the loop.
  while (!(text.size() >= marker.size() && text.ends_with(marker))) {
    if (!ReadSome(text, deadline)) break;
  }
  return text;
}

std::string LoopbackClient::Read(size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  while (text.size() < bytes && ReadSome(text, deadline)) {
  }
  return text;
}

std::string LoopbackClient::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  // The timeout covers the whole read, so a peer that keeps trickling data cannot extend it.
  // Ended() then tells a complete stream from a cut-off one.
  while (ReadSome(text, deadline)) {
  }
  return text;
}

uint16_t LoopbackClient::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

void LoopbackClient::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::Reset() {
  // Lingering switched on with zero seconds makes close discard unsent data and send a reset
  // instead of an orderly end.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  // Keeps the destructor from closing the number again, which the system may have given to another
  // descriptor by then.
  fd_ = -1;
}

void LoopbackClient::SetReceiveBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void LoopbackClient::SetSendBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace smtp::testing
