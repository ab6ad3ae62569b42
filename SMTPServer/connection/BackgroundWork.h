// BackgroundWork - the few blocking steps (flushes to stable storage) that must not stall the loop.
//
// Only the step itself runs elsewhere: what it reports comes back to the loop's thread, from its
// queue like any other event, so the component's logic stays on one thread.
#pragma once

#include <exception>
#include <functional>
#include <utility>

#include "SMTPServer/connection/EventQueue.h"

namespace smtp {

class BackgroundWork {
 public:
  using Done = std::function<void(std::exception_ptr failure)>;

  virtual ~BackgroundWork() = default;
  // Runs work on another thread; then done on the loop's thread, with work's failure or null.
  // done is dropped if source is invalidated (or destroyed) before it runs. work must touch
  // nothing that the loop's thread uses meanwhile; it is destroyed before done is queued.
  virtual void Start(const EventSource& source, std::function<void()> work, Done done) = 0;
};

// One piece of work as a platform keeps it until a thread is free for it.
struct BackgroundJob {
  EventSource::Stamp stamp;
  std::function<void()> work;
  BackgroundWork::Done done;

  // Runs the work and lets go of it; returns what the loop's queue must run next.
  std::function<void()> Run() {
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    work = nullptr;
    return [stamp = std::move(stamp), done = std::move(done), failure] {
      if (stamp.Current()) done(failure);
    };
  }
};

}  // namespace smtp
