// The limits per client address in the dialogue: each limit's reply, where it is asked (before
// the host's Connect, after a balancer's PROXY header), and a flood of addresses through a
// balancer that keeps the table at its size.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/connection/ClientLimitTable.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/wire/Limits.h"
#include "os/OpenSslBase64.h"
#include "testkit/RecordingLogins.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

using testkit::FakeClient;

// One text serves three limits: sessions at once, connections a minute and half of the slots. Only
// the table's Hits tells which of them refused.
const std::string TOO_MANY = "421 Too many connections from your address\r\n";
const std::string MAIL = "MAIL FROM:<a@x>\r\n";
const std::string RCPT = "RCPT TO:<b@y>\r\n";

// Adds a ClientLimitTable that test and server share: the server counts in it, and the test reads
// Hits and Size from the same object. The settings take effect when Listen is called, so the tests
// set up stages, TLS and logins before it.
class ClientLimitsTest : public ServerFixture {
 protected:
  // A table of limits, given the instance and listening.
  void Listen(const ClientLimitSettings& settings) {
    limits = std::make_shared<ClientLimitTable>(settings);
    server.PerClientLimits(limits);
    ServerFixture::Listen();
  }
  // A client from ip, the loop run: its greeting, or what else it heard.
  FakeClient From(const std::string& ip) {
    FakeClient client = platform.Connect(-1, ip);
    platform.RunUntilIdle();
    return client;
  }
  std::shared_ptr<ClientLimitTable> limits;
};

TEST_F(ClientLimitsTest, OverItsSessionsAClientHears421AndKeepsNoSlot) {
  ClientLimitSettings settings;
  settings.Sessions = 2;
  Listen(settings);
  std::vector<FakeClient> held = {From("192.0.2.9"), From("192.0.2.9")};
  // Empties the record of the first two clients' events, so that the empty list expected below
  // speaks of the third alone.
  events.Take();
  FakeClient third = From("192.0.2.9");
  EXPECT_EQ(third.Read(), TOO_MANY);
  EXPECT_TRUE(third.Closed());
  EXPECT_EQ(Table().SessionCount, 2);
  EXPECT_EQ(events.Take(), std::vector<std::string>{});  // no Connections
  EXPECT_EQ(server.OpenConnections(), 2);
  // Another address is served meanwhile; one of the first ending makes room again.
  EXPECT_EQ(From("192.0.2.10").Read(), Greeting);
  held[0].HangUp();
  platform.RunUntilIdle();
  EXPECT_EQ(From("192.0.2.9").Read(), Greeting);
  EXPECT_EQ(limits->Hits(LimitKind::Sessions), 1u);
}

TEST_F(ClientLimitsTest, ARefusedClientCostsTheHostNoConnectCall) {
  int asked = 0;
  StageEvents stages;
  stages.Connect = [&](const ConnectRequest&, StageDecision d) {
    ++asked;
    d.Accept();
  };
  server.AdviseStages(stages);
  ClientLimitSettings settings;
  settings.Sessions = 1;
  Listen(settings);
  FakeClient first = From("192.0.2.9");
  EXPECT_EQ(first.Read(), Greeting);
  EXPECT_EQ(From("192.0.2.9").Read(), TOO_MANY);
  EXPECT_EQ(asked, 1);
}

TEST_F(ClientLimitsTest, UnderImplicitTlsTheRefusalCostsNoHandshake) {
  server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::Implicit, false});
  ClientLimitSettings settings;
  settings.Sessions = 1;
  Listen(settings);
  FakeClient first = From("192.0.2.9");
  EXPECT_TRUE(first.Handshaking());
  FakeClient second = From("192.0.2.9");
  EXPECT_FALSE(second.Handshaking());
  // The refusal comes in plain text although the port speaks TLS from the first byte: Read gets it
  // with no handshake begun.
  EXPECT_EQ(second.Read(), TOO_MANY);
  EXPECT_TRUE(second.Closed());
}

TEST_F(ClientLimitsTest, ConnectionsAMinuteOnTheManualClock) {
  ClientLimitSettings settings;
  // With sessions unlimited, only the minute's count can refuse. The clients below also hang up
  // before the next one comes, so a closed connection must still count toward its minute.
  settings.Sessions = 0;
  settings.ConnectionsPerMinute = 2;
  Listen(settings);
  for (int i = 0; i < 2; ++i) {
    FakeClient client = From("192.0.2.9");
    EXPECT_EQ(client.Read(), Greeting);
    client.HangUp();
    platform.RunUntilIdle();
  }
  EXPECT_EQ(From("192.0.2.9").Read(), TOO_MANY);
  platform.Advance(60'000);
  EXPECT_EQ(From("192.0.2.9").Read(), Greeting);
}

TEST_F(ClientLimitsTest, MessagesAndRecipientsAMinuteGet452) {
  // Each: the commands of one session, and the replies owed; the limits are 1 MAIL and 2 RCPT
  // a minute.
  server.Replies({.EnhancedStatusCodes = true, .ServerName = {}});
  ClientLimitSettings settings;
  settings.MessagesPerMinute = 1;
  settings.RecipientsPerMinute = 2;
  Listen(settings);
  struct Case {
    const char* label;
    std::string ip;
    std::vector<std::string> arrivals;
    std::string replies;
  } cases[] = {
      {"after HELO, no enhanced code",
       "192.0.2.1",
       {"HELO c\r\n", MAIL, RCPT, RCPT, RCPT, MAIL},
       "250 Ok\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n"
       "452 Too many recipients from your address, try again later\r\n"
       "452 Too many messages from your address, try again later\r\n"},
      {"after EHLO, 4.7.0; the transaction stays as it was",
       "192.0.2.2",
       {"EHLO c\r\n", MAIL, RCPT, RCPT, RCPT, "RSET\r\n", MAIL, "RCPT TO:<c@y>\r\n"},
       "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n"
       "452 4.7.0 Too many recipients from your address, try again later\r\n"
       "250 2.0.0 Ok\r\n"
       "452 4.7.0 Too many messages from your address, try again later\r\n"
       "503 5.5.1 Bad sequence of commands\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeClient client = From(c.ip);
    client.Read();
    std::string replies = Talk(client, c.arrivals);
    // The EHLO reply is not what is tested; it is cut off up to 250 2.1.0, the answer to the first
    // MAIL.
    if (c.arrivals.front().starts_with("EHLO")) replies.erase(0, replies.find("250 2.1.0"));
    EXPECT_EQ(replies, c.replies);
  }
  // One refusal of each kind per case. The last RCPT of the second case adds none: its MAIL was
  // refused, so it gets 503 for the sequence before the recipient limit is asked.
  EXPECT_EQ(limits->Hits(LimitKind::Messages), 2u);
  EXPECT_EQ(limits->Hits(LimitKind::Recipients), 2u);
  // A minute later the client may send again.
  platform.Advance(60'000);
  FakeClient again = From("192.0.2.1");
  again.Read();
  EXPECT_EQ(Talk(again, {"HELO c\r\n", MAIL, RCPT}), "250 Ok\r\n250 Ok\r\n250 Ok\r\n");
}

TEST_F(ClientLimitsTest, RefusedLoginsAnHourBarAuthFromTheAddressInEverySession) {
  testkit::RecordingLogins logins;
  logins.answer = [](const LoginRequest&, LoginDecision& d) { d.Refuse(); };
  server.AdviseLogins(logins);
  server.Auth({.Offered = true, .AllowedInClear = true, .Required = false});
  ClientLimitSettings settings;
  settings.FailedLoginsPerHour = 2;
  Listen(settings);
  // The length 4 is given because the text begins with a NUL byte, at which a plain C string would
  // end. The bytes are an empty authorization identity, the user u and the password p, parted by
  // NUL.
  const std::string guess =
      "AUTH PLAIN " + os::OpenSslBase64::Encode(std::string("\0u\0p", 4)) + "\r\n";
  const auto attempt = [&](FakeClient& client) {
    client.Send(guess);
    platform.RunUntilIdle();
    // The clock is moved by AuthFailureDelay so that the reply to a refused login, held back that
    // long, goes out in the second run and can be read.
    platform.Advance(limits::AuthFailureDelay);
    platform.RunUntilIdle();
    return client.Read();
  };
  FakeClient first = From("192.0.2.9");
  Talk(first, {"EHLO c\r\n"});
  EXPECT_EQ(attempt(first), "535 Authentication credentials invalid\r\n");
  EXPECT_EQ(attempt(first), "535 Authentication credentials invalid\r\n");
  const std::string barred = "454 Too many failed logins from your address, try again later\r\n";
  EXPECT_EQ(attempt(first), barred);
  // A new session of the address is barred too, unasked; another address is asked.
  FakeClient second = From("192.0.2.9");
  Talk(second, {"EHLO c\r\n"});
  EXPECT_EQ(attempt(second), barred);
  // The host heard two guesses of four: the third in the first session and the one in the second
  // were answered from the count alone.
  EXPECT_EQ(logins.seen.size(), 2u);
  FakeClient other = From("192.0.2.10");
  Talk(other, {"EHLO c\r\n"});
  EXPECT_EQ(attempt(other), "535 Authentication credentials invalid\r\n");
  EXPECT_EQ(logins.seen.size(), 3u);
  // An hour after the first refusal the address may try again.
  platform.Advance(3'600'000);
  platform.RunUntilIdle();
  FakeClient later = From("192.0.2.9");
  Talk(later, {"EHLO c\r\n"});
  EXPECT_EQ(attempt(later), "535 Authentication credentials invalid\r\n");
}

TEST_F(ClientLimitsTest, HalfOfTheSlotsOnceAClientWasTurnedAway) {
  server.MaxConnection(3);  // four slots
  ClientLimitSettings settings;
  settings.Sessions = 0;
  Listen(settings);
  std::vector<FakeClient> hog;
  // With no limit on sessions, one address may take all four slots while nobody else is waiting.
  // The next client's refusal for want of a slot is what sets the half rule going.
  for (int i = 0; i < 4; ++i) hog.push_back(From("192.0.2.9"));
  EXPECT_EQ(From("192.0.2.10").Read(), wire::NoMoreUser);
  // The hog's sessions end one by one; it gets no slot back while it holds two.
  hog[0].HangUp();
  hog[1].HangUp();
  platform.RunUntilIdle();
  EXPECT_EQ(From("192.0.2.9").Read(), TOO_MANY);
  EXPECT_EQ(From("192.0.2.10").Read(), Greeting);
  EXPECT_EQ(limits->Hits(LimitKind::HalfOfSlots), 1u);
}

TEST_F(ClientLimitsTest, ExemptClientsPassUncounted) {
  ClientLimitSettings settings;
  settings.Sessions = 1;
  settings.Exempt = {"192.0.2.0/24"};
  Listen(settings);
  std::vector<FakeClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(From("192.0.2.9"));
    EXPECT_EQ(clients.back().Read(), Greeting);
  }
  // No entry is made, so exempt clients cannot crowd others out of a table of fixed size.
  EXPECT_EQ(limits->Size(), 0u);
}

// Behind a trusted balancer the client is the one its PROXY header names.
class ProxiedClientLimitsTest : public ClientLimitsTest {
 protected:
  ProxiedClientLimitsTest() { server.Proxy({{"127.0.0.1"}}); }
  FakeClient Through(const std::string& header) {
    FakeClient client = platform.Connect(-1, "127.0.0.1");
    // The first run accepts the balancer's connection, the second handles the header. Nothing is
    // read here, so the caller sees the greeting or the refusal.
    platform.RunUntilIdle();
    client.Send(header);
    platform.RunUntilIdle();
    return client;
  }
};

TEST_F(ProxiedClientLimitsTest, TheHeadersAddressIsCounted) {
  ClientLimitSettings settings;
  settings.Sessions = 1;
  Listen(settings);
  const std::string header = "PROXY TCP4 203.0.113.7 127.0.0.1 40000 25\r\n";
  FakeClient first = Through(header);
  EXPECT_EQ(first.Read(), Greeting);
  FakeClient second = Through(header);
  EXPECT_EQ(second.Read(), TOO_MANY);
  EXPECT_TRUE(second.Closed());
  EXPECT_EQ(Table().SessionCount, 1);
  // The balancer's other clients are served.
  EXPECT_EQ(Through("PROXY TCP6 2001:db8::7 ::1 40000 25\r\n").Read(), Greeting);
}

TEST_F(ProxiedClientLimitsTest, AFloodOfAddressesKeepsTheTableAtItsSize) {
  ClientLimitSettings settings;
  settings.Sessions = 1;
  settings.TableSize = 100;
  Listen(settings);
  FakeClient holder = Through("PROXY TCP4 198.51.100.1 127.0.0.1 40000 25\r\n");
  ASSERT_EQ(holder.Read(), Greeting);
  for (int i = 0; i < 10'000; ++i) {
    const std::string v4 = "127." + std::to_string(i / 65536) + "." +
                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    const std::string header =
        i % 2 ? "PROXY TCP4 " + v4 + " 127.0.0.1 40000 25\r\n"
              : "PROXY TCP6 2001:db8:" + std::to_string(i) + "::1 ::1 40000 25\r\n";
    FakeClient client = Through(header);
    ASSERT_EQ(client.Read(), Greeting) << header;
    // Ends the session, so the address is idle and may be forgotten. With 100 entries and 10'000
    // addresses, a session left open each time would leave none to drop.
    client.HangUp();
    platform.RunUntilIdle();
    ASSERT_LE(limits->Size(), 100u);
  }
  // The client that held its session all along is still counted.
  EXPECT_EQ(Through("PROXY TCP4 198.51.100.1 127.0.0.1 40001 25\r\n").Read(), TOO_MANY);
}

}  // namespace
}  // namespace smtp::test
