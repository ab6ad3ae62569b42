// RealHostPlatform - the Asio platform of a thread, and one turn of its loop for a host that
// drives the loop from outside (a C host's smtpserver_run_once).
#include "module/RealHostPlatform.h"

#include <chrono>

#include "os/AsioPlatform.h"

namespace smtp {
namespace {

class AsioHostPlatform final : public HostPlatform {
 public:
  Platform& Get() override { return platform_; }

  // The loop's own turn, with the host's limit on the wait (none at all for 0).
  size_t RunOnce(int32_t timeoutMs) override {
    return platform_.Loop().Turn(std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0));
  }

 private:
  os::AsioPlatform platform_;
};

}  // namespace

std::unique_ptr<HostPlatform> MakeRealHostPlatform() {
  return std::make_unique<AsioHostPlatform>();
}

}  // namespace smtp
