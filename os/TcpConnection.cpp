// TcpConnection - reading on readiness, coalesced writing, and the orderly close.
#include "os/TcpConnection.h"

#include <algorithm>
#include <array>
#include <asio/post.hpp>

#include "SMTPServer/connection/Socket.h"
#include "os/AsioContext.h"

namespace smtp::os {

namespace {
// The first read of a connection makes this much room; each read that fills its room doubles
// it up to readChunk, so a trickle of short commands never pays for zeroing a large buffer.
constexpr size_t kFirstReadRoom = 4096;

bool WouldBlock(const asio::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}
}  // namespace

TcpConnection::TcpConnection(AsioLoop& loop, const SocketLimits& limits,
                             asio::ip::tcp::socket socket)
    : loop_(loop),
      limits_(limits),
      socket_(std::move(socket)),
      closeTimer_(AsioContext(loop)),
      state_(sckConnected) {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  // Replies are whole lines that the client waits for: never hold one back for an ACK.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  loop_.ConnectionOpened();
}

TcpConnection::~TcpConnection() {
  loop_.ConnectionEnded();
}

uint16_t TcpConnection::LocalPort() const {
  asio::error_code error;
  auto endpoint = socket_.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

void TcpConnection::Attach(ConnectionEvents& owner) {
  owner_ = &owner;
  // A client speaks after the greeting, so a read now would find nothing; the wait reports at
  // once text that came before the owner did.
  WaitReadable();
}

bool TcpConnection::ReadingPaused() const {
  return input_.size() >= limits_.maxUnreadInput || PendingOutput() >= limits_.maxPendingOutput;
}

void TcpConnection::ReadNow() {
  size_t got = 0;
  auto announce = [&] {
    if (got > 0 && owner_) owner_->Arrived(input_.size());
  };
  while (!ReadingPaused()) {
    const size_t old = input_.size();
    const size_t room = std::min(readRoom_, limits_.maxUnreadInput - old);
    input_.resize(old + room);
    asio::error_code error;
    const size_t n = socket_.read_some(asio::buffer(input_.data() + old, room), error);
    input_.resize(old + n);
    if (WouldBlock(error)) break;
    if (error) {
      announce();
      Lost(error == asio::error::eof ? sckClosing : sckError);
      return;
    }
    got += n;
    if (n == room) {
      readRoom_ = std::min(readRoom_ * 2, limits_.readChunk);
      continue;
    }
    if (n < room / 4) readRoom_ = std::max(kFirstReadRoom, readRoom_ / 2);
    break;  // a short read has emptied the kernel's buffer; new text brings a new readiness
  }
  announce();
  if (!ReadingPaused()) WaitReadable();
}

void TcpConnection::WaitReadable() {
  if (readWaiting_) return;
  readWaiting_ = true;
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const asio::error_code& error) {
                       self->readWaiting_ = false;
                       if (error == asio::error::operation_aborted || self->finished_) return;
                       if (self->closing_) {
                         self->DrainAndDrop();
                       } else if (!self->peerEnded_) {
                         self->ReadNow();
                       }
                     });
}

void TcpConnection::ResumeReading() {
  if (!owner_ || closing_ || peerEnded_ || readWaiting_ || ReadingPaused()) return;
  ReadNow();
}

void TcpConnection::TakeInput(std::string& data) {
  data.clear();
  data.swap(input_);
  ResumeReading();
}

void TcpConnection::Send(std::string_view text) {
  if (closing_ || finished_ || state_ == sckError) return;
  output_.append(text);
  if (!flushQueued_ && !writeWaiting_) {
    flushQueued_ = true;
    loop_.NeedsFlush(shared_from_this());
  }
}

void TcpConnection::Flush() {
  flushQueued_ = false;
  if (writeWaiting_ || finished_) return;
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
    ResumeReading();
  }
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
  if (!closing_ && PendingOutput() <= limits_.maxPendingOutput / 2) ResumeReading();
}

void TcpConnection::Lost(int16_t state) {
  const bool first = !peerEnded_;
  peerEnded_ = true;
  if (state_ != sckError) state_ = state;
  if (state == sckError) {
    output_.clear();  // cannot reach the peer any more
    outputSent_ = 0;
  }
  if (closing_) {
    if (state == sckError || writeShut_) Finish();
    return;
  }
  if (first && owner_) owner_->PeerGone();
}

void TcpConnection::Close() {
  if (closing_) return;
  closing_ = true;
  owner_ = nullptr;
  std::string().swap(input_);  // unread text of a closed connection is dropped
  if (state_ == sckError) return Finish();
  // Written now rather than at the end of the round: the last reply usually goes out whole,
  // and the write side is shut at once, without arming the drain bound first.
  if (!writeWaiting_) Flush();
  if (finished_ || writeShut_) return;
  closeTimer_.expires_after(limits_.closeDrainTimeout);
  closeTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->Finish();  // the peer did not take the output in time
  });
  // Otherwise the queued flush or the write in flight shuts the write side once it is done.
  if (PendingOutput() == 0 && !writeWaiting_) ShutDownWriting();
}

void TcpConnection::ShutDownWriting() {
  writeShut_ = true;
  asio::error_code refused;
  socket_.shutdown(asio::socket_base::shutdown_send, refused);
  // Refused when the peer has reset the connection already: there is nothing left to wait for.
  if (peerEnded_ || refused) return Finish();
  closeTimer_.expires_after(limits_.lingerTimeout);  // replaces the drain bound
  closeTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->Finish();
  });
  // The peer has usually sent nothing since its last command: wait for its end rather than
  // read first (the wait reports at once what has come meanwhile).
  WaitReadable();
}

void TcpConnection::DrainAndDrop() {
  if (readWaiting_ || finished_) return;  // the wait in flight comes back here
  std::array<char, 16384> scratch;
  for (int reads = 0; reads < 16; ++reads) {
    asio::error_code error;
    socket_.read_some(asio::buffer(scratch), error);
    if (WouldBlock(error)) return WaitReadable();
    if (error) {
      peerEnded_ = true;
      // After the end of its stream the peer still reads: let the output drain first.
      if (writeShut_ || error != asio::error::eof) Finish();
      return;
    }
  }
  // A peer that keeps sending must not hold the loop; go on after the others had their turn.
  asio::post(AsioContext(loop_), [self = shared_from_this()] { self->DrainAndDrop(); });
}

void TcpConnection::Finish() {
  if (finished_) return;
  finished_ = true;
  closeTimer_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace smtp::os
