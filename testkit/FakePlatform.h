// FakePlatform - a deterministic platform for tests: scripted clients, a manual clock, and a
// message loop whose queue the test runs.
//
// Nothing happens by itself: a client's text, a hang-up or a clock advance only posts events;
// RunUntilIdle (or a yield of the component) dispatches them. So every interleaving, such as an
// arrival during the yield of SendLine, can be written down and gives the same result each run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/Platform.h"
#include "testkit/FakeFileSystem.h"
#include "testkit/FakeOutbound.h"

namespace smtp::testkit {

class FakePlatform;
class FakeSocket;

// What the fake platform loads for TLS: the names of the files, as given.
struct FakeTlsCredentials final : TlsCredentials {
  std::string certificateChainFile;
  std::string keyFile;
};

// One TCP connection as both ends see it.
struct FakeConnection {
  int32_t requestID = 0;
  int32_t port = 0;
  std::string unixPath;                  // connected to the UNIX socket listening there
  SocketAddress client{"127.0.0.1", 0};  // the client's end, its port drawn at Connect
  std::string toServer;                  // sent by the client, not yet fetched by GetData
  std::string toClient;                  // sent by the server, not yet read by the client
  std::string everSent;                  // everything the server ever sent
  bool refused = false;                  // nothing listened on the port
  bool clientClosed = false;             // the client hung up
  bool serverClosed = false;             // the server closed its end
  bool outputFull = false;  // toClient reached the platform's output bound, not yet halved
  // TLS, as the client sees it: Handshaking from StartTls until the test ends the handshake.
  enum class Tls { Plain, Handshaking, Encrypted } tls = Tls::Plain;
  std::string heldOutput;        // handed over during the handshake; sent once it has finished
  std::string certificate;       // the chain file of the credentials the handshake was begun with
  std::string handshakeStart;    // what StartTlsWith kept of the client's text for the handshake
  FakeSocket* server = nullptr;  // the socket carrying it, once accepted
};

// The test's end of a connection.
class FakeClient {
 public:
  FakeClient() = default;
  explicit FakeClient(std::shared_ptr<FakeConnection> connection)
      : connection_(std::move(connection)) {}

  // Sends text to the server (posts DataArrival once accepted).
  void Send(std::string_view text);
  // Takes what the server sent since the last Read (and lets output that was full drain).
  std::string Read();
  // Everything the server sent on this connection.
  const std::string& Transcript() const { return connection_->everSent; }
  // Ends the connection from the client's side (posts Close to the server's socket).
  void HangUp();
  // The server asked for a TLS handshake that has not ended yet.
  bool Handshaking() const { return connection_->tls == FakeConnection::Tls::Handshaking; }
  bool Encrypted() const { return connection_->tls == FakeConnection::Tls::Encrypted; }
  const std::string& Certificate() const { return connection_->certificate; }
  // The client's text that the handshake read first (StartTlsWith).
  const std::string& HandshakeStart() const { return connection_->handshakeStart; }
  // Ends the handshake under way: TlsStarted with what it agreed on (by default what a client
  // of today and OpenSSL 3 agree on), or TlsFailed with reason. A handshake the test never ends
  // is one the client abandoned.
  void FinishHandshake(const NegotiatedTls& tls = {"TLSv1.3", "TLS_AES_256_GCM_SHA384"});
  void FailHandshake(const std::string& reason);

  // Nothing listened where it connected.
  bool Refused() const { return connection_->refused; }
  // A socket of the server took the connection.
  bool Accepted() const { return connection_->server != nullptr || connection_->serverClosed; }
  // The server has closed its end.
  bool Closed() const { return connection_->serverClosed; }
  // The client's own end, as the server's socket sees it.
  const SocketAddress& Address() const { return connection_->client; }

 private:
  std::shared_ptr<FakeConnection> connection_;
};

class FakeLoop final : public MessageLoop {
 public:
  void DoEvents() override;
  void ReportError(std::exception_ptr error) override { errors.push_back(error); }
  // As the real loop: fn runs in the next turn (RunUntilIdle, or NextTurn), never in a yield.
  void Later(std::function<void()> fn) override { later.push_back(std::move(fn)); }
  // Queues what waits for the next turn; returns whether there was any.
  bool NextTurn();

  EventQueue queue{[this](std::exception_ptr e) { errors.push_back(e); }};
  // Run at the start of the next yield, before its dispatch: a way to make something happen
  // exactly "during" a SendLine.
  std::deque<std::function<void()>> atNextYield;
  std::deque<std::function<void()>> later;  // for the next turn
  // How many times the component has yielded.
  size_t yields = 0;
  std::vector<std::exception_ptr> errors;  // failures of handlers, as the loop caught them
};

// Background work that runs at once, on the test's thread, its done queued as an event; or, when
// held, waits until the test runs it, so that what happens meanwhile can be written down.
class FakeBackground final : public BackgroundWork {
 public:
  explicit FakeBackground(EventQueue& queue) : queue_(queue) {}
  void Start(const EventSource& source, std::function<void()> work, Done done) override;

  // While held, work waits for RunWaiting instead of running at once.
  void Hold(bool held) { held_ = held; }
  // The Start after skip more successful ones fails, as if no thread could be had.
  void FailStart(int skip = 0) { failIn_ = skip; }
  // Runs the work waiting, in order, each queuing its done; returns how many ran.
  size_t RunWaiting();
  // Runs the oldest work waiting, if any; returns whether one ran.
  bool RunNext();
  size_t Waiting() const { return waiting_.size(); }

 private:
  EventQueue& queue_;
  bool held_ = false;
  int failIn_ = -1;  // Starts until the one that fails; negative: none fails
  std::deque<std::shared_ptr<BackgroundJob>> waiting_;
};

class FakePlatform final : public Platform {
 public:
  FakePlatform() = default;
  ~FakePlatform() override;

  std::unique_ptr<Socket> CreateSocket(SocketEvents& events) override;
  std::unique_ptr<Timer> CreateTimer(TimerEvents& events) override;
  MessageLoop& Loop() override { return loop_; }
  FileSystem& Files() override;
  FakeBackground& Background() override { return background_; }
  // Credentials that name their files; a file in unusableTlsFiles fails as an unreadable one.
  std::shared_ptr<const TlsCredentials> LoadTlsCredentials(const TlsSettings& settings) override;
  std::vector<std::string> unusableTlsFiles;
  // The real platform's decoder: a test's logins are read exactly as the server's are.
  const Base64Decoder& Base64() override;
  // randomNumbers first, in order, then the real platform's.
  std::function<double()> RandomNumbers() override;
  std::deque<double> randomNumbers;
  // Outbound connections: each one the component began, in order, its test's end waiting for
  // the test to accept or refuse it.
  std::unique_ptr<OutboundConnection> ConnectTo(const EndpointAddress& address,
                                                OutboundEvents& events) override;
  std::vector<FakePeer> outbound;

  // A client connects to the socket listening on port (any listening socket when port < 0),
  // from the address clientIP.
  FakeClient Connect(int32_t port = -1, const std::string& clientIP = "127.0.0.1");
  // A client connects to the UNIX socket listening at path (refused when none is).
  FakeClient ConnectUnix(const std::string& path);
  // Every ListenUnix made, in order; the socket files its listeners made and hold; paths
  // where a test put some other file (ListenUnix refuses them).
  std::vector<UnixListenAddress> unixListens;
  std::set<std::string> socketFiles;
  std::set<std::string> regularFiles;
  // Moves the manual clock on, posting the expiry of every timer whose countdown ends meanwhile.
  void Advance(int64_t milliseconds);
  // The manual clock, in milliseconds since the platform was made.
  int64_t Now() const { return now_; }
  std::chrono::milliseconds SteadyTime() override { return std::chrono::milliseconds(now_); }
  // Dispatches events until none waits, turn after turn.
  size_t RunUntilIdle();
  // Runs action at the start of the next yield of SendLine.
  void AtNextYield(std::function<void()> action) { loop_.atNextYield.push_back(std::move(action)); }

  // Output a client has not read that makes the server's socket report OutputFull (as the real
  // one does at its bound of pending output); it drains at half of it.
  void OutputBound(size_t bytes) { outputBound_ = bytes; }
  size_t OutputBound() const { return outputBound_; }

  // The loop itself: its queue, its yields and the errors it caught.
  FakeLoop& FakeMessageLoop() { return loop_; }
  // Every Bind made, as "address:port", in order.
  std::vector<std::string> binds;
  // Failures of handlers so far, as their descriptions; clears them.
  std::vector<std::string> TakeErrors();
  // Files() is the platform's own FakeFileSystem unless SetFiles gave another (nullptr: back to
  // its own).
  void SetFiles(FileSystem* files) { files_ = files; }
  // The in-memory file system used unless SetFiles gave another.
  FakeFileSystem& FakeFiles() { return ownFiles_; }

  // Control bookkeeping, used by the fake controls.
  struct Request {
    std::shared_ptr<FakeConnection> connection;
  };
  std::map<int32_t, Request>& PendingRequests() { return pending_; }
  void Unlisten(FakeSocket* socket);
  void Listening(FakeSocket* socket) { listeners_.push_back(socket); }
  // Makes the socket file of a new UNIX listener, replacing a stale one; throws as the real
  // platform does for another kind of file or a path listened on.
  void ClaimSocketFile(const std::string& path);
  int32_t EphemeralPort() { return nextPort_++; }
  struct TimerEntry;
  void Register(TimerEntry* timer) { timers_.push_back(timer); }
  void Unregister(TimerEntry* timer);
  EventQueue& Queue() { return loop_.queue; }

 private:
  FakeLoop loop_;
  FakeBackground background_{loop_.queue};
  FakeFileSystem ownFiles_;
  FileSystem* files_ = nullptr;
  std::map<int32_t, Request> pending_;
  FakeClient Arrive(FakeSocket* listener, SocketAddress client, const std::string& unixPath);
  std::vector<FakeSocket*> listeners_;
  std::vector<TimerEntry*> timers_;
  int32_t nextRequest_ = 1;
  int32_t nextPort_ = 40000;
  int32_t nextClientPort_ = 50000;
  int64_t now_ = 0;
  size_t outputBound_ = size_t{1} << 20;
};

}  // namespace smtp::testkit
