// The Connect and Close stages on the fake platform: a connection the host refuses is never a
// session (no count, no Connections event, its slot free again), one it accepts is greeted;
// answered later, never, or by a handler that throws; Close once per session, saying how it
// ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/types/StageEvents.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// Connects fake clients to a listening server and compares what they read with what the host's
// handlers logged. The fixture's Connect handler logs each request and then refuses, stores or
// accepts it, going by refuse and keep as they stand at that moment, so a test sets them before it
// connects. The Close handler logs the session's number with the word this function gives for its
// SessionEnd. Both write to events.log, which the tests drain with events.Take(), so stage calls
// and server events can be compared as one ordered list.
const char* Named(SessionEnd how) {
  switch (how) {
    case SessionEnd::Quit:
      return "quit";
    case SessionEnd::TimedOut:
      return "timeout";
    case SessionEnd::HungUp:
      return "hangup";
    case SessionEnd::Refused:
      return "refused";
    case SessionEnd::ServerClosing:
      return "closing";
  }
  return "?";
}

class StageConnectTest : public ServerFixture {
 protected:
  StageConnectTest() {
    // The object is advised while its handlers are still unset, and one test replaces Connect
    // later still, so these tests count on the server reading this same object when a stage is
    // raised.
    server.AdviseStages(stages);
    stages.Connect = [this](const ConnectRequest& r, StageDecision d) {
      events.log.push_back("Connect " + std::to_string(r.Session) + " " + r.ClientAddress);
      // refuse is looked at before keep: with both set the connection is refused and nothing is
      // stored.
      if (refuse) return d.Refuse(*refuse);
      if (keep) return kept.push_back(std::move(d));
      d.Accept();
    };
    stages.Close = [this](const CloseReport& r) {
      events.log.push_back("Close " + std::to_string(r.Session) + " " + Named(r.How));
    };
  }
  // A client connected, the loop run: what it was sent.
  std::string Connect(testkit::FakeClient& client) {
    client = platform.Connect();
    platform.RunUntilIdle();
    return client.Read();
  }
  StageEvents stages;
  std::optional<std::string> refuse;
  bool keep = false;
  std::vector<StageDecision> kept;
};

TEST_F(StageConnectTest, RefusedTheHostsLineInPlaceOfTheGreetingAndNoSession) {
  Listen();
  refuse = "554 Not from you";
  testkit::FakeClient client;
  EXPECT_EQ(Connect(client), "554 Not from you\r\n");
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(Table().SessionCount, 0);
  // A refused connection still gets its Close, and still uses up a session number: the accepted
  // one below is 2.
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"Connect 1 " + client.Address().IP, "Close 1 refused"}));
  EXPECT_EQ(server.OpenConnections(), 0);
  // Accepted: greeted and counted as always.
  refuse.reset();
  EXPECT_EQ(Connect(client), Greeting);
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"Connect 2 " + client.Address().IP, "Connections 1"}));
}

TEST_F(StageConnectTest, AnsweredLaterTheClientWaitsUncountedAndItsTextWaitsToo) {
  Listen();
  keep = true;
  testkit::FakeClient client;
  EXPECT_EQ(Connect(client), "");
  client.Send("NOOP\r\n");
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "");
  EXPECT_EQ(Table().SessionCount, 0);
  // The undecided connection is already open but not yet a session, so the two counts differ, 1
  // and 0, until the answer.
  EXPECT_EQ(server.OpenConnections(), 1);
  ASSERT_EQ(kept.size(), 1u);
  kept[0].Accept();
  platform.RunUntilIdle();
  // The NOOP sent before the decision was held, not dropped: its reply follows the greeting.
  EXPECT_EQ(client.Read(), Greeting + wire::Ok);
  EXPECT_EQ(Table().SessionCount, 1);
}

TEST_F(StageConnectTest, NeverAnsweredOrThrownEndsWith421) {
  struct Case {
    const char* label;
    bool throws;
    std::string line;
  };
  const Case cases[] = {
      {"never answered", false, "421 Service not available: no decision in time\r\n"},
      {"the handler throws", true, "421 Service not available: local error in processing\r\n"},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    keep = !c.throws;
    if (c.throws) {
      // This replaces the fixture's handler and nothing puts that back, so the throwing case has
      // to come last.
      stages.Connect = [](const ConnectRequest&, StageDecision) {
        throw std::runtime_error("no database");
      };
    }
    testkit::FakeClient client;
    const std::string atOnce = Connect(client);
    platform.Advance(20 * 1000);
    platform.RunUntilIdle();
    // The line may come at once or only after the clock has moved, so both reads are joined and
    // one comparison serves either case.
    EXPECT_EQ(atOnce + client.Read(), c.line);
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(Table().SessionCount, 0);
    // A handler that throws is reported to the host once; a decision that merely never came is no
    // error.
    EXPECT_EQ(platform.TakeErrors().size(), c.throws ? 1u : 0u);
    // A late answer changes nothing.
    for (StageDecision& d : kept) d.Accept();
    platform.RunUntilIdle();
    EXPECT_EQ(Table().SessionCount, 0);
    events.Take();
  }
}

TEST_F(StageConnectTest, CloseOncePerSessionWithHowItEnded) {
  struct Case {
    const char* label;
    std::vector<std::string> arrivals;
    bool hangUp;
    bool wait;
    std::string how;
  };
  const Case cases[] = {
      {"QUIT", {"QUIT\r\n"}, false, false, "quit"},
      {"the client hangs up", {"NOOP\r\n"}, true, false, "hangup"},
      {"the inactivity time runs out", {}, false, true, "timeout"},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Admit();
    Talk(client, c.arrivals);
    if (c.hangUp) client.HangUp();
    if (c.wait) platform.Advance(20 * 1000);
    platform.RunUntilIdle();
    const auto log = events.Take();
    ASSERT_FALSE(log.empty());
    // Whatever the session logged earlier is passed over; its Close must be the last entry.
    EXPECT_TRUE(log.back().starts_with("Close ")) << log.back();
    EXPECT_TRUE(log.back().ends_with(" " + c.how)) << log.back();
  }
  // A restart ends the sessions it reuses: closing.
  auto client = Admit();
  server.ServerListen();
  platform.RunUntilIdle();
  const auto log = events.Take();
  // The sessions of the table above have ended and their log was taken, so only the client still
  // connected can give the one entry counted here.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& e) { return e.ends_with(" closing"); }),
            1);
}

}  // namespace
}  // namespace smtp::test
