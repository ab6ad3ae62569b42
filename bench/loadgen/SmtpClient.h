// SmtpClient - one blocking client connection for the load generator: connect, send, read replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

using Clock = std::chrono::steady_clock;

// A client connection over a plain POSIX socket with TCP_NODELAY. Every failure throws
// std::runtime_error saying what failed.
class SmtpClient {
 public:
  SmtpClient(const std::string& host, uint16_t port);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  void Send(std::string_view text);
  // Reads one complete reply (the last line of a multi-line one has a space after the code) and
  // returns its code; a code that does not start with `expected` throws.
  int ReadReply(char expected);
  // Waits (briefly) for the server to end the connection, so that the closing side is the
  // server's and the client's ports do not pile up in TIME_WAIT.
  void AwaitClose();

 private:
  bool NextLine(std::string& line);
  int fd_ = -1;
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
