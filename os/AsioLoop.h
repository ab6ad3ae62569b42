// AsioLoop - the component's thread: its event queue over an Asio io_context.
//
// Asio completions never run a handler of the component: they only put events on the queue (or
// move bytes between the kernel and a connection's buffers). Handlers run from the queue alone,
// so the yield of SendLine (DoEvents) can poll the io_context and dispatch what waits,
// re-entrantly. Output that handlers hand over is written when a round of dispatching ends, so the
// replies of one handling share one write. The system is asked at most once per round and once
// per yieldPollInterval of handling: a poll right after the last one finds nothing new and costs
// a system call per reply. Every call is made on the loop's thread except Post and Stop.
// The io_context itself is reached through os/AsioContext.h: this header needs no Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/MessageLoop.h"
#include "os/LingeringConnections.h"
#include "os/ReadRooms.h"

namespace smtp::os {

class TcpConnection;

class AsioLoop final : public MessageLoop {
 public:
  using ErrorCallback = std::function<void(std::exception_ptr)>;

  AsioLoop();
  ~AsioLoop() override;
  AsioLoop(const AsioLoop&) = delete;
  AsioLoop& operator=(const AsioLoop&) = delete;

  // The yield: gathers what the system has ready (unless it was asked within the last
  // yieldPollInterval), then runs the events waiting now.
  void DoEvents() override;
  // Hands error to the error callback (a handler's failure that no caller can receive).
  void ReportError(std::exception_ptr error) override;
  // fn runs in the next turn of the loop (never inside SendLine's yield), after a flush and a
  // poll; a host's handler that runs turns itself while it waits (the program's wait for its
  // standard output) runs it in one of those.
  void Later(std::function<void()> fn) override { later_.push_back(std::move(fn)); }

  // How much of the queue a turn runs.
  enum class Dispatch { One, Waiting };
  // One turn, the step of every way to run the loop: gathers what the system has ready (with no
  // event waiting, waits up to wait for it, without a limit when none is given; a wait of zero
  // asks the system once), runs the events waiting or just one, then writes their output.
  // Returns how many events ran.
  size_t Turn(std::optional<std::chrono::milliseconds> wait, Dispatch dispatch = Dispatch::Waiting);

  // Runs until Stop; returns at once if Stop came first. Clears the stop on return.
  void Run();
  // Waits for one event and runs it; false when stopped before one came.
  bool RunOne();
  // Runs events until done() holds (true) or timeout has passed (false).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Thread-safe: fn runs on the loop's thread, from the queue.
  void Post(std::function<void()> fn);
  // Thread-safe: the running Run returns after the event it is running.
  void Stop();
  // Where failures of handlers go (the default writes them on standard error).
  void OnError(ErrorCallback callback);
  // From now on SIGINT and SIGTERM no longer end the process: each one that comes runs
  // onSignal(signal) on this thread, from the queue, as a handler; without onSignal it stops the
  // loop (Stop), so that Run returns and the host closes the server and ends cleanly. The
  // signals' own handling comes back once the loop is gone. Each loop that asks hears each signal.
  void StopOnSignals(std::function<void(int)> onSignal = {});

  // Runs the completions that are ready, without running any handler.
  void PollIo();
  // Writes the output that handlers have handed over since the last round.
  void Flush();

  // Asio's side of the loop, defined in os/AsioContext.h for the OS layer and for hosts.
  struct Io;
  Io& Asio() { return *io_; }
  // The queue every control posts its events to.
  EventQueue& Queue() { return queue_; }
  // A connection with new output asks to be written at the end of the round.
  void NeedsFlush(std::shared_ptr<TcpConnection> connection);
  // Connections that still exist, closing ones included.
  size_t OpenConnections() const { return openConnections_; }
  // Kept by the connections themselves.
  void ConnectionOpened() { ++openConnections_; }
  void ConnectionEnded() { --openConnections_; }
  // The closed connections still finishing, bounded together.
  LingeringConnections& Lingering() { return lingering_; }
  // Receive buffers that connections leave to each other.
  ReadRooms& Rooms() { return rooms_; }

 private:
  void WaitIo(std::optional<std::chrono::milliseconds> limit);
  void PollIoIfStale();
  void Report(std::exception_ptr error);

  static constexpr std::chrono::microseconds yieldPollInterval{50};

  ErrorCallback onError_;
  EventQueue queue_;
  std::vector<std::shared_ptr<TcpConnection>> dirty_;
  std::vector<std::shared_ptr<TcpConnection>> flushing_;  // the batch being written
  std::vector<std::function<void()>> later_;              // for the next turn
  size_t openConnections_ = 0;
  LingeringConnections lingering_;
  ReadRooms rooms_;  // before io_: the connections its handlers own give their rooms back
  std::chrono::steady_clock::time_point lastPoll_{};  // when the system was last asked
  std::atomic<bool> stopped_{false};
  // Last, so that it goes first: what its pending handlers own is released while the rest lives.
  std::unique_ptr<Io> io_;
  struct Signals;
  std::unique_ptr<Signals> signals_;  // after io_: gone before the io_context it waits in
};

}  // namespace smtp::os
