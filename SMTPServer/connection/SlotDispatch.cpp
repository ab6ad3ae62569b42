// SlotDispatch - per-slot serialisation of handlers.
#include "SMTPServer/connection/SlotDispatch.h"

namespace smtp {

void SlotDispatch::RunKept(SlotQueue& slot) {
  // Handlers kept meanwhile run now, in order; those they keep in turn join the end. One that
  // holds the slot leaves the rest kept.
  while (!slot.held && !slot.kept.empty()) {
    auto next = std::move(slot.kept.front());
    slot.kept.pop_front();
    try {
      next();
    } catch (...) {
      loop_.ReportError(std::current_exception());
    }
  }
}

}  // namespace smtp
