// SmtpClient - blocking POSIX socket client used by the load generator's threads.
#include "bench/loadgen/SmtpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace loadgen {

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

SmtpClient::SmtpClient(const std::string& host, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd_);
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
    Fail("connect to " + host + ":" + std::to_string(port));
  }
  in_.reserve(4096);
}

SmtpClient::~SmtpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void SmtpClient::Send(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("send");
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool SmtpClient::NextLine(std::string& line) {
  for (;;) {
    const size_t lf = in_.find('\n', pos_);
    if (lf != std::string::npos) {
      line.assign(in_, pos_, lf + 1 - pos_);
      pos_ = lf + 1;
      return true;
    }
    in_.erase(0, pos_);
    pos_ = 0;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("recv");
    if (n == 0) return false;
    in_.append(buf, static_cast<size_t>(n));
  }
}

int SmtpClient::ReadReply(char expected) {
  std::string line;
  for (;;) {
    if (!NextLine(line)) throw std::runtime_error("server closed the connection mid-reply");
    if (line.size() < 5 || line[3] != '-') break;
  }
  if (line.size() < 3 || line[0] != expected) {
    throw std::runtime_error("unexpected reply: " + line.substr(0, line.find('\r')));
  }
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

void SmtpClient::AwaitClose() {
  timeval wait{2, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[256];
  while (::recv(fd_, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace loadgen
