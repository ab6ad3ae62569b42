// CLoop - the calling thread's message loop, turned by the host: one turn, or turns until a
// time or a stop.
#include <chrono>
#include <cstdint>

#include "SMTPServer/control/CControl.h"
#include "SMTPServer/control/CGuard.h"

using smtp::capi::Guard;
using smtp::capi::LoadedModule;
namespace status = smtp::status;

namespace {
thread_local bool stopRequested = false;
}  // namespace

extern "C" {

smtpserver_status smtpserver_run_once(int32_t timeout_ms, int32_t* handled) {
  return Guard("RunOnce", [&] {
    size_t n = LoadedModule().RunOnce(timeout_ms);
    if (handled) *handled = static_cast<int32_t>(n);
    return status::Ok;
  });
}

smtpserver_status smtpserver_run(int32_t timeout_ms) {
  return Guard("Run", [&] {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    stopRequested = false;
    while (!stopRequested) {
      int32_t wait = 100;  // a turn at most this long, so that a stop is seen promptly
      if (timeout_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (left.count() < wait) wait = static_cast<int32_t>(left.count());
      }
      LoadedModule().RunOnce(wait);
    }
    stopRequested = false;
    return status::Ok;
  });
}

smtpserver_status smtpserver_stop(void) {
  stopRequested = true;
  return status::Ok;
}

}  // extern "C"
