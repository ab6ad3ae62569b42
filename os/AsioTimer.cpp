// AsioTimer - deadlines, the lazy re-arming wait, and posting expiries.
#include "os/AsioTimer.h"

#include <asio/steady_timer.hpp>
#include <string>

#include "SMTPServer/types/SMTPError.h"
#include "os/AsioContext.h"

namespace smtp::os {

using Clock = std::chrono::steady_clock;

struct AsioTimer::Countdown : std::enable_shared_from_this<Countdown> {
  Countdown(AsioLoop& l, TimerEvents& e) : loop(l), events(e), wait(AsioContext(l)) {}

  void Start() {
    source.Invalidate();  // an expiry of the previous countdown is not delivered
    deadline = Clock::now() + std::chrono::milliseconds(interval);
    if (interval > 0) Arm();
  }

  // Makes sure a wait ends no later than the deadline.
  void Arm() {
    if (waiting && armedFor <= deadline) return;  // it ends early and waits again
    waiting = true;
    armedFor = deadline;
    const uint64_t arm = ++arms;
    wait.expires_at(deadline);  // cancels a later wait; its completion sees an old arm
    wait.async_wait([weak = weak_from_this(), arm](const asio::error_code&) {
      if (auto self = weak.lock()) self->Ended(arm);
    });
  }

  void Ended(uint64_t arm) {
    if (arm != arms) return;
    waiting = false;
    if (!enabled || interval <= 0) return;
    if (Clock::now() < deadline) return Arm();  // restarted meanwhile
    TimerEvents* sink = &events;
    loop.Queue().Post(source, [sink] { sink->Timer(); });
    deadline += std::chrono::milliseconds(interval);
    Arm();
  }

  AsioLoop& loop;
  TimerEvents& events;
  asio::steady_timer wait;
  EventSource source;
  bool enabled = false;
  int32_t interval = 0;
  Clock::time_point deadline{};
  Clock::time_point armedFor{};
  bool waiting = false;
  uint64_t arms = 0;
};

AsioTimer::AsioTimer(AsioLoop& loop, TimerEvents& events)
    : countdown_(std::make_shared<Countdown>(loop, events)) {}

AsioTimer::~AsioTimer() = default;  // the wait in flight ends aborted and finds nothing

void AsioTimer::Enabled(bool enabled) {
  Countdown& c = *countdown_;
  if (enabled == c.enabled) return;
  c.enabled = enabled;
  if (enabled) {
    c.Start();
  } else {
    c.source.Invalidate();
  }
}

bool AsioTimer::Enabled() const {
  return countdown_->enabled;
}

void AsioTimer::Interval(int32_t milliseconds) {
  if (milliseconds < 0) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "Interval: " + std::to_string(milliseconds) + " ms is negative");
  }
  countdown_->interval = milliseconds;
  if (countdown_->enabled) countdown_->Start();
}

int32_t AsioTimer::Interval() const {
  return countdown_->interval;
}

}  // namespace smtp::os
