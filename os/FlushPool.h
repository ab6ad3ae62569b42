// FlushPool - a few threads that run the spool's flushes, so that a flush (about half a
// millisecond of waiting on the disk) stalls only the session whose file it is.
//
// Flushes that run at once share the file system's journal commits, so a handful of threads
// serves many sessions. Threads start when work first waits for one and stay until the pool goes.
// Whatever a thread meets (a failed allocation included), it reports as the work's failure: what
// takes the result back to the loop is allocated when the work is started.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "SMTPServer/connection/BackgroundWork.h"
#include "os/AsioLoop.h"

namespace smtp::os {

// Threads of one platform's pool: a component has 32 slots, and more flushes at once than this
// gain little on one disk.
inline constexpr size_t FlushThreads = 32;

class FlushPool final : public BackgroundWork {
 public:
  explicit FlushPool(AsioLoop& loop, size_t threads = FlushThreads);
  // Runs the work still waiting, then joins the threads; their done go to the loop as usual.
  ~FlushPool() override;
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;

  void Start(const EventSource& source, std::function<void()> work, Done done) override;

 private:
  struct Job;
  class Completion;
  void Serve();
  // Hands a job that has run back to the loop's thread; never fails for lack of memory.
  void Report(std::shared_ptr<Job> job) noexcept;

  AsioLoop& loop_;
  const size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace smtp::os
