// AsioLoop - polling, dispatching, flushing, and the thread-safe entry points.
#include "os/AsioLoop.h"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <iostream>

#include "SMTPServer/types/SMTPError.h"
#include "os/AsioContext.h"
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
      io_(std::make_unique<Io>()) {}

struct AsioLoop::Signals {
  Signals(AsioLoop& owner, std::function<void(int)> handler)
      : loop(owner), onSignal(std::move(handler)), set(owner.io_->context, SIGINT, SIGTERM) {
    Wait();
  }
  void Wait() {
    set.async_wait([this](const asio::error_code& error, int signal) {
      if (error) return;
      // The completion only enqueues: the host's handler runs from the queue.
      loop.queue_.Post([&owner = loop, handler = onSignal, signal] {
        handler ? handler(signal) : owner.Stop();
      });
      Wait();
    });
  }
  AsioLoop& loop;
  std::function<void(int)> onSignal;
  asio::signal_set set;
};

void AsioLoop::StopOnSignals(std::function<void(int)> onSignal) {
  signals_.reset();
  signals_ = std::make_unique<Signals>(*this, std::move(onSignal));
}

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
    io_->context.poll();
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
    auto& io = io_->context;
    if ((limit ? io.run_one_for(*limit) : io.run_one()) > 0) {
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

size_t AsioLoop::Turn(std::optional<std::chrono::milliseconds> wait, Dispatch dispatch) {
  if (queue_.Waiting() == 0 && later_.empty()) {
    if (wait && wait->count() <= 0) {
      PollIo();
    } else {
      WaitIo(wait);
    }
  } else {
    PollIoIfStale();
  }
  // Behind what the poll brought: the others are served before a session's next turn.
  try {
    queue_.PostEach(later_);
  } catch (...) {
    Report(std::current_exception());  // what is left goes on at the next turn
  }
  size_t ran = 0;
  if (dispatch == Dispatch::One) {
    ran = queue_.DispatchOne() ? 1 : 0;
  } else {
    ran = queue_.DispatchWaiting();
  }
  Flush();
  return ran;
}

void AsioLoop::Run() {
  while (!stopped_) Turn(std::nullopt);
  stopped_ = false;
}

bool AsioLoop::RunOne() {
  for (;;) {
    // A Stop whose wake-up a yield already took must not leave the wait without an end.
    if (stopped_ && queue_.Waiting() == 0) return false;
    if (Turn(std::nullopt, Dispatch::One) > 0) return true;
  }
}

bool AsioLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds wait{0};
  for (;;) {
    Turn(wait);
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
           std::chrono::milliseconds(1);
  }
}

void AsioLoop::Post(std::function<void()> fn) {
  // The completion only enqueues: the call runs from the queue like every other handler.
  asio::post(io_->context, [this, fn = std::move(fn)]() mutable { queue_.Post(std::move(fn)); });
}

void AsioLoop::Stop() {
  stopped_ = true;
  asio::post(io_->context, [] {});  // wakes a loop that waits
}

}  // namespace smtp::os
