// BackgroundWork - the few blocking steps (flushes to stable storage) that must not stall the loop.
//
// Only the step itself runs elsewhere: what it reports comes back to the loop's thread, from its
// queue like any other event, so the component's logic stays on one thread.
#pragma once

#include <exception>
#include <functional>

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

}  // namespace smtp
