// SmtpClient - blocking POSIX socket client used by the load generator's threads.
#include "bench/loadgen/SmtpClient.h"

#include "bench/loadgen/ClientTls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace loadgen {

namespace {

// Carries one client conversation over a blocking IPv4 socket, in clear or, after StartTls,
// through an OpenSSL session laid over the same descriptor. Send and Read choose the path by
// testing ssl_. Incoming bytes go from Read into in_, NextLine cuts lines from it at pos_, and
// ReadReply turns a reply's last line into its code. Socket failures are worded from errno,
// OpenSSL's from its error queue.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

SmtpClient::SmtpClient(const std::string& host, uint16_t port) : host_(host) {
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
    // close may overwrite errno, and Fail words its message from it.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
    Fail("connect to " + host + ":" + std::to_string(port));
  }
  in_.reserve(4096);
}

SmtpClient::~SmtpClient() {
  // The session does not own the descriptor given to SSL_set_fd, so both are released here.
  // SSL_free accepts null, the case of a connection in clear.
  SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

void SmtpClient::StartTls(const ClientTls& tls) {
  // Bytes buffered in clear must not be read later as replies that came through TLS.
  in_.clear();
  pos_ = 0;
  ssl_ = SSL_new(tls.Context());
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) throw std::runtime_error(TlsError("TLS session"));
  // The expected address has to be set before SSL_connect, which checks the certificate during the
  // handshake. Without it, a certificate from the same CA for another address would pass.
  if (tls.Verifies() && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) != 1) {
    throw std::runtime_error(TlsError("TLS check of the address " + host_));
  }
  if (SSL_connect(ssl_) != 1) {
    const long verified = SSL_get_verify_result(ssl_);
    std::string what = "TLS handshake";
    if (verified != X509_V_OK)
      what += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
    throw std::runtime_error(TlsError(what));
  }
}

std::string SmtpClient::TlsAgreed() const {
  if (!ssl_) return {};
  const char* group = SSL_group_to_name(ssl_, static_cast<int>(SSL_get_negotiated_group(ssl_)));
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_) + " " +
         (group ? group : "?");
}

void SmtpClient::Send(std::string_view text) {
  if (ssl_) {
    // Blocking, and without partial writes: each write takes all of it or fails.
    if (!text.empty() && SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) {
      throw std::runtime_error(TlsError("TLS send"));
    }
    return;
  }
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole process.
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
    // Only an unfinished line is left at this point. It moves to the front, so that the next read
    // completes it and in_ does not grow with lines already handed out.
    in_.erase(0, pos_);
    pos_ = 0;
    char buf[4096];
    const size_t n = Read(buf, sizeof buf);
    if (n == 0) return false;
    in_.append(buf, n);
  }
}

size_t SmtpClient::Read(char* buf, size_t size) {
  if (ssl_) {
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, size, &n) == 1) return n;
    // SSL_get_error takes the failed call's return value, 0 for SSL_read_ex, and must come before
    // any other OpenSSL call on this thread.
    const int error = SSL_get_error(ssl_, 0);
    // The server's close_notify, or a plain end of the connection: both end the stream.
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      ERR_clear_error();
      return 0;
    }
    throw std::runtime_error(TlsError("TLS recv"));
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("recv");
    return static_cast<size_t>(n);
  }
}

int SmtpClient::ReadReply(char expected) {
  std::string line;
  for (;;) {
    if (!NextLine(line)) throw std::runtime_error("server closed the connection mid-reply");
    // A dash after the code means more lines follow: "250-SIZE" reads on, "250 OK" ends the reply.
    if (line.size() < 5 || line[3] != '-') break;
  }
  if (line.size() < 3 || line[0] != expected) {
    throw std::runtime_error("unexpected reply: " + line.substr(0, line.find('\r')));
  }
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

void SmtpClient::AwaitClose() {
  // The limit of two seconds holds for each receive, not for the whole wait, and stays set on the
  // socket.
  timeval wait{2, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[256];
  try {
    while (Read(buf, sizeof buf) > 0) {
    }
  } catch (const std::runtime_error&) {
    ERR_clear_error();  // a reset or the wait's end: the connection is over either way
  }
}

}  // namespace loadgen
