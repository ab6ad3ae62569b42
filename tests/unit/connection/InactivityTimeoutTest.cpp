// Slot timers and the ends of sessions, on the fake platform's manual clock.
#include "SMTPServer/connection/InactivityTimeout.h"

#include <gtest/gtest.h>

#include <vector>

#include "SMTPServer/wire/Limits.h"

#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

class InactivityTimeoutTest : public ServerFixture {};

TEST_F(InactivityTimeoutTest, SilentClientIsTimedOutOnceAfterTheInterval) {
  Listen();
  auto client = Admit();
  platform.Advance(19999);
  platform.RunUntilIdle();
  EXPECT_FALSE(client.Closed());
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "421 Timeout\r\n");
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
  platform.Advance(60000);
  platform.RunUntilIdle();
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(InactivityTimeoutTest, EveryArrivalRestartsTheFullCountdown) {
  Listen();
  auto client = Admit();
  platform.Advance(15000);
  client.Send("NO");  // completes no line
  platform.RunUntilIdle();
  platform.Advance(15000);
  Talk(client, {"DATA\r\n"});
  platform.Advance(19999);
  Talk(client, {"slow text"});  // in the data phase too
  platform.Advance(19999);
  platform.RunUntilIdle();
  EXPECT_FALSE(client.Closed());
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_TRUE(client.Closed());
}

TEST_F(InactivityTimeoutTest, ExpiryAlreadyOnItsWayIsDroppedByARestart) {
  Listen();
  auto client = Admit();
  client.Send("NOOP\r\n");  // waits in the queue ahead of the expiry
  platform.Advance(20000);  // posts the expiry
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "250 Ok\r\n");
  EXPECT_FALSE(client.Closed());
}

TEST_F(InactivityTimeoutTest, TimeoutPropertyAtServerListen) {
  struct Case {
    int16_t timeout;
    bool listens;
    int64_t endsAfter;  // 0: never
    ErrorNumber error = ErrorNumber::Overflow;
  };
  const Case cases[] = {
      {1, true, 1000},
      {32, true, 32000},
      {0, true, 0},
      {33, false, 0},
      {-1, false, 0, ErrorNumber::InvalidArgument},
      {-5, false, 0, ErrorNumber::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    testkit::FakePlatform localPlatform;
    testkit::RecordingEvents localEvents;
    SMTPServer local(localPlatform);
    local.Advise(localEvents);
    local.ServerPort(25);
    local.MaxConnection(3);
    local.IncommingPath("/new/");
    local.Timeout(c.timeout);
    if (!c.listens) {
      try {
        local.ServerListen();
        ADD_FAILURE() << "no error";
      } catch (const SMTPError& e) {
        EXPECT_EQ(e.Number(), c.error);
      }
      EXPECT_TRUE(localEvents.log.empty());            // no Startup
      EXPECT_TRUE(localPlatform.Connect().Refused());  // the listener was not touched
      EXPECT_EQ(local.SessionTable().MailPath, "");    // nor anything else
      EXPECT_EQ(local.SessionTable().MaxIndex, 0);
      continue;
    }
    local.ServerListen();
    auto client = localPlatform.Connect();
    localPlatform.RunUntilIdle();
    localPlatform.Advance(c.endsAfter ? c.endsAfter - 1 : 3600 * 1000);
    localPlatform.RunUntilIdle();
    EXPECT_FALSE(client.Closed());
    if (c.endsAfter) {
      localPlatform.Advance(1);
      localPlatform.RunUntilIdle();
      EXPECT_TRUE(client.Closed());
    }
  }
}

TEST_F(InactivityTimeoutTest, HangUpEndsTheSessionOnceAndFreesTheSlotAtOnce) {
  Listen();
  auto a = Admit();
  auto b = Admit();
  a.HangUp();
  platform.RunUntilIdle();
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 1"});
  EXPECT_TRUE(a.Closed());
  auto c = Admit();  // takes slot 0 again
  EXPECT_EQ(Table().SessionCount, 2);
  platform.Advance(20000);  // the old session's timer was stopped: only b and c time out
  platform.RunUntilIdle();
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"Connections 1", "Connections 0"}));
}

TEST_F(InactivityTimeoutTest, EndingDuringAReplyIsCountedOnce) {
  struct Case {
    const char* label;
    std::function<void(testkit::FakeClient&, testkit::FakePlatform&)> duringReply;
    std::string replies;  // a reply still goes to a client that has gone but is not closed
  };
  const Case cases[] = {
      {"hang-up during the QUIT reply", [](auto& client, auto&) { client.HangUp(); },
       "221 Goodbye\r\n"},
      {"expiry during the QUIT reply", [](auto&, auto& p) { p.Advance(20000); }, "221 Goodbye\r\n"},
      {"hang-up and expiry together",
       [](auto& client, auto& p) {
         client.HangUp();
         p.Advance(20000);
       },
       "221 Goodbye\r\n"},  // and no "421 Timeout" to a peer that has gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Listen();
    auto client = Admit();
    client.Send("QUIT\r\n");
    platform.AtNextYield([&] { c.duringReply(client, platform); });
    platform.RunUntilIdle();
    EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
    EXPECT_EQ(Table().SessionCount, 0);
    EXPECT_EQ(client.Transcript(), Greeting + c.replies);
  }
}

// An expiry that comes while the slot's own reply yields waits for that reply, then ends the
// session once; another slot's expiry meanwhile ends that session at once.
TEST_F(InactivityTimeoutTest, ExpiryDuringAYieldWaitsForTheSlotsReply) {
  Listen();
  auto a = Admit();
  auto b = Admit();
  platform.Advance(10000);
  a.Send("NOOP\r\n");  // restarts a's countdown: both now end at 30000
  platform.AtNextYield([&] { platform.Advance(20000); });
  platform.RunUntilIdle();
  EXPECT_EQ(a.Read(), "250 Ok\r\n421 Timeout\r\n");
  EXPECT_EQ(b.Read(), "421 Timeout\r\n");
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"Connections 1", "Connections 0"}));
  EXPECT_EQ(Table().SessionCount, 0);
}

// However a session ends, its countdown goes with it: a client admitted into the slot later gets
// its own full interval, not what was left of the previous one's.
TEST_F(InactivityTimeoutTest, ASessionsEndStopsItsCountdown) {
  const std::vector<std::pair<const char*, std::function<void(testkit::FakeClient&)>>> endings = {
      {"QUIT", [](auto& client) { client.Send("QUIT\r\n"); }},
      {"hang-up", [](auto& client) { client.HangUp(); }},
  };
  for (const auto& [label, end] : endings) {
    SCOPED_TRACE(label);
    Listen();
    auto first = Admit();
    platform.Advance(15000);
    end(first);
    platform.RunUntilIdle();
    auto second = Admit();  // slot 0 again
    platform.Advance(19999);
    platform.RunUntilIdle();
    EXPECT_FALSE(second.Closed());
    platform.Advance(1);
    platform.RunUntilIdle();
    EXPECT_EQ(second.Read(), "421 Timeout\r\n");
  }
}

// An expiry that finds the peer already gone (its hang-up not yet handled) sends no reply, whatever
// the socket would still take.
TEST_F(InactivityTimeoutTest, TheTimeoutReplyGoesOnlyToAConnectedClient) {
  Listen();
  auto client = Admit();
  platform.Advance(20000);  // the expiry waits in the queue ahead of the hang-up
  client.HangUp();
  platform.RunUntilIdle();
  EXPECT_EQ(client.Transcript(), Greeting);
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
}

// ServerListen gives the new interval to every slot up to MaxIndex, that one included, and leaves
// the countdowns of sessions above a lowered MaxIndex running.
TEST_F(InactivityTimeoutTest, ServerListenRetimesSlotsUpToMaxIndexAndNoneAbove) {
  server.MaxConnection(3);
  Listen();
  std::vector<testkit::FakeClient> old;
  for (int i = 0; i < 4; ++i) old.push_back(Admit());
  platform.Advance(5000);
  server.MaxConnection(1);
  server.Timeout(3);
  server.ServerListen();
  platform.RunUntilIdle();
  auto a = Admit(), b = Admit();  // slots 0 and 1, MaxIndex itself
  platform.Advance(2999);
  platform.RunUntilIdle();
  EXPECT_FALSE(a.Closed() || b.Closed());
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_EQ(a.Read() + b.Read(), "421 Timeout\r\n421 Timeout\r\n");
  // Slots 2 and 3 run on with the countdowns they had: 20 s from their admission.
  platform.Advance(11999);
  platform.RunUntilIdle();
  EXPECT_FALSE(old[2].Closed() || old[3].Closed());
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_EQ(old[2].Read() + old[3].Read(), "421 Timeout\r\n421 Timeout\r\n");
}

// The timeout reply and the reject line go out at once: nothing else runs between the decision
// and the close.
TEST_F(InactivityTimeoutTest, TheTimeoutAndRejectRepliesDoNotYield) {
  server.MaxConnection(0);
  Listen();
  auto client = Admit();
  const size_t before = platform.FakeMessageLoop().yields;
  auto turnedAway = platform.Connect();
  platform.RunUntilIdle();
  EXPECT_EQ(turnedAway.Transcript(), "421 No more user. Try again later!\r\n");
  platform.Advance(20000);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "421 Timeout\r\n");
  EXPECT_EQ(platform.FakeMessageLoop().yields, before);
}

// The countdown runs out while "250 OK Mail received" yields: the message is delivered whole and
// acknowledged, then the session times out, counted down once.
TEST_F(InactivityTimeoutTest, AnExpiryDuringTheYieldOfTheMessagesReply) {
  Listen();
  auto client = Admit();
  Talk(client, {"MAIL FROM:<a@x>\r\n", "DATA\r\n"});
  client.Send("m\r\n.\r\nNOOP\r\n");
  platform.AtNextYield([&] { platform.Advance(20000); });
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "250 OK Mail received\r\n250 Ok\r\n421 Timeout\r\n");
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"NewMailData FROM:<a@x>||m", "Connections 0"}));
  EXPECT_EQ(Table().SessionCount, 0);
}

// However a session ends, its slot keeps neither its text nor the memory that held it.
TEST_F(InactivityTimeoutTest, EndedSessionLeavesNothingHeldOnItsSlot) {
  Listen();
  const std::string big(1 << 20, 'm');
  const std::vector<std::function<void(testkit::FakeClient&)>> endings = {
      [](auto& client) { client.Send("\r\nQUIT\r\n"); },
      [](auto& client) { client.HangUp(); },
      [this](auto&) { platform.Advance(20000); },
  };
  for (const auto& end : endings) {
    auto client = Admit();
    // A delivered message stays in Body, and an unfinished line in LineBuffer, until the end.
    Talk(client, {"MAIL FROM:<a@x>\r\nDATA\r\n", big + "\r\n.\r\n", "unfinished"});
    ASSERT_EQ(Table().LineBuffer[0], "unfinished");
    end(client);
    platform.RunUntilIdle();
    const auto& mail = Table().Mails[0];
    EXPECT_EQ(mail.Body.capacity() + mail.Sender.size(), std::string().capacity());
    EXPECT_EQ(Table().LineBuffer[0].capacity(), std::string().capacity());
  }
}

// An ended session's message room, emptied, serves a later session's message: no more rooms than
// limits::SpareBodies, and none larger than limits::SpareBodyRoom.
TEST_F(InactivityTimeoutTest, MessageRoomOutlivesItsSessionOnlyWithinTheSpareBounds) {
  Listen();
  const size_t sessions = limits::SpareBodies + 1;
  struct Case {
    const char* label;
    size_t size;    // of each first session's message
    size_t reused;  // later sessions that begin their message in such a room
  };
  const Case cases[] = {
      {"rooms within the bound", size_t{1} << 20, limits::SpareBodies},
      {"rooms above the bound", limits::SpareBodyRoom + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string body(c.size, 'm');
    std::vector<testkit::FakeClient> first;
    for (size_t i = 0; i < sessions; ++i) {
      first.push_back(Admit());
      Talk(first.back(), {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n", body + "\r\n.\r\n"});
    }
    for (auto& client : first) Talk(client, {"QUIT\r\n"});
    std::vector<testkit::FakeClient> later;
    for (size_t i = 0; i < sessions; ++i) {
      later.push_back(Admit());
      Talk(later.back(), {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n"});
    }
    size_t reused = 0;
    for (size_t slot = 0; slot < sessions; ++slot) {
      const std::string& begun = Table().Mails[slot].Body;
      EXPECT_TRUE(begun.empty());
      if (begun.capacity() >= c.size) ++reused;
    }
    EXPECT_EQ(reused, c.reused);
    for (auto& client : later) Talk(client, {".\r\nQUIT\r\n"});
  }
}

}  // namespace
}  // namespace smtp::test
