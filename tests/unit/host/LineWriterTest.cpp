// The writer of standard output: whole lines in order, and an output that takes nothing (a pipe
// whose reader does not read) failing the lines waited for, never freezing their callers.
#include "host/LineWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace smtp::host {
namespace {

using namespace std::chrono_literals;

// An output that keeps what it is given, and takes nothing at all while it is held, as a pipe
// whose reader has stopped reading.
class HeldBuffer final : public std::streambuf {
 public:
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a write is blocked on the hold.
  void WaitBlocked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocked_; });
  }
  std::string Taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize size) override {
    std::unique_lock lock(mutex_);
    blocked_ = held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    blocked_ = false;
    taken_.append(bytes, static_cast<size_t>(size));
    return size;
  }
  int_type overflow(int_type c) override {
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool blocked_ = false;
  std::string taken_;
};

struct LineWriterStallTest : testing::Test {
  HeldBuffer buffer;
  std::ostream out{&buffer};
  std::optional<LineWriter> writer;
  SleepingWait wait;

  // A writer blocked on a line that the output does not take. A case that waits for the bound
  // gives a short one; the others one that never passes.
  void Block(std::chrono::milliseconds bound = 24h) {
    writer.emplace(out, bound);
    buffer.Hold();
    ASSERT_TRUE(writer->Queue("first"));
    buffer.WaitBlocked();
  }
  ~LineWriterStallTest() override {
    buffer.Release();
    writer.reset();
  }
};

TEST(LineWriterTest, LinesGoOutWholeAndInOrderWithTheirBodiesEscaped) {
  std::ostringstream out;
  LineWriter writer(out);
  SleepingWait wait;
  EXPECT_TRUE(writer.Queue("one"));
  const std::string body = std::string(200'000, 'a') + "\"\x01\xff";  // several pieces
  EXPECT_TRUE(writer.Write({"{\"body\":\"", body, "\"}"}, wait));
  EXPECT_TRUE(writer.Queue("three"));
  writer.Finish();
  EXPECT_EQ(out.str(),
            "one\n{\"body\":\"" + std::string(200'000, 'a') + "\\\"\\u0001\xc3\xbf\"}\nthree\n");
}

TEST_F(LineWriterStallTest, ALineWaitedForIsGivenUpAndTheOutputFailsAsFull) {
  std::atomic<int> told{0};
  writer.emplace(out, 200ms);
  writer->WhenFailed([&] { ++told; });
  buffer.Hold();
  // Blocked within the line, after its head: the body is lent, and must be given back.
  std::string body(200'000, 'b');
  EXPECT_FALSE(writer->Write({"{", body, "}"}, wait));
  EXPECT_TRUE(writer->Failed());
  EXPECT_EQ(writer->FailureReason(),
            "nothing was taken for 200 ms: full, its reader does not read");
  EXPECT_EQ(told, 1);
  body.assign(body.size(), 'Z');  // what the caller does with it now is no longer the writer's
  EXPECT_FALSE(writer->Queue("later"));
  SleepingWait another;
  EXPECT_FALSE(writer->Write({"{", "x", "}"}, another));
  buffer.Release();
  writer->Finish();
  EXPECT_EQ(buffer.Taken(), "{");
  EXPECT_EQ(told, 1);
}

TEST_F(LineWriterStallTest, AbandonedLinesAreGivenUpAtOnceWithoutAFailure) {
  Block();
  bool written = true;
  std::thread waiting([&] { written = writer->Write({"{", "body", "}"}, wait); });
  writer->Abandon();
  waiting.join();
  EXPECT_FALSE(written);
  EXPECT_FALSE(writer->Failed());
  EXPECT_FALSE(writer->Queue("later"));
}

TEST_F(LineWriterStallTest, ABacklogBeyondItsBoundIsFullToo) {
  Block();
  const std::string line(1 << 20, 'q');
  bool queued = true;
  for (size_t i = 0; queued && i <= LineWriter::BacklogBound / line.size(); ++i) {
    queued = writer->Queue(line);
  }
  EXPECT_FALSE(queued);
  EXPECT_TRUE(writer->Failed());
  EXPECT_EQ(writer->FailureReason(),
            "more than 16 MiB of lines waited to be written: full, its reader reads too slowly");
}

}  // namespace
}  // namespace smtp::host
