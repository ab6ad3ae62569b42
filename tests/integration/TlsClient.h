// TlsClient - a blocking TLS client over OpenSSL for the integration tests, with timeouts.
//
// It verifies the server against the test authority (for 127.0.0.1) unless told to offer only an
// old protocol, for which nothing else matters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace smtp::testing {

class TlsClient {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when even TCP fails.
  TlsClient(uint16_t port, const std::string& authorityFile, int onlyVersion = 0);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Runs the handshake; false with Error() saying why. A prefix (a PROXY header) goes out in
  // clear in the same write as the client's first flight.
  bool Handshake(std::string_view prefix = {});
  const std::string& Error() const { return error_; }
  // The common name of the certificate the server showed.
  std::string PeerName() const;
  std::string Protocol() const { return SSL_get_version(ssl_); }
  std::string Cipher() const { return SSL_get_cipher_name(ssl_); }

  bool Send(std::string_view text);
  // Writes text on the TCP connection itself, before the handshake.
  bool SendClear(std::string_view text);
  // Reads on the TCP connection itself until what was read ends with marker (before the
  // handshake: the reply to STARTTLS).
  std::string ReadClearUntil(std::string_view marker);
  // Reads until what was read ends with marker, the stream ends, or 10 s pass.
  std::string ReadUntil(std::string_view marker);
  std::string ReadToEnd() { return ReadUntil({}); }
  // Whether the stream read so far ended with the server's close_notify (not just TCP's end).
  bool PeerSentCloseNotify() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }
  // Sends close_notify, and nothing more.
  void SendCloseNotify() { SSL_shutdown(ssl_); }
  // Waits, without a word of its own, for the server to end TCP; false if 10 s pass first.
  bool TcpEnded();

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string error_;
};

}  // namespace smtp::testing
