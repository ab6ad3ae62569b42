// TlsClient - connect, handshake, and reads and writes with a receive timeout.
#include "TlsClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace smtp::testing {

namespace {
std::string Reasons() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text += std::string(text.empty() ? "" : "; ") + line;
  }
  return text;
}
}  // namespace

TlsClient::TlsClient(uint16_t port, const std::string& authorityFile, int onlyVersion) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  timeval timeout{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  context_ = SSL_CTX_new(TLS_client_method());
  if (onlyVersion) {
    // The old protocol is refused by this library's own policy unless asked for so.
    SSL_CTX_set_security_level(context_, 0);
    SSL_CTX_set_cipher_list(context_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(context_, onlyVersion);
    SSL_CTX_set_max_proto_version(context_, onlyVersion);
  } else {
    SSL_CTX_load_verify_locations(context_, authorityFile.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(context_);
  if (!onlyVersion) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
  }
  SSL_set_fd(ssl_, fd_);
}

TlsClient::~TlsClient() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
  ::close(fd_);
}

bool TlsClient::SendClear(std::string_view text) {
  return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string TlsClient::ReadClearUntil(std::string_view marker) {
  // A byte at a time: nothing of what follows (the handshake's) is taken from OpenSSL.
  std::string text;
  char c = 0;
  while (!text.ends_with(marker) && ::recv(fd_, &c, 1, 0) == 1) text += c;
  return text;
}

bool TlsClient::Handshake(std::string_view prefix) {
  ERR_clear_error();
  if (!prefix.empty()) {
    // Written through a buffer that the handshake's first flight joins and then flushes whole.
    BIO* buffered = BIO_push(BIO_new(BIO_f_buffer()), BIO_new_socket(fd_, BIO_NOCLOSE));
    BIO_write(buffered, prefix.data(), static_cast<int>(prefix.size()));
    SSL_set0_wbio(ssl_, buffered);
  }
  const bool done = SSL_connect(ssl_) == 1;
  // Later writes go out at once again (a buffer is flushed only by the handshake).
  if (!prefix.empty()) SSL_set0_wbio(ssl_, BIO_new_socket(fd_, BIO_NOCLOSE));
  if (done) return true;
  error_ = Reasons();
  if (error_.empty()) error_ = "the connection ended";
  return false;
}

std::string TlsClient::PeerName() const {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) return {};
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  X509_free(peer);
  return name;
}

bool TlsClient::Send(std::string_view text) {
  size_t written = 0;
  return text.empty() ||
         (SSL_write_ex(ssl_, text.data(), text.size(), &written) == 1 && written == text.size());
}

std::string TlsClient::ReadUntil(std::string_view marker) {
  std::string text;
  char buffer[4096];
  while (marker.empty() || text.size() < marker.size() ||
         text.compare(text.size() - marker.size(), marker.size(), marker) != 0) {
    size_t n = 0;
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) != 1) break;
    text.append(buffer, n);
  }
  return text;
}

bool TlsClient::TcpEnded() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;  // the receive timeout, or a reset
  }
}

}  // namespace smtp::testing
