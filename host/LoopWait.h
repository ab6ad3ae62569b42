// LoopWait - a worker's wait for a line of its own to be written: meanwhile its loop serves the
// other sessions (their events run inside the wait, as in any yield), so that no session waits on
// the standard output's reader for another's message.
#pragma once

#include <chrono>

#include "host/LineWriter.h"
#include "os/AsioLoop.h"

namespace smtp::host {

class LoopWait final : public OutputWait {
 public:
  // On the loop's thread only, but Wake.
  explicit LoopWait(os::AsioLoop& loop) : loop_(loop) {}
  void Wake() override {
    loop_.Post([] {});  // an event, so that the yield's wait ends
  }
  // A turn inside the handler that waits: what the other sessions sent is handled and answered.
  void Pause() override { loop_.Turn(std::chrono::milliseconds(100)); }

 private:
  os::AsioLoop& loop_;
};

}  // namespace smtp::host
