// The component on the real platform: whole sessions over loopback, as clients see them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "PlatformFixture.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/control/SMTPServer.h"
#include "testkit/RecordingEvents.h"

namespace smtp::testing {
namespace {

using std::chrono::milliseconds;

// The hyphen after 220 marks a reply line that others follow, the space marks the last one.
// Waiting for the "220 SMTP Server ready" line therefore takes in the whole greeting.
const std::string kGreeting =
    "220-Zarvel SMTP OCX v1.0\r\n"
    "220-eMail: mail@smtp.invalid\r\n"
    "220 SMTP Server ready\r\n";

class ServerOverSocketsTest : public PlatformFixture {
 protected:
  void SetUp() override {
    listener.reset();  // the component brings its own
    server = std::make_unique<SMTPServer>(*platform);
    server->Advise(events);
    server->UserControl_InitProperties();
    // Port 0 lets the system choose a free port, so tests do not collide with other programs;
    // Start returns the number it chose.
    server->ServerPort(0);
    server->LocalIP("127.0.0.1");
  }
  // Ends the server before the events object and the base fixture's platform, both of which it was
  // given, are destroyed.
  void TearDown() override { server.reset(); }

  uint16_t Start() {
    server->ServerListen();
    return static_cast<uint16_t>(server->ListeningPort());
  }
  int16_t Sessions() const { return server->SessionTable().SessionCount; }

  testkit::RecordingEvents events;
  std::unique_ptr<SMTPServer> server;
};

// One command and its one reply line.
std::string Say(LoopbackClient& client, const std::string& line) {
  // Reads up to the first line end, so a reply of several lines would leave its rest to be taken
  // for the next command's answer. The greeting is read separately for that reason.
  client.Send(line + "\r\n");
  return client.ReadUntil("\r\n");
}

// A whole transaction; returns every reply, in order.
std::string SendMail(LoopbackClient& client, const std::string& body) {
  // Needs a fresh connection, since it waits for the greeting first. The body is sent as given: a
  // line that starts with a dot must already have it doubled, and the line end before the closing
  // dot is added here.
  std::string replies = client.ReadUntil("220 SMTP Server ready\r\n");
  replies += Say(client, "HELO client");
  replies += Say(client, "MAIL FROM:<a@example.com>");
  replies += Say(client, "RCPT TO:<b@example.com>");
  replies += Say(client, "DATA");
  client.Send(body + "\r\n.\r\n");
  replies += client.ReadUntil("\r\n");
  replies += Say(client, "QUIT");
  return replies;
}

// What SendMail returns when all goes well: the greeting, 250 for HELO, MAIL and RCPT, then the
// answers to DATA, the body and QUIT. It is built from kGreeting, which must stay defined above
// it.
const std::string kTranscript = kGreeting +
                                "250 Ok\r\n250 Ok\r\n250 Ok\r\n"
                                "354 Start mail input; end with <CRLF>.<CRLF>\r\n"
                                "250 OK Mail received\r\n221 Goodbye\r\n";

// Behind a load balancer: its PROXY header and the client's commands in one write, a balancer
// not trusted, and the health check's LOCAL header.
TEST_F(ServerOverSocketsTest, ProxyHeadersFromTrustedBalancersOnly) {
  // Keeps the address and port the server reports for each message's client and accepts every
  // message.
  struct Recorded : MessageEvents {
    std::vector<std::string> clients;
    MessageVerdict Message(const Envelope& e) override {
      clients.push_back(e.ClientAddress + " " + std::to_string(e.ClientPort));
      return MessageVerdict::Accept();
    }
  } messages;
  server->AdviseMessages(messages);
  server->Proxy({{"127.0.0.0/8"}});
  uint16_t port = Start();
  // The length is passed because the literal holds zero bytes; without it the string would end
  // after the first four characters. The 16 bytes are the 12-byte signature and four more, the
  // last two giving a length of zero, so the SMTP commands follow directly.
  const std::string v2Local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
  auto replies = WhileLooping([&] {
    LoopbackClient proxied(port);
    proxied.Send(
        "PROXY TCP6 2001:db8::7 2001:db8::1 40001 25\r\nHELO c\r\nMAIL FROM:<a@x>\r\n"
        "RCPT TO:<b@y>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n");
    std::string all = proxied.ReadToEnd();
    LoopbackClient check(port);
    // A LOCAL header carries no client address, so the server must report the connection's real
    // one. The client's own port is appended to the replies to bring it out for the comparison.
    check.Send(v2Local + "HELO check\r\nMAIL FROM:<c@x>\r\nRCPT TO:<d@y>\r\nDATA\r\n.\r\nQUIT\r\n");
    all += check.ReadToEnd();
    return all + std::to_string(check.LocalPort());
  });
  const std::string transcript = kGreeting +
                                 "250 Ok\r\n250 Ok\r\n250 Ok\r\n"
                                 "354 Start mail input; end with <CRLF>.<CRLF>\r\n"
                                 "250 OK Mail received\r\n221 Goodbye\r\n";
  EXPECT_EQ(replies.substr(0, 2 * transcript.size()), transcript + transcript);
  EXPECT_EQ(messages.clients,
            (std::vector<std::string>{"2001:db8::7 40001",
                                      "127.0.0.1 " + replies.substr(2 * transcript.size())}));

  server->Proxy({{"10.0.0.0/8", "::1"}});  // 127.0.0.1 is not among them
  // The server listens again here and the port is read anew, as the earlier number need not hold.
  port = Start();
  events.log.clear();
  auto untrusted = WhileLooping([&] {
    LoopbackClient stranger(port);
    stranger.Send("PROXY TCP4 203.0.113.7 127.0.0.1 40001 25\r\n");
    std::string got = stranger.ReadToEnd();
    // Either way of closing counts: a socket closed with received data still unread can reach the
    // peer as a reset instead of an orderly end.
    return got + (stranger.Ended() || stranger.WasReset() ? "closed" : "open");
  });
  EXPECT_EQ(untrusted, "closed");
  // The untrusted peer gets no greeting and raises no event, not even a change in the number of
  // connections.
  EXPECT_TRUE(events.log.empty());
  // The recorder is a local object and the server lives on until TearDown, so it has to be
  // withdrawn first.
  server->UnadviseMessages(messages);
}

TEST_F(ServerOverSocketsTest, AFullDialogueDeliversTheMessageAndEndsTheSession) {
  const uint16_t port = Start();
  LoopbackClient client(port);
  auto replies = WhileLooping([&] {
    auto all = SendMail(client, "Subject: hi\r\n\r\nHello\r\n..dot line");
    return all + client.ReadToEnd();
  });
  EXPECT_EQ(replies, kTranscript);
  EXPECT_TRUE(client.Ended());
  // The doubled dot arrives as a single one, and the line end before the closing dot is not part
  // of the message.
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"Startup", "Connections 1",
                                      "NewMailData FROM:<a@example.com>|TO:<b@example.com>|"
                                      "Subject: hi\r\n\r\nHello\r\n.dot line",
                                      "Connections 0"}));
}

TEST_F(ServerOverSocketsTest, ClientsThatArriveWhileOneIsRejectedAreEachAcceptedOrRejected) {
  server->MaxConnection(0);  // one session at a time
  const uint16_t port = Start();
  // Connects before the others and so takes the only place; its greeting is awaited before the
  // crowd arrives.
  LoopbackClient holder(port);
  auto outcomes = WhileLooping([&] {
    holder.ReadUntil("220 SMTP Server ready\r\n");
    std::vector<std::string> seen;
    std::vector<LoopbackClient> crowd;
    // All 40 connect before the first one is read, so that many are waiting while the server is
    // busy rejecting one.
    for (int i = 0; i < 40; ++i) crowd.emplace_back(port);
    for (auto& client : crowd) seen.push_back(client.ReadToEnd(std::chrono::seconds(20)));
    return seen;
  });
  for (const auto& seen : outcomes) {
    EXPECT_EQ(seen, "421 No more user. Try again later!\r\n");
  }
  EXPECT_EQ(Sessions(), 1);
  // The one admitted session is still served.
  auto reply = WhileLooping([&] { return Say(holder, "NOOP"); });
  EXPECT_EQ(reply, "250 Ok\r\n");
}

TEST_F(ServerOverSocketsTest, ThirtyTwoSessionsWorkAtOnceAndTheThirtyThirdIsTurnedAway) {
  // The limit admits one session more than its value: 31 gives 32 sessions, as 0 gives one above.
  server->MaxConnection(31);
  const uint16_t port = Start();
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < 32; ++i) clients.emplace_back(port);
  auto result = WhileLooping([&] {
    // Once all 32 greetings are in, every place is taken, so the extra client is certain to be the
    // one too many.
    for (auto& client : clients) client.ReadUntil("220 SMTP Server ready\r\n");
    LoopbackClient extra(port);
    std::string turnedAway = extra.ReadToEnd();
    // Every one of the 32 still completes a whole transaction, all at the same time.
    std::vector<std::string> transcripts(clients.size());
    // The transcripts are sized beforehand and each thread writes only its own element, so no lock
    // is needed. The index is captured by value because the loop goes on changing it.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&, i] {
        auto& c = clients[i];
        std::string t = Say(c, "HELO c");  // one statement each: the order is the wire's
        t += Say(c, "MAIL FROM:<s" + std::to_string(i) + ">");
        t += Say(c, "RCPT TO:<r>");
        t += Say(c, "DATA");
        c.Send("message " + std::to_string(i) + "\r\n.\r\n");
        t += c.ReadUntil("\r\n");
        t += Say(c, "QUIT");
        transcripts[i] = t;
      });
    }
    for (auto& thread : threads) thread.join();
    return std::make_pair(turnedAway, transcripts);
  });
  EXPECT_EQ(result.first, "421 No more user. Try again later!\r\n");
  for (const auto& t : result.second) {
    EXPECT_EQ(t,
              "250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Start mail input; end with <CRLF>.<CRLF>\r\n"
              "250 OK Mail received\r\n221 Goodbye\r\n");
  }
  // The sessions overlap and their messages arrive in no fixed order, so they are counted and not
  // compared with a list.
  size_t delivered = 0;
  for (const auto& line : events.log) delivered += line.starts_with("NewMailData ") ? 1 : 0;
  EXPECT_EQ(delivered, 32u);
  // The clients can have their last reply before the server has dropped the sessions, so the loop
  // runs on until the table is empty.
  EXPECT_TRUE(RunUntil([&] { return Sessions() == 0; }));
}

TEST_F(ServerOverSocketsTest, AClientSendingOneByteAtATimeIsServedAlike) {
  const uint16_t port = Start();
  LoopbackClient client(port);
  auto replies = WhileLooping([&] {
    std::string all = client.ReadUntil("220 SMTP Server ready\r\n");
    const std::string script =
        "HELO x\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nDATA\r\n";
    // Sending single bytes can split a command, a CR from its LF, or the closing dot from its line
    // ends, at any point.
    for (char c : script) client.Send(std::string(1, c));
    all += client.ReadUntil("<CRLF>.<CRLF>\r\n");
    for (char c : std::string("one\r\n..two\r\n.\r\nQUIT\r\n")) client.Send(std::string(1, c));
    return all + client.ReadToEnd();
  });
  EXPECT_EQ(replies, kTranscript);
  // The four entries are Startup, Connections 1, the message and Connections 0, which puts the
  // message at index 2.
  ASSERT_EQ(events.log.size(), 4u);
  EXPECT_EQ(events.log[2], "NewMailData FROM:<a@example.com>|TO:<b@example.com>|one\r\n.two");
}

TEST_F(ServerOverSocketsTest, ATwentyMebibyteMessageArrivesWhole) {
  const uint16_t port = Start();
  std::string body;
  // Numbered lines make every part of the body different, so a lost, repeated or moved block
  // changes the comparison.
  for (int i = 0; body.size() < (20u << 20); ++i) body += "line " + std::to_string(i) + "\r\n";
  // Drops the last line end, because SendMail adds one before the closing dot.
  body.resize(body.size() - 2);
  size_t deliveredSize = 0;
  bool same = false;
  // Compares inside the handler and keeps only the size and the result, so a failure does not
  // print 20 MiB.
  events.onNewMailData = [&](Variant&, Variant&, std::string& MsgBody) {
    deliveredSize = MsgBody.size();
    same = MsgBody == body;
  };
  LoopbackClient client(port);
  auto replies = WhileLooping([&] { return SendMail(client, body); });
  EXPECT_EQ(replies, kTranscript);
  EXPECT_EQ(deliveredSize, body.size());
  EXPECT_TRUE(same);
}

// A message over the 64 MiB limit is refused, and the next one in the same session arrives whole.
TEST_F(ServerOverSocketsTest, AMessageAfterAnOversizedOneArrivesWhole) {
  const uint16_t port = Start();
  // With its CRLF each line takes 1024 bytes, so 65536 of them are exactly 64 MiB. The loop below
  // adds one more, giving 67109888 bytes, 1024 over the limit.
  const std::string line(1022, 'o');
  std::string tooBig;
  tooBig.reserve((64u << 20) + 2048);
  while (tooBig.size() <= (64u << 20)) tooBig += line + "\r\n";
  const std::string body = "after\r\n..dot\r\n" + line;
  std::vector<std::string> delivered;
  events.onNewMailData = [&](Variant&, Variant&, std::string& MsgBody) {
    delivered.push_back(MsgBody);
  };
  LoopbackClient client(port);
  auto replies = WhileLooping([&] {
    std::string all = client.ReadUntil("220 SMTP Server ready\r\n");
    // DATA is accepted without HELO, MAIL or RCPT before it, which keeps this dialogue short.
    all += Say(client, "DATA");
    // The text already ends in a line end, so the dot line alone closes it. The refusal is read
    // after everything has been sent.
    client.Send(tooBig + ".\r\n", std::chrono::seconds(60));
    all += client.ReadUntil("\r\n", std::chrono::seconds(60));
    all += Say(client, "DATA");
    client.Send(body + "\r\n.\r\n");
    all += client.ReadUntil("\r\n");
    return all + Say(client, "QUIT");
  });
  EXPECT_EQ(replies, kGreeting +
                         "354 Start mail input; end with <CRLF>.<CRLF>\r\n"
                         "552 Message size exceeds fixed maximum message size\r\n"
                         "354 Start mail input; end with <CRLF>.<CRLF>\r\n"
                         "250 OK Mail received\r\n221 Goodbye\r\n");
  // The handler is called for the second message only; nothing of the refused one may reach it or
  // be left in front of the next.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], "after\r\n.dot\r\n" + line);
}

TEST_F(ServerOverSocketsTest, APeerThatHangsUpAnywhereEndsItsSessionOnceAndOthersGoOn) {
  struct Case {
    const char* name;
    std::string sent;  // then the client is gone
    bool reset;
  };
  // None of these inputs completes a message, so no mail event may come from them.
  const std::vector<Case> cases = {
      {"mid-line", "HELO half a li", false},
      {"mid-DATA", "HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\npart of a body\r\n", false},
      {"while a reply is sent", "NOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\n", true},
      {"reset mid-DATA", "DATA\r\nsome text", true},
  };
  const uint16_t port = Start();
  LoopbackClient bystander(port);
  // Waits until the bystander has its session, so each client below is the second one and the
  // counts go from 2 back to 1.
  WhileLooping([&] { return bystander.ReadUntil("220 SMTP Server ready\r\n"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.Take();
    {
      LoopbackClient client(port);
      WhileLooping([&] { return client.ReadUntil("220 SMTP Server ready\r\n"); });
      client.Send(c.sent);
      if (c.reset) client.Reset();
    }
    ASSERT_TRUE(RunUntil([&] { return Sessions() == 1; }));
    // The condition is never true, so this runs the loop for the full 50 ms, time for a second end
    // of the same session to show up in the log.
    RunUntil([] { return false; }, milliseconds(50));  // nothing more may follow
    auto log = events.Take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Connections 2");
    EXPECT_EQ(log.back(), "Connections 1");
    for (const auto& line : log) EXPECT_FALSE(line.starts_with("NewMail")) << line;
  }
  EXPECT_EQ(WhileLooping([&] { return Say(bystander, "NOOP"); }), "250 Ok\r\n");
}

TEST_F(ServerOverSocketsTest, AFailingHostHandlerIsReportedAndTheSessionGoesOn) {
  std::vector<std::string> errors;
  // Collects what the loop reports, so the test can see that the handler's exception arrives there
  // exactly once.
  Loop().OnError([&](std::exception_ptr error) { errors.push_back(DescribeError(error)); });
  events.onNewMailData = [](Variant&, Variant&, std::string&) {
    throw std::runtime_error("the host's handler broke");
  };
  const uint16_t port = Start();
  LoopbackClient client(port);
  auto replies = WhileLooping([&] {
    std::string all = client.ReadUntil("220 SMTP Server ready\r\n");
    all += Say(client, "DATA");
    client.Send("text\r\n.\r\n");
    all += client.ReadUntil("\r\n");
    all += Say(client, "NOOP");
    return all;
  });
  // The client is told the mail was received although the handler threw, and the session goes on
  // to answer NOOP.
  EXPECT_EQ(replies, kGreeting +
                         "354 Start mail input; end with <CRLF>.<CRLF>\r\n"
                         "250 OK Mail received\r\n250 Ok\r\n");
  EXPECT_EQ(errors, std::vector<std::string>{"the host's handler broke"});
  EXPECT_EQ(Sessions(), 1);
}

TEST_F(ServerOverSocketsTest, ASilentSessionEndsWithTheTimeoutReply) {
  server->Timeout(1);
  const uint16_t port = Start();
  LoopbackClient client(port);
  // The client sends nothing. The ten seconds only bound the wait; the server must have ended the
  // session before they run out.
  auto seen = WhileLooping([&] { return client.ReadToEnd(std::chrono::seconds(10)); });
  EXPECT_EQ(seen, kGreeting + "421 Timeout\r\n");
  EXPECT_TRUE(client.Ended());
  EXPECT_EQ(Sessions(), 0);
}

TEST_F(ServerOverSocketsTest, ServerCloseStopsAdmissionWhileOpenSessionsGoOn) {
  const uint16_t port = Start();
  LoopbackClient open(port);
  WhileLooping([&] { return open.ReadUntil("220 SMTP Server ready\r\n"); });
  server->ServerClose();
  // The client's constructor throws when it cannot connect, which shows that the listening port is
  // closed while the earlier session is still open.
  EXPECT_THROW(LoopbackClient late(port), std::runtime_error);  // refused
  auto replies = WhileLooping([&] {
    std::string all = Say(open, "HELO x");
    all += Say(open, "QUIT");
    return all + open.ReadToEnd();
  });
  EXPECT_EQ(replies, "250 Ok\r\n221 Goodbye\r\n");
  EXPECT_EQ(Sessions(), 0);
}

TEST_F(ServerOverSocketsTest, ARestartOnTheSamePortListensAtOnce) {
  // The system's choice lies above what the 16-bit property holds: find a free one below it.
  std::random_device seed;
  std::mt19937 pick(seed());
  int16_t port = 0;
  // The port stays 0 until a listen succeeds, which also ends the loop. A port in use makes
  // ServerListen throw, and another number is drawn, up to 100 times.
  for (int attempt = 0; attempt < 100 && port == 0; ++attempt) {
    server->ServerPort(
        static_cast<int16_t>(std::uniform_int_distribution<int>(20000, 32000)(pick)));
    try {
      server->ServerListen();
      port = server->ServerPort();
    } catch (const SMTPError&) {
    }
  }
  ASSERT_NE(port, 0);
  const auto wire = static_cast<uint16_t>(port);
  LoopbackClient first(wire);
  // Runs a session to its very end, so that the restart meets a port with a finished connection on
  // it.
  WhileLooping([&] {
    std::string all = SendMail(first, "one");
    return all + first.ReadToEnd();
  });
  server->ServerClose();
  ASSERT_NO_THROW(server->ServerListen());  // its old sessions' ends wait in TIME_WAIT
  EXPECT_EQ(server->ListeningPort(), port);
  LoopbackClient second(wire);
  EXPECT_EQ(WhileLooping([&] { return SendMail(second, "two"); }), kTranscript);
}

}  // namespace
}  // namespace smtp::testing
