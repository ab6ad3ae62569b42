// FakePlatform - fake sockets, timers on a manual clock, and the inspectable loop.
#include "testkit/FakePlatform.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "SMTPServer/types/SMTPError.h"
#include "os/OpenSslBase64.h"

namespace smtp::testkit {

namespace {
// Declared noreturn so that callers can go on using what they just checked, such as the iterator
// in Accept, without an else branch.
[[noreturn]] void Fail(const std::string& what) {
  throw SMTPError(ErrorNumber::SocketError, what);
}
}  // namespace

// Plays either a listener or the server's end of one FakeConnection. It never calls its events
// directly: each goes through the platform's queue under source_, so handlers run only when the
// test or a yield dispatches.
class FakeSocket final : public Socket {
 public:
  FakeSocket(FakePlatform& platform, SocketEvents& events) : platform_(platform), events_(events) {}
  // The connection and the platform's listener list both hold plain pointers to this socket, so
  // both must let go of it before it is destroyed.
  ~FakeSocket() override {
    if (connection_) Detach();
    if (state_ == sckListening) platform_.Unlisten(this);
  }

  // The setter stores the port asked for, while the getter gives the port bound by Listen. After
  // LocalPort(0) and Listen the getter may return 40000; before any listening it returns 0,
  // whatever was set.
  void LocalPort(int32_t port) override { localPort_ = port; }
  int32_t LocalPort() const override { return boundPort_; }
  // Reserves nothing: the address is only written down in binds, and the port takes effect at the
  // next Listen.
  void Bind(int16_t localPort, const std::string& localIP) override {
    localPort_ = localPort;
    platform_.binds.push_back(localIP + ":" + std::to_string(localPort));
  }

  void Listen() override {
    if (state_ != sckClosed)
      Fail("Listen: the socket is not closed (state " + std::to_string(state_) + ")");
    if (localPort_ < 0 || localPort_ > 65535)
      Fail("Listen: invalid port " + std::to_string(localPort_));
    boundPort_ = localPort_ == 0 ? platform_.EphemeralPort() : localPort_;
    state_ = sckListening;
    // From here on Connect can find the socket, so its port and state have to be settled first.
    platform_.Listening(this);
  }

  void ListenUnix(const UnixListenAddress& address) override {
    if (state_ != sckClosed)
      Fail("ListenUnix: the socket is not closed (state " + std::to_string(state_) + ")");
    // Claimed before any member changes: when the path is refused, the socket stays closed and
    // holds no path that Close would later remove from socketFiles.
    platform_.ClaimSocketFile(address.Path);
    unixPath_ = address.Path;
    platform_.unixListens.push_back(address);
    boundPort_ = platform_.EphemeralPort();  // the fake's key for its clients, never shown
    state_ = sckListening;
    platform_.Listening(this);
  }
  const std::string& UnixPath() const { return unixPath_; }

  void Accept(int32_t requestID) override {
    auto& pending = platform_.PendingRequests();
    auto it = pending.find(requestID);
    if (it == pending.end()) Fail("Accept: no pending connection " + std::to_string(requestID));
    if (state_ != sckClosed && state_ != sckListening) {
      Fail("Accept: the socket is in use (state " + std::to_string(state_) + ")");
    }
    if (state_ == sckListening) platform_.Unlisten(this);
    connection_ = it->second.connection;
    remote_ = connection_->client;
    local_ = connection_->unixPath.empty() ? SocketAddress{"127.0.0.1", connection_->port}
                                           : SocketAddress{connection_->unixPath, 0};
    pending.erase(it);
    connection_->server = this;
    // A client may have hung up while its request was still pending; the socket then starts out
    // closing and never passes through connected.
    state_ = connection_->clientClosed ? sckClosing : sckConnected;
    // Text sent before acceptance was only buffered, so it is announced here as a single arrival:
    // "ab" and "cd" give one DataArrival of 4. It is posted ahead of Close so that the handler can
    // fetch the last text before it hears of the end.
    if (!connection_->toServer.empty()) PostArrival();
    if (connection_->clientClosed) PostClose();
  }

  void SendData(std::string_view text) override {
    // As the real socket does, text for a peer that has gone is still queued: a client that
    // only shut down its sending side reads it.
    if ((state_ != sckConnected && state_ != sckClosing) || !connection_) {
      Fail("SendData: the socket is not connected");
    }
    // Room first, so that a failure leaves neither with the text.
    connection_->toClient.reserve(connection_->toClient.size() + text.size());
    connection_->everSent.reserve(connection_->everSent.size() + text.size());
    if (connection_->tls == FakeConnection::Tls::Handshaking) {
      connection_->heldOutput.append(text);  // as the real socket: it waits for the handshake
      return;
    }
    connection_->toClient.append(text);
    connection_->everSent.append(text);
    // The flag stays set until the client reads. With a bound of 10, two sends of 6 bytes make 12
    // and set it at the second; the text is taken in full either way.
    if (connection_->toClient.size() >= platform_.OutputBound()) connection_->outputFull = true;
  }

  void StartTls(std::shared_ptr<const TlsCredentials> credentials) override {
    // Goes first because it throws when the handshake cannot begin, and the client's unread text
    // must survive that.
    BeginHandshake(credentials);
    connection_->toServer.clear();  // what came before the handshake is never read
  }

  void StartTlsWith(std::shared_ptr<const TlsCredentials> credentials,
                    std::string_view handshakeStart) override {
    BeginHandshake(credentials);
    // Joined in the order given: "AB" from the caller with "CD" still unfetched is kept as "ABCD".
    connection_->handshakeStart = std::string(handshakeStart) + connection_->toServer;
    connection_->toServer.clear();
  }

  // The part common to both ways of starting TLS. Everything is checked before the connection is
  // touched, and a socket whose client has hung up is refused, as its state is no longer
  // connected.
  void BeginHandshake(const std::shared_ptr<const TlsCredentials>& credentials) {
    if (!connection_ || state_ != sckConnected) Fail("StartTls: the socket is not connected");
    // The cast gives null both for missing credentials and for those of another type, so one test
    // covers the two.
    const auto* own = dynamic_cast<const FakeTlsCredentials*>(credentials.get());
    if (!own) Fail("StartTls: no credentials of this platform");
    connection_->certificate = own->certificateChainFile;
    connection_->tls = FakeConnection::Tls::Handshaking;
  }

  // Hands over all that waits, not just the bytes of one arrival. Send("abc") and Send("de")
  // before a dispatch post arrivals of 3 and 5; a handler fetching at the first gets all five
  // bytes, and at the second gets an empty string.
  void GetData(std::string& data) override {
    data.clear();
    if (connection_) data.swap(connection_->toServer);
  }

  void Close() override {
    if (connection_) Detach();
    if (state_ == sckListening) platform_.Unlisten(this);
    // The path is emptied as the file is removed, so a second Close cannot remove a file that
    // another listener has since claimed.
    if (!unixPath_.empty()) platform_.socketFiles.erase(std::exchange(unixPath_, {}));
    state_ = sckClosed;
    source_.Invalidate();  // nothing of the closed connection arrives after this
  }

  int16_t State() const override { return state_; }
  bool OutputFull() const override { return connection_ && connection_->outputFull; }
  SocketAddress RemoteAddress() const override { return remote_; }
  SocketAddress LocalAddress() const override { return local_; }

  // Called by the client's end.
  void PostArrival() {
    // Counts everything unfetched at the time of posting, not only the newest text.
    auto bytes = static_cast<int32_t>(connection_->toServer.size());
    platform_.Queue().Post(source_, [this, bytes] { events_.DataArrival(bytes); });
  }
  void PostClose() {
    platform_.Queue().Post(source_, [this] { events_.Close(); });
  }
  void PostDrained() {
    platform_.Queue().Post(source_, [this] { events_.OutputDrained(); });
  }
  void PostTlsStarted(const NegotiatedTls& tls) {
    platform_.Queue().Post(source_, [this, tls] { events_.TlsStarted(tls); });
  }
  void PostTlsFailed(const std::string& reason) {
    platform_.Queue().Post(source_, [this, reason] { events_.TlsFailed(reason); });
  }
  // The state changes at once but the Close event waits in the queue, and the connection stays
  // attached, so the server can still fetch text and send until it calls Close itself.
  void PeerClosed() {
    state_ = sckClosing;
    PostClose();
  }
  void PostRequest(int32_t requestID) {
    platform_.Queue().Post(source_, [this, requestID] { events_.ConnectionRequest(requestID); });
  }

 private:
  // The client shares ownership of the connection, so it can still read what was sent before. With
  // server null, its later actions post nothing to this socket. The reset comes last because the
  // lines above it go through connection_.
  void Detach() {
    connection_->heldOutput.clear();  // a handshake cut short: nothing of it reaches the client
    connection_->serverClosed = true;
    connection_->server = nullptr;
    connection_.reset();
  }

  FakePlatform& platform_;
  SocketEvents& events_;
  EventSource source_;
  std::shared_ptr<FakeConnection> connection_;
  int16_t state_ = sckClosed;
  int32_t localPort_ = 0;
  int32_t boundPort_ = 0;
  std::string unixPath_;  // listening on this UNIX socket, whose file it made
  SocketAddress remote_;
  SocketAddress local_;
};

// Lives inside its FakeTimer while the platform keeps only a pointer, so it must stay at one
// address between Register and Unregister.
struct FakePlatform::TimerEntry {
  bool enabled = false;
  int32_t interval = 0;
  int64_t deadline = 0;
  EventSource source;
  TimerEvents* events = nullptr;
};

class FakeTimer final : public Timer {
 public:
  FakeTimer(FakePlatform& platform, TimerEvents& events) : platform_(platform) {
    entry_.events = &events;
    platform_.Register(&entry_);
  }
  ~FakeTimer() override { platform_.Unregister(&entry_); }

  void Enabled(bool enabled) override {
    // Setting the same value again leaves a running countdown alone instead of restarting it.
    if (enabled == entry_.enabled) return;
    entry_.enabled = enabled;
    // Drops expiries already posted but not yet dispatched, so a timer switched off and on again
    // does not hear of its earlier countdown.
    entry_.source.Invalidate();
    if (enabled) entry_.deadline = platform_.Now() + entry_.interval;
  }
  bool Enabled() const override { return entry_.enabled; }
  void Interval(int32_t milliseconds) override {
    if (milliseconds < 0) {
      throw SMTPError(ErrorNumber::InvalidArgument,
                      "Interval: " + std::to_string(milliseconds) + " ms is negative");
    }
    entry_.interval = milliseconds;
    // A running countdown starts over in full: at time 300, Interval(500) puts the deadline at
    // 800, however little was left. An expiry already posted still arrives.
    if (entry_.enabled) entry_.deadline = platform_.Now() + milliseconds;
  }
  int32_t Interval() const override { return entry_.interval; }

 private:
  FakePlatform& platform_;
  FakePlatform::TimerEntry entry_;
};

void FakeLoop::DoEvents() {
  ++yields;
  // Tests the queue afresh each round, so an action that adds another has it run in this same
  // yield. Each is taken out before it runs, so one that throws is not run again.
  while (!atNextYield.empty()) {
    auto action = std::move(atNextYield.front());
    atNextYield.pop_front();
    action();
  }
  queue.DispatchWaiting();
}

// Returns true even when posting failed, so that RunUntilIdle dispatches what did get queued and
// then asks again.
bool FakeLoop::NextTurn() {
  if (later.empty()) return false;
  try {
    queue.PostEach(later);
  } catch (...) {
    errors.push_back(std::current_exception());  // what is left goes on at the next turn
  }
  return true;
}

void FakeBackground::Start(const EventSource& source, std::function<void()> work, Done done) {
  // Counts down to the one failing Start. FailStart(2) lets two through (2, then 1), the third
  // finds 0 and throws, and the count left at -1 lets later ones succeed. The test for a negative
  // count comes first so that it is not lowered further.
  if (failIn_ >= 0 && failIn_-- == 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread for background work: out of threads");
  }
  // The stamp is taken now rather than when the work runs, so a held job still carries the
  // source's stamp from the time of Start.
  auto job = std::make_shared<BackgroundJob>(
      BackgroundJob{source.CurrentStamp(), std::move(work), std::move(done), nullptr});
  if (held_) {
    waiting_.push_back(std::move(job));
  } else {
    // done never runs inside Start: a failure to queue it is the caller's to hear.
    job->Run();
    queue_.Post([job] { job->Finish(); });
  }
}

// Goes on until nothing waits, so work that starts more work while held has that run and counted
// too. The hold itself stays in force.
size_t FakeBackground::RunWaiting() {
  size_t ran = 0;
  while (RunNext()) ++ran;
  return ran;
}

bool FakeBackground::RunNext() {
  if (waiting_.empty()) return false;
  // Removed before it runs, because the work may call Start and append to the same queue.
  std::shared_ptr<BackgroundJob> job = std::move(waiting_.front());
  waiting_.pop_front();
  job->Run();
  // The lambda shares the job rather than taking it over, so the job still exists for the handler
  // below when Post throws.
  try {
    queue_.Post([job] { job->Finish(); });
  } catch (...) {
    // As the real pool does when the queue has no room: the end is heard now rather than never.
    job->Finish();
  }
  return true;
}

FakePlatform::~FakePlatform() = default;

std::function<double()> FakePlatform::RandomNumbers() {
  // Looks at randomNumbers on each call, so values added later are used too: with 0.25 and 0.5
  // queued, the third call is the first to reach the real generator. The function points into the
  // platform and must not outlive it.
  return [this, real = Platform::RandomNumbers()]() {
    if (randomNumbers.empty()) return real();
    const double next = randomNumbers.front();
    randomNumbers.pop_front();
    return next;
  };
}

const Base64Decoder& FakePlatform::Base64() {
  return os::OpenSslBase64::Instance();
}

// Empties the queue before each new turn, so functions given to Later run after all events already
// posted. A function that calls Later again every time keeps this from returning.
size_t FakePlatform::RunUntilIdle() {
  size_t ran = loop_.queue.DispatchAll();
  while (loop_.NextTurn()) ran += loop_.queue.DispatchAll();
  return ran;
}

// No file is opened; only names are compared. All the names, those of every chain included, are
// checked before the result is made, but the result carries just the main certificate and key
// names, which is what FakeClient::Certificate later shows.
std::shared_ptr<const TlsCredentials> FakePlatform::LoadTlsCredentials(
    const TlsSettings& settings) {
  std::vector<std::string> files{settings.ChainDirectory, settings.ClientCaFile};
  for (const TlsChain& chain : settings.Chains()) {
    files.push_back(chain.CertificateChainFile);
    files.push_back(chain.KeyFile);
  }
  for (const std::string& file : files) {
    if (std::find(unusableTlsFiles.begin(), unusableTlsFiles.end(), file) !=
        unusableTlsFiles.end()) {
      throw SMTPError(ErrorNumber::FileError, "TLS file " + file + ": cannot be read");
    }
  }
  auto credentials = std::make_shared<FakeTlsCredentials>();
  credentials->certificateChainFile = settings.CertificateChainFile;
  credentials->keyFile = settings.KeyFile;
  return credentials;
}

std::unique_ptr<Socket> FakePlatform::CreateSocket(SocketEvents& events) {
  return std::make_unique<FakeSocket>(*this, events);
}

std::unique_ptr<OutboundConnection> FakePlatform::ConnectTo(const EndpointAddress& address,
                                                            OutboundEvents& events) {
  auto link = std::make_shared<FakeOutboundLink>();
  link->address = address;
  // The connection gets its share of the link before the link is moved into outbound; the other
  // way round it would receive a null pointer.
  auto connection = std::make_unique<FakeOutbound>(Queue(), link, events);
  outbound.emplace_back(std::move(link));
  return connection;
}

std::unique_ptr<Timer> FakePlatform::CreateTimer(TimerEvents& events) {
  return std::make_unique<FakeTimer>(*this, events);
}

FileSystem& FakePlatform::Files() {
  return files_ ? *files_ : ownFiles_;
}

FakeClient FakePlatform::Connect(int32_t port, const std::string& clientIP) {
  // Takes the first match in the order the sockets began to listen; a negative port matches the
  // first listener of either kind. The client's port is used up even by a refused attempt: 50000,
  // then 50001.
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [port](FakeSocket* s) { return port < 0 || s->LocalPort() == port; });
  return Arrive(it == listeners_.end() ? nullptr : *it, {clientIP, nextClientPort_++}, {});
}

FakeClient FakePlatform::Arrive(FakeSocket* listener, SocketAddress client,
                                const std::string& unixPath) {
  auto connection = std::make_shared<FakeConnection>();
  connection->client = std::move(client);
  connection->unixPath = unixPath;
  connection->requestID = nextRequest_++;
  if (!listener) {
    connection->refused = true;
    connection->serverClosed = true;
    return FakeClient(connection);
  }
  // For a UNIX listener this is the number drawn in ListenUnix; Unlisten uses it to find the
  // requests that belong to a listener.
  connection->port = listener->LocalPort();
  pending_[connection->requestID] = Request{connection};
  listener->PostRequest(connection->requestID);
  return FakeClient(connection);
}

FakeClient FakePlatform::ConnectUnix(const std::string& path) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](FakeSocket* s) { return s->UnixPath() == path; });
  return Arrive(it == listeners_.end() ? nullptr : *it, {path, 0}, path);
}

void FakePlatform::ClaimSocketFile(const std::string& path) {
  if (regularFiles.contains(path)) {
    Fail("ListenUnix: \"" + path + "\" exists and is not a socket; it is left as it is");
  }
  // Only a current listener makes a path live. A name left in socketFiles without one counts as
  // stale and can be claimed again.
  const bool live = std::any_of(listeners_.begin(), listeners_.end(),
                                [&](FakeSocket* s) { return s->UnixPath() == path; });
  if (live) Fail("ListenUnix: \"" + path + "\" is in use by another listener");
  socketFiles.insert(path);  // a stale one is replaced
}

void FakePlatform::Unlisten(FakeSocket* socket) {
  // Removed first, so that the search below sees only the listeners that remain. If two share port
  // 25, closing one leaves the requests for 25 pending, and closing the second refuses them.
  std::erase(listeners_, socket);
  // A closed listener refuses what still waited in its queue.
  for (auto it = pending_.begin(); it != pending_.end();) {
    bool stillListened = std::any_of(listeners_.begin(), listeners_.end(), [&](FakeSocket* s) {
      return s->LocalPort() == it->second.connection->port;
    });
    if (!stillListened && socket->LocalPort() == it->second.connection->port) {
      it->second.connection->refused = true;
      it->second.connection->serverClosed = true;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakePlatform::Unregister(TimerEntry* timer) {
  std::erase(timers_, timer);
}

// Posts expiries in time order but dispatches none, so handlers run later and see the final time.
// With intervals of 300 and 500 started at 0, Advance(1000) posts expiries for 300, 500, 600, 900
// and 1000.
void FakePlatform::Advance(int64_t milliseconds) {
  const int64_t target = now_ + milliseconds;
  for (;;) {
    TimerEntry* next = nullptr;
    for (auto* timer : timers_) {
      // An interval of 0 never expires; without that test its deadline would not move and the loop
      // would not end. The strict comparison gives equal deadlines to the timer registered first.
      if (timer->enabled && timer->interval > 0 && timer->deadline <= target &&
          (!next || timer->deadline < next->deadline)) {
        next = timer;
      }
    }
    if (!next) break;
    now_ = next->deadline;
    // Counted from the deadline rather than from the target, so one long advance gives the same
    // expiries as many short ones.
    next->deadline += next->interval;
    TimerEvents* events = next->events;
    Queue().Post(next->source, [events] { events->Timer(); });
  }
  now_ = target;
}

std::vector<std::string> FakePlatform::TakeErrors() {
  std::vector<std::string> texts;
  for (auto& error : loop_.errors) texts.push_back(DescribeError(error));
  loop_.errors.clear();
  return texts;
}

void FakeClient::Send(std::string_view text) {
  if (connection_->clientClosed) return;
  // Before the handshake has ended the client's bytes are the handshake's, never commands.
  if (Handshaking()) return;
  // Before acceptance the text is only stored here, and Accept announces it.
  connection_->toServer.append(text);
  if (connection_->server) connection_->server->PostArrival();
}

std::string FakeClient::Read() {
  std::string text;
  text.swap(connection_->toClient);
  // Reading takes everything, so output that was full is always drained by one Read. The flag is
  // cleared with it, giving one OutputDrained for each time the bound was reached.
  if (connection_->outputFull) {
    connection_->outputFull = false;
    if (connection_->server) connection_->server->PostDrained();
  }
  return text;
}

void FakeClient::FinishHandshake(const NegotiatedTls& tls) {
  if (!Handshaking()) return;
  connection_->tls = FakeConnection::Tls::Encrypted;
  std::string held;
  // Text the server sent during the handshake becomes readable and enters the transcript here,
  // ahead of anything the TlsStarted handler sends.
  held.swap(connection_->heldOutput);
  connection_->toClient.append(held);
  connection_->everSent.append(held);
  if (connection_->server) connection_->server->PostTlsStarted(tls);
  if (connection_->server && !connection_->toServer.empty()) connection_->server->PostArrival();
}

void FakeClient::FailHandshake(const std::string& reason) {
  if (!Handshaking()) return;
  connection_->tls = FakeConnection::Tls::Plain;
  // What the server sent during the handshake is lost and never shows in the transcript. The
  // connection itself stays open; what follows is up to the handler of TlsFailed.
  connection_->heldOutput.clear();
  if (connection_->server) connection_->server->PostTlsFailed(reason);
}

// Hanging up twice posts a single Close. Before acceptance only the flag is set, and Accept posts
// the event. Text already sent stays there for the server to fetch.
void FakeClient::HangUp() {
  if (connection_->clientClosed) return;
  connection_->clientClosed = true;
  if (connection_->server) connection_->server->PeerClosed();
}

}  // namespace smtp::testkit
