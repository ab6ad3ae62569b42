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

// One piece of work as a platform keeps it until a thread is free for it, and until its done
// runs. Everything it needs is allocated when it is started: running it and reporting its end
// allocate nothing, so a thread out of memory still reports the failure it met.
struct BackgroundJob {
  EventSource::Stamp stamp;
  std::function<void()> work;
  BackgroundWork::Done done;
  std::exception_ptr failure;

  // Runs the work and lets go of it, keeping its failure.
  void Run() noexcept {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    work = nullptr;
  }
  // On the loop's thread, after Run: done with the failure, unless the source was invalidated.
  void Finish() {
    if (stamp.Current()) done(failure);
  }
};

}  // namespace smtp
