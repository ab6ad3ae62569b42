// Connections from trusted load balancers on the fake platform: the PROXY header before the
// greeting, the client address it gives the session, and what is no session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/types/MessageEvents.h"
#include "tests/unit/ProxyHeaders.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

const std::string V1 = "PROXY TCP4 203.0.113.7 198.51.100.1 40001 25\r\n";
const std::string Mail = "HELO x\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nhi\r\n.\r\n";
const std::string MailReplies =
    "250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Start mail input; end with <CRLF>.<CRLF>\r\n"
    "250 OK Mail received\r\n";

// Keeps a copy of each envelope and accepts the message, so that a test can check the client
// address after the delivery has returned.
class Envelopes : public MessageEvents {
 public:
  MessageVerdict Message(const Envelope& envelope) override {
    seen.push_back(envelope);
    return MessageVerdict::Accept();
  }
  std::vector<Envelope> seen;
};

class ProxyAdmissionTest : public ServerFixture {
 protected:
  ProxyAdmissionTest() {
    server.AdviseMessages(envelopes);
    server.Proxy({{"127.0.0.0/8", "::1"}});
    server.SaveMessage(false);
  }

  // The client address of the latest message, as "address port".
  std::string LastClient() {
    if (envelopes.seen.empty()) return "no message";
    const Envelope& e = envelopes.seen.back();
    return e.ClientAddress + " " + std::to_string(e.ClientPort);
  }

  // The connection, awaiting its header: nothing said, nothing counted.
  void ExpectNoSession(testkit::FakeClient& client) {
    EXPECT_EQ(client.Transcript(), "");
    // Take also empties the record, so events from an earlier step must have been taken before
    // this is called.
    EXPECT_TRUE(events.Take().empty());
    EXPECT_EQ(Table().SessionCount, 0);
  }

  Envelopes envelopes;
};

TEST_F(ProxyAdmissionTest, TheHeadersClientIsTheSessionsAndTheTextBehindItItsFirstInput) {
  struct Case {
    const char* label;
    std::string header;
    std::string client;  // as the envelope has it
  };
  for (const Case& c : {
           // The TLV text holds a zero byte, so its length, 5, is given explicitly: type 04,
           // length 00 02, value "ab". Without the 5 the string would end after the type.
           Case{"v1 IPv4", V1, "203.0.113.7 40001"},
           Case{"v1 IPv6", "PROXY TCP6 2001:db8::7 2001:db8::1 40001 25\r\n", "2001:db8::7 40001"},
           Case{"v2 IPv4 with TLVs", ProxyV2Inet4(std::string("\x04\0\2ab", 5)),
                "203.0.113.7 40001"},
           Case{"v2 IPv6", ProxyV2(0x21, 0x21, Inet6Block), "2001:db8::7 40001"},
       }) {
    SCOPED_TRACE(c.label);
    // Listening again ends the previous case's session and starts the count from zero, which is
    // why each case expects "Connections 1" and finds its session in slot 0.
    Listen();
    envelopes.seen.clear();
    auto client = platform.Connect();
    platform.RunUntilIdle();
    ExpectNoSession(client);
    client.Send(c.header + Mail);  // all in one arrival
    platform.RunUntilIdle();
    EXPECT_EQ(client.Read(), Greeting + MailReplies);
    EXPECT_EQ(events.Take(),
              (std::vector<std::string>{"Connections 1", "NewMailData FROM:<a@x>|TO:<b@y>|hi"}));
    EXPECT_EQ(LastClient(), c.client);
    ASSERT_EQ(envelopes.seen.size(), 1u);
    EXPECT_NE(envelopes.seen[0].ServerPort, 0);
    // The session table must hold the same address as the envelope, not the one the balancer
    // connected from.
    EXPECT_EQ(Table().State(0).Client.IP + " " + std::to_string(Table().State(0).Client.Port),
              c.client);
  }
}

TEST_F(ProxyAdmissionTest, HeaderAndCommandsSplitByteByByteGiveTheSameSession) {
  for (const std::string& header : {V1, ProxyV2Inet4()}) {
    Listen();
    envelopes.seen.clear();
    auto client = platform.Connect();
    const std::string text = header + Mail + "QUIT\r\n";
    // Running until idle after each byte makes it an arrival of its own, so the header, the
    // commands and the border between them are each met in pieces.
    for (char byte : text) {
      client.Send(std::string(1, byte));
      platform.RunUntilIdle();
    }
    EXPECT_EQ(client.Read(), Greeting + MailReplies + "221 Goodbye\r\n");
    EXPECT_EQ(LastClient(), "203.0.113.7 40001");
    EXPECT_EQ(events.Take(),
              (std::vector<std::string>{"Connections 1", "NewMailData FROM:<a@x>|TO:<b@y>|hi",
                                        "Connections 0"}));
  }
}

TEST_F(ProxyAdmissionTest, TheBalancersHealthCheckKeepsTheConnectionsOwnAddress) {
  for (const std::string& header : {ProxyV2Local(), std::string("PROXY UNKNOWN\r\n")}) {
    Listen();
    envelopes.seen.clear();
    auto client = platform.Connect(-1, "127.0.0.9");
    platform.RunUntilIdle();
    client.Send(header);
    platform.RunUntilIdle();
    EXPECT_EQ(client.Read(), Greeting);
    EXPECT_EQ(Talk(client, {Mail}), MailReplies);
    EXPECT_EQ(LastClient(), "127.0.0.9 " + std::to_string(client.Address().Port));
    EXPECT_EQ(events.Take(),
              (std::vector<std::string>{"Connections 1", "NewMailData FROM:<a@x>|TO:<b@y>|hi"}));
  }
}

TEST_F(ProxyAdmissionTest, WhatIsNoValidHeaderClosesTheConnectionUnansweredAndIsNoSession) {
  struct Case {
    const char* label;
    std::string from;
    std::vector<std::string> arrivals;
  };
  for (const Case& c : {
           Case{"untrusted IPv4 source", "192.0.2.1", {V1}},
           Case{"untrusted IPv6 source", "::2", {V1}},
           Case{"a command instead", "127.0.0.1", {"EHLO x\r\n"}},
           Case{"v1 malformed", "127.0.0.1", {"PROXY TCP4 203.0.113.7 198.51.100.1 40001\r\n"}},
           Case{"v1 too long", "127.0.0.1", {"PROXY UNKNOWN " + std::string(200, 'x')}},
           Case{"v2 malformed", "127.0.0.1", {ProxyV2(0x22, 0x11, Inet4Block)}},
           Case{"v2 malformed late", "::1", {ProxyV2Inet4().substr(0, 13), "\x19"}},
           Case{"v2 too long", "127.0.0.1", {ProxyV2(0x21, 0x11, Inet4Block, "", 5000)}},
       }) {
    SCOPED_TRACE(c.label);
    Listen();
    auto client = platform.Connect(-1, c.from);
    platform.RunUntilIdle();
    for (const std::string& text : c.arrivals) {
      client.Send(text);
      platform.RunUntilIdle();
    }
    client.Send(Mail);
    platform.RunUntilIdle();
    EXPECT_TRUE(client.Closed());
    ExpectNoSession(client);
    EXPECT_TRUE(envelopes.seen.empty());
    EXPECT_TRUE(platform.TakeErrors().empty());
  }
}

TEST_F(ProxyAdmissionTest, AHeaderThatNeverEndsIsCutOffAtTheTimeoutWithoutAReply) {
  for (const std::vector<std::string>& arrivals :
       {std::vector<std::string>{}, std::vector<std::string>{"PROXY TCP4 203.0.113.7 "},
        std::vector<std::string>{ProxyV2Inet4().substr(0, 20)}}) {
    Listen();
    auto client = platform.Connect();
    platform.RunUntilIdle();
    // Bytes that trickle in do not restart the countdown: it runs from the admission.
    for (const std::string& text : arrivals) {
      platform.Advance(10000);
      client.Send(text);
      platform.RunUntilIdle();
    }
    // Brings the clock to 19999 ms after the admission in each case: without arrivals 20000 - 0 -
    // 1 = 19999, with one 10000 + (20000 - 10000 - 1) = 19999. The next millisecond must close the
    // connection.
    platform.Advance(20000 - 10000 * static_cast<int64_t>(arrivals.size()) - 1);
    platform.RunUntilIdle();
    EXPECT_FALSE(client.Closed());
    platform.Advance(1);
    platform.RunUntilIdle();
    EXPECT_TRUE(client.Closed());
    ExpectNoSession(client);
  }
}

TEST_F(ProxyAdmissionTest, TheSessionsCountdownStartsWithItsGreeting) {
  Listen();
  auto client = platform.Connect();
  platform.Advance(15000);
  client.Send(V1);
  platform.RunUntilIdle();
  // The header came 15000 ms after the connection, so after this step 34999 ms have passed, well
  // over the 20000 allowed. The session is still open because its own 20000 ms run from the
  // greeting.
  platform.Advance(19999);
  platform.RunUntilIdle();
  EXPECT_FALSE(client.Closed());
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), Greeting + "421 Timeout\r\n");
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"Connections 1", "Connections 0"}));
}

TEST_F(ProxyAdmissionTest, AHangUpBeforeTheHeaderEndsIsNoSession) {
  Listen();
  auto client = platform.Connect();
  client.Send(V1.substr(0, 10));
  platform.RunUntilIdle();
  client.HangUp();
  platform.RunUntilIdle();
  EXPECT_TRUE(client.Closed());
  ExpectNoSession(client);
}

// Connections awaiting their header hold slots but are not counted; admission still goes by
// the slots, so a balancer that opens more than there are is turned away.
TEST_F(ProxyAdmissionTest, ConnectionsAwaitingTheirHeaderHoldSlotsButAreNotCounted) {
  // MaxConnection is the highest slot index, so 1 gives two slots, 0 and 1.
  server.MaxConnection(1);
  Listen();
  auto first = platform.Connect();
  auto second = platform.Connect();
  platform.RunUntilIdle();
  EXPECT_EQ(Table().SessionCount, 0);
  auto third = platform.Connect();
  platform.RunUntilIdle();
  // The third client's source is trusted, and it is told at once that there is no room, without
  // being asked for a header. The stranger after it gets no reply although the table is just as
  // full, so the source is judged before the slots.
  EXPECT_EQ(third.Read(), "421 No more user. Try again later!\r\n");
  EXPECT_TRUE(third.Closed());
  auto stranger = platform.Connect(-1, "192.0.2.1");  // turned away unanswered
  platform.RunUntilIdle();
  EXPECT_TRUE(stranger.Closed());
  EXPECT_EQ(stranger.Transcript(), "");
  first.Send(V1);
  second.Send(ProxyV2Local());
  platform.RunUntilIdle();
  EXPECT_EQ(first.Read(), Greeting);
  EXPECT_EQ(second.Read(), Greeting);
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"Connections 1", "Connections 2"}));
}

TEST_F(ProxyAdmissionTest, ServerListenClosesEveryConnectionStillAwaitingItsHeader) {
  server.MaxConnection(3);
  Listen();
  std::vector<testkit::FakeClient> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(platform.Connect());
  platform.RunUntilIdle();
  clients[0].Send(V1);
  platform.RunUntilIdle();
  events.Take();
  server.MaxConnection(0);  // slots 1 to 3 are above it now
  Listen();
  EXPECT_TRUE(clients[0].Closed());  // slot 0 is reused
  // Closing must cover the whole table and not stop at the new MaxConnection, or slots 1 to 3
  // would be left open.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(clients[i].Closed()) << i;
  clients[3].Send(V1);
  platform.RunUntilIdle();
  EXPECT_EQ(Table().SessionCount, 0);
  EXPECT_TRUE(events.Take().empty());
}

// The header comes in clear; what follows it in the same arrival, and what waits unread, is the
// client's handshake.
TEST_F(ProxyAdmissionTest, WithImplicitTlsTheTextBehindTheHeaderBeginsTheHandshake) {
  server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::Implicit, false});
  for (const std::string& header : {V1, ProxyV2Inet4()}) {
    Listen();
    envelopes.seen.clear();
    auto client = platform.Connect();
    platform.RunUntilIdle();
    EXPECT_FALSE(client.Handshaking());  // not before the header
    // The escape \x01 ends before the h, which is no hexadecimal digit, so three bytes precede
    // "hello". They must go to the handshake and not to the command parser.
    client.Send(header + "\x16\x03\x01hello");
    platform.RunUntilIdle();
    ASSERT_TRUE(client.Handshaking());
    EXPECT_EQ(client.HandshakeStart(), "\x16\x03\x01hello");
    EXPECT_EQ(client.Transcript(), "");
    // The session counts from the header on, before the handshake is finished; the greeting waits
    // for that.
    EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 1"});
    client.FinishHandshake();
    platform.RunUntilIdle();
    EXPECT_EQ(client.Read(), Greeting);
    EXPECT_EQ(Talk(client, {Mail}), MailReplies);
    EXPECT_EQ(LastClient(), "203.0.113.7 40001");
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
}

TEST_F(ProxyAdmissionTest, WithoutTrustedSourcesAHeaderIsCommandText) {
  server.Proxy({});
  Listen();
  auto client = Admit();
  // The header is one unrecognized line and gets one 500; the session goes on, so the HELO behind
  // it is answered as usual.
  EXPECT_EQ(Talk(client, {V1 + "HELO x\r\n"}),
            "500 Syntax error, command unrecognized\r\n250 Ok\r\n");
}

TEST_F(ProxyAdmissionTest, ATrustedSourceThatIsNoNetworkFailsServerListenNamingIt) {
  // A host name, a prefix longer than the 32 bits of an IPv4 address, and a valid network followed
  // by a space, which is not trimmed.
  for (const char* source : {"localhost", "127.0.0.0/33", "10.0.0.0/8 "}) {
    SCOPED_TRACE(source);
    // The valid ::1 comes first, so the message has to name the entry that failed and not just the
    // first of the list.
    server.Proxy({{"::1", source}});
    try {
      server.ServerListen();
      FAIL() << "ServerListen took " << source;
    } catch (const SMTPError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + source + "\""), std::string::npos)
          << e.what();
    }
    // The failure must leave the port closed: a client that connects now is refused.
    EXPECT_TRUE(platform.Connect().Refused());
  }
}

}  // namespace
}  // namespace smtp::test
