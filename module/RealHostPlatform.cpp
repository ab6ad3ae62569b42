// RealHostPlatform - the Asio platform of a thread, and one turn of its loop for a host that
// drives the loop from outside (a C host's smtpserver_run_once).
#include "module/RealHostPlatform.h"

#include <chrono>
#include <exception>

#include "os/AsioPlatform.h"

namespace smtp {
namespace {

class AsioHostPlatform final : public HostPlatform {
 public:
  Platform& Get() override { return platform_; }

  // Gathers what the system has ready; with nothing waiting, sleeps until the system has
  // something or the time is up; then runs the events waiting and writes their output.
  size_t RunOnce(int32_t timeoutMs) override {
    os::AsioLoop& loop = platform_.Loop();
    loop.PollIo();
    if (loop.Queue().Waiting() == 0 && timeoutMs > 0) {
      try {
        loop.Context().run_one_for(std::chrono::milliseconds(timeoutMs));
      } catch (...) {
        loop.ReportError(std::current_exception());  // as the loop's own waits do
      }
      loop.PollIo();
    }
    size_t ran = loop.Queue().DispatchWaiting();
    loop.Flush();
    return ran;
  }

 private:
  os::AsioPlatform platform_;
};

}  // namespace

std::unique_ptr<HostPlatform> MakeRealHostPlatform() {
  return std::make_unique<AsioHostPlatform>();
}

}  // namespace smtp
