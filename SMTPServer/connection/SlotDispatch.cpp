// SlotDispatch - per-slot serialisation of handlers.
#include "SMTPServer/connection/SlotDispatch.h"

#include <exception>

namespace smtp {

void SlotDispatch::Run(int16_t Index, std::function<void()> handler) {
  SlotQueue& slot = slots_[SMTPServerModule::Slot(Index)];
  if (slot.busy) {
    slot.kept.push_back(std::move(handler));
    return;
  }
  slot.busy = true;
  std::exception_ptr failure;
  try {
    handler();
  } catch (...) {
    failure = std::current_exception();
  }
  // Handlers kept meanwhile run now, in order; those they keep in turn join the end.
  while (!slot.kept.empty()) {
    auto next = std::move(slot.kept.front());
    slot.kept.pop_front();
    try {
      next();
    } catch (...) {
      loop_.ReportError(std::current_exception());
    }
  }
  slot.busy = false;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace smtp
