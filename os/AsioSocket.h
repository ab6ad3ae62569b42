// AsioSocket - the socket control over the OS: a listener, or the carrier of one connection.
//
// Listening: LocalPort (set) gives the port of the next Listen and forgets a bound address;
// Bind gives both; both stay in force across Close. Connected: the connection's text arrives
// through DataArrival, one event per arrival, and GetData moves all of it out. Close hands the
// connection over to finish on its own (output first), so the socket can accept again at once,
// and no event of the old connection is delivered after it. Destroying the socket closes it so.
#pragma once

#include <asio/ip/address.hpp>
#include <memory>
#include <optional>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/Socket.h"
#include "os/SocketLimits.h"
#include "os/TcpConnection.h"

namespace smtp::os {

class AsioLoop;
class PendingRequests;
class SharedPort;
class TcpListener;
class UnixListener;

class AsioSocket final : public Socket, private ConnectionEvents {
 public:
  // sharedPort: where its listeners share their port with other workers' (may be null).
  AsioSocket(AsioLoop& loop, const SocketLimits& limits, PendingRequests& requests,
             SocketEvents& events, SharedPort* sharedPort = nullptr);
  ~AsioSocket() override;

  void LocalPort(int32_t port) override;
  int32_t LocalPort() const override;
  void Bind(int16_t localPort, const std::string& localIP) override;
  void Listen() override;
  void ListenUnix(const UnixListenAddress& address) override;
  void Accept(int32_t requestID) override;
  void SendData(std::string_view text) override;
  void GetData(std::string& data) override;
  void Close() override;
  int16_t State() const override;
  bool OutputFull() const override { return connection_ && connection_->OutputFull(); }
  SocketAddress RemoteAddress() const override { return remote_; }
  SocketAddress LocalAddress() const override { return local_; }
  void StartTls(std::shared_ptr<const TlsCredentials> credentials) override;
  void StartTlsWith(std::shared_ptr<const TlsCredentials> credentials,
                    std::string_view handshakeStart) override;

  // Output handed over and not yet taken by the kernel (for diagnostics and tests).
  size_t PendingOutput() const { return connection_ ? connection_->PendingOutput() : 0; }

 private:
  void Arrived(size_t bytesWaiting) override;
  void PeerGone() override;
  void Drained() override;
  void TlsStarted(const NegotiatedTls& tls) override;
  void TlsFailed(const std::string& reason) override;
  void StopListening();
  // Posts a listener's new request as ConnectionRequest.
  void Announce(int32_t requestID);
  // The credentials as this platform's own; fails when not connected or loaded elsewhere.
  std::shared_ptr<const OpenSslCredentials> OwnCredentials(
      std::shared_ptr<const TlsCredentials> credentials) const;

  AsioLoop& loop_;
  const SocketLimits& limits_;
  PendingRequests& requests_;
  SocketEvents& events_;
  SharedPort* sharedPort_;
  EventSource source_;
  std::shared_ptr<TcpListener> listener_;
  std::shared_ptr<UnixListener> unixListener_;
  std::shared_ptr<TcpConnection> connection_;
  int32_t localPort_ = 0;
  std::optional<asio::ip::address> localAddress_;  // none: every local address
  int32_t listenedPort_ = 0;
  SocketAddress remote_;
  SocketAddress local_;
};

}  // namespace smtp::os
