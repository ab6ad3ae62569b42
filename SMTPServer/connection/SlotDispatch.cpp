// SlotDispatch - per-slot serialisation of handlers.
#include "SMTPServer/connection/SlotDispatch.h"

namespace smtp {

void SlotDispatch::RunKept(SlotQueue& slot) {
  // Handlers kept meanwhile run now, in order; those they keep in turn join the end. One that
  // holds the slot leaves the rest kept.
  while (!slot.Held && !slot.Kept.empty()) {
    auto next = std::move(slot.Kept.front());
    slot.Kept.pop_front();
    try {
      next();
    } catch (...) {
      table_.Loop().ReportError(std::current_exception());
    }
  }
}

}  // namespace smtp
