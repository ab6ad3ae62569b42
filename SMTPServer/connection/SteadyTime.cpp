// SteadyTime - the default platform's clock: the system's steady clock.
#include "SMTPServer/connection/Platform.h"

namespace smtp {

std::chrono::milliseconds Platform::SteadyTime() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace smtp
