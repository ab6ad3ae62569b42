// SlotDispatch - runs the handlers of one slot one after another, never one inside another.
//
// While a slot's handling is under way (an arrival, a hang-up, an expiry, the greeting), a
// handler of the same slot that the loop dispatches during a yield is kept and run, in order,
// right after the current handling ends. Handlers of other slots still run during the yield.
// A kept handler must check itself that its event still belongs to the slot's session. The
// slot's part of the session record (Dispatch) holds the state.
//
// A handling may also hold its slot beyond its own end, while work of the slot goes on elsewhere
// (a flush to disk): the slot's handlers are kept until Resume runs the rest of that handling.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include "SMTPServer/connection/SMTPServerModule.h"

namespace smtp {

class SlotDispatch {
 public:
  explicit SlotDispatch(SMTPServerModule& table) : table_(table) {}

  // Runs handler now, or after the slot's current handling when one is under way. A failure of
  // handler itself goes to the caller; one of a kept handler goes to the loop's error callback.
  // Only a kept handler is wrapped (and allocated): the usual one runs as it was passed.
  template <class Handler>
  void Run(int16_t Index, Handler&& handler) {
    SlotQueue& slot = table_.Record(Index).Dispatch;
    if (slot.Busy) {
      slot.Kept.emplace_back(std::forward<Handler>(handler));
      return;
    }
    Handle(slot, handler);
  }

  // Called from a handling of the slot: once it ends, the slot stays busy until Resume.
  void Hold(int16_t Index) { table_.Record(Index).Dispatch.Held = true; }
  // The rest of the held slot's handling: runs handler now, then what was kept meanwhile.
  template <class Handler>
  void Resume(int16_t Index, Handler&& handler) {
    SlotQueue& slot = table_.Record(Index).Dispatch;
    slot.Held = false;
    Handle(slot, handler);
  }

 private:
  using SlotQueue = SessionRecord::DispatchState;
  template <class Handler>
  void Handle(SlotQueue& slot, Handler& handler) {
    slot.Busy = true;
    std::exception_ptr failure;
    try {
      handler();
    } catch (...) {
      failure = std::current_exception();
    }
    RunKept(slot);
    slot.Busy = slot.Held;
    if (failure) std::rethrow_exception(failure);
  }
  void RunKept(SlotQueue& slot);

  SMTPServerModule& table_;
};

}  // namespace smtp
