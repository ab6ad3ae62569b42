// AUTH on the fake platform: PLAIN and LOGIN with and without an initial response, every reply
// of the exchange, the offer over TLS, the host's decision at once or later, its timeout, the
// refusal's delay and the third failure, AUTH required, and secrets that stay in the sink.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/types/MessageEvents.h"
#include "SMTPServer/wire/Limits.h"
#include "os/OpenSslBase64.h"
#include "testkit/RecordingLogins.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

using testkit::FakeClient;

// Takes any bytes, NULs included, because a string_view carries its own length.
std::string B64(std::string_view bytes) {
  return os::OpenSslBase64::Encode(bytes);
}

const std::string OK = wire::Ok;
const std::string SUCCESS = "235 Authentication successful\r\n";
const std::string INVALID = "535 Authentication credentials invalid\r\n";
const std::string CANCELLED = "501 Authentication cancelled\r\n";
const std::string NOT_BASE64 = "501 Response is not valid base64\r\n";
const std::string MALFORMED = "501 Malformed authentication response\r\n";
const std::string SYNTAX = wire::ArgumentSyntax;
const std::string SEQUENCE = wire::BadSequence;
const std::string UNKNOWN = "504 Unrecognized authentication type\r\n";
const std::string NEEDS_TLS = "538 Encryption required for requested authentication mechanism\r\n";
const std::string REQUIRED = wire::AuthRequired;
const std::string UNAVAILABLE = "454 Temporary authentication failure\r\n";
const std::string TOO_MANY = "421 Too many authentication failures\r\n";
// The challenge has no text, but the space after 334 still belongs to the expected bytes.
const std::string PLAIN_CHALLENGE = "334 \r\n";
const std::string USERNAME = "334 VXNlcm5hbWU6\r\n";
const std::string PASSWORD = "334 UGFzc3dvcmQ6\r\n";
// The explicit length is needed because the text starts with a NUL: built from the bare literal,
// the string would be empty. The 11 bytes are NUL, bob (3), NUL and secret (6), so the part before
// the first NUL, whom to act as, is empty. The other PLAIN responses below count their bytes the
// same way, without the literal's own terminator.
const std::string GOOD_PLAIN = B64(std::string("\0bob\0secret", 11));

// Gives the whole EHLO reply for a pair of offers, so that comparing with it also fails on an
// offer that should be absent. An empty mechanism list stands for AUTH not being offered.
std::string EhloReply(bool startTls, bool auth) {
  return wire::Ehlo(startTls, auth ? "PLAIN LOGIN" : "");
}

// Starts each test with a sink that decides at once, STARTTLS available and AUTH allowed in clear.
// Nothing listens yet: a test changes the settings it is about and then calls Listen, which
// applies them.
class AuthTest : public ServerFixture {
 protected:
  AuthTest() {
    server.AdviseLogins(logins);
    // Decides inside the server's call, so a success needs no further step from the test. The
    // authorization part is not looked at, which is why the case that names admin beside bob is
    // accepted too.
    logins.answer = [](const LoginRequest& r, LoginDecision& d) {
      if (r.User == "bob" && r.Password == "secret") {
        d.Accept();
      } else {
        d.Refuse();
      }
    };
    // The last field leaves TLS optional; the same field set to true is what the tests of refused
    // settings use for TLS required.
    server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::StartTls, false});
    // Allowing AUTH in clear lets a test log in without a handshake first; the tests about TLS
    // turn it off again.
    server.Auth({.Offered = true, .AllowedInClear = true, .Required = false});
  }

  // A client admitted, its EHLO x answered and taken.
  FakeClient Greeted() {
    FakeClient client = Admit();
    // The EHLO reply is taken here and dropped, so what a test reads next starts with the reply to
    // its own first command.
    Talk(client, {"EHLO x\r\n"});
    return client;
  }
  // Sends each arrival, letting a refusal's delay pass after each; all the server sent.
  std::string Exchange(FakeClient& client, const std::vector<std::string>& arrivals) {
    // The order inside the loop matters. The first run lets the server read the arrival and start
    // the refusal's delay, moving the clock makes that delay due, and the second run sends the
    // reply. If the clock moved first, the delay would start afterwards and the reply would still
    // be waiting when the next arrival is sent. The clock moves after arrivals that are not
    // refused too, which costs them a little of the session's timeout.
    for (const auto& text : arrivals) {
      client.Send(text);
      platform.RunUntilIdle();
      platform.Advance(limits::AuthFailureDelay);
      platform.RunUntilIdle();
    }
    return client.Read();
  }
  // STARTTLS and its handshake, then EHLO x; all taken.
  void Upgrade(FakeClient& client) {
    // What the session knew in clear does not outlive the handshake, hence the second EHLO before
    // any further command.
    Talk(client, {"STARTTLS\r\n"});
    client.FinishHandshake();
    platform.RunUntilIdle();
    Talk(client, {"EHLO x\r\n"});
  }

  // Records each login the server asks about in seen. With answer set, the decision is made during
  // the call; with answer null, it is kept in pending for the test to decide by hand.
  testkit::RecordingLogins logins;
};

// Runs the whole table against one listening server with a new client for each case, so a case
// starts without a login, a transaction or earlier failures.
TEST_F(AuthTest, ExchangesAndTheirReplies) {
  struct Case {
    const char* label;
    std::vector<std::string> arrivals;  // after EHLO
    std::string replies;
    std::vector<std::string> logins;  // "mechanism user|authorization|password"
  };
  // A case lists what the client sends after EHLO, the exact replies, and the logins that reach
  // the sink. An empty login list means the server itself ended the exchange, as for a cancel, bad
  // base64 or a malformed response. The unpadded response in the base64 case has 15 characters, no
  // multiple of four, and so is refused before its parts are looked at. In the four-part case the
  // length 13 is the good 11 bytes plus one more NUL and an x.
  const Case cases[] = {
      {"PLAIN with an initial response",
       {"AUTH PLAIN " + GOOD_PLAIN + "\r\n"},
       SUCCESS,
       {"PLAIN bob||secret"}},
      {"PLAIN without one: an empty challenge first",
       {"AUTH PLAIN\r\n", GOOD_PLAIN + "\r\n"},
       PLAIN_CHALLENGE + SUCCESS,
       {"PLAIN bob||secret"}},
      {"PLAIN naming whom to act as",
       {"auth plain " + B64(std::string("admin\0bob\0secret", 16)) + "\r\n"},
       SUCCESS,
       {"PLAIN bob|admin|secret"}},
      {"LOGIN without an initial response",
       {"AUTH LOGIN\r\n", B64("bob") + "\r\n", B64("secret") + "\r\n"},
       USERNAME + PASSWORD + SUCCESS,
       {"LOGIN bob||secret"}},
      {"LOGIN with the user as its initial response",
       {"AUTH LOGIN " + B64("bob") + "\r\n", B64("secret") + "\r\n"},
       PASSWORD + SUCCESS,
       {"LOGIN bob||secret"}},
      {"a wrong password",
       {"AUTH PLAIN " + B64(std::string("\0bob\0guess", 10)) + "\r\n"},
       INVALID,
       {"PLAIN bob||guess"}},
      {"a password of binary bytes, passed on as sent",
       {"AUTH LOGIN\r\n", B64("eve") + "\r\n", B64(std::string("\xff\0\r\n ", 5)) + "\r\n"},
       USERNAME + PASSWORD + INVALID,
       {std::string("LOGIN eve||\xff\0\r\n ", 16)}},
      {"cancelled at PLAIN's challenge",
       {"AUTH PLAIN\r\n", "*\r\n"},
       PLAIN_CHALLENGE + CANCELLED,
       {}},
      {"cancelled at the user", {"AUTH LOGIN\r\n", "*\r\n"}, USERNAME + CANCELLED, {}},
      {"cancelled at the password",
       {"AUTH LOGIN\r\n", B64("bob") + "\r\n", "*\r\n"},
       USERNAME + PASSWORD + CANCELLED,
       {}},
      {"an initial response that is not base64",
       {"AUTH PLAIN AGJvYgBzZWNyZXQ\r\n"},
       NOT_BASE64,
       {}},
      {"a response with a space in it", {"AUTH LOGIN\r\n", "Ym9 i\r\n"}, USERNAME + NOT_BASE64, {}},
      {"a response that OpenSSL alone would end at a dash",
       {"AUTH LOGIN\r\n", "Ym9i-c2Vj\r\n"},
       USERNAME + NOT_BASE64,
       {}},
      {"\"=\" is no response after a challenge",
       {"AUTH LOGIN\r\n", "=\r\n"},
       USERNAME + NOT_BASE64,
       {}},
      {"PLAIN with two parts",
       {"AUTH PLAIN " + B64(std::string("bob\0secret", 10)) + "\r\n"},
       MALFORMED,
       {}},
      {"PLAIN with four parts",
       {"AUTH PLAIN " + B64(std::string("\0bob\0secret\0x", 13)) + "\r\n"},
       MALFORMED,
       {}},
      {"PLAIN without a user",
       {"AUTH PLAIN " + B64(std::string("\0\0secret", 8)) + "\r\n"},
       MALFORMED,
       {}},
      {"PLAIN without a password",
       {"AUTH PLAIN " + B64(std::string("\0bob\0", 5)) + "\r\n"},
       MALFORMED,
       {}},
      {"an empty initial response (\"=\")", {"AUTH PLAIN =\r\n"}, MALFORMED, {}},
      {"LOGIN with an empty user", {"AUTH LOGIN\r\n", "\r\n"}, USERNAME + MALFORMED, {}},
      {"LOGIN with an empty password",
       {"AUTH LOGIN " + B64("bob") + "\r\n", "\r\n"},
       PASSWORD + MALFORMED,
       {}},
      {"no mechanism", {"AUTH\r\n"}, SYNTAX, {}},
      {"more than an initial response", {"AUTH PLAIN " + GOOD_PLAIN + " more\r\n"}, SYNTAX, {}},
      {"an unknown mechanism", {"AUTH CRAM-MD5\r\n"}, UNKNOWN, {}},
      {"twice",
       {"AUTH PLAIN " + GOOD_PLAIN + "\r\n", "AUTH LOGIN\r\n"},
       SUCCESS + SEQUENCE,
       {"PLAIN bob||secret"}},
      {"inside a transaction",
       {"MAIL FROM:<a@x>\r\n", "AUTH PLAIN " + GOOD_PLAIN + "\r\n"},
       OK + SEQUENCE,
       {}},
      {"after a transaction, and after RSET",
       {"MAIL FROM:<a@x>\r\n", "RSET\r\n", "AUTH PLAIN " + GOOD_PLAIN + "\r\n"},
       OK + OK + SUCCESS,
       {"PLAIN bob||secret"}},
      {"after HELO", {"HELO x\r\n", "AUTH PLAIN " + GOOD_PLAIN + "\r\n"}, OK + SEQUENCE, {}},
      {"a refusal, then the session goes on",
       {"AUTH LOGIN " + B64("bob") + "\r\n", B64("guess") + "\r\n", "AUTH PLAIN\r\n",
        GOOD_PLAIN + "\r\n"},
       PASSWORD + INVALID + PLAIN_CHALLENGE + SUCCESS,
       {"LOGIN bob||guess", "PLAIN bob||secret"}},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The sink is shared by all the cases, so the logins of the one before have to go.
    logins.seen.clear();
    FakeClient client = Greeted();
    // The NOOP shows that the session takes commands again whatever the outcome was, and comparing
    // the whole text catches a surplus reply as well as a missing one.
    EXPECT_EQ(Exchange(client, c.arrivals) + Talk(client, {"NOOP\r\n"}), c.replies + OK);
    std::vector<std::string> seen;
    // Joins each login into one line in the form the table uses. The authorization stands between
    // the bars, so an empty one gives two bars together, as in PLAIN bob||secret.
    for (const auto& s : logins.seen) {
      seen.push_back(s.mechanism + " " + s.user + "|" + s.authorization + "|" + s.password);
    }
    EXPECT_EQ(seen, c.logins);
    EXPECT_FALSE(client.Closed());
    // Lets the server see the hang-up and release the session before the next case connects.
    client.HangUp();
    platform.RunUntilIdle();
  }
  // Bad input from a client is answered to the client and is not reported to the host as an error.
  EXPECT_EQ(platform.TakeErrors(), std::vector<std::string>{});
}

// Replaces all of the fixture's AUTH settings with the defaults, under which AUTH is not offered.
// The command then gets the same 500 as any unknown word, not a reply that hints at a setting.
TEST_F(AuthTest, WithoutTheSettingAuthIsAnUnknownCommandAndNotOffered) {
  server.Auth({});
  Listen();
  FakeClient client = Admit();
  EXPECT_EQ(Talk(client, {"EHLO x\r\n"}), EhloReply(true, false));
  EXPECT_EQ(Talk(client, {"AUTH PLAIN " + GOOD_PLAIN + "\r\n", "AUTH LOGIN\r\n"}),
            "500 Syntax error, command unrecognized\r\n"
            "500 Syntax error, command unrecognized\r\n");
  EXPECT_TRUE(logins.seen.empty());
}

// Goes through three setups of one server: STARTTLS with AUTH kept for TLS, implicit TLS, and
// STARTTLS with AUTH allowed in clear. Each new setup takes effect with another Listen.
TEST_F(AuthTest, OfferedOnlyOverTlsUnlessAllowedInClear) {
  server.Auth({.Offered = true, .AllowedInClear = false, .Required = false});
  Listen();
  FakeClient client = Admit();
  EXPECT_EQ(Talk(client, {"EHLO x\r\n"}), EhloReply(true, false));
  // The mechanism's name is checked before the need for TLS: X is unknown and gets 504, while
  // PLAIN and LOGIN get 538. Neither 538 is followed by a challenge, so the client is not asked
  // for a password in clear.
  EXPECT_EQ(Talk(client, {"AUTH PLAIN " + GOOD_PLAIN + "\r\n", "AUTH LOGIN\r\n", "AUTH X\r\n"}),
            NEEDS_TLS + NEEDS_TLS + UNKNOWN);
  EXPECT_TRUE(logins.seen.empty());  // nothing sent in clear is read as a login
  Talk(client, {"STARTTLS\r\n"});
  client.FinishHandshake();
  platform.RunUntilIdle();
  // After the handshake the two offers swap: STARTTLS is gone and AUTH is there.
  EXPECT_EQ(Talk(client, {"EHLO x\r\n"}), EhloReply(false, true));
  EXPECT_EQ(Talk(client, {"AUTH PLAIN " + GOOD_PLAIN + "\r\n"}), SUCCESS);
  ASSERT_EQ(logins.seen.size(), 1u);
  // The request tells the sink which TLS protocol the login came over, so a host can take that
  // into account.
  EXPECT_EQ(logins.seen[0].tlsProtocol, "TLSv1.3");

  // Implicit TLS: offered from the start.
  server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::Implicit, false});
  Listen();
  // Connects directly instead of through Admit, because with implicit TLS the handshake comes
  // before any SMTP text, the greeting included.
  FakeClient implicit = platform.Connect();
  platform.RunUntilIdle();
  implicit.FinishHandshake();
  platform.RunUntilIdle();
  // Drops the greeting, so that the next read holds the EHLO reply alone.
  implicit.Read();
  EXPECT_EQ(Talk(implicit, {"EHLO x\r\n"}), EhloReply(false, true));

  // Allowed in clear: offered beside STARTTLS.
  server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::StartTls, false});
  server.Auth({.Offered = true, .AllowedInClear = true, .Required = false});
  Listen();
  FakeClient clear = Admit();
  EXPECT_EQ(Talk(clear, {"EHLO x\r\n"}), EhloReply(true, true));
}

// Requires a login for mail, which makes MAIL a probe for whether the session still counts as
// logged in.
TEST_F(AuthTest, ALoginInClearIsForgottenAfterStartTls) {
  server.Auth({.Offered = true, .AllowedInClear = true, .Required = true});
  Listen();
  FakeClient client = Greeted();
  EXPECT_EQ(Talk(client, {"AUTH PLAIN " + GOOD_PLAIN + "\r\n"}), SUCCESS);
  Upgrade(client);
  // Had the login survived the handshake, MAIL would get 250 here.
  EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\n"}), REQUIRED);
  // AUTH is taken a second time instead of getting the 503 that a repeated login gets in the table
  // above, so the earlier login is gone entirely and not just ignored by MAIL.
  EXPECT_EQ(Talk(client, {"AUTH PLAIN " + GOOD_PLAIN + "\r\n", "MAIL FROM:<a@x>\r\n"}),
            SUCCESS + OK);
}

TEST_F(AuthTest, RequiredRefusesMailUntilALoginSucceedsAndTheEnvelopeNamesTheUser) {
  // Accepts each message and keeps the user its envelope names, so the test can tell which login a
  // message was sent under.
  struct Messages : MessageEvents {
    MessageVerdict Message(const Envelope& e) override {
      users.push_back(e.User);
      return MessageVerdict::Accept();
    }
    std::vector<std::string> users;
  } messages;
  server.AdviseMessages(messages);
  server.Auth({.Offered = true, .AllowedInClear = true, .Required = true});
  Listen();

  // A plain session takes RCPT and DATA without MAIL: they are refused too.
  FakeClient plain = Admit();
  // RCPT and DATA get 530 rather than the 503 for a wrong order, so the missing login is checked
  // before the sequence. A client that greets with HELO has no way out of this, since AUTH after
  // HELO is refused with 503.
  EXPECT_EQ(Talk(plain, {"HELO x\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n"}),
            OK + REQUIRED + REQUIRED + REQUIRED);

  FakeClient client = Greeted();
  // Needs Exchange and not Talk, because the refusal in the middle is sent only after its delay.
  // The second 530 shows that a failed login opens nothing.
  EXPECT_EQ(Exchange(client, {"MAIL FROM:<a@x>\r\n",
                              "AUTH PLAIN " + B64(std::string("\0bob\0no", 7)) + "\r\n",
                              "MAIL FROM:<a@x>\r\n"}),
            REQUIRED + INVALID + REQUIRED);
  EXPECT_EQ(Talk(client, {"AUTH PLAIN " + GOOD_PLAIN + "\r\n", "MAIL FROM:<a@x>\r\n",
                          "RCPT TO:<b@y>\r\n", "DATA\r\n", "hi\r\n.\r\n"}),
            SUCCESS + OK + OK + "354 Start mail input; end with <CRLF>.<CRLF>\r\n" +
                "250 OK Mail received\r\n");
  // One message and one user: the refused attempts before it delivered nothing.
  EXPECT_EQ(messages.users, std::vector<std::string>{"bob"});
}

TEST_F(AuthTest, ARefusalIsAnsweredAfterItsDelayWhileTheSessionsTextWaits) {
  Listen();
  FakeClient client = Greeted();
  FakeClient other = Greeted();
  // AUTH and NOOP come in one arrival, so the server already holds the NOOP while it delays the
  // refusal.
  client.Send("AUTH PLAIN " + B64(std::string("\0bob\0guess", 10)) + "\r\nNOOP\r\n");
  platform.RunUntilIdle();
  // Stops one millisecond short of the delay. Neither the refusal nor the NOOP's reply may be out
  // yet, since a reply to the NOOP would tell the client that the login had failed.
  platform.Advance(limits::AuthFailureDelay - 1);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "");
  EXPECT_EQ(Talk(other, {"NOOP\r\n"}), OK);  // others are served meanwhile
  platform.Advance(1);
  platform.RunUntilIdle();
  // The last millisecond releases both replies at once, in the order of their commands.
  EXPECT_EQ(client.Read(), INVALID + OK);
}

TEST_F(AuthTest, TheSessionsCountdownWaitsWhileTheServerDoes) {
  // The timeout is in seconds and the delay in milliseconds, so both are 1000 ms here. If the
  // session's countdown ran on during the delay, both would come due together and the client could
  // get a 421 instead of its 535.
  server.Timeout(1);  // as long as a refusal's delay
  Listen();
  FakeClient client = Greeted();
  // Both lines are held back by the delay, so there is nothing to read until the clock moves.
  EXPECT_EQ(
      Talk(client, {"AUTH PLAIN " + B64(std::string("\0bob\0guess", 10)) + "\r\n", "NOOP\r\n"}),
      "");
  platform.Advance(limits::AuthFailureDelay);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), INVALID + OK);
  // The countdown starts in full once the replies are out: another whole second without input ends
  // the session.
  platform.Advance(1000);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "421 Timeout\r\n");
}

// Counts failures over one session. Only a login that the host refuses adds to the count here:
// wrong, cancel, bad base64 and wrong again make two failures, and the next wrong login is the
// third.
TEST_F(AuthTest, TheThirdFailureEndsTheSession) {
  Listen();
  FakeClient client = Greeted();
  const std::string wrong = "AUTH PLAIN " + B64(std::string("\0bob\0guess", 10)) + "\r\n";
  // Cancels and syntax errors are no failures.
  EXPECT_EQ(Exchange(client, {wrong, "AUTH PLAIN\r\n", "*\r\n", "AUTH PLAIN x\r\n", wrong}),
            INVALID + PLAIN_CHALLENGE + CANCELLED + NOT_BASE64 + INVALID);
  EXPECT_FALSE(client.Closed());
  // The NOOP is already with the server when the third failure is answered, and it must get no
  // reply.
  client.Send(wrong + "NOOP\r\n");
  platform.RunUntilIdle();
  platform.Advance(limits::AuthFailureDelay);
  platform.RunUntilIdle();
  // The 421 takes the place of the usual 535 and comes after the same delay, so a client gains no
  // time by ending its session this way.
  EXPECT_EQ(client.Read(), TOO_MANY);
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
  // Three requests for five attempts: the cancelled and the undecodable one did not reach the
  // sink.
  EXPECT_EQ(logins.seen.size(), 3u);
}

// Checks that an undecided login holds up its own session and no other, and that the text queued
// behind it runs in order once the host decides.
TEST_F(AuthTest, AHostThatAnswersLaterWhileAnotherSessionIsServed) {
  logins.answer = nullptr;  // decisions wait in logins.pending
  Listen();
  FakeClient waiting = Greeted();
  FakeClient other = Greeted();
  waiting.Send("AUTH PLAIN " + GOOD_PLAIN + "\r\nMAIL FROM:<a@x>\r\n");
  platform.RunUntilIdle();
  ASSERT_EQ(logins.pending.size(), 1u);
  EXPECT_EQ(waiting.Read(), "");
  // A whole message goes through on the other session while the first is still undecided, so the
  // server is not blocked in the host's call.
  EXPECT_EQ(
      Talk(other, {"MAIL FROM:<c@x>\r\n", "RCPT TO:<d@y>\r\n", "DATA\r\n", "hi\r\n.\r\n"}),
      OK + OK + "354 Start mail input; end with <CRLF>.<CRLF>\r\n" + "250 OK Mail received\r\n");
  waiting.Send("RCPT TO:<b@y>\r\n");  // waits behind the login too
  platform.RunUntilIdle();
  EXPECT_EQ(waiting.Read(), "");

  logins.pending[0].Accept();
  logins.pending[0].Refuse();     // the first answer counts
  EXPECT_EQ(waiting.Read(), "");  // on the loop's next turn, not inside the host's call
  platform.RunUntilIdle();
  // The replies come in the order of the commands, AUTH, MAIL and RCPT, although the last two were
  // sent long before the decision.
  EXPECT_EQ(waiting.Read(), SUCCESS + OK + OK);
}

// The server gives the host as long as a session's timeout, 20000 ms here, and then answers 454
// itself. After that the attempt is closed, and a decision kept from it has no effect on a later
// one.
TEST_F(AuthTest, NoDecisionWithinTheTimeoutIs454AndALateAnswerChangesNothing) {
  logins.answer = nullptr;
  server.Auth({.Offered = true, .AllowedInClear = true, .Required = true});
  Listen();
  FakeClient client = Greeted();
  EXPECT_EQ(Talk(client, {"AUTH LOGIN " + B64("bob") + "\r\n", B64("secret") + "\r\n"}), PASSWORD);
  platform.Advance(19999);  // Timeout 20: the session's own countdown is stopped meanwhile
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "");
  // 19999 + 1 reaches the 20000 ms exactly. The outcome is a temporary failure and not a timeout,
  // so the session stays open.
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), UNAVAILABLE);
  EXPECT_FALSE(client.Closed());
  EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\n"}), REQUIRED);
  // The client may try again; the late answer does not decide its next login.
  EXPECT_EQ(Talk(client, {"AUTH PLAIN " + GOOD_PLAIN + "\r\n"}), "");
  ASSERT_EQ(logins.pending.size(), 2u);
  // This decision belongs to the attempt that ran out of time. If it were matched by session
  // alone, it would log the client in before the host had judged the second attempt.
  logins.pending[0].Accept();
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "");
  logins.pending[1].Accept();
  platform.RunUntilIdle();
  // And the countdown is the session's again.
  EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\n"}), SUCCESS + OK);
  // A full timeout passes again from the last command, so the session's countdown was restored and
  // not left stopped by the login.
  platform.Advance(20000);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "421 Timeout\r\n");
}

// Three ways in which the host gives no decision at all. The client gets 454 at once in each,
// without moving the clock, so the server waits neither for the decision timeout nor for a
// refusal's delay.
TEST_F(AuthTest, NoAnswerAtAllIs454) {
  struct Case {
    const char* label;
    std::function<void(const LoginRequest&, LoginDecision&)> answer;
    bool advised;
    // What the platform is expected to have been told: the text of the exception when the sink
    // throws, and nothing otherwise.
    std::vector<std::string> errors;
  };
  // The case without a sink has to stay last, because it removes the sink and nothing puts it
  // back.
  const Case cases[] = {
      {"a decision dropped unanswered", [](const LoginRequest&, LoginDecision&) {}, true, {}},
      {"a sink that throws",
       [](const LoginRequest&, LoginDecision&) { throw std::runtime_error("directory down"); },
       true,
       {"directory down"}},
      {"no sink", nullptr, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logins.answer = c.answer;
    if (!c.advised) server.UnadviseLogins(logins);
    Listen();
    FakeClient client = Greeted();
    // The NOOP's reply shows that a host's failure costs the client neither its session nor any
    // wait.
    EXPECT_EQ(Talk(client, {"AUTH PLAIN " + GOOD_PLAIN + "\r\n", "NOOP\r\n"}), UNAVAILABLE + OK);
    EXPECT_EQ(platform.TakeErrors(), c.errors);
  }
}

// Covers decisions that outlast what they were for: a session ended by a restart, a client that
// hung up, and a server that no longer exists. The pending decisions are kept throughout, so their
// indexes count over the whole test.
TEST_F(AuthTest, AnAnswerForASessionThatHasGoneIsIgnored) {
  logins.answer = nullptr;
  Listen();
  FakeClient first = Greeted();
  Talk(first, {"AUTH PLAIN " + GOOD_PLAIN + "\r\n"});
  Listen();                     // a restart ends the session
  FakeClient next = Greeted();  // and the slot has a new one, deciding its own login
  // Wrong credentials, so that a stale acceptance would show up as a success this client should
  // not get.
  EXPECT_EQ(Talk(next, {"AUTH PLAIN " + B64(std::string("\0eve\0guess", 10)) + "\r\n"}), "");
  ASSERT_EQ(logins.pending.size(), 2u);
  logins.pending[0].Accept();
  platform.RunUntilIdle();
  EXPECT_EQ(first.Read() + next.Read(), "");  // the stale answer decides nothing
  // The session's own decision still works after the stale one was ignored.
  logins.pending[1].Refuse();
  platform.RunUntilIdle();
  platform.Advance(limits::AuthFailureDelay);
  platform.RunUntilIdle();
  EXPECT_EQ(next.Read(), INVALID);

  // A client that hangs up while its login is decided, or its refusal waits, frees its slot.
  for (const char* password : {"secret", "guess"}) {
    // The first round leaves the decision open, as answer is still null; the second refuses at
    // once, so the client leaves while the refusal's delay runs.
    if (std::string(password) == "guess")
      logins.answer = [](auto&, LoginDecision& d) { d.Refuse(); };
    FakeClient leaving = Greeted();
    Talk(leaving, {"AUTH PLAIN " + B64(std::string("\0bob\0", 5) + password) + "\r\n"});
    // Clears the events of connecting, so the check below sees the hang-up alone.
    events.Take();
    leaving.HangUp();
    platform.RunUntilIdle();
    // The count falls to 1, the client named next, which is still connected. It does so before the
    // clock moves, so the slot is freed without waiting for the decision or the delay.
    EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 1"}) << password;
    // Lets the delay of the second round run out on a session that has ended; it must not write to
    // it.
    platform.Advance(limits::AuthFailureDelay);
    platform.RunUntilIdle();
    EXPECT_EQ(leaving.Read(), "");
  }
  logins.answer = nullptr;

  // An answer after the instance is gone.
  {
    // A second server on the same platform with its own port, so that it can be destroyed while
    // the fixture's server stays.
    auto gone = std::make_unique<SMTPServer>(platform);
    gone->AdviseLogins(logins);
    gone->Auth({.Offered = true, .AllowedInClear = true, .Required = false});
    gone->ServerPort(2525);
    gone->ServerListen();
    FakeClient client = platform.Connect(2525);
    platform.RunUntilIdle();
    Talk(client, {"EHLO x\r\n", "AUTH PLAIN " + GOOD_PLAIN + "\r\n"});
    // The four are first, next, the leaving client with the password secret, and this one. The
    // leaving client with guess was refused at once and left nothing pending.
    ASSERT_EQ(logins.pending.size(), 4u);
    gone.reset();
  }
  // The decision outlives the server it came from, so answering it must reach neither the server
  // nor its sessions.
  logins.pending.back().Accept();
  platform.RunUntilIdle();
  EXPECT_EQ(platform.TakeErrors(), std::vector<std::string>{});
}

TEST_F(AuthTest, ResponseLinesMayBeLongButAreBounded) {
  Listen();
  // A response of exactly the bound: its login is read whole.
  const std::string password(limits::MaxAuthLine / 4 * 3 - 5, 'p');
  // Base64 turns 3 bytes into 4 characters, and 5 bytes go to the part before the password. With a
  // bound of 16, for example, that is 16 / 4 * 3 = 12 bytes, 7 of them password, and 16 characters
  // without padding.
  const std::string longest = B64(std::string("\0bob\0", 5) + password);
  // Holds only while the bound is a multiple of four; the checks below rest on it.
  ASSERT_EQ(longest.size(), limits::MaxAuthLine);
  FakeClient client = Greeted();
  // INVALID is the wanted reply: the response was read in full and reached the sink, which refuses
  // this password. The session can afford it twice, as a third refusal would end it.
  EXPECT_EQ(Exchange(client, {"AUTH PLAIN\r\n", longest + "\r\n"}), PLAIN_CHALLENGE + INVALID);
  ASSERT_EQ(logins.seen.size(), 1u);
  EXPECT_EQ(logins.seen[0].password, password);
  // Also when it comes in pieces, and waits in the line buffer.
  EXPECT_EQ(
      Exchange(client, {"AUTH PLAIN\r\n", longest.substr(0, 6000), longest.substr(6000), "\r\n"}),
      PLAIN_CHALLENGE + INVALID);
  ASSERT_EQ(logins.seen.size(), 2u);
  // Cut at 6000 and with its line end arriving alone, the response must still come together
  // unchanged.
  EXPECT_EQ(logins.seen[1].password, password);
  // One byte more is discarded to its end and ends the exchange.
  EXPECT_EQ(Exchange(client, {"AUTH PLAIN\r\n", longest + "A\r\n", "NOOP\r\n"}),
            PLAIN_CHALLENGE + "501 Authentication response too long\r\n" + OK);
  // The AUTH command is a command line.
  EXPECT_EQ(Talk(client, {"AUTH PLAIN " + std::string(limits::MaxCommandLine, 'A') + "\r\n"}),
            "500 Syntax error, command unrecognized\r\n");
  // Neither the response over the bound nor the overlong command got as far as the sink.
  EXPECT_EQ(logins.seen.size(), 2u);
}

// Looks into the session's own buffers after a login, for the two places where its text may have
// stayed: the arrival as received and the line buffer that holds an unfinished line.
TEST_F(AuthTest, TheLoginIsWipedFromTheSessionsBuffers) {
  Listen();
  FakeClient client = Greeted();
  const std::string response = B64("secret");
  // Split, so that part of the line waits in the line buffer.
  Exchange(client, {"AUTH LOGIN " + B64("bob") + "\r\n", response.substr(0, 3),
                    response.substr(3) + "\r\nNOOP\r\n"});
  // The sessions' data lies in arrays indexed by slot, and the single client has slot 0.
  const SMTPServerModule& table = Table();
  for (const std::string* text : {&table.Received[0], &table.LineBuffer[0]}) {
    // Searches for the part after the third character, because the response came in two arrivals
    // and may not stand whole in either buffer.
    EXPECT_EQ(text->find(response.substr(3)), std::string::npos);
    EXPECT_EQ(text->find(B64("bob")), std::string::npos);
  }
  EXPECT_NE(table.Received[0].find("NOOP"), std::string::npos);  // the rest is as it came
  // The user name that LOGIN keeps between its two steps is cleared as well.
  EXPECT_TRUE(table.State(0).Auth.LoginUser.Empty());
}

// TLS required without a certificate too: MAIL would get 530 and STARTTLS 454, for ever.
TEST_F(AuthTest, ServerListenRefusesSettingsNoClientCouldUse) {
  // A complete certificate setting, so that the first case can fail for its AUTH settings alone.
  const TlsSettings certificate{"/tls/chain.pem", "/tls/key.pem", TlsMode::StartTls, false};
  struct Case {
    const char* label;
    AuthSettings auth;
    TlsSettings tls;
    // A part of the error's text that tells one refusal from another.
    const char* says;
  };
  const Case cases[] = {
      {"required, not offered",
       {.Offered = false, .AllowedInClear = false, .Required = true},
       certificate,
       "required but not offered"},
      {"over TLS only, without a certificate",
       {.Offered = true, .AllowedInClear = false, .Required = false},
       {},
       "no TLS certificate"},
      {"TLS required, without a certificate",
       {},
       {"", "", TlsMode::StartTls, true},
       "TLS is required but no TLS certificate"},
      {"TLS required, implicit, without a certificate",
       {.Offered = true, .AllowedInClear = true, .Required = true},
       {"", "", TlsMode::Implicit, true},
       "TLS is required but no TLS certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both settings are replaced whole in each round, so nothing carries over from the fixture or
    // the case before.
    server.Auth(c.auth);
    server.Tls(c.tls);
    try {
      server.ServerListen();
      // Reached only if ServerListen returns; without it a setting wrongly taken would pass
      // unnoticed.
      ADD_FAILURE() << "listened";
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), ErrorNumber::InvalidArgument);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_TRUE(platform.Connect().Refused());  // nothing listens
    EXPECT_TRUE(events.Take().empty());
  }
}

// Runs a login and a message, collects the text that comes out by the other ways (replies,
// envelope, events and reported errors) and searches it for the password in clear and encoded.
TEST_F(AuthTest, NoSecretGoesAnywhereButTheSink) {
  struct Messages : MessageEvents {
    MessageVerdict Message(const Envelope& e) override {
      // Gathers the text fields of the envelope and the body, so a password that slipped into one
      // of them is found.
      seen += e.Sender + e.User + e.Greeting + std::string(e.Body);
      return MessageVerdict::Accept();
    }
    std::string seen;
  } messages;
  server.AdviseMessages(messages);
  // Accepts and then throws, which makes one login yield both a success and an error report. The
  // decision made before the exception stands.
  logins.answer = [](const LoginRequest& r, LoginDecision& d) {
    if (r.Password == "hunter2") d.Accept();
    throw std::runtime_error("sink failed for " + r.User);  // an error the host makes
  };
  Listen();
  FakeClient client = Greeted();
  const std::string plain = B64(std::string("\0bob\0hunter2", 12));
  const std::string replies =
      Talk(client, {"AUTH LOGIN\r\n", B64("bob") + "\r\n", B64("hunter2") + "\r\n",
                    "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", "hi\r\n.\r\n"});
  std::string everything = replies + messages.seen;
  for (const auto& e : events.Take()) everything += e;
  for (const auto& e : platform.TakeErrors()) everything += e;
  for (const std::string& secret : {std::string("hunter2"), B64("hunter2"), plain}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
  // Guards the search above: had the login failed, finding no password would prove little.
  EXPECT_NE(replies.find(SUCCESS), std::string::npos);
}

}  // namespace
}  // namespace smtp::test
