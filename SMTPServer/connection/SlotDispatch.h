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
#include <functional>

#include "SMTPServer/connection/MessageLoop.h"
#include "SMTPServer/connection/SMTPServerModule.h"

namespace smtp {

class SlotDispatch {
 public:
  explicit SlotDispatch(MessageLoop& loop) : loop_(loop) {}

  // Runs handler now, or after the slot's current handling when one is under way. A failure of
  // handler itself goes to the caller; one of a kept handler goes to the loop's error callback.
  void Run(int16_t Index, std::function<void()> handler);

  bool Busy(int16_t Index) const { return slots_[SMTPServerModule::Slot(Index)].busy; }

 private:
  struct SlotQueue {
    bool busy = false;
    std::deque<std::function<void()>> kept;
  };

  MessageLoop& loop_;
  std::array<SlotQueue, SlotCount> slots_;
};

}  // namespace smtp
