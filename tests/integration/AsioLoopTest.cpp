// The OS layer's message loop and timers: dispatch from the queue only, failures, threads.
#include "os/AsioLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFixture.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp::testing {
namespace {

using std::chrono::milliseconds;

class AsioLoopTest : public PlatformFixture {
 protected:
  // Polls for I/O, dispatching nothing, until something waits in the queue (a started timer's
  // expiry); whether it came within two seconds.
  bool Posted() {
    for (int i = 0; i < 2000 && Loop().Queue().Waiting() == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
      Loop().PollIo();
    }
    return Loop().Queue().Waiting() > 0;
  }
};

struct TimerLog final : TimerEvents {
  int fired = 0;
  std::function<void()> onTimer;
  void Timer() override {
    ++fired;
    if (onTimer) onTimer();
  }
};

TEST_F(AsioLoopTest, AFailingHandlerIsReportedAndTheLoopGoesOn) {
  std::vector<std::string> errors;
  Loop().OnError([&](std::exception_ptr error) { errors.push_back(DescribeError(error)); });
  bool after = false;
  Loop().Post([] { throw std::runtime_error("handler broke"); });
  Loop().Post([&] { after = true; });
  EXPECT_TRUE(RunUntil([&] { return after; }));
  EXPECT_EQ(errors, std::vector<std::string>{"handler broke"});
}

TEST_F(AsioLoopTest, PostFromAnotherThreadRunsOnTheLoopsThread) {
  std::atomic<bool> ran = false;
  std::thread::id where;
  std::thread other([&] {
    Loop().Post([&] {
      where = std::this_thread::get_id();
      ran = true;
    });
  });
  other.join();
  EXPECT_TRUE(RunUntil([&] { return ran.load(); }));
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST_F(AsioLoopTest, StopFromAnotherThreadEndsRun) {
  std::thread other([&] { Loop().Stop(); });
  Loop().Run();  // returns: the stop came before or during the run
  other.join();
  bool ran = false;
  Loop().Post([&] { ran = true; });
  EXPECT_TRUE(Loop().RunOne());  // a stop is spent by the Run it ended
  EXPECT_TRUE(ran);
}

// The signals a service manager and a terminal send end Run instead of the process; a handler
// of the host's own hears each of them, on the loop's thread.
TEST(AsioLoopSignalsTest, SigintAndSigtermStopRunOrReachTheHostsHandler) {
  for (int signal : {SIGINT, SIGTERM}) {
    os::AsioLoop loop;
    loop.StopOnSignals();
    loop.Post([signal] { std::raise(signal); });
    loop.Run();
  }
  os::AsioLoop loop;
  std::vector<int> heard;
  const auto thread = std::this_thread::get_id();
  loop.StopOnSignals([&](int signal) {
    EXPECT_EQ(std::this_thread::get_id(), thread);
    heard.push_back(signal);
    if (heard.size() == 2) loop.Stop();
  });
  loop.Post([] { std::raise(SIGINT); });
  loop.Post([] { std::raise(SIGTERM); });
  loop.Run();
  EXPECT_EQ(heard, (std::vector<int>{SIGINT, SIGTERM}));
}

TEST_F(AsioLoopTest, TheYieldRunsWaitingHandlersInsideTheCurrentOne) {
  std::vector<std::string> order;
  Loop().Post([&] {
    order.push_back("outer");
    Loop().DoEvents();
    order.push_back("outer end");
  });
  Loop().Post([&] { order.push_back("inner"); });
  EXPECT_TRUE(RunUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer end"}));
}

TEST_F(AsioLoopTest, ATimerRaisesItsEventOncePerIntervalWhileEnabled) {
  TimerLog log;
  auto timer = platform->CreateTimer(log);
  EXPECT_FALSE(timer->Enabled());
  timer->Interval(20);
  timer->Enabled(true);
  EXPECT_TRUE(RunUntil([&] { return log.fired >= 3; }));
  timer->Enabled(false);
  const int fired = log.fired;
  RunUntil([] { return false; }, milliseconds(100));
  EXPECT_EQ(log.fired, fired);
}

TEST_F(AsioLoopTest, DisablingDropsAnExpiryAlreadyOnItsWay) {
  TimerLog log;
  auto timer = platform->CreateTimer(log);
  timer->Interval(1);
  timer->Enabled(true);
  // Let the expiry be posted, then stop the timer before it is dispatched.
  ASSERT_TRUE(Posted());
  timer->Enabled(false);
  RunUntil([] { return false; }, milliseconds(50));
  EXPECT_EQ(log.fired, 0);
}

// Timers never end early, however loaded the machine: the expiry after a restart comes no sooner
// than the full interval after it, whatever was left of the countdown before.
TEST_F(AsioLoopTest, ARestartedCountdownStartsItsFullIntervalAgain) {
  TimerLog watched;
  auto timeout = platform->CreateTimer(watched);
  timeout->Interval(300);
  timeout->Enabled(true);
  RunUntil([] { return false; }, milliseconds(150));
  const auto restarted = std::chrono::steady_clock::now();
  timeout->Enabled(false);  // what every arrival does to the slot's timer
  timeout->Enabled(true);
  watched.fired = 0;  // an expiry of the first countdown, under load, does not count
  ASSERT_TRUE(RunUntil([&] { return watched.fired > 0; }, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, milliseconds(300));
}

TEST_F(AsioLoopTest, AnIntervalOfZeroNeverExpiresAndANegativeOneIsRefused) {
  TimerLog log;
  auto timer = platform->CreateTimer(log);
  timer->Enabled(true);
  RunUntil([] { return false; }, milliseconds(50));
  EXPECT_EQ(log.fired, 0);
  EXPECT_THROW(timer->Interval(-1), SMTPError);
}

TEST_F(AsioLoopTest, ADestroyedTimerDeliversNothing) {
  TimerLog log;
  auto timer = platform->CreateTimer(log);
  timer->Interval(1);
  timer->Enabled(true);
  // Let the expiry be posted, then destroy the timer before it is dispatched.
  ASSERT_TRUE(Posted());
  timer.reset();
  RunUntil([] { return false; }, milliseconds(50));
  EXPECT_EQ(log.fired, 0);
}

}  // namespace
}  // namespace smtp::testing
