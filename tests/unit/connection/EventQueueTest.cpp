#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/types/SMTPError.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/AllocationFaults.h"

namespace smtp {
namespace {

// The turns put off for later are queued at the next turn; an allocation that fails meanwhile
// loses none of them: what could not be queued waits for the next try, in order.
TEST(EventQueueTest, TurnsPutOffAreNeverLostToAFailedAllocation) {
  for (uint64_t failAt = 1; failAt <= 4; ++failAt) {
    SCOPED_TRACE(failAt);
    EventQueue queue;
    std::vector<int> ran;
    std::deque<std::function<void()>> later;
    std::vector<int> all;
    for (int k = 0; k < 40; ++k) {  // more than one piece of the queue's room
      all.push_back(k);
      // Larger than the room a function keeps inside, as a turn's handler is.
      later.push_back([&ran, k, pad = std::string(64, 'x')] { ran.push_back(k + 0 * pad.size()); });
    }
    testkit::AllocationFaults::Arm(failAt);
    try {
      queue.PostEach(later);
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(testkit::AllocationFaults::Disarm() > 0, true);
    queue.PostEach(later);
    EXPECT_TRUE(later.empty());
    queue.DispatchAll();
    EXPECT_EQ(ran, all);
  }
}

TEST(EventQueueTest, InvalidatedSourceDropsWhatItPosted) {
  EventQueue queue;
  EventSource source;
  std::vector<int> ran;
  queue.Post(source, [&] { ran.push_back(1); });
  source.Invalidate();
  queue.Post(source, [&] { ran.push_back(2); });
  // Counts only what ran, so the dropped item is missing from it. The source itself stays usable:
  // what it posts after Invalidate still runs.
  EXPECT_EQ(queue.DispatchAll(), 1u);
  EXPECT_EQ(ran, std::vector<int>{2});
}

TEST(EventQueueTest, DestroyedSourceDropsWhatItPosted) {
  EventQueue queue;
  bool ran = false;
  {
    EventSource source;
    queue.Post(source, [&] { ran = true; });
  }
  queue.DispatchAll();
  EXPECT_FALSE(ran);
}

TEST(EventQueueTest, DispatchWaitingRunsOnlyWhatWaitedAndMayNest) {
  EventQueue queue;
  std::vector<std::string> ran;
  queue.Post([&] {
    ran.push_back("a");
    queue.Post([&] { ran.push_back("late"); });
    queue.DispatchWaiting();  // nested yield: runs b, and the late one posted before it
    ran.push_back("a-end");
  });
  queue.Post([&] { ran.push_back("b"); });
  // The outer call counts only "a", since the nested one had already taken "b" and "late".
  EXPECT_EQ(queue.DispatchWaiting(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "late", "a-end"}));
  EXPECT_EQ(queue.Waiting(), 0u);
}

TEST(EventQueueTest, FailureGoesToTheErrorHandlerAndDispatchGoesOn) {
  std::vector<std::string> errors;
  EventQueue queue([&](std::exception_ptr e) { errors.push_back(DescribeError(e)); });
  bool second = false;
  queue.Post([] { throw std::runtime_error("boom"); });
  queue.Post([&] { second = true; });
  queue.DispatchAll();
  EXPECT_EQ(errors, std::vector<std::string>{"boom"});
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace smtp
