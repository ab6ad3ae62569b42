// LoopbackClient - a plain blocking TCP client for the integration tests, with timeouts.
//
// It is the peer the server cannot influence: it connects, writes and reads with the system
// calls directly, and tells an orderly end of stream from a reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace smtp::testing {

class LoopbackClient {
 public:
  // Connects to host:port (an IPv4 or IPv6 literal); throws std::runtime_error on failure.
  LoopbackClient(uint16_t port, const std::string& host = "127.0.0.1");
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends all of text; false when the peer stopped taking it within timeout (or failed).
  bool Send(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until what was read ends with marker, the stream ends, or timeout passes.
  std::string ReadUntil(std::string_view marker,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads bytes bytes (fewer when the stream ends or timeout passes).
  std::string Read(size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the stream ends (or timeout passes).
  std::string ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // How the last read ended.
  bool Ended() const { return ended_; }     // orderly end of stream
  bool WasReset() const { return reset_; }  // the connection was reset

  // The port of the client's own end.
  uint16_t LocalPort() const;

  void ShutdownWrite();
  // Closes with a reset (SO_LINGER 0), as a crashed client would.
  void Reset();
  void SetReceiveBuffer(int bytes);
  void SetSendBuffer(int bytes);

 private:
  bool ReadSome(std::string& into, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool ended_ = false;
  bool reset_ = false;
};

}  // namespace smtp::testing
