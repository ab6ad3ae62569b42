// SmtpClient - one blocking client connection for the load generator: connect, send, read replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;

namespace loadgen {

using Clock = std::chrono::steady_clock;

class ClientTls;

// A client connection over a plain POSIX socket with TCP_NODELAY, encrypted once StartTls has
// run. Every failure throws std::runtime_error saying what failed.
class SmtpClient {
 public:
  SmtpClient(const std::string& host, uint16_t port);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // The client's side of a TLS handshake on the connection (what is still unread is dropped); the
  // server's certificate is checked against the CA and the host's address when tls verifies.
  void StartTls(const ClientTls& tls);
  // What the handshake agreed, as "TLSv1.3 TLS_AES_128_GCM_SHA256 X25519"; empty in clear.
  std::string TlsAgreed() const;

  void Send(std::string_view text);
  // Reads one complete reply (the last line of a multi-line one has a space after the code) and
  // returns its code; a code that does not start with `expected` throws.
  int ReadReply(char expected);
  // Waits (briefly) for the server to end the connection, so that the closing side is the
  // server's and the client's ports do not pile up in TIME_WAIT.
  void AwaitClose();

 private:
  bool NextLine(std::string& line);
  // One read from the socket or the TLS stream: bytes read, 0 at the end, throws on a failure.
  size_t Read(char* buf, size_t size);
  int fd_ = -1;
  std::string host_;
  ssl_st* ssl_ = nullptr;
  std::string in_;
  size_t pos_ = 0;
};

// Latencies of replies in microseconds, collected per thread and merged at the end.
struct Latencies {
  std::vector<uint32_t> micros;
  void Add(Clock::time_point since) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since);
    micros.push_back(static_cast<uint32_t>(us.count()));
  }
};

}  // namespace loadgen
