// HostPlatform - one thread's platform as the module keeps it, with the turn of its loop that a
// host drives from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "SMTPServer/connection/Platform.h"

namespace smtp {

class HostPlatform {
 public:
  virtual ~HostPlatform() = default;
  // The platform of the calling thread.
  virtual Platform& Get() = 0;
  // One turn of the loop: waits up to timeoutMs (0: not at all) for an event, then dispatches
  // what is waiting; returns how many handlers ran.
  virtual size_t RunOnce(int32_t timeoutMs) = 0;
};

// Makes the platform of the calling thread.
using HostPlatformFactory = std::function<std::unique_ptr<HostPlatform>()>;

}  // namespace smtp
