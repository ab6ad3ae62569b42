// The connections a host waits for when it drains: every session, and every connection from a
// trusted balancer still to send its PROXY header, however the host has changed Sessions.
#include <gtest/gtest.h>

#include <string>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/control/SMTPServer.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

const std::string Header = "PROXY TCP4 203.0.113.7 198.51.100.1 40001 25\r\n";

using OpenConnectionsTest = ServerFixture;

TEST_F(OpenConnectionsTest, EachSessionCountsUntilItEnds) {
  Listen();
  EXPECT_EQ(server.OpenConnections(), 0);
  auto first = Admit();
  auto second = Admit();
  EXPECT_EQ(server.OpenConnections(), 2);
  Talk(first, {"QUIT\r\n"});
  EXPECT_EQ(server.OpenConnections(), 1);
  second.HangUp();
  platform.RunUntilIdle();
  EXPECT_EQ(server.OpenConnections(), 0);
}

TEST_F(OpenConnectionsTest, AConnectionAwaitingItsProxyHeaderCountsThoughNoSessionYet) {
  server.Proxy({{"127.0.0.0/8", "::1"}});
  Listen();
  struct Case {
    const char* label;
    std::string header;  // what the balancer sends after connecting
    int32_t after;       // open connections once it is read
  };
  for (const Case& c : {
           Case{"complete: a session", Header, 1},
           Case{"still incomplete", Header.substr(0, 10), 1},
           Case{"invalid: ended", "NOT A HEADER\r\n", 0},
       }) {
    SCOPED_TRACE(c.label);
    auto balancer = platform.Connect();
    platform.RunUntilIdle();
    EXPECT_EQ(Table().SessionCount, 0);
    EXPECT_EQ(server.OpenConnections(), 1);
    Talk(balancer, {c.header});
    EXPECT_EQ(server.OpenConnections(), c.after);
    balancer.HangUp();
    platform.RunUntilIdle();
    EXPECT_EQ(server.OpenConnections(), 0);
    events.Take();
  }
}

// The host may assign to Sessions in its Connections handler; the count is the slots'.
TEST_F(OpenConnectionsTest, AHostsAssignmentToSessionsChangesNothing) {
  struct Zeroing : SMTPServerEvents {
    void Connections(int16_t& Sessions) override { Sessions = 0; }
  } zeroing;
  server.Advise(zeroing);
  Listen();
  auto client = Admit();
  EXPECT_EQ(Table().SessionCount, 0);
  EXPECT_EQ(server.OpenConnections(), 1);
}

}  // namespace
}  // namespace smtp::test
