// FlushPool - the spool's flush threads.
#include "os/FlushPool.h"

#include <utility>

namespace smtp::os {

FlushPool::FlushPool(AsioLoop& loop, size_t threads)
    : loop_(loop), maxThreads_(threads == 0 ? 1 : threads) {}

FlushPool::~FlushPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void FlushPool::Start(const EventSource& source, std::function<void()> work, Done done) {
  BackgroundJob job{source.CurrentStamp(), std::move(work), std::move(done)};
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < maxThreads_) {
      try {
        threads_.emplace_back([this] { Serve(); });
        return;
      } catch (...) {
        // The threads there are serve it later; with none at all, the caller must hear.
        if (threads_.empty()) {
          jobs_.pop_back();
          throw;
        }
      }
    }
  }
  wake_.notify_one();
}

void FlushPool::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      continue;
    }
    BackgroundJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // What the work held is let go before its result is posted, so the last owner of what it
    // touched is the loop's thread.
    loop_.Post(job.Run());
    lock.lock();
  }
}

}  // namespace smtp::os
