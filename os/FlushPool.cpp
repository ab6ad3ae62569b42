// FlushPool - the spool's flush threads.
#include "os/FlushPool.h"

#include <asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <utility>

#include "os/AsioContext.h"

namespace smtp::os {

// A job, and room for the completion that takes it back to the loop: the thread that ran it
// posts it without allocating.
struct FlushPool::Job {
  Job(AsioLoop& l, BackgroundJob j) : loop(l), job(std::move(j)) {}
  AsioLoop& loop;
  BackgroundJob job;
  alignas(std::max_align_t) unsigned char room[256];
  bool roomTaken = false;
};

namespace {

// Hands out the job's room (anything larger, or a second piece, from the heap).
template <class T>
struct RoomAllocator {
  using value_type = T;
  RoomAllocator(unsigned char* at, size_t bytes, bool* inUse) noexcept
      : room(at), size(bytes), taken(inUse) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept  // NOLINT: rebinding converts
      : room(other.room), size(other.size), taken(other.taken) {}
  T* allocate(size_t n) {
    if (!*taken && n * sizeof(T) <= size) {
      *taken = true;
      return reinterpret_cast<T*>(room);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (reinterpret_cast<unsigned char*>(p) == room) {
      *taken = false;
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const RoomAllocator<U>& other) const noexcept {
    return room == other.room;
  }
  unsigned char* room;
  size_t size;
  bool* taken;
};

}  // namespace

// Runs on the loop's thread, from the io_context: queues the job's done like any other event.
class FlushPool::Completion {
 public:
  using allocator_type = RoomAllocator<void>;
  explicit Completion(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  bool Holds() const { return job_ != nullptr; }
  allocator_type get_allocator() const noexcept {
    return allocator_type(job_->room, sizeof job_->room, &job_->roomTaken);
  }
  void operator()() {
    std::shared_ptr<Job> job = std::move(job_);
    try {
      job->loop.Queue().Post([job] { job->job.Finish(); });
    } catch (...) {
      // No room on the queue: the flush's end is heard now rather than never.
      try {
        job->job.Finish();
      } catch (...) {
        job->loop.ReportError(std::current_exception());
      }
    }
  }

 private:
  std::shared_ptr<Job> job_;
};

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
  auto job = std::make_shared<Job>(
      loop_, BackgroundJob{source.CurrentStamp(), std::move(work), std::move(done), nullptr});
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
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // What the work held is let go before its result is posted, so the last owner of what it
    // touched is the loop's thread.
    job->job.Run();
    Report(std::move(job));
    lock.lock();
  }
}

void FlushPool::Report(std::shared_ptr<Job> job) noexcept {
  // The completion holds the thread's only reference, so the loop's thread is the last owner.
  Completion completion(std::move(job));
  while (completion.Holds()) {
    try {
      asio::post(AsioContext(loop_), std::move(completion));
      return;
    } catch (...) {
      // Only if the io_context itself could not take it: the loop must hear, so try again.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace smtp::os
