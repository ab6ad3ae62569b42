// TcpConnection - reading on readiness, coalesced writing, and the orderly close.
#include "os/TcpConnection.h"

#include <string.h>

#include <algorithm>
#include <utility>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <openssl/ssl.h>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include "SMTPServer/connection/Socket.h"
#include "os/AsioContext.h"
#include "os/OpenSslCredentials.h"

namespace smtp::os {

namespace {
// The first read of a connection makes this much room; each read that fills its room doubles
// it up to readChunk, so a trickle of short commands never pays for zeroing a large buffer.
constexpr size_t kFirstReadRoom = 4096;

bool WouldBlock(const asio::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// The peer's orderly end; a TLS peer that just closes its socket ends so too.
bool EndOfStream(const asio::error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}
}  // namespace

TcpConnection::TcpConnection(AsioLoop& loop, const SocketLimits& limits,
                             asio::ip::tcp::socket socket)
    : loop_(loop),
      limits_(limits),
      socket_(std::move(socket)),
      closeTimer_(AsioContext(loop)),
      received_(loop.Rooms().Take()),
      state_(sckConnected) {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);  // for the writes, made when the round ends
  loop_.ConnectionOpened();
}

TcpConnection::~TcpConnection() {
  // No receive is in flight any more: each one holds the connection.
  loop_.Rooms().Give(std::move(received_));
  loop_.ConnectionEnded();
}

uint16_t TcpConnection::LocalPort() const {
  asio::error_code error;
  auto endpoint = socket_.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

void TcpConnection::Attach(ConnectionEvents& owner) {
  owner_ = &owner;
  if (!flushQueued_ && !writeWaiting_) {
    loop_.NeedsFlush(shared_from_this());  // the flush starts the reading
    flushQueued_ = true;
  }
}

void TcpConnection::StartTls(std::shared_ptr<const OpenSslCredentials> credentials,
                             std::optional<std::string> handshakeStart) {
  if (tls_ != Tls::Plain || closing_ || finished_) return;
  credentials_ = std::move(credentials);
  tls_ = Tls::Starting;
  keepInput_ = handshakeStart.has_value();
  if (keepInput_) handshakeInput_ = std::move(*handshakeStart) + input_;
  ::explicit_bzero(input_.data(), input_.size());
  input_.clear();  // else sent before the handshake: never read as the encrypted session's text
  BeginHandshake();
}

void TcpConnection::BeginHandshake() {
  if (tls_ != Tls::Starting || finished_ || closing_ || peerEnded_) return;
  // The clear output goes first; the flush that writes it comes back here.
  if (writeWaiting_ || output_.size() > outputSent_) return;
  if (receiving_) {
    // Its end comes back here; what it read is dropped, or kept for the handshake.
    asio::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  tls_ = Tls::Handshaking;
  readingStarted_ = true;
  stream_ = std::make_unique<asio::ssl::stream<PrefixedStream>>(
      PrefixedStream(socket_, std::move(handshakeInput_)), credentials_->Context());
  stream_->async_handshake(asio::ssl::stream_base::server,
                           [self = shared_from_this()](const asio::error_code& error) {
                             if (error == asio::error::operation_aborted || self->finished_) return;
                             self->Handshaken(error);
                           });
}

void TcpConnection::Handshaken(const asio::error_code& error) {
  if (error) {
    peerEnded_ = true;
    state_ = sckError;
    heldOutput_.clear();
    if (owner_) owner_->TlsFailed(error.message());
    return;
  }
  tls_ = Tls::Encrypted;
  output_.swap(heldOutput_);
  heldOutput_.clear();
  if (owner_) owner_->TlsStarted(Negotiated());
  if (!output_.empty() && !flushQueued_) {
    loop_.NeedsFlush(shared_from_this());
    flushQueued_ = true;
  }
  ResumeReading();
}

NegotiatedTls TcpConnection::Negotiated() {
  SSL* ssl = stream_->native_handle();
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  NegotiatedTls tls{SSL_get_version(ssl), cipher ? SSL_CIPHER_get_name(cipher) : "", "", false};
  OpenSslCredentials::TellClientCertificate(ssl, tls);
  return tls;
}

bool TcpConnection::ReadingPaused() const {
  // A large read waits for GetData before the next: that one is then handed over too, neither
  // copied behind it nor wiped after the copy.
  return input_.size() >= std::min(kFirstReadRoom, limits_.maxUnreadInput) ||
         PendingOutput() >= limits_.maxPendingOutput;
}

void TcpConnection::Receive() {
  if (receiving_ || finished_ || tls_ == Tls::Starting || tls_ == Tls::Handshaking ||
      tls_ == Tls::Closing) {
    return;
  }
  // Room that is there already is used whole: only growing it costs (it is zero-filled).
  const size_t wanted = std::max(readRoom_, std::min(received_.size(), limits_.readChunk));
  const size_t room =
      closing_ ? limits_.readChunk : std::min(wanted, limits_.maxUnreadInput - input_.size());
  // Grown only, never shrunk: a receive pays for zeroing room only when it needs more than before.
  if (received_.size() < room) received_.resize(room);
  receiveRoom_ = room;
  receiving_ = true;
  // Tried at once: after a receive that found text the next may too (a client that pipelines);
  // one that finds nothing waits for the readiness that the one registration reports.
  auto done = [self = shared_from_this()](const asio::error_code& error, size_t n) {
    self->receiving_ = false;
    if (self->finished_) return;
    if (self->tls_ == Tls::Starting) {
      if (self->keepInput_ && !error) self->handshakeInput_.append(self->received_.data(), n);
      return self->BeginHandshake();
    }
    if (self->tls_ == Tls::Closing) {
      // Cancelled for the close_notify; an end it found instead says whether one can follow.
      if (error && error != asio::error::operation_aborted && error != asio::error::eof) {
        self->tlsFailed_ = true;
      }
      return self->SendCloseNotify();
    }
    if (error == asio::error::operation_aborted) return;
    self->Received(error, n);
  };
  if (tls_ == Tls::Encrypted) {
    stream_->async_read_some(asio::buffer(received_.data(), room), std::move(done));
  } else {
    socket_.async_receive(asio::buffer(received_.data(), room), std::move(done));
  }
}

void TcpConnection::Received(const asio::error_code& error, size_t n) {
  // Only the peer's close_notify leaves the stream able to send ours.
  if (error && tls_ == Tls::Encrypted && error != asio::error::eof) tlsFailed_ = true;
  if (closing_) {
    // Lingering: what the peer still sends is dropped (and wiped), until its end or the bound.
    if (!error) {
      ::explicit_bzero(received_.data(), n);
      return Receive();
    }
    peerEnded_ = true;
    // After the end of its stream the peer still reads: let the output drain first.
    if (writeShut_ || !EndOfStream(error)) Finish();
    return;
  }
  if (error) {
    Lost(EndOfStream(error) ? sckClosing : sckError);
    return;
  }
  const size_t room = receiveRoom_;
  if (input_.empty() && n >= kFirstReadRoom) {
    // Handed over whole, not copied. The next receive reads into a room filled before (one
    // that GetData gave back, of this connection or another).
    received_.resize(n);
    input_.swap(received_);
    received_ = loop_.Rooms().Take();
  } else {
    Append(received_.data(), n);
    // What is copied out is wiped: it may be a login, which the component wipes in its copy only.
    ::explicit_bzero(received_.data(), n);
  }
  if (n == room) {
    readRoom_ = std::min(readRoom_ * 2, limits_.readChunk);
  } else if (n < room / 4) {
    readRoom_ = std::max(kFirstReadRoom, readRoom_ / 2);
  }
  if (owner_) owner_->Arrived(input_.size());
  if (!ReadingPaused()) Receive();
}

void TcpConnection::Append(const char* text, size_t n) {
  if (input_.size() + n > input_.capacity()) {
    // Grown by hand: a string's own growth would free the old buffer with the unread text in it.
    std::string grown;
    grown.reserve(std::max(input_.size() + n, 2 * input_.capacity()));
    grown.assign(input_);
    ::explicit_bzero(input_.data(), input_.size());
    input_.swap(grown);
  }
  input_.append(text, n);
}

void TcpConnection::ResumeReading() {
  if (!owner_ || !readingStarted_ || closing_ || peerEnded_ || receiving_ || ReadingPaused())
    return;
  Receive();
}

void TcpConnection::TakeInput(std::string& data) {
  data.swap(input_);
  // What data held, read by now, is a room for a later receive, unless it is small: then it
  // takes the small reads that are copied.
  if (input_.size() >= kFirstReadRoom) loop_.Rooms().Give(std::exchange(input_, std::string()));
  input_.clear();
  ResumeReading();
}

void TcpConnection::Send(std::string_view text) {
  if (closing_ || finished_ || state_ == sckError) return;
  if (tls_ == Tls::Starting || tls_ == Tls::Handshaking) {
    heldOutput_.append(text);  // goes out encrypted, once the handshake has finished
    if (PendingOutput() >= limits_.maxPendingOutput) outputFull_ = true;
    return;
  }
  // Asked for first: a failure to ask must not leave the text queued by a call that failed.
  if (!flushQueued_ && !writeWaiting_) {
    loop_.NeedsFlush(shared_from_this());
    flushQueued_ = true;
  }
  output_.append(text);
  if (PendingOutput() >= limits_.maxPendingOutput) outputFull_ = true;
}

void TcpConnection::Flush() {
  flushQueued_ = false;
  if (!readingStarted_ && !finished_) {
    readingStarted_ = true;
    Receive();
  }
  if (writeWaiting_ || finished_ || tls_ == Tls::Handshaking) return;
  if (tls_ == Tls::Encrypted) return FlushEncrypted();
  while (outputSent_ < output_.size()) {
    asio::error_code error;
    const size_t n = socket_.write_some(
        asio::buffer(output_.data() + outputSent_, output_.size() - outputSent_), error);
    if (WouldBlock(error)) {
      // Keep the unsent tail only, so a peer that reads slowly does not make the buffer grow.
      output_.erase(0, outputSent_);
      outputSent_ = 0;
      WaitWritable();
      return;
    }
    if (error) {
      if (closing_) return Finish();
      Lost(sckError);
      return;
    }
    outputSent_ += n;
  }
  output_.clear();
  outputSent_ = 0;
  if (closing_) {
    if (!writeShut_) ShutDownWriting();
  } else {
    CheckDrained();
    ResumeReading();
    BeginHandshake();
  }
}

void TcpConnection::FlushEncrypted() {
  if (output_.empty()) {
    if (closing_) {
      if (!writeShut_) ShutDownWriting();
    } else {
      CheckDrained();
      ResumeReading();
    }
    return;
  }
  tlsWriting_.swap(output_);  // output_ takes the old buffer's room for what comes meanwhile
  output_.clear();
  writeWaiting_ = true;
  asio::async_write(*stream_, asio::buffer(tlsWriting_),
                    [self = shared_from_this()](const asio::error_code& error, size_t) {
                      self->writeWaiting_ = false;
                      if (error == asio::error::operation_aborted || self->finished_) return;
                      self->Written(error);
                    });
}

void TcpConnection::Written(const asio::error_code& error) {
  tlsWriting_.clear();
  if (error) {
    if (closing_) return Finish();
    Lost(sckError);
    return;
  }
  Flush();
}

void TcpConnection::CheckDrained() {
  if (!outputFull_ || PendingOutput() > limits_.maxPendingOutput / 2) return;
  outputFull_ = false;
  if (owner_) owner_->Drained();
}

void TcpConnection::WaitWritable() {
  writeWaiting_ = true;
  socket_.async_wait(
      asio::socket_base::wait_write,
      [self = shared_from_this()](const asio::error_code& error) { self->OnWritable(error); });
}

void TcpConnection::OnWritable(const asio::error_code& error) {
  writeWaiting_ = false;
  if (error == asio::error::operation_aborted || finished_) return;
  Flush();
  if (closing_ || finished_) return;
  CheckDrained();
  if (PendingOutput() <= limits_.maxPendingOutput / 2) ResumeReading();
}

void TcpConnection::Lost(int16_t state) {
  const bool first = !peerEnded_;
  peerEnded_ = true;
  if (state_ != sckError) state_ = state;
  if (state == sckError) {
    output_.clear();  // cannot reach the peer any more
    outputSent_ = 0;
    heldOutput_.clear();
    if (!closing_) CheckDrained();
  }
  if (closing_) {
    if (state == sckError || writeShut_) Finish();
    return;
  }
  if (first && owner_) owner_->PeerGone();
}

void TcpConnection::Close() {
  if (closing_) return;
  if (!readingStarted_ && tls_ == Tls::Plain) {
    // Closed in the round it was attached: read as if it had been reading all along.
    readingStarted_ = true;
    Receive();
  }
  closing_ = true;
  owner_ = nullptr;
  // Unread text of a closed connection is dropped.
  ::explicit_bzero(input_.data(), input_.size());
  loop_.Rooms().Give(std::exchange(input_, std::string()));
  // A handshake cut short: nothing the owner handed over can reach the peer.
  if (tls_ == Tls::Starting || tls_ == Tls::Handshaking) heldOutput_.clear();
  if (state_ == sckError || tls_ == Tls::Starting || tls_ == Tls::Handshaking) return Finish();
  // Written now rather than at the end of the round: the last reply usually goes out whole,
  // and the write side is shut at once, without arming the drain bound first.
  if (!writeWaiting_) Flush();
  if (finished_) return;
  drainDeadline_ = std::chrono::steady_clock::now() + limits_.closeDrainTimeout;
  kernelQueued_ = KernelQueued();
  loop_.Lingering().Add(shared_from_this(), limits_);  // may cut the oldest, this one included
  if (finished_ || writeShut_) return;
  closeTimer_.expires_at(drainDeadline_);
  closeTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->Finish(true);  // the peer did not take the output in time: drop it all
  });
  // Otherwise the queued flush or the write in flight shuts the write side once it is done.
  if (PendingOutput() == 0 && !writeWaiting_) ShutDownWriting();
}

void TcpConnection::ShutDownWriting() {
  writeShut_ = true;
  if (tls_ == Tls::Encrypted && !tlsFailed_) {
    // close_notify first, so that the peer can tell the end of the session from a cut.
    tls_ = Tls::Closing;
    ArmLinger();
    if (!receiving_) return SendCloseNotify();
    // The shutdown reads for itself: the receive in flight ends first and comes back here.
    asio::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  const bool lingering = tls_ == Tls::Closed;
  asio::error_code refused;
  socket_.shutdown(asio::socket_base::shutdown_send, refused);
  // Refused when the peer has reset the connection already: there is nothing left to wait for.
  if (peerEnded_ || refused) return Finish();
  if (!lingering) ArmLinger();  // after close_notify, within the bound it began
  // What the peer still sends, and its end, come to the receive (the one in flight, if any).
  Receive();
}

void TcpConnection::ArmLinger() {
  closeTimer_.expires_after(limits_.lingerTimeout);  // replaces the drain bound
  closeTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->LingerEnded();
  });
}

void TcpConnection::SendCloseNotify() {
  if (finished_) return;
  if (tlsFailed_) {
    tls_ = Tls::Closed;
    return ShutDownWriting();
  }
  // Writes close_notify, then reads to the peer's (what comes before it is dropped); the linger
  // timer bounds both.
  stream_->async_shutdown([self = shared_from_this()](const asio::error_code& error) {
    if (self->finished_) return;
    self->CloseNotified(error);
  });
}

void TcpConnection::CloseNotified(const asio::error_code& error) {
  // Both close_notify sent: the peer sends nothing more.
  if (!error) return Finish();
  // The peer's end of TCP, or text it sent behind its last command: the clear linger takes over.
  tls_ = Tls::Closed;
  if (EndOfStream(error)) peerEnded_ = true;
  ShutDownWriting();
}

void TcpConnection::LingerEnded() {
  // The kernel still sending to a slow reader: it gets the rest of the drain bound, then what is
  // left is dropped (reset, so the kernel does not keep it either).
  if (KernelQueued() == 0) return Finish();
  const auto now = std::chrono::steady_clock::now();
  if (now >= drainDeadline_) return Finish(true);
  closeTimer_.expires_after(
      std::min<std::chrono::steady_clock::duration>(limits_.lingerTimeout, drainDeadline_ - now));
  closeTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->LingerEnded();
  });
}

size_t TcpConnection::KernelQueued() {
#ifdef SIOCOUTQ
  int queued = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0) {
    return static_cast<size_t>(queued);
  }
#endif
  return 0;
}

size_t TcpConnection::HeldWhileFinishing(bool fresh) {
  if (finished_) return 0;
  if (fresh) kernelQueued_ = KernelQueued();
  return PendingOutput() + kernelQueued_;
}

void TcpConnection::Finish(bool reset) {
  if (finished_) return;
  finished_ = true;
  closeTimer_.cancel();
  asio::error_code ignored;
  if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
  std::string().swap(output_);
  outputSent_ = 0;
}

}  // namespace smtp::os
