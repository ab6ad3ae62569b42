// What one session may take from the others: its work per turn of the loop, the output it holds
// for a client that does not read, and its slot under stress (every slot busy, clients turned
// away), on the fake platform's manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/wire/Limits.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

const std::string OK = wire::Ok;
const std::string SYNTAX = wire::SyntaxError;
const std::string TIMEOUT = wire::Timeout;

std::string Times(const std::string& text, size_t n) {
  std::string all;
  for (size_t k = 0; k < n; ++k) all += text;
  return all;
}

class SessionBoundsTest : public ServerFixture {};

// A pipelining client gets LinesPerTurn lines per turn; a neighbour that speaks meanwhile is
// answered after that turn, not after all of the pipelined text.
TEST_F(SessionBoundsTest, PipelinedTextIsHandledATurnAtATimeBesideTheOthers) {
  Listen();
  auto busy = Admit();
  auto neighbour = Admit();
  const size_t lines = 20 * limits::LinesPerTurn;
  busy.Send(Times("NOOP\r\n", lines));
  neighbour.Send("NOOP\r\n");
  auto& loop = platform.FakeMessageLoop();
  while (neighbour.Transcript().size() == Greeting.size() &&
         (loop.queue.DispatchOne() || loop.NextTurn())) {
  }
  EXPECT_EQ(neighbour.Read(), OK);
  const size_t before = busy.Read().size() / OK.size();
  EXPECT_GE(before, limits::LinesPerTurn);
  EXPECT_LE(before, 2 * limits::LinesPerTurn);
  platform.RunUntilIdle();
  EXPECT_EQ(before + busy.Read().size() / OK.size(), lines);
}

// Message text is taken BytesPerTurn at a time: the message and what follows it are the same as
// in one piece, and a hang-up right behind the text waits until it is all handled.
TEST_F(SessionBoundsTest, TurnsKeepTheOrderOfRepliesAndEventsAndTheHangUpLast) {
  Listen();
  auto client = Admit();
  const std::string body = Times(std::string(999, 'x') + "\r\n", 3 * limits::BytesPerTurn / 1000);
  const std::string text = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n" + body + ".\r\n" +
                           Times("NOOP\r\n", 3 * limits::LinesPerTurn) + "QUIT\r\n";
  client.Send(text);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), OK + OK + "354 Start mail input; end with <CRLF>.<CRLF>\r\n" +
                               "250 OK Mail received\r\n" + Times(OK, 3 * limits::LinesPerTurn) +
                               "221 Goodbye\r\n");
  const std::vector<std::string> delivered = {
      "NewMailData FROM:<a@b>|TO:<c@d>|" + body.substr(0, body.size() - 2), "Connections 0"};
  EXPECT_EQ(events.Take(), delivered);

  // A hang-up that comes during the first turn waits behind the text sent before it: the
  // message is still delivered, and then the session ends.
  auto other = Admit();
  other.Send(text.substr(0, text.size() - 6));
  platform.FakeMessageLoop().queue.DispatchOne();
  other.HangUp();
  platform.RunUntilIdle();
  EXPECT_EQ(events.Take(), delivered);
}

TEST_F(SessionBoundsTest, AComponentDestroyedWithATurnStillWaitingLeavesNothingBehind) {
  auto other = std::make_unique<SMTPServer>(platform);
  other->ServerPort(26);
  other->ServerListen();
  auto client = platform.Connect(26);
  platform.RunUntilIdle();
  client.Send(Times("NOOP\r\n", 3 * limits::LinesPerTurn));
  platform.FakeMessageLoop().queue.DispatchAll();  // one turn; the next waits for the loop
  ASSERT_EQ(client.Read().size(), Greeting.size() + limits::LinesPerTurn * OK.size());
  other.reset();
  platform.RunUntilIdle();
  EXPECT_TRUE(client.Read().empty());
  EXPECT_TRUE(platform.TakeErrors().empty());
}

// A client that sends without reading its replies: the session stops interpreting once its
// unsent output reaches the bound, however much one arrival held, and goes on as it is read.
TEST_F(SessionBoundsTest, OutputForAClientThatDoesNotReadIsBounded) {
  const size_t bound = 4096;
  platform.OutputBound(bound);
  Listen();
  auto client = Admit();
  const size_t lines = 2000;  // 4 KB of empty lines: 80 KB of replies
  client.Send(Times("\r\n", lines) + "NOOP\r\n");
  platform.RunUntilIdle();
  std::string replies = client.Read();
  EXPECT_GE(replies.size(), bound);
  EXPECT_LT(replies.size(), bound + SYNTAX.size());

  // The neighbour is not held up by it.
  auto neighbour = Admit();
  EXPECT_EQ(Talk(neighbour, {"NOOP\r\n"}), OK);

  for (int reads = 0; reads < 100 && !replies.ends_with(OK); ++reads) {
    platform.RunUntilIdle();
    const std::string more = client.Read();
    EXPECT_LT(more.size(), bound + SYNTAX.size());
    replies += more;
  }
  EXPECT_EQ(replies, Times(SYNTAX, lines) + OK);

  // Silent while full, it times out as an idle client does.
  client.Send(Times("\r\n", lines));
  platform.RunUntilIdle();
  platform.Advance(20000);
  platform.RunUntilIdle();
  EXPECT_TRUE(client.Closed());
  EXPECT_TRUE(client.Read().ends_with(TIMEOUT));
}

// Fills every slot (MaxConnection 1: two) and turns one more client away.
class StressTest : public ServerFixture {
 protected:
  StressTest() { server.MaxConnection(1); }
  void TurnOneAway() {
    auto turnedAway = platform.Connect();
    platform.RunUntilIdle();
    ASSERT_TRUE(turnedAway.Closed());
  }
  // Sends text every interval ms until ms have passed or the session has ended; a NOOP from
  // busy each time keeps the other slot busy.
  void Trickle(testkit::FakeClient& client, const std::string& text, int64_t interval, int64_t ms,
               testkit::FakeClient* busy = nullptr) {
    for (int64_t t = 0; t < ms && !client.Closed(); t += interval) {
      platform.Advance(interval);
      client.Send(text);
      if (busy) busy->Send("NOOP\r\n");
      platform.RunUntilIdle();
    }
  }
};

TEST_F(StressTest, SlowLinesAndSlowMessagesLoseTheirSlotsOnlyUnderStress) {
  struct Case {
    const char* label;
    const char* start;    // sent first, at once
    std::string trickle;  // then every interval ms
    int64_t interval;
    bool stress;
    bool cut;
  };
  const std::string b400(400, 'x');
  const std::string b600(600, 'x');
  const Case cases[] = {
      {"slow line, no stress", "", "N", 1000, false, false},
      {"slow line, stress", "", "N", 1000, true, true},
      {"a line every 15 s, stress", "", "NOOP\r\n", 15000, true, false},
      {"message at 400 B/s, no stress", "DATA\r\n", b400, 1000, false, false},
      {"message at 400 B/s, stress", "DATA\r\n", b400, 1000, true, true},
      {"message at 600 B/s, stress", "DATA\r\n", b600, 1000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Listen();
    auto client = Admit();
    auto other = Admit();
    Talk(client, {c.start});
    client.Read();
    if (c.stress) TurnOneAway();
    const int64_t start = platform.Now();
    Trickle(client, c.trickle, c.interval, 60000, &other);
    EXPECT_FALSE(other.Closed());
    EXPECT_EQ(client.Closed(), c.cut);
    if (c.cut) {
      EXPECT_EQ(client.Read(), TIMEOUT);
      // The line or the message had the inactivity time (20 s) from its start, no more.
      EXPECT_LE(platform.Now() - start, 20000 + c.interval);
      // The slot is free for the next client.
      auto next = platform.Connect();
      platform.RunUntilIdle();
      EXPECT_EQ(next.Read(), Greeting);
      next.HangUp();
    }
    client.HangUp();
    other.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
}

TEST_F(StressTest, StressEndsWhenASlotIsFreeAgain) {
  Listen();
  auto slow = Admit();
  auto leaving = Admit();
  TurnOneAway();
  leaving.HangUp();
  platform.RunUntilIdle();
  Trickle(slow, "N", 15000, 90000);
  EXPECT_FALSE(slow.Closed());
}

}  // namespace
}  // namespace smtp::test
