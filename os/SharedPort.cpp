// SharedPort - the group's record of the port its first listener got.
#include "os/SharedPort.h"

namespace smtp::os {

uint16_t SharedPort::Listen(uint16_t requested, const Opener& open) {
  std::lock_guard lock(mutex_);
  const bool join = first_ && first_->requested == requested;
  const uint16_t port = open(join ? std::optional<uint16_t>(first_->port) : std::nullopt);
  if (!join) first_ = Bound{requested, port};
  return port;
}

}  // namespace smtp::os
