// Enhanced status codes and the server's name: offered only where set, written only in a
// session that began with EHLO, a host's line brought to its reply's class.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "SMTPServer/types/ReplySettings.h"
#include "SMTPServer/types/StageEvents.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// The EHLO reply with ENHANCEDSTATUSCODES after SIZE, as it is offered.
std::string EhloWithCodes(std::string_view firstLine = "Zarvel SMTP OCX v1.0") {
  // SIZE is the last line of the base reply and so has a space after its code. With a keyword
  // after it, it has to become a continuation line, "250-SIZE", or a client would stop reading
  // there.
  std::string reply = wire::Ehlo();
  reply.replace(reply.find("250 SIZE 67108864"), 17, "250-SIZE 67108864");
  // Position 4 is just past "250-", and 20 is the length of the default text of the first line.
  // The two must change together.
  reply.replace(4, 20, firstLine);
  return reply + "250 ENHANCEDSTATUSCODES\r\n";
}

const std::string MAIL = "MAIL FROM:<a@x>\r\n";
// The lone dot ends the data and is not part of it, so the body delivered is "Subject:
// t\r\n\r\nbody", without the last CRLF.
const std::string MESSAGE = "Subject: t\r\n\r\nbody\r\n.\r\n";

// A server with enhanced codes on, whose Recipient stage answers from two tables keyed by path. A
// path found in neither table, such as b@y, is accepted, so a transaction can run to its end.
class EnhancedCodesTest : public ServerFixture {
 protected:
  EnhancedCodesTest() {
    // With saving off, an accepted message shows up as a NewMailData event, which is what the
    // dialogues expect.
    server.SaveMessage(false);
    server.Replies({.EnhancedStatusCodes = true, .ServerName = {}});
    // Each recipient is refused with the host's line or record named by its path.
    stages.Recipient = [this](const RecipientRequest& r, StageDecision d) {
      // Lines are looked up before records, so a path put in both tables would be answered by its
      // line.
      const auto line = lines.find(r.Path);
      if (line != lines.end()) return d.Refuse(line->second);
      const auto record = records.find(r.Path);
      if (record != records.end()) return d.Refuse(record->second);
      d.Accept();
    };
    server.AdviseStages(stages);
    Listen();
  }
  // Advised once, in the constructor. Tests that assign another handler here later do not advise
  // again, and rely on the server asking the new one.
  StageEvents stages;
  // Host lines whose second word is or is not a usable enhanced code. After 550, 5.1.1 fits; 4.1.1
  // is a code of the wrong class; 5.1 has too few parts and 3.1.1 an unknown class, so those two
  // count as ordinary text.
  std::map<std::string, std::string> lines = {
      {"coded@y", "550 5.1.1 No such user"}, {"plain@y", "550 No such user"},
      {"wrong@y", "550 4.1.1 Wrong class"},  {"alone@y", "451 4.7.1"},
      {"notcode@y", "550 5.1 is no code"},   {"three@y", "550 3.1.1 Not a class"},
  };
  // In a record the enhanced code is a field apart from the text, so an unusable one vanishes from
  // the reply, where in a line it would stay among the words.
  std::map<std::string, HostReply> records = {{"record@y", {450, "4.2.0", "Busy"}},
                                              {"bare@y", {450, "", "Busy"}},
                                              {"wrongrecord@y", {550, "4.1.1", "Wrong"}},
                                              {"badrecord@y", {550, "5.1.1234", "Bad"}}};
};

TEST_F(EnhancedCodesTest, FixedRepliesCarryTheirCodesOnlyAfterEhlo) {
  const Dialogue dialogues[] = {
      {"a whole transaction",
       {"EHLO c\r\n", MAIL, "RCPT TO:<b@y>\r\n", "DATA\r\n", MESSAGE, "NOOP\r\n", "BOGUS\r\n",
        "QUIT\r\n"},
       EhloWithCodes() + "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n" + wire::StartMailInput +
           "250 2.0.0 OK Mail received\r\n250 2.0.0 Ok\r\n"
           "500 5.5.2 Syntax error, command unrecognized\r\n221 2.0.0 Goodbye\r\n",
       {"NewMailData FROM:<a@x>|TO:<b@y>|Subject: t\r\n\r\nbody", "Connections 0"}},
      {"before EHLO the texts are as ever",
       {"NOOP\r\n", "BOGUS\r\n", "EHLO c\r\n", "RCPT TO:<b@y>\r\n"},
       wire::Ok + wire::SyntaxError + EhloWithCodes() + "503 5.5.1 Bad sequence of commands\r\n",
       {}},
      {"HELO after EHLO: the codes go",
       {"EHLO c\r\n", "HELO c\r\n", MAIL, "BOGUS\r\n"},
       EhloWithCodes() + wire::Ok + wire::Ok + wire::SyntaxError,
       {}},
      {"an argument refused after EHLO",
       {"EHLO c\r\n", "MAIL FROM:<a@x> BOGUS=1\r\n"},
       EhloWithCodes() + "555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not "
                         "implemented\r\n",
       {}},
  };
  // The cases need a fresh session for each Run: the second opens with NOOP and expects a reply
  // without a code, although the session before it had sent EHLO.
  for (const Dialogue& d : dialogues) Run(d);
}

// Every refusal is run twice, after EHLO and after HELO. "550 4.1.1 Wrong class" becomes "550
// 5.0.0 Wrong class" and then "550 Wrong class": the unfitting code is dropped both times. "550
// 3.1.1 Not a class" keeps its words both times and gains 5.0.0 in front after EHLO.
TEST_F(EnhancedCodesTest, AHostsLineIsBroughtToItsReplysClass) {
  const struct {
    // Serves as the key into the fixture's tables, as the recipient sent, and as the label of the
    // run.
    const char* path;
    std::string enhanced;  // after EHLO
    std::string plain;     // after HELO
  } cases[] = {
      {"coded@y", "550 5.1.1 No such user", "550 No such user"},
      {"plain@y", "550 5.0.0 No such user", "550 No such user"},
      {"wrong@y", "550 5.0.0 Wrong class", "550 Wrong class"},
      {"alone@y", "451 4.7.1", "451"},
      {"notcode@y", "550 5.0.0 5.1 is no code", "550 5.1 is no code"},
      {"three@y", "550 5.0.0 3.1.1 Not a class", "550 3.1.1 Not a class"},
      {"record@y", "450 4.2.0 Busy", "450 Busy"},
      {"bare@y", "450 4.0.0 Busy", "450 Busy"},
      // A record whose code is of another class, or is none, refuses all the same.
      {"wrongrecord@y", "550 5.0.0 Wrong", "550 Wrong"},
      {"badrecord@y", "550 5.0.0 Bad", "550 Bad"},
  };
  for (const auto& c : cases) {
    const std::string rcpt = "RCPT TO:<" + std::string(c.path) + ">\r\n";
    Run({c.path,
         {"EHLO c\r\n", MAIL, rcpt},
         EhloWithCodes() + "250 2.1.0 Ok\r\n" + c.enhanced + "\r\n",
         {}});
    // Without enhanced codes the code is cut out along with its space: "451 4.7.1" leaves a bare
    // "451".
    Run({c.path, {"HELO c\r\n", MAIL, rcpt}, wire::Ok + wire::Ok + c.plain + "\r\n", {}});
  }
}

// A reply of several lines carries the code on each; the Message stage's line likewise.
TEST_F(EnhancedCodesTest, EveryLineOfARefusalAndTheMessagesCarryTheCode) {
  // Takes the place of the table lookup. b@y has to be accepted, since otherwise DATA would have
  // no recipient and the Message stage would not be reached.
  stages.Recipient = [](const RecipientRequest& r, StageDecision d) {
    if (r.Path != "several@y") return d.Accept();
    // Two records make one reply of two lines: "550-" on the first, "550 " on the last, with 5.7.1
    // after the code on both. After HELO the same answer loses both codes.
    d.Answer(StageVerdict::Refuse(
        std::vector<HostReply>{{550, "5.7.1", "Refused"}, {550, "5.7.1", "See the policy"}}));
  };
  // The refusal also means that no delivery event is expected in either run.
  stages.Message = [](const Envelope&, MessageDecision d) { d.Refuse("554 5.7.0 Spam"); };
  Run({"EHLO",
       {"EHLO c\r\n", MAIL, "RCPT TO:<several@y>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", MESSAGE},
       EhloWithCodes() + "250 2.1.0 Ok\r\n550-5.7.1 Refused\r\n550 5.7.1 See the policy\r\n" +
           "250 2.1.5 Ok\r\n" + wire::StartMailInput + "554 5.7.0 Spam\r\n",
       {}});
  Run({"HELO",
       {"HELO c\r\n", MAIL, "RCPT TO:<several@y>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", MESSAGE},
       wire::Ok + wire::Ok + "550-Refused\r\n550 See the policy\r\n" + wire::Ok +
           wire::StartMailInput + "554 Spam\r\n",
       {}});
}

TEST_F(EnhancedCodesTest, TheTimeoutCarriesItsCodeAfterEhlo) {
  // Both rounds wait in the same way and differ in the greeting alone, so the 4.4.2 can come from
  // nothing but EHLO.
  for (const bool ehlo : {true, false}) {
    auto client = Admit();
    EXPECT_EQ(Talk(client, {ehlo ? "EHLO c\r\n" : "HELO c\r\n"}),
              ehlo ? EhloWithCodes() : wire::Ok);
    // The client stays silent while the fake clock moves on, far enough for the server to give up
    // on it.
    platform.Advance(20000);
    platform.RunUntilIdle();
    EXPECT_TRUE(client.Closed());
    // What was sent before the close can still be read, so the 421 is checked after Closed().
    EXPECT_EQ(client.Read(), ehlo ? "421 4.4.2 Timeout\r\n" : wire::Timeout);
    // Empties the event log, so that the second round does not begin with the events of the first.
    events.Take();
  }
}

TEST(ServerNameTest, BeginsTheGreetingAndTheEhloReply) {
  testkit::FakePlatform platform;
  testkit::RecordingEvents events;
  SMTPServer server{platform};
  server.Advise(events);
  server.ServerPort(25);
  // Enhanced codes are off here, so the name is the sole difference from the default greeting and
  // EHLO reply.
  server.Replies({.EnhancedStatusCodes = false, .ServerName = "mx.example.test"});
  server.ServerListen();
  platform.RunUntilIdle();
  auto client = platform.Connect();
  platform.RunUntilIdle();
  std::string greeting = wire::Greeting;
  // Four characters in is just past the code and its separator, which makes the name the first
  // word of the text.
  greeting.insert(4, "mx.example.test ");
  EXPECT_EQ(client.Read(), greeting);
  client.Send("EHLO c\r\n");
  platform.RunUntilIdle();
  std::string ehlo = wire::Ehlo();
  ehlo.insert(4, "mx.example.test ");
  EXPECT_EQ(client.Read(), ehlo);
}

// The name goes on a reply's first line: nothing that would end the line or begin another word.
TEST(ServerNameTest, OneWordOfPrintableAsciiOnly) {
  testkit::FakePlatform platform;
  SMTPServer server{platform};
  // In turn: a space, which begins another word; a CRLF, which begins another line; a NUL, kept by
  // giving the length 3; two bytes outside ASCII; and 256 characters, one over the longest name
  // taken.
  for (const std::string& bad :
       std::vector<std::string>{"mx example", "mx\r\n250 x", std::string("mx\0", 3), "m\xc3\xa9",
                                std::string(256, 'a')}) {
    EXPECT_THROW(server.Replies({.EnhancedStatusCodes = true, .ServerName = bad}), SMTPError)
        << bad;
    // A refused call changes nothing: EnhancedStatusCodes = true came with the bad name and is not
    // taken either.
    EXPECT_EQ(server.Replies(), ReplySettings{});
  }
  for (const std::string& good :
       std::vector<std::string>{"mx.example.test", "[192.0.2.1]", std::string(255, 'a')}) {
    // An address literal in brackets is taken as a name, and 255 characters is the longest length
    // that passes.
    server.Replies({.EnhancedStatusCodes = true, .ServerName = good});
    EXPECT_EQ(server.Replies().ServerName, good);
  }
}

}  // namespace
}  // namespace smtp::test
