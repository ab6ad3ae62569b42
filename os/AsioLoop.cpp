// AsioLoop - polling, dispatching, flushing, and the thread-safe entry points.
#include "os/AsioLoop.h"

#include <asio/post.hpp>
#include <iostream>

#include "SMTPServer/control/SMTPError.h"
#include "os/TcpConnection.h"

namespace smtp::os {

namespace {
void WriteToStderr(std::exception_ptr error) {
  std::cerr << "handler failed: " << DescribeError(error) << '\n';
}
}  // namespace

AsioLoop::AsioLoop()
    : onError_(WriteToStderr),
      queue_([this](std::exception_ptr e) { Report(e); }),
      work_(asio::make_work_guard(io_)) {}

AsioLoop::~AsioLoop() {
  // The connections go with the io_context that their sockets belong to.
  dirty_.clear();
}

void AsioLoop::Report(std::exception_ptr error) {
  try {
    onError_(error);
  } catch (...) {
    // The callback itself failed; the loop must go on all the same.
  }
}

void AsioLoop::ReportError(std::exception_ptr error) {
  Report(error);
}

void AsioLoop::OnError(ErrorCallback callback) {
  onError_ = callback ? std::move(callback) : ErrorCallback(WriteToStderr);
}

void AsioLoop::PollIo() {
  try {
    io_.poll();
  } catch (...) {
    Report(std::current_exception());
  }
  lastPoll_ = std::chrono::steady_clock::now();
}

void AsioLoop::PollIoIfStale() {
  if (std::chrono::steady_clock::now() - lastPoll_ >= yieldPollInterval) PollIo();
}

void AsioLoop::WaitIo(std::optional<std::chrono::milliseconds> limit) {
  // One completion only: the others that the same wait found run in the next rounds (or a
  // yield's poll) without asking the system again. Without a limit no clock is read.
  try {
    if ((limit ? io_.run_one_for(*limit) : io_.run_one()) > 0) {
      lastPoll_ = std::chrono::steady_clock::now();
    }
  } catch (...) {
    Report(std::current_exception());
  }
}

void AsioLoop::DoEvents() {
  PollIoIfStale();
  queue_.DispatchWaiting();
}

void AsioLoop::NeedsFlush(std::shared_ptr<TcpConnection> connection) {
  dirty_.push_back(std::move(connection));
}

void AsioLoop::Flush() {
  while (!dirty_.empty()) {
    // Swapped, not moved out: both lists keep their room, so a round allocates nothing.
    flushing_.swap(dirty_);
    for (auto& connection : flushing_) connection->Flush();
    flushing_.clear();
  }
}

void AsioLoop::Run() {
  while (!stopped_) {
    if (queue_.Waiting() == 0) {
      WaitIo(std::nullopt);
    } else {
      PollIoIfStale();
    }
    queue_.DispatchWaiting();
    Flush();
  }
  stopped_ = false;
}

bool AsioLoop::RunOne() {
  for (;;) {
    if (queue_.DispatchOne()) {
      Flush();
      return true;
    }
    if (stopped_) return false;
    Flush();
    WaitIo(std::nullopt);
  }
}

bool AsioLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    PollIo();
    queue_.DispatchWaiting();
    Flush();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (queue_.Waiting() == 0) {
      WaitIo(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
             std::chrono::milliseconds(1));
    }
  }
}

void AsioLoop::Post(std::function<void()> fn) {
  // The completion only enqueues: the call runs from the queue like every other handler.
  asio::post(io_, [this, fn = std::move(fn)]() mutable { queue_.Post(std::move(fn)); });
}

void AsioLoop::Stop() {
  stopped_ = true;
  asio::post(io_, [] {});  // wakes a loop that waits
}

}  // namespace smtp::os
