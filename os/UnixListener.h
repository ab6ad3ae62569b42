// UnixListener - the listening side of a socket control on a UNIX domain socket.
//
// Makes the socket file (replacing a stale one, never another file), gives it its mode and
// owner, and removes it at Stop. Each new connection goes into PendingRequests, carried as the
// stream socket the connections of every listener are, and is announced through onRequest.
// Accepting pauses while too many requests wait, and backs off when out of descriptors.
#pragma once

#include <sys/types.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>

#include "SMTPServer/types/ListenSettings.h"
#include "os/RequestSource.h"
#include "os/SocketLimits.h"

namespace smtp::os {

class AsioLoop;
class PendingRequests;

class UnixListener : public std::enable_shared_from_this<UnixListener>, public RequestSource {
 public:
  using RequestCallback = std::function<void(int32_t requestID)>;

  // Opens, binds and listens; throws SMTPError naming what failed (the file left as it was).
  UnixListener(AsioLoop& loop, const SocketLimits& limits, PendingRequests& requests,
               const UnixListenAddress& address);

  void Start(RequestCallback onRequest);
  // Stops accepting, closes the requests nobody took, removes the socket file.
  void Stop();
  void Claimed() override;
  std::string UnixPath() const override { return path_; }

 private:
  void AcceptNext();
  void OnAccepted(const asio::error_code& error, asio::local::stream_protocol::socket socket);

  AsioLoop& loop_;
  const SocketLimits& limits_;
  PendingRequests& requests_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer backoff_;
  std::string path_;
  ino_t inode_ = 0;
  RequestCallback onRequest_;
  bool paused_ = false;
  bool stopped_ = false;
};

}  // namespace smtp::os
