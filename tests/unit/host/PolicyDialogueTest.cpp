// Policy servers in the dialogue, on the fake platform: a scripted server answers each request,
// or is down, slow, talks nonsense or hangs up, and the client hears what the answer means.
#include "host/PolicyStages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/PolicyProtocol.h"
#include "host/StageChain.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

using Attributes = std::map<std::string, std::string>;

// The test's policy server: it takes every connection made to it (or refuses it while down),
// reads each request, and sends answer's text for it ("" sends nothing: a slow server).
struct ScriptedPolicyServer {
  testkit::FakePlatform& platform;
  std::function<std::string(const Attributes&)> answer;
  bool down = false;
  std::vector<Attributes> requests;  // every request heard, in order
  std::map<size_t, std::string> unread;

  static Attributes Parse(const std::string& block) {
    Attributes attributes;
    size_t start = 0;
    while (start < block.size()) {
      const size_t end = block.find('\n', start);
      const std::string line = block.substr(start, end - start);
      const size_t equals = line.find('=');
      attributes[line.substr(0, equals)] = line.substr(equals + 1);
      start = end + 1;
    }
    return attributes;
  }

  // Accepts what connects and answers what is asked; whether it did anything.
  bool Serve() {
    bool acted = false;
    for (size_t i = 0; i < platform.outbound.size(); ++i) {
      auto& peer = platform.outbound[i];
      if (peer.Connecting()) {
        down ? peer.Refuse() : peer.Accept();
        acted = true;
      }
      if (!peer.Open()) continue;
      std::string& text = unread[i];
      text += peer.Read();
      for (size_t end; (end = text.find("\n\n")) != std::string::npos;) {
        requests.push_back(Parse(text.substr(0, end + 1)));
        text.erase(0, end + 2);
        const std::string reply = answer(requests.back());
        if (!reply.empty()) peer.Send(reply);
        acted = true;
      }
    }
    return acted;
  }
};

std::function<std::string(const Attributes&)> At(std::string state, std::string action) {
  return [=](const Attributes& request) {
    return "action=" + (request.at("protocol_state") == state ? action : "DUNNO") + "\n\n";
  };
}

const std::vector<std::string> kMessage = {
    "EHLO client.example\r\n",          "MAIL FROM:<a@sender.example> SIZE=20\r\n",
    "RCPT TO:<b@rcpt.example>\r\n",     "DATA\r\n",
    "Subject: t\r\n\r\nhello\r\n.\r\n",
};

// One component on the fake platform asking one scripted policy server.
struct Rig {
  // option: the --policy text (default stage rcpt).
  explicit Rig(const std::string& option) {
    std::string error;
    auto parsed = host::ParsePolicyOption(option, &error);
    EXPECT_TRUE(parsed) << error;
    if (!parsed) return;
    stages = std::make_unique<host::PolicyStages>(
        platform, *parsed, [this](const std::string& line) { errors.push_back(line); }, 7);
    host::StageChain chain;
    chain.Add(stages->Link());
    sink = chain.Compose();
    server.Advise(events);
    server.ServerPort(25);
    server.Timeout(20);
    server.SaveMessage(false);
    server.AdviseStages(sink);
    server.ServerListen();
    Pump();
    events.Take();
  }

  // Runs the loop and the policy server until neither has anything left to do.
  void Pump() {
    do {
      platform.RunUntilIdle();
    } while (policy.Serve());
  }

  std::string Say(testkit::FakeClient& client, const std::vector<std::string>& arrivals) {
    for (const auto& text : arrivals) {
      client.Send(text);
      Pump();
    }
    return client.Read();
  }

  testkit::FakeClient Greeted() {
    auto client = platform.Connect();
    Pump();
    client.Read();
    return client;
  }

  bool Delivered() {
    bool delivered = false;
    for (const auto& event : events.Take()) delivered |= event.starts_with("NewMailData");
    return delivered;
  }

  testkit::FakePlatform platform;
  testkit::RecordingEvents events;
  ScriptedPolicyServer policy{platform, At("", "DUNNO"), false, {}, {}};
  std::vector<std::string> errors;
  std::unique_ptr<host::PolicyStages> stages;
  StageEvents sink;
  SMTPServer server{platform};  // last: gone first
};

// The reply to each command of kMessage, after the greeting's.
std::vector<std::string> Replies(const std::string& transcript) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < transcript.size()) {
    const size_t end = transcript.find("\r\n", start);
    const std::string line = transcript.substr(start, end - start);
    if (line.size() > 3 && line[3] == ' ') lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

TEST(PolicyDialogueTest, EachAnswerAtEachStage) {
  struct Case {
    const char* option;
    std::string state;
    std::string action;
    size_t command;     // which of kMessage hears it (0 EHLO ... 4 the message's end)
    std::string reply;  // its reply
    bool delivered;
    std::string error;  // part of the error line, or "" for none
  };
  const std::vector<Case> cases = {
      {"inet:127.0.0.1:10023", "RCPT", "DUNNO", 2, "250 Ok", true, ""},
      {"inet:127.0.0.1:10023", "RCPT", "OK", 2, "250 Ok", true, ""},
      {"inet:127.0.0.1:10023", "RCPT", "REJECT go away", 2, "554 go away", false, ""},
      {"inet:127.0.0.1:10023", "RCPT", "DEFER_IF_PERMIT Greylisted", 2, "450 Greylisted", false,
       ""},
      {"inet:127.0.0.1:10023", "RCPT", "551 5.7.1 elsewhere", 2, "551 elsewhere", false, ""},
      {"inet:127.0.0.1:10023", "RCPT", "HOLD", 2, "250 Ok", true, "\"HOLD\", which this program"},
      {"inet:127.0.0.1:10023", "RCPT", "WARN odd", 2, "250 Ok", true, "WARN odd"},
      {"inet:127.0.0.1:10023", "RCPT", "SHRUG", 2, "451 Policy check unavailable", false,
       "\"SHRUG\" is no action"},
      {"inet:127.0.0.1:10023,mail", "MAIL", "REJECT no", 1, "554 no", false, ""},
      // A refused greeting changes nothing else: the mail still goes, as without a greeting.
      {"inet:127.0.0.1:10023,helo", "EHLO", "REJECT no", 0, "554 no", true, ""},
      {"inet:127.0.0.1:10023,data", "DATA", "DEFER later", 3, "450 later", false, ""},
      {"inet:127.0.0.1:10023,eom", "END-OF-MESSAGE", "REJECT no", 4, "554 no", false, ""},
      {"inet:127.0.0.1:10023,eom", "END-OF-MESSAGE", "DUNNO", 4, "250 OK Mail received", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.action);
    Rig rig(c.option);
    rig.policy.answer = At(c.state, c.action);
    auto client = rig.Greeted();
    const auto replies = Replies(rig.Say(client, kMessage));
    ASSERT_GT(replies.size(), c.command);
    EXPECT_EQ(replies[c.command].substr(0, c.reply.size()), c.reply) << replies[c.command];
    EXPECT_EQ(rig.Delivered(), c.delivered);
    if (c.error.empty()) {
      EXPECT_TRUE(rig.errors.empty()) << rig.errors.front();
    } else {
      ASSERT_EQ(rig.errors.size(), 1u);
      EXPECT_NE(rig.errors[0].find(c.error), std::string::npos) << rig.errors[0];
    }
    ASSERT_FALSE(rig.policy.requests.empty());
    EXPECT_EQ(rig.policy.requests.back().at("protocol_state"), c.state);
  }
}

// Asked at connect: refused, the client hears the refusal in place of the greeting and the
// connection ends; accepted, the greeting.
TEST(PolicyDialogueTest, ConnectRefusedInPlaceOfTheGreeting) {
  Rig rig("inet:127.0.0.1:10023,connect");
  rig.policy.answer = [](const Attributes& request) {
    EXPECT_EQ(request.at("protocol_state"), "CONNECT");
    EXPECT_EQ(request.at("helo_name"), "");
    return std::string(request.at("client_address") == "127.0.0.9" ? "action=REJECT go\n\n"
                                                                   : "action=DUNNO\n\n");
  };
  auto refused = rig.platform.Connect(-1, "127.0.0.9");
  rig.Pump();
  EXPECT_EQ(refused.Read(), "554 go\r\n");
  EXPECT_TRUE(refused.Closed());
  auto welcome = rig.platform.Connect(-1, "127.0.0.1");
  rig.Pump();
  EXPECT_EQ(welcome.Read(), wire::Greeting);
  EXPECT_EQ(rig.policy.requests.size(), 2u);
}

// The server fails in each way the protocol knows; the client hears 451 (fail-open: 250 while the
// server is down or slow, never for nonsense), an error line says why, and a connection that
// went wrong is given up.
TEST(PolicyDialogueTest, EachFailureRefusesForNowUnlessFailOpenAndSaysWhy) {
  enum class Fault { Down, Slow, Garbage, LongLine, ClosedMidAnswer, NoAction, AnsweredTwice };
  struct Case {
    const char* label;
    Fault fault;
    bool failOpen;
    std::string reply;  // to RCPT
    std::string error;
  };
  const std::string rcpt = "RCPT TO:<b@rcpt.example>\r\n";
  for (const Case& c : {
           Case{"down", Fault::Down, false, "451 Policy check unavailable", "connection refused"},
           Case{"down, fail-open", Fault::Down, true, "250 Ok", "taken as DUNNO (fail-open)"},
           Case{"slow", Fault::Slow, false, "451 Policy check unavailable",
                "no answer within 5000"},
           Case{"slow, fail-open", Fault::Slow, true, "250 Ok", "no answer within 5000"},
           Case{"garbage", Fault::Garbage, false, "451", "no name=value"},
           Case{"garbage, fail-open", Fault::Garbage, true, "451", "the client was told 451"},
           Case{"a line over 1 MiB", Fault::LongLine, false, "451", "longer than 1 MiB"},
           Case{"closed mid-answer", Fault::ClosedMidAnswer, true, "451", "mid-answer"},
           Case{"no action", Fault::NoAction, false, "451", "no action"},
           Case{"answered twice", Fault::AnsweredTwice, false, "451", "more than it was asked"},
       }) {
    SCOPED_TRACE(c.label);
    Rig rig(std::string("inet:127.0.0.1:10023,timeout=5") + (c.failOpen ? ",fail-open" : ""));
    rig.policy.down = c.fault == Fault::Down;
    rig.policy.answer = [&](const Attributes&) -> std::string {
      auto& peer = rig.platform.outbound.back();
      switch (c.fault) {
        case Fault::Garbage:
          return "hello there\n\n";
        case Fault::LongLine:
          return "action=" + std::string(host::kPolicyLineLimit + 10, 'x');
        case Fault::ClosedMidAnswer:
          peer.Send("action=DU");
          peer.HangUp();
          return "";
        case Fault::NoAction:
          return "result=OK\n\n";
        case Fault::AnsweredTwice:
          return "action=OK\n\naction=OK\n\n";
        default:
          return "";
      }
    };
    auto client = rig.Greeted();
    rig.Say(client, {"EHLO c\r\n", "MAIL FROM:<a@sender.example>\r\n"});
    std::string replies = rig.Say(client, {rcpt});
    if (c.fault == Fault::Slow) {
      EXPECT_EQ(replies, "");  // still waiting
      rig.platform.Advance(5000);
      rig.Pump();
      replies = client.Read();
    }
    EXPECT_EQ(replies.substr(0, c.reply.size()), c.reply) << replies;
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_NE(rig.errors[0].find("policy server inet:127.0.0.1:10023 at RCPT: "), std::string::npos)
        << rig.errors[0];
    EXPECT_NE(rig.errors[0].find(c.error), std::string::npos) << rig.errors[0];
    if (c.fault != Fault::Down) {
      EXPECT_TRUE(rig.platform.outbound.front().Closed());  // given up
    }
    // The session goes on, and the next request gets a connection of its own.
    rig.policy.down = false;
    rig.policy.answer = At("", "DUNNO");
    EXPECT_EQ(rig.Say(client, {"RCPT TO:<c@rcpt.example>\r\n"}), "250 Ok\r\n");
  }
}

// One connection serves request after request, session after session; a kept connection that
// the server closed while idle is replaced, and a request caught by such a close goes again.
TEST(PolicyDialogueTest, ConnectionKeptAndReused) {
  Rig rig("inet:127.0.0.1:10023");
  for (int session = 0; session < 2; ++session) {
    auto client = rig.Greeted();
    rig.Say(client, kMessage);
    EXPECT_TRUE(rig.Delivered());
    client.HangUp();
    rig.Pump();
  }
  EXPECT_EQ(rig.platform.outbound.size(), 1u);
  EXPECT_EQ(rig.policy.requests.size(), 2u);
  EXPECT_EQ(rig.policy.requests[0].at("instance"), "7.1.1");
  EXPECT_EQ(rig.policy.requests[1].at("instance"), "7.2.1");

  // The server drops the request it was sent on the kept connection: it goes on a new one.
  auto client = rig.Greeted();
  rig.Say(client, {"EHLO c\r\n", "MAIL FROM:<a@sender.example>\r\n"});
  bool dropped = false;
  rig.policy.answer = [&](const Attributes&) -> std::string {
    if (std::exchange(dropped, true)) return "action=DUNNO\n\n";
    rig.platform.outbound.back().HangUp();
    return "";
  };
  EXPECT_EQ(rig.Say(client, {"RCPT TO:<b@rcpt.example>\r\n"}), "250 Ok\r\n");
  EXPECT_EQ(rig.platform.outbound.size(), 2u);
  EXPECT_EQ(rig.policy.requests.size(), 4u);  // the one caught, then again
  EXPECT_TRUE(rig.errors.empty());
}

// Recipients sent ahead are asked at once, each on a connection of its own while none is free,
// and their replies go out in order whatever order the answers come in.
TEST(PolicyDialogueTest, PipelinedRequestsOverSeveralConnections) {
  Rig rig("inet:127.0.0.1:10023");
  std::vector<std::string> held;
  rig.policy.answer = [&](const Attributes& request) {
    held.push_back(request.at("recipient"));
    return std::string();
  };
  auto client = rig.Greeted();
  rig.Say(client, {"EHLO c\r\n", "MAIL FROM:<a@sender.example>\r\n"});
  client.Send(
      "RCPT TO:<one@x.example>\r\nRCPT TO:<two@x.example>\r\nRCPT TO:<three@x.example>\r\n");
  rig.Pump();
  ASSERT_EQ(held, (std::vector<std::string>{"one@x.example", "two@x.example", "three@x.example"}));
  EXPECT_EQ(rig.platform.outbound.size(), 3u);
  EXPECT_EQ(client.Read(), "");
  // Answered last first.
  rig.platform.outbound[2].Send("action=REJECT three\n\n");
  rig.platform.outbound[1].Send("action=DUNNO\n\n");
  rig.Pump();
  EXPECT_EQ(client.Read(), "");
  rig.platform.outbound[0].Send("action=DUNNO\n\n");
  rig.Pump();
  EXPECT_EQ(client.Read(), "250 Ok\r\n250 Ok\r\n554 three\r\n");
}

TEST(PolicyDialogueTest, RequestCarriesTheSessionsAttributes) {
  Rig rig("inet:127.0.0.1:10023,rcpt,data");
  auto client = rig.Greeted();
  rig.Say(client, kMessage);
  ASSERT_EQ(rig.policy.requests.size(), 2u);
  const Attributes& rcpt = rig.policy.requests[0];
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"request", "smtpd_access_policy"},
           {"protocol_state", "RCPT"},
           {"protocol_name", "ESMTP"},
           {"helo_name", "client.example"},
           {"sender", "a@sender.example"},
           {"recipient", "b@rcpt.example"},
           {"recipient_count", "0"},
           {"client_address", "127.0.0.1"},
           {"client_name", "unknown"},
           {"server_address", "127.0.0.1"},
           {"server_port", "25"},
           {"encryption_protocol", ""},
           {"encryption_keysize", "0"},
           {"sasl_username", ""},
       }) {
    EXPECT_EQ(rcpt.at(name), value) << name;
  }
  const Attributes& data = rig.policy.requests[1];
  EXPECT_EQ(data.at("protocol_state"), "DATA");
  EXPECT_EQ(data.at("recipient_count"), "1");
  EXPECT_EQ(data.at("instance"), rcpt.at("instance"));  // one transaction
}

}  // namespace
}  // namespace smtp::test
