// EndSessions: a host that stops tells every session still open why, instead of a bare close.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SMTPServer/types/ReplySettings.h"
#include "SMTPServer/types/StageEvents.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

class EndSessionsTest : public ServerFixture {
 protected:
  EndSessionsTest() {
    server.SaveMessage(false);
    server.Replies({.EnhancedStatusCodes = true, .ServerName = {}});
    stages.Message = [this](const Envelope&, MessageDecision d) { pending.emplace(d); };
    stages.Close = [this](const CloseReport& r) { ends.push_back(r.How); };
    server.AdviseStages(stages);
    Listen();
  }
  StageEvents stages;
  std::optional<MessageDecision> pending;  // the message's, answered later
  std::vector<SessionEnd> ends;
};

TEST_F(EndSessionsTest, EachOpenSessionHearsWhyBeforeTheClose) {
  const struct {
    const char* name;
    std::vector<std::string> arrivals;
    std::string last;
  } cases[] = {
      {"just greeted", {}, "421 Service shutting down\r\n"},
      {"after EHLO: with its enhanced code", {"EHLO c\r\n"}, "421 4.3.2 Service shutting down\r\n"},
      {"after HELO", {"HELO c\r\n"}, "421 Service shutting down\r\n"},
      {"amid a message's text",
       {"EHLO c\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", "Subject: t\r\n"},
       "421 4.3.2 Service shutting down\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Admit();
    Talk(client, c.arrivals);
    server.ServerClose();
    server.EndSessions();
    platform.RunUntilIdle();
    EXPECT_EQ(client.Read(), c.last);
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(server.OpenConnections(), 0);
    EXPECT_EQ(ends, std::vector<SessionEnd>{SessionEnd::ServerClosing});
    ends.clear();
    events.Take();
    Listen();
  }
}

// The message whose decision was still to come is not delivered, and a late answer changes
// nothing: the client was told to try again.
TEST_F(EndSessionsTest, AMessageAwaitingItsDecisionIsNotDelivered) {
  auto client = Admit();
  Talk(client, {"EHLO c\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n",
                "Subject: t\r\n\r\nbody\r\n.\r\n"});
  ASSERT_TRUE(pending);
  server.EndSessions();
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "421 4.3.2 Service shutting down\r\n");
  EXPECT_TRUE(client.Closed());
  pending->Accept();
  platform.RunUntilIdle();
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
}

TEST_F(EndSessionsTest, SeveralSessionsAllEndAndListeningIsLeftAsItWas) {
  auto first = Admit();
  auto second = Admit();
  Talk(second, {"EHLO c\r\n"});
  server.EndSessions();
  platform.RunUntilIdle();
  EXPECT_EQ(first.Read(), "421 Service shutting down\r\n");
  EXPECT_EQ(second.Read(), "421 4.3.2 Service shutting down\r\n");
  EXPECT_EQ(server.OpenConnections(), 0);
  // Still listening: the next client is greeted.
  Admit();
}

}  // namespace
}  // namespace smtp::test
