// SlotDispatch - runs the handlers of one slot one after another, never one inside another.
//
// While a slot's handling is under way (an arrival, a hang-up, an expiry, the greeting), a
// handler of the same slot that the loop dispatches during a yield is kept and run, in order,
// right after the current handling ends. Handlers of other slots still run during the yield.
// A kept handler must check itself that its event still belongs to the slot's session.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <utility>

#include "SMTPServer/connection/MessageLoop.h"
#include "SMTPServer/connection/SMTPServerModule.h"

namespace smtp {

class SlotDispatch {
 public:
  explicit SlotDispatch(MessageLoop& loop) : loop_(loop) {}

  // Runs handler now, or after the slot's current handling when one is under way. A failure of
  // handler itself goes to the caller; one of a kept handler goes to the loop's error callback.
  // Only a kept handler is wrapped (and allocated): the usual one runs as it was passed.
  template <class Handler>
  void Run(int16_t Index, Handler&& handler) {
    SlotQueue& slot = slots_[SMTPServerModule::Slot(Index)];
    if (slot.busy) {
      slot.kept.emplace_back(std::forward<Handler>(handler));
      return;
    }
    slot.busy = true;
    std::exception_ptr failure;
    try {
      handler();
    } catch (...) {
      failure = std::current_exception();
    }
    RunKept(slot);
    slot.busy = false;
    if (failure) std::rethrow_exception(failure);
  }

 private:
  struct SlotQueue {
    bool busy = false;
    std::deque<std::function<void()>> kept;
  };
  void RunKept(SlotQueue& slot);

  MessageLoop& loop_;
  std::array<SlotQueue, SlotCount> slots_;
};

}  // namespace smtp
