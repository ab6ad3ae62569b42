// SlotTimers - a timer for each slot, made at its first use. An expiry carries the run it came
// from: every start or stop begins a new run, so an expiry already on its way when its timer was
// restarted or stopped can be told stale.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/Timer.h"

namespace smtp {

class SlotTimers {
 public:
  using Expired = std::function<void(int16_t Index, uint32_t run)>;

  SlotTimers(Platform& platform, Expired expired) : platform_(platform), expired_(expired) {
    for (int16_t i = 0; i < SlotCount; ++i) {
      events_[SMTPServerModule::Slot(i)].owner = this;
      events_[SMTPServerModule::Slot(i)].Index = i;
    }
  }
  SlotTimers(const SlotTimers&) = delete;
  SlotTimers& operator=(const SlotTimers&) = delete;

  // The slot's countdown afresh, of interval milliseconds (0: none).
  void Start(int16_t Index, int32_t interval) {
    const size_t i = SMTPServerModule::Slot(Index);
    std::unique_ptr<Timer>& timer = timers_[i];
    if (!timer) timer = platform_.CreateTimer(events_[i]);
    ++runs_[i];
    timer->Enabled(false);
    timer->Interval(interval);
    if (interval > 0) timer->Enabled(true);
  }
  void Stop(int16_t Index) {
    const size_t i = SMTPServerModule::Slot(Index);
    ++runs_[i];
    if (timers_[i]) timers_[i]->Enabled(false);
  }
  // Whether an expiry of run is of the slot's latest start.
  bool Current(int16_t Index, uint32_t run) const {
    return runs_[SMTPServerModule::Slot(Index)] == run;
  }

 private:
  struct Events final : TimerEvents {
    SlotTimers* owner = nullptr;
    int16_t Index = 0;
    void Timer() override { owner->expired_(Index, owner->runs_[SMTPServerModule::Slot(Index)]); }
  };

  Platform& platform_;
  Expired expired_;
  // Before the timers, which post to them.
  std::array<Events, SlotCount> events_;
  std::array<std::unique_ptr<Timer>, SlotCount> timers_;
  std::array<uint32_t, SlotCount> runs_{};
};

}  // namespace smtp
