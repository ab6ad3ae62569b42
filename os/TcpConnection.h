// TcpConnection - one accepted TCP connection: its buffers, its reading and writing, its close.
//
// The socket control that carries it hands it over on Close and may take another at once; the
// connection then finishes on its own: output drains first (bounded), then the write side is
// shut down, what the peer still sends is read and dropped (bounded in time), then it is closed.
// Reading is Asio's asynchronous receive into a buffer of the connection's own: the socket is
// registered with the system once, and a receive that finds nothing waits without asking it again.
// A large arrival becomes the input buffer when that is empty (no copy), a small one is copied;
// either way GetData can swap the input out while a receive is in flight. Buffers go round
// (the one read into, the input, the caller's, the loop's ReadRooms) keeping their sizes, so
// that a receive's room is not zero-filled afresh for every read; a large read waits for GetData
// before the next receive, so that the next is handed over too, not copied behind it. Text copied
// out of the read buffer is wiped there, and unread input is wiped before its memory is given back:
// a login leaves no copy in the transport (the component wipes the one it is handed). TLS: StartTls
// drops the unread input, waits for the clear output to go and for the receive in flight to end,
// then runs the handshake over the same socket; output handed over meanwhile waits for it.
// Encrypted, reading and writing go through the TLS stream (asynchronous writes, from a buffer of
// their own, so that Send may grow the output meanwhile). An encrypted connection's close sends
// close_notify once its output has gone, before the TCP end, and waits for the peer's (dropping
// what it still sends) within the same bounds as the clear linger; a TLS stream that has failed is
// ended without it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SMTPServer/connection/Socket.h"
#include "os/PrefixedStream.h"
#include "os/SocketLimits.h"

namespace smtp::os {

class AsioLoop;
class OpenSslCredentials;

// What a connection tells the socket that carries it. Called from completions: it only posts.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  virtual void Arrived(size_t bytesWaiting) = 0;
  virtual void PeerGone() = 0;
  virtual void Drained() = 0;
  virtual void TlsStarted(const NegotiatedTls& tls) = 0;
  virtual void TlsFailed(const std::string& reason) = 0;
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(AsioLoop& loop, const SocketLimits& limits, asio::ip::tcp::socket socket);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Arrivals and the peer's end go to owner until Close. Reading starts when the loop's round
  // ends, so that a StartTls made in the same round finds the client's handshake unread.
  void Attach(ConnectionEvents& owner);
  // Begins the server's side of a TLS handshake (see above); its end goes to the owner. With
  // handshakeStart nothing is dropped: it, then the unread input and what the receive in flight
  // brings, are the first bytes the handshake reads.
  void StartTls(std::shared_ptr<const OpenSslCredentials> credentials,
                std::optional<std::string> handshakeStart = std::nullopt);
  // Queues text behind what waits; it is written when the loop's round ends.
  void Send(std::string_view text);
  // Moves everything received so far into data (whose old buffer becomes the input buffer).
  void TakeInput(std::string& data);
  // Detaches the owner and closes once the output has reached the peer (see above).
  void Close();

  // sckConnected, or sckClosing / sckError once the peer has gone or the socket has failed.
  int16_t State() const { return state_; }
  size_t PendingOutput() const {
    return output_.size() - outputSent_ + tlsWriting_.size() + heldOutput_.size();
  }
  // From when the pending output reaches maxPendingOutput until it is down to half of it.
  bool OutputFull() const { return outputFull_; }
  uint16_t LocalPort() const;

  // Writes what waits, as far as the kernel takes it; called by the loop.
  void Flush();

  // Once closed: whether it has finished, what it still holds (its unsent output and the
  // kernel's send queue, the latter as measured at the close unless fresh), and a cut that
  // resets it now.
  bool Finished() const { return finished_; }
  size_t HeldWhileFinishing(bool fresh);
  void Cut() { Finish(true); }

 private:
  bool ReadingPaused() const;
  void Receive();
  void Received(const asio::error_code& error, size_t n);
  void WaitWritable();
  void OnWritable(const asio::error_code& error);
  void Lost(int16_t state);
  // Appends to the unread input; none of it is left behind in memory given back.
  void Append(const char* text, size_t n);
  void ResumeReading();
  void BeginHandshake();
  void Handshaken(const asio::error_code& error);
  // What the finished handshake agreed on.
  NegotiatedTls Negotiated();
  void FlushEncrypted();
  void Written(const asio::error_code& error);
  void CheckDrained();
  void ShutDownWriting();
  void SendCloseNotify();
  void CloseNotified(const asio::error_code& error);
  void ArmLinger();
  void LingerEnded();
  // Closes the socket; reset resets the connection, so the kernel drops its queues too.
  void Finish(bool reset = false);
  size_t KernelQueued();

  AsioLoop& loop_;
  const SocketLimits& limits_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer closeTimer_;
  ConnectionEvents* owner_ = nullptr;
  std::string input_;
  std::string received_;  // what the receive in flight reads into
  std::string output_;
  size_t outputSent_ = 0;   // bytes at the front of output_ that the kernel has taken
  size_t readRoom_ = 4096;  // room made for the next receive (see Receive)
  size_t receiveRoom_ = 0;  // room given to the receive in flight
  int16_t state_;
  bool receiving_ = false;     // a receive is in flight
  bool writeWaiting_ = false;  // a wait for writability is in flight
  bool flushQueued_ = false;   // on the loop's list of connections to write
  bool peerEnded_ = false;     // end of stream or a failure seen; nothing more will be read
  bool closing_ = false;       // the owner has let go
  bool writeShut_ = false;
  bool finished_ = false;
  bool outputFull_ = false;
  // TLS: none yet, waiting to begin the handshake, in it, established, sending close_notify
  // and waiting for the peer's (Closing), or ended so (Closed: what still comes is dropped raw).
  enum class Tls { Plain, Starting, Handshaking, Encrypted, Closing, Closed } tls_ = Tls::Plain;
  bool tlsFailed_ = false;  // the encrypted stream failed: no close_notify can follow
  std::shared_ptr<const OpenSslCredentials> credentials_;
  std::unique_ptr<asio::ssl::stream<PrefixedStream>> stream_;
  // Kept input: the handshake's first bytes, taken before it began (see StartTls).
  bool keepInput_ = false;
  std::string handshakeInput_;
  std::string heldOutput_;  // handed over during the handshake
  std::string tlsWriting_;  // what the encrypted write in flight writes from
  bool readingStarted_ = false;
  size_t kernelQueued_ = 0;                                // the kernel's send queue at the close
  std::chrono::steady_clock::time_point drainDeadline_{};  // closeDrainTimeout after the close
};

}  // namespace smtp::os
