// STARTTLS on the fake platform: the offer, the replies, the session reset after the handshake,
// the clear text behind the command that is never read, TLS required, and failed handshakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// Drives a server on the fake platform through STARTTLS and compares its exact replies, its
// session table and the events it raises. The TLS settings go in before Listen, and a client then
// alternates between Talk, which returns the replies to what it sent, and the handshake calls,
// whose effect shows once the platform has run until idle. Time moves only by Advance, so
// countdowns are checked to the millisecond. Tests that loop over cases hang up and run the
// platform at the end of a pass, so that the next one starts with no session left.
const std::string kEhlo = wire::Ehlo();
// Replies are compared whole, so telling this from kEhlo is enough to show whether STARTTLS was
// offered.
const std::string kEhloOffering = wire::Ehlo(/*startTls=*/true);
const std::string kReady = wire::ReadyToStartTls;

class StartTlsTest : public ServerFixture {
 protected:
  // TLS is available but optional by default; a test that needs other settings replaces them
  // before its own Listen.
  StartTlsTest() { UseTls(TlsMode::StartTls, false); }
  void UseTls(TlsMode mode, bool required) {
    server.Tls({"/tls/chain.pem", "/tls/key.pem", mode, required});
  }
  // STARTTLS accepted and the handshake done; returns what the server sent meanwhile.
  std::string Upgrade(testkit::FakeClient& client, const std::string& arrival = "STARTTLS\r\n") {
    // The arrival goes out as one piece, so text placed behind the command reaches the server
    // together with it.
    std::string seen = Talk(client, {arrival});
    EXPECT_TRUE(client.Handshaking());
    client.FinishHandshake();
    platform.RunUntilIdle();
    // The second read catches anything sent after the handshake. A caller that expects exactly
    // kReady therefore also checks that no second greeting follows.
    return seen + client.Read();
  }
};

TEST_F(StartTlsTest, OfferedOnlyWithACertificateInStartTlsModeAndWhileInClear) {
  Listen();
  auto client = Admit();
  EXPECT_EQ(Talk(client, {"EHLO x\r\n"}), kEhloOffering);
  EXPECT_EQ(Upgrade(client), kReady);
  EXPECT_TRUE(client.Encrypted());
  EXPECT_EQ(Talk(client, {"EHLO x\r\n"}), kEhlo);

  // Empty settings name no certificate, so the offer must be missing even though this client talks
  // in clear.
  server.Tls({});
  Listen();
  auto plain = Admit();
  EXPECT_EQ(Talk(plain, {"EHLO x\r\n"}), kEhlo);
}

TEST_F(StartTlsTest, EnhancedCodesWaitForTheEhloAfterTheHandshake) {
  server.Replies({.EnhancedStatusCodes = true, .ServerName = {}});
  Listen();
  auto client = Admit();
  Talk(client, {"EHLO x\r\n"});
  // The EHLO given in clear still counts for this reply, so it carries 2.0.0. The handshake then
  // forgets that EHLO, and the next NOOP gets the plain form until a new one arrives.
  EXPECT_EQ(Upgrade(client), "220 2.0.0 Ready to start TLS\r\n");
  EXPECT_EQ(Talk(client, {"NOOP\r\n"}), wire::Ok);
  Talk(client, {"EHLO x\r\n"});
  EXPECT_EQ(Talk(client, {"NOOP\r\n"}), "250 2.0.0 Ok\r\n");
}

TEST_F(StartTlsTest, Replies) {
  struct Case {
    const char* label;
    TlsSettings tls;
    std::vector<std::string> before;  // sent first, their replies not checked
    std::string line;
    std::string reply;
  };
  const TlsSettings startTls{"/tls/chain.pem", "/tls/key.pem", TlsMode::StartTls, false};
  // Without a certificate the argument is not looked at: "STARTTLS now" gets 500 where the first
  // case gets 501. The last case is in lower case, so it also shows that the command's case does
  // not matter.
  const Case cases[] = {
      {"with an argument",
       startTls,
       {"EHLO x\r\n"},
       "STARTTLS now\r\n",
       "501 Syntax error in parameters or arguments\r\n"},
      {"without a certificate, as a command not known, with or without an argument",
       {},
       {"EHLO x\r\n"},
       "STARTTLS now\r\nSTARTTLS\r\n",
       "500 Syntax error, command unrecognized\r\n500 Syntax error, command unrecognized\r\n"},
      {"after HELO, as after EHLO", startTls, {"HELO x\r\n"}, "STARTTLS\r\n", kReady},
      {"before any greeting", startTls, {}, "starttls\r\n", kReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.Tls(c.tls);
    Listen();
    auto client = Admit();
    Talk(client, c.before);
    EXPECT_EQ(Talk(client, {c.line}), c.reply);
    // The cases answered with kReady are still waiting for a handshake here; hanging up ends them
    // too.
    client.HangUp();
    platform.RunUntilIdle();
  }
}

TEST_F(StartTlsTest, InAnEncryptedSessionItIsOutOfSequence) {
  for (TlsMode mode : {TlsMode::StartTls, TlsMode::Implicit}) {
    UseTls(mode, false);
    Listen();
    // Not Admit, because in Implicit mode the handshake has to be finished before there is a
    // greeting to read.
    auto client = platform.Connect();
    platform.RunUntilIdle();
    if (mode == TlsMode::StartTls) {
      client.Read();
      Upgrade(client);
    } else {
      client.FinishHandshake();
      platform.RunUntilIdle();
      client.Read();
    }
    EXPECT_EQ(Talk(client, {"STARTTLS\r\n"}), "503 Bad sequence of commands\r\n");
    // The refusal must not begin a second handshake inside the first.
    EXPECT_FALSE(client.Handshaking());
    client.HangUp();
    platform.RunUntilIdle();
  }
}

TEST_F(StartTlsTest, AfterTheHandshakeTheSessionIsAsRightAfterTheGreeting) {
  Listen();
  auto client = Admit();
  EXPECT_EQ(Talk(client, {"EHLO x\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n"}),
            kEhloOffering + "250 Ok\r\n250 Ok\r\n");
  Upgrade(client);
  // No EHLO name, no transaction: the sender and recipients given in clear are gone.
  EXPECT_EQ(Table().State(0).Greeting.Name, "");
  EXPECT_FALSE(Table().State(0).Greeting.Extended);
  EXPECT_EQ(Talk(client, {"MAIL FROM:<c@x>\r\n"}), "250 Ok\r\n");  // no "503": a new transaction
  // EHLO ends the transaction that the MAIL before it opened, so RCPT finds no sender and is
  // refused.
  EXPECT_EQ(Talk(client, {"EHLO z\r\n", "RCPT TO:<c@y>\r\n"}),
            kEhlo + "503 Bad sequence of commands\r\n");
  EXPECT_EQ(Table().State(0).Greeting.Name, "z");
  EXPECT_EQ(Talk(client, {"HELO plain\r\n", "DATA\r\n", "t\r\n.\r\n"}),
            "250 Ok\r\n354 Start mail input; end with <CRLF>.<CRLF>\r\n250 OK Mail received\r\n");
  // The sender is the encrypted session's, the recipient none of the clear one's.
  EXPECT_EQ(events.Take(), std::vector<std::string>{"NewMailData FROM:<c@x>||t"});
}

// Straight to DATA after the handshake (a plain session's commands keep no order): the sender
// and the recipients given in clear get nothing.
TEST_F(StartTlsTest, NoRecipientGivenInClearReceivesTheEncryptedSessionsMessage) {
  Listen();
  auto client = Admit();
  Talk(client, {"EHLO x\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "RCPT TO:<c@y>\r\n"});
  Upgrade(client);
  EXPECT_EQ(Talk(client, {"DATA\r\n", "t\r\n.\r\n"}),
            "354 Start mail input; end with <CRLF>.<CRLF>\r\n250 OK Mail received\r\n");
  // The event reads sender|recipients|text; both empty fields show that nothing given in clear
  // survived.
  EXPECT_EQ(events.Take(), std::vector<std::string>{"NewMailData ||t"});
}

TEST_F(StartTlsTest, TextSentInClearBehindStartTlsIsNeverRead) {
  struct Case {
    const char* label;
    std::string arrival;    // with STARTTLS, before the handshake
    std::string afterward;  // the first text of the encrypted session
    std::string reply;      // its reply
  };
  // In the second case a kept "MAIL FR" would join "OM:<x@y>" into a valid MAIL and get 250. With
  // it dropped, the rest stands alone as an unknown command and gets 500.
  const Case cases[] = {
      {"whole commands in the same arrival", "STARTTLS\r\nMAIL FROM:<evil@x>\r\nRCPT TO:<b@y>\r\n",
       "HELO x\r\nDATA\r\n", "250 Ok\r\n354 Start mail input; end with <CRLF>.<CRLF>\r\n"},
      {"the start of a line", "STARTTLS\r\nMAIL FR", "OM:<x@y>\r\n",
       "500 Syntax error, command unrecognized\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Listen();
    auto client = Admit();
    EXPECT_EQ(Talk(client, {"EHLO x\r\n"}), kEhloOffering);
    EXPECT_EQ(Upgrade(client, c.arrival), kReady);  // nothing answered behind it
    EXPECT_EQ(Talk(client, {c.afterward}), c.reply);
    // Only a 354 leaves the server waiting for message text; elsewhere these lines would be taken
    // as commands.
    if (c.reply.find("354") != std::string::npos) {
      Talk(client, {"t\r\n.\r\n"});
      EXPECT_EQ(events.Take(), std::vector<std::string>{"NewMailData ||t"});  // no evil sender
    }
    client.HangUp();
    platform.RunUntilIdle();
    // Drops the events of the hang-up, which would otherwise show up in the next case's
    // comparison.
    events.Take();
  }
}

TEST_F(StartTlsTest, TlsRequiredRefusesMailInClearAndServesTheRest) {
  UseTls(TlsMode::StartTls, true);
  Listen();
  auto client = Admit();
  const std::string refused = wire::MustStartTls;
  // DATA is refused without a 354, so the NOOP behind it is still read as a command. The last MAIL
  // shows that EHLO does not lift the refusal.
  EXPECT_EQ(Talk(client, {"HELO x\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n",
                          "NOOP\r\n", "RSET\r\n", "EHLO x\r\n", "MAIL FROM:<a@x>\r\n"}),
            "250 Ok\r\n" + refused + refused + refused + "250 Ok\r\n250 Ok\r\n" + kEhloOffering +
                refused);
  Upgrade(client);
  EXPECT_EQ(Talk(client, {"EHLO x\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "QUIT\r\n"}),
            kEhlo + "250 Ok\r\n250 Ok\r\n221 Goodbye\r\n");
}

TEST_F(StartTlsTest, HandshakeThatFailsOrTimesOutEndsTheSessionOnce) {
  enum class End { Fails, TimesOut, HangsUp, HangsUpAndFails };
  struct Case {
    const char* label;
    End end;
  };
  const Case cases[] = {
      {"failed", End::Fails},
      {"timed out", End::TimesOut},
      {"hung up", End::HangsUp},
      // A real socket may report both before either is handled.
      {"hung up, and the failure reported too", End::HangsUpAndFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Listen();
    auto client = Admit();
    EXPECT_EQ(Talk(client, {"STARTTLS\r\n"}), kReady);
    if (c.end == End::Fails) {
      client.FailHandshake("certificate unknown");
    } else if (c.end == End::TimesOut) {
      // The handshake has 20000 ms: at 19999 the session must still be open, and one more ends it.
      platform.Advance(19999);
      platform.RunUntilIdle();
      EXPECT_FALSE(client.Closed());
      platform.Advance(1);
    } else {
      client.HangUp();
      // Both reports are made before the platform runs, so the server meets the second with the
      // session already ending.
      if (c.end == End::HangsUpAndFails) client.FailHandshake("unexpected eof");
    }
    platform.RunUntilIdle();
    EXPECT_TRUE(client.Closed());
    // No reply goes out in any of these cases, not even a 421 for the timeout.
    EXPECT_EQ(client.Read(), "");
    EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
    client.HangUp();
    // Well past the 20000 ms countdown, so a timer left running would show up as a second end.
    platform.Advance(60000);
    platform.RunUntilIdle();
    EXPECT_TRUE(events.Take().empty());
    EXPECT_EQ(Table().SessionCount, 0);
  }
}

TEST_F(StartTlsTest, HandshakeUnderWayHoldsUpNoOtherSessionAndItsCountdownRestartsOnceDone) {
  Listen();
  auto upgrading = Admit();
  platform.Advance(5000);
  EXPECT_EQ(Talk(upgrading, {"STARTTLS\r\n"}), kReady);  // its countdown runs from 5 s
  auto other = Admit();
  platform.Advance(14000);
  EXPECT_EQ(Talk(other, {"HELO x\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n",
                         "m\r\n.\r\n", "QUIT\r\n"}),
            "250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Start mail input; end with <CRLF>.<CRLF>\r\n"
            "250 OK Mail received\r\n221 Goodbye\r\n");
  // "Connections 1" counts the session still in its handshake after the other has quit.
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"NewMailData FROM:<a@x>|TO:<b@y>|m", "Connections 1"}));
  EXPECT_TRUE(upgrading.Handshaking());
  upgrading.FinishHandshake();  // at 19 s: a full Timeout from here
  platform.RunUntilIdle();
  // Now at 38.999 s. The countdown begun by STARTTLS at 5 s would have closed the session at 25 s;
  // restarted at 19 s, it runs out at 39 s.
  platform.Advance(19999);
  platform.RunUntilIdle();
  EXPECT_FALSE(upgrading.Closed());
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_EQ(upgrading.Read(), "421 Timeout\r\n");  // encrypted now: the reply is sent
  EXPECT_TRUE(upgrading.Closed());
}

}  // namespace
}  // namespace smtp::test
