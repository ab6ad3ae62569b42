// TcpListener - the listening side of a socket control: acceptors and their accept loop.
//
// With no address it listens on every local address: one dual-stack IPv6 acceptor where the
// system has IPv6 (two acceptors where it cannot do dual stack), IPv4 alone otherwise. Each new
// connection goes into PendingRequests and is announced through onRequest. Accepting pauses
// while too many requests wait, and backs off when the process is out of descriptors. Given a
// SharedPort, it listens on the port of the other workers of this process beside them.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "os/RequestSource.h"
#include "os/SocketLimits.h"

namespace smtp::os {

class AsioLoop;
class PendingRequests;
class SharedPort;

class TcpListener : public std::enable_shared_from_this<TcpListener>, public RequestSource {
 public:
  using RequestCallback = std::function<void(int32_t requestID)>;

  // Opens, binds and listens (port 0: the system's choice); throws SMTPError naming what failed.
  // With shared, the port is the one its group's first listener got for the same request.
  TcpListener(AsioLoop& loop, const SocketLimits& limits, PendingRequests& requests,
              const std::optional<asio::ip::address>& address, uint16_t port,
              SharedPort* shared = nullptr);

  // Starts accepting; onRequest is called from completions (it must only post).
  void Start(RequestCallback onRequest);
  // Stops accepting, closes the acceptors and the requests nobody took.
  void Stop();
  uint16_t Port() const { return port_; }
  // A request of this listener was taken or dropped: accepting may go on.
  void Claimed() override;

 private:
  // Alone: the port for this listener only. Probe: bound, not listening, nor sharing, to learn
  // that no other socket holds the port. Shared: listening beside the other workers.
  enum class Binding { Alone, Probe, Shared };

  void OpenEvery(const std::optional<asio::ip::address>& address, uint16_t port, Binding binding);
  void Open(const asio::ip::tcp::endpoint& endpoint, std::optional<bool> v6Only, Binding binding);
  void AcceptNext(size_t index);
  void OnAccepted(size_t index, const asio::error_code& error, asio::ip::tcp::socket socket);

  AsioLoop& loop_;
  const SocketLimits& limits_;
  PendingRequests& requests_;
  std::vector<asio::ip::tcp::acceptor> acceptors_;
  std::vector<bool> paused_;  // per acceptor: waiting for requests to be claimed
  asio::steady_timer backoff_;
  RequestCallback onRequest_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace smtp::os
