// Timer - the abstract timer control of each slot.
//
// Enabled(true) starts a countdown of the full Interval; Enabled(false) stops it, and an expiry
// already on its way is then never delivered. Enabled(false) followed by Enabled(true) restarts
// the countdown. An Interval of 0 never expires. Expiries arrive through the message loop.
#pragma once

#include <cstdint>

namespace smtp {

class TimerEvents {
 public:
  virtual ~TimerEvents() = default;
  // The countdown has run out.
  virtual void Timer() = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // true starts the full countdown afresh; false stops it.
  virtual void Enabled(bool enabled) = 0;
  // Whether a countdown runs.
  virtual bool Enabled() const = 0;
  // Milliseconds; a running countdown starts again with it.
  virtual void Interval(int32_t milliseconds) = 0;
  // The interval set, in milliseconds.
  virtual int32_t Interval() const = 0;
};

}  // namespace smtp
