// TcpListener - opening the acceptors, the accept loop, its pause and its back-off.
#include "os/TcpListener.h"

#include <sys/socket.h>

#include <asio/detail/socket_option.hpp>
#include <asio/ip/v6_only.hpp>
#include <string>

#include "SMTPServer/types/SMTPError.h"
#include "os/AsioContext.h"
#include "os/PendingRequests.h"
#include "os/SharedPort.h"

namespace smtp::os {

namespace {
std::string Describe(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// Asio names no option for it; its own boolean option type carries it.
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Failures that a retry at once would only repeat: the process or the system is out of room.
bool OutOfResources(const asio::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}
}  // namespace

TcpListener::TcpListener(AsioLoop& loop, const SocketLimits& limits, PendingRequests& requests,
                         const std::optional<asio::ip::address>& address, uint16_t port,
                         SharedPort* shared)
    : loop_(loop), limits_(limits), requests_(requests), backoff_(AsioContext(loop)) {
  if (!shared) {
    OpenEvery(address, port, Binding::Alone);
  } else {
    shared->Listen(port, [&](std::optional<uint16_t> joined) {
      // A given port: a socket of another program holds it if this plain bind fails. The
      // system's choice needs no probe (it never gives out a port that any socket holds, shared
      // or not), and must have none: between the probe's close and the shared bind another
      // socket could take the port it chose.
      if (!joined && port != 0) {
        OpenEvery(address, port, Binding::Probe);
        acceptors_.clear();
      }
      OpenEvery(address, joined.value_or(port), Binding::Shared);
      return port_;
    });
  }
  paused_.assign(acceptors_.size(), false);
}

void TcpListener::OpenEvery(const std::optional<asio::ip::address>& address, uint16_t port,
                            Binding binding) {
  using asio::ip::tcp;
  if (address) {
    Open(tcp::endpoint(*address, port), std::nullopt, binding);
    return;
  }
  tcp::acceptor probe(AsioContext(loop_));
  asio::error_code noIPv6;
  probe.open(tcp::v6(), noIPv6);
  if (noIPv6) {
    Open(tcp::endpoint(tcp::v4(), port), std::nullopt, binding);
    return;
  }
  asio::error_code noDualStack;
  probe.set_option(asio::ip::v6_only(false), noDualStack);
  probe.close();
  if (!noDualStack) {
    Open(tcp::endpoint(tcp::v6(), port), false, binding);
  } else {
    Open(tcp::endpoint(tcp::v6(), port), true, binding);
    Open(tcp::endpoint(tcp::v4(), port_), std::nullopt, binding);  // the same port, chosen or not
  }
}

void TcpListener::Open(const asio::ip::tcp::endpoint& endpoint, std::optional<bool> v6Only,
                       Binding binding) {
  asio::ip::tcp::acceptor acceptor(AsioContext(loop_));
  asio::error_code error;
  const char* step = "open";
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    step = "set SO_REUSEADDR";  // a restart must not wait for old connections' TIME_WAIT
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    // Replies are whole lines that the client waits for: never hold one back for an ACK.
    // Accepted connections take the option over from here, without a call each.
    step = "set TCP_NODELAY";
    acceptor.set_option(asio::ip::tcp::no_delay(true), error);
  }
  if (!error && binding == Binding::Shared) {
    step = "set SO_REUSEPORT";
    acceptor.set_option(ReusePort(true), error);
  }
  if (!error && v6Only) {
    step = "set IPV6_V6ONLY";
    acceptor.set_option(asio::ip::v6_only(*v6Only), error);
  }
  if (!error) {
    step = "bind";
    acceptor.bind(endpoint, error);
  }
  if (!error && binding != Binding::Probe) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (!error) {
    step = "non-blocking mode";
    acceptor.non_blocking(true, error);
  }
  if (error) {
    throw SMTPError(ErrorNumber::SocketError, "Listen on " + Describe(endpoint) + " failed (" +
                                                  step + "): " + error.message());
  }
  port_ = acceptor.local_endpoint().port();
  acceptors_.push_back(std::move(acceptor));
}

void TcpListener::Start(RequestCallback onRequest) {
  onRequest_ = std::move(onRequest);
  for (size_t i = 0; i < acceptors_.size(); ++i) AcceptNext(i);
}

void TcpListener::Stop() {
  if (stopped_) return;
  stopped_ = true;
  backoff_.cancel();
  asio::error_code ignored;
  for (auto& acceptor : acceptors_) acceptor.close(ignored);
  requests_.DropAllFrom(*this);
}

void TcpListener::AcceptNext(size_t index) {
  if (stopped_) return;
  if (requests_.CountFrom(*this) >= limits_.maxPendingRequests) {
    paused_[index] = true;  // the rest wait in the kernel's backlog until Claimed
    return;
  }
  paused_[index] = false;
  acceptors_[index].async_accept([self = shared_from_this(), index](const asio::error_code& error,
                                                                    asio::ip::tcp::socket socket) {
    self->OnAccepted(index, error, std::move(socket));
  });
}

void TcpListener::OnAccepted(size_t index, const asio::error_code& error,
                             asio::ip::tcp::socket socket) {
  if (stopped_ || error == asio::error::operation_aborted) return;
  if (OutOfResources(error)) {
    paused_[index] = true;
    backoff_.expires_after(limits_.acceptBackoff);
    backoff_.async_wait([self = shared_from_this()](const asio::error_code& waitError) {
      if (!waitError) self->Claimed();
    });
    return;
  }
  if (!error) {
    const int32_t id = requests_.Add(std::move(socket), *this);
    onRequest_(id);
  }
  // Any other failure (a client that gave up in the backlog) concerns that client only.
  AcceptNext(index);
}

void TcpListener::Claimed() {
  for (size_t i = 0; i < acceptors_.size(); ++i) {
    if (paused_[i]) AcceptNext(i);
  }
}

}  // namespace smtp::os
