// MessageLoop - the component's thread and the yield that SendLine needs.
#pragma once

#include <exception>
#include <functional>

namespace smtp {

class MessageLoop {
 public:
  virtual ~MessageLoop() = default;
  // Dispatches the events already waiting for this thread, each to completion, then returns.
  // Handlers of any control, and host code, may run inside it.
  virtual void DoEvents() = 0;
  // Hands a failure that no caller can receive (a handler run after its event) to the loop's
  // error callback.
  virtual void ReportError(std::exception_ptr error) = 0;
  // Runs fn from the loop after the events waiting now (and what the system has ready by then),
  // so that a long piece of work lets the others have their turn. fn checks itself that what it
  // goes on with still exists.
  virtual void Later(std::function<void()> fn) = 0;
};

}  // namespace smtp
