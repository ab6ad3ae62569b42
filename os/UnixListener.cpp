// UnixListener - binding the socket file, the accept loop and its pause.
#include "os/UnixListener.h"

#include <sys/un.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include "SMTPServer/types/SMTPError.h"
#include "os/AsioContext.h"
#include "os/PendingRequests.h"
#include "os/SocketFile.h"

namespace smtp::os {

namespace {
// Turns a path into a listening UNIX socket and hands its connections to PendingRequests, one
// outstanding accept at a time. The constructor makes the socket and its file, Start begins a loop
// in which AcceptNext and OnAccepted lead to each other, and Stop ends it for good. A pause is
// marked by paused_, and Claimed resumes the loop, whether called from outside or by the backoff
// timer.
[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw SMTPError(ErrorNumber::SocketError, "Listen on unix:" + path + " failed: " + what);
}

// The connection as the stream socket every connection is carried in: reading, writing and
// TLS are the same system calls for both families; its peer is known by the path instead.
asio::ip::tcp::socket AsStream(AsioLoop& loop, asio::local::stream_protocol::socket socket) {
  // After release() no object owns the descriptor, so it is closed by hand when assign fails; the
  // stream returned is then not open.
  const int fd = socket.release();
  asio::ip::tcp::socket stream(AsioContext(loop));
  asio::error_code error;
  stream.assign(asio::ip::tcp::v6(), fd, error);
  if (error) ::close(fd);
  return stream;
}
}  // namespace

UnixListener::UnixListener(AsioLoop& loop, const SocketLimits& limits, PendingRequests& requests,
                           const UnixListenAddress& address)
    : loop_(loop),
      limits_(limits),
      requests_(requests),
      acceptor_(AsioContext(loop)),
      backoff_(AsioContext(loop)),
      path_(address.Path) {
  if (path_.empty()) Fail(path_, "no path given");
  // The terminating zero needs a byte too: with the 108 bytes Linux gives sun_path, 107 characters
  // pass and 108 are refused.
  if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    Fail(path_, "the path is longer than a UNIX socket's " +
                    std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes");
  }
  // Must come before bind, which fails if the name already exists.
  ClearStaleSocket(path_);
  asio::error_code error;
  const asio::local::stream_protocol::endpoint endpoint(path_);
  std::string step = "open";
  acceptor_.open(endpoint.protocol(), error);
  if (!error) {
    step = "bind";
    acceptor_.bind(endpoint, error);
  }
  if (!error) {
    step = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
  }
  if (!error) {
    step = "non-blocking mode";
    acceptor_.non_blocking(true, error);
  }
  if (error) Fail(path_, step + ": " + error.message());
  try {
    inode_ = ClaimSocketFile(address);
  } catch (...) {
    // The file exists since bind, and Stop cannot be called on an object whose constructor threw,
    // so both are undone here.
    acceptor_.close(error);
    ::unlink(path_.c_str());
    throw;
  }
}

void UnixListener::Start(RequestCallback onRequest) {
  onRequest_ = std::move(onRequest);
  AcceptNext();
}

void UnixListener::Stop() {
  if (stopped_) return;
  // Set first, so that neither a late completion nor a Claimed during the dropping below can start
  // another accept.
  stopped_ = true;
  backoff_.cancel();
  asio::error_code ignored;
  acceptor_.close(ignored);
  requests_.DropAllFrom(*this);
  RemoveSocketFile(path_, inode_);
}

void UnixListener::AcceptNext() {
  if (stopped_) return;
  if (requests_.CountFrom(*this) >= limits_.maxPendingRequests) {
    paused_ = true;  // the rest wait in the kernel's backlog until Claimed
    return;
  }
  paused_ = false;
  // paused_ is false while this accept is outstanding, so Claimed does not start a second one
  // beside it. The handler's shared_ptr keeps the listener alive until it has run.
  acceptor_.async_accept([self = shared_from_this()](const asio::error_code& error,
                                                     asio::local::stream_protocol::socket socket) {
    self->OnAccepted(error, std::move(socket));
  });
}

void UnixListener::OnAccepted(const asio::error_code& error,
                              asio::local::stream_protocol::socket socket) {
  if (stopped_ || error == asio::error::operation_aborted) return;
  if (error == asio::error::no_descriptors || error.value() == ENFILE ||
      error == asio::error::no_buffer_space || error == asio::error::no_memory) {
    paused_ = true;  // a retry at once would only fail again: after a while, or at Claimed
    backoff_.expires_after(limits_.acceptBackoff);
    // If Claimed resumes the loop before the timer does, paused_ is false again and the timer's
    // own call does nothing.
    backoff_.async_wait([self = shared_from_this()](const asio::error_code& waitError) {
      if (!waitError) self->Claimed();
    });
    return;
  }
  if (!error) {
    const int32_t id = requests_.Add(AsStream(loop_, std::move(socket)), *this);
    onRequest_(id);
  }
  // Any other error costs just that one connection; the loop goes on.
  AcceptNext();
}

void UnixListener::Claimed() {
  if (paused_) AcceptNext();
}

}  // namespace smtp::os
