// AsioSocket - the socket control's operations and the events it posts.
#include "os/AsioSocket.h"

#include <limits>
#include <string>

#include "SMTPServer/types/SMTPError.h"
#include "os/AsioLoop.h"
#include "os/OpenSslCredentials.h"
#include "os/PendingRequests.h"
#include "os/TcpListener.h"
#include "os/UnixListener.h"

namespace smtp::os {

namespace {
// Every refusal in this file leaves through here as an SMTPError with SocketError. It never
// returns, so callers go on without an else.
[[noreturn]] void Fail(const std::string& what) {
  throw SMTPError(ErrorNumber::SocketError, what);
}

std::string StateText(int16_t state) {
  return "state " + std::to_string(state);
}
}  // namespace

AsioSocket::AsioSocket(AsioLoop& loop, const SocketLimits& limits, PendingRequests& requests,
                       SocketEvents& events, SharedPort* sharedPort)
    : loop_(loop), limits_(limits), requests_(requests), events_(events), sharedPort_(sharedPort) {}

AsioSocket::~AsioSocket() {
  Close();
}

void AsioSocket::LocalPort(int32_t port) {
  localPort_ = port;
  localAddress_.reset();
}

// Not the port asked for but the one in use: the connection's own, else what the last listener
// reported. It stays after listening stops and is 0 before the first Listen.
int32_t AsioSocket::LocalPort() const {
  if (connection_) return connection_->LocalPort();
  return listenedPort_;
}

void AsioSocket::Bind(int16_t localPort, const std::string& localIP) {
  // Parsed before anything is stored, so a bad address throws and leaves the earlier port and
  // address in force.
  asio::error_code error;
  auto address = asio::ip::make_address(localIP, error);
  if (error) Fail("Bind: \"" + localIP + "\" is not a local IP address (" + error.message() + ")");
  localPort_ = localPort;
  localAddress_ = address;
}

void AsioSocket::Listen() {
  if (State() != sckClosed) Fail("Listen: the socket is in use (" + StateText(State()) + ")");
  if (localPort_ < 0 || localPort_ > std::numeric_limits<uint16_t>::max()) {
    Fail("Listen: " + std::to_string(localPort_) + " is not a TCP port (0 to 65535)");
  }
  auto listener = std::make_shared<TcpListener>(loop_, limits_, requests_, localAddress_,
                                                static_cast<uint16_t>(localPort_), sharedPort_);
  listenedPort_ = listener->Port();
  listener_ = std::move(listener);
  listener_->Start([this](int32_t requestID) { Announce(requestID); });
}

void AsioSocket::ListenUnix(const UnixListenAddress& address) {
  if (State() != sckClosed) Fail("Listen: the socket is in use (" + StateText(State()) + ")");
  unixListener_ = std::make_shared<UnixListener>(loop_, limits_, requests_, address);
  listenedPort_ = 0;
  unixListener_->Start([this](int32_t requestID) { Announce(requestID); });
}

void AsioSocket::Announce(int32_t requestID) {
  loop_.Queue().Post(source_, [this, requestID] {
    // A request that the handler leaves (or fails on) is closed, not kept for ever.
    struct DropUnclaimed {
      PendingRequests& requests;
      int32_t id;
      ~DropUnclaimed() { requests.Drop(id); }
    } guard{requests_, requestID};
    events_.ConnectionRequest(requestID);
  });
}

void AsioSocket::StopListening() {
  if (!listener_ && !unixListener_) return;
  if (listener_) listener_->Stop();
  if (unixListener_) unixListener_->Stop();
  listener_.reset();
  unixListener_.reset();
  source_.Invalidate();  // requests announced and not yet handled are gone with it
}

void AsioSocket::Accept(int32_t requestID) {
  if (connection_) Fail("Accept: the socket is in use (" + StateText(State()) + ")");
  const std::string unixPath = requests_.UnixPathOf(requestID);
  auto socket = requests_.Take(requestID);
  if (!socket) Fail("Accept: no connection waits under request " + std::to_string(requestID));
  asio::error_code error;
  const asio::ip::tcp::endpoint peer = socket->remote_endpoint(error);
  SocketAddress remote;
  if (!error) remote = {peer.address().to_string(), int32_t{peer.port()}};
  const asio::ip::tcp::endpoint here = socket->local_endpoint(error);
  SocketAddress local;
  if (!error) local = {here.address().to_string(), int32_t{here.port()}};
  if (!unixPath.empty()) remote = local = {unixPath, 0};  // a UNIX peer is known by the path
  StopListening();  // a listener that accepts onto itself carries the connection instead
  connection_ = std::make_shared<TcpConnection>(loop_, limits_, std::move(*socket));
  remote_ = std::move(remote);
  local_ = std::move(local);
  connection_->Attach(*this);
}

void AsioSocket::SendData(std::string_view text) {
  if (!connection_) Fail("SendData: the socket is not connected (" + StateText(State()) + ")");
  connection_->Send(text);
}

void AsioSocket::GetData(std::string& data) {
  if (!connection_) {
    data.clear();
    return;
  }
  connection_->TakeInput(data);
}

void AsioSocket::StartTls(std::shared_ptr<const TlsCredentials> credentials) {
  connection_->StartTls(OwnCredentials(std::move(credentials)));
}

void AsioSocket::StartTlsWith(std::shared_ptr<const TlsCredentials> credentials,
                              std::string_view handshakeStart) {
  // The view is copied, so the connection does not depend on the caller's buffer.
  connection_->StartTls(OwnCredentials(std::move(credentials)), std::string(handshakeStart));
}

std::shared_ptr<const OpenSslCredentials> AsioSocket::OwnCredentials(
    std::shared_ptr<const TlsCredentials> credentials) const {
  if (!connection_) Fail("StartTls: the socket is not connected (" + StateText(State()) + ")");
  // The cast gives null for null credentials and for those of another class alike, so both fail
  // below.
  auto own = std::dynamic_pointer_cast<const OpenSslCredentials>(std::move(credentials));
  if (!own) Fail("StartTls: the credentials were not loaded by this platform");
  return own;
}

void AsioSocket::Close() {
  StopListening();
  if (connection_) {
    connection_->Close();
    connection_.reset();
  }
  // Done last, to cover events posted while closing, and even when there was no listener. Posted
  // events hold a bare this, so the destructor relies on it too.
  source_.Invalidate();  // nothing of what was posted before the close is delivered
}

int16_t AsioSocket::State() const {
  if (connection_) return connection_->State();
  return listener_ || unixListener_ ? int16_t{sckListening} : int16_t{sckClosed};
}

void AsioSocket::Arrived(size_t bytesWaiting) {
  // Limited before the cast: 3000000000 waiting bytes are announced as 2147483647, not as a
  // negative number.
  const auto bytes =
      static_cast<int32_t>(std::min<size_t>(bytesWaiting, std::numeric_limits<int32_t>::max()));
  loop_.Queue().Post(source_, [this, bytes] { events_.DataArrival(bytes); });
}

void AsioSocket::Drained() {
  loop_.Queue().Post(source_, [this] { events_.OutputDrained(); });
}

void AsioSocket::PeerGone() {
  // Only announces the end: connection_ stays until Close, so GetData can still be called on it.
  loop_.Queue().Post(source_, [this] { events_.Close(); });
}

}  // namespace smtp::os

namespace smtp::os {

void AsioSocket::TlsStarted(const NegotiatedTls& tls) {
  // The event runs later from the queue, so it carries a copy of tls, not the reference.
  loop_.Queue().Post(source_, [this, tls] { events_.TlsStarted(tls); });
}

void AsioSocket::TlsFailed(const std::string& reason) {
  loop_.Queue().Post(source_, [this, reason] { events_.TlsFailed(reason); });
}

}  // namespace smtp::os
