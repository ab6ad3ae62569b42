// AsioTimer - the slot timer over an Asio steady_timer.
//
// A restart only moves the deadline: the wait in flight, when it ends early, waits again for the
// rest, so the restart on every arrival costs no cancel and no new wait. Each countdown raises
// Timer once per Interval while enabled; disabling (or a restart) drops an expiry already posted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/Timer.h"

namespace smtp::os {

class AsioLoop;

class AsioTimer final : public Timer {
 public:
  AsioTimer(AsioLoop& loop, TimerEvents& events);
  ~AsioTimer() override;

  void Enabled(bool enabled) override;
  bool Enabled() const override;
  // A new interval while enabled restarts the countdown with it.
  void Interval(int32_t milliseconds) override;
  int32_t Interval() const override;

 private:
  struct Countdown;
  std::shared_ptr<Countdown> countdown_;
};

}  // namespace smtp::os
