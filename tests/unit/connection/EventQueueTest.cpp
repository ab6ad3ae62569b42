#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/types/SMTPError.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace smtp {
namespace {

TEST(EventQueueTest, InvalidatedSourceDropsWhatItPosted) {
  EventQueue queue;
  EventSource source;
  std::vector<int> ran;
  queue.Post(source, [&] { ran.push_back(1); });
  source.Invalidate();
  queue.Post(source, [&] { ran.push_back(2); });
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
