// The flush threads: work runs off the loop's thread, its result comes back on it, and nothing
// of a stopped source or a destroyed pool is lost or run too late.
#include "os/FlushPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFixture.h"
#include "SMTPServer/types/SMTPError.h"
#include "testkit/AllocationFaults.h"

namespace smtp::testing {
namespace {

class FlushPoolTest : public PlatformFixture {};

TEST_F(FlushPoolTest, WorkRunsElsewhereAndEachDoneOnTheLoopWithItsFailure) {
  os::FlushPool pool(Loop(), 4);
  EventSource source;
  const auto loopThread = std::this_thread::get_id();
  constexpr int Jobs = 64;
  std::atomic<int> offLoop{0};
  int done = 0, onLoop = 0;
  std::vector<std::string> failures;
  for (int n = 0; n < Jobs; ++n) {
    pool.Start(
        source,
        [&, n] {
          if (std::this_thread::get_id() != loopThread) ++offLoop;
          if (n % 16 == 0) throw std::runtime_error("flush " + std::to_string(n) + " failed");
        },
        [&](std::exception_ptr failure) {
          ++done;
          if (std::this_thread::get_id() == loopThread) ++onLoop;
          if (failure) failures.push_back(DescribeError(failure));
        });
  }
  EXPECT_TRUE(RunUntil([&] { return done == Jobs; }));
  EXPECT_EQ(offLoop, Jobs);
  EXPECT_EQ(onLoop, Jobs);
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"flush 0 failed", "flush 16 failed",
                                                "flush 32 failed", "flush 48 failed"}));
}

TEST_F(FlushPoolTest, AThreadOutOfMemoryStillReportsTheFailureOfItsWorkToTheLoop) {
  using testkit::AllocationFaults;
  os::FlushPool pool(Loop(), 1);
  EventSource source;
  std::vector<std::string> heard;
  std::atomic<uint64_t> failedMeanwhile{0};
  // The first work fails for lack of memory and leaves its thread unable to allocate at all; the
  // second, on the same thread, gives the memory back and counts what failed in between.
  pool.Start(
      source,
      [] {
        AllocationFaults::Arm(1, true);
        throw std::bad_alloc();
      },
      [&](std::exception_ptr failure) {
        heard.push_back(failure ? DescribeError(failure) : "ok");
      });
  pool.Start(
      source,
      [&] {
        failedMeanwhile = AllocationFaults::Failed();
        AllocationFaults::Disarm();
      },
      [&](std::exception_ptr failure) {
        heard.push_back(failure ? DescribeError(failure) : "ok");
      });
  EXPECT_TRUE(RunUntil([&] { return heard.size() == 2; }));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_NE(heard[0], "ok");
  EXPECT_NE(heard[0].find("bad_alloc"), std::string::npos) << heard[0];
  EXPECT_EQ(heard[1], "ok");
  EXPECT_EQ(failedMeanwhile, 0u);  // taking the result back asked for no memory
}

TEST_F(FlushPoolTest, ADestroyedPoolFinishesItsWorkAndAStoppedSourceHearsNothing) {
  std::atomic<int> ran{0};
  int heard = 0;
  {
    EventSource stopped;
    os::FlushPool pool(Loop(), 2);
    for (int n = 0; n < 20; ++n) {
      pool.Start(
          stopped,
          [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ran;
          },
          [&](std::exception_ptr) { ++heard; });
    }
    stopped.Invalidate();
  }
  EXPECT_EQ(ran, 20);  // every flush begun is finished before the pool is gone
  bool after = false;
  Loop().Post([&] { after = true; });
  EXPECT_TRUE(RunUntil([&] { return after; }));
  EXPECT_EQ(heard, 0);
}

}  // namespace
}  // namespace smtp::testing
