// LMTP server mode: LHLO in place of HELO and EHLO, the enhanced codes always, and after the
// data one reply per accepted recipient, in RCPT order, each from that recipient's verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/types/ListenSettings.h"
#include "SMTPServer/types/StageEvents.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// The LHLO reply: EHLO's, with ENHANCEDSTATUSCODES after SIZE.
std::string Lhlo() {
  std::string reply = wire::Ehlo();
  // A keyword is appended below, so SIZE is no longer last and its line must turn into a
  // continuation with "250-".
  reply.replace(reply.find("250 SIZE 67108864"), 17, "250-SIZE 67108864");
  return reply + "250 ENHANCEDSTATUSCODES\r\n";
}

const std::string LHLO = "LHLO client.example\r\n";
const std::string MAIL = "MAIL FROM:<a@x>\r\n";
// Goes out as one arrival and is answered line by line, which is why TAKEN_EACH holds three
// replies. The order b, c, d is the order in which verdicts and replies are matched later.
const std::string THREE = "RCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\nRCPT TO:<d@y>\r\n";
const std::string MESSAGE = "DATA\r\nm\r\n.\r\n";
const std::string TAKEN = "250 2.1.0 Ok\r\n";
const std::string TAKEN_EACH = "250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n";
const std::string RECEIVED = "250 2.0.0 OK Mail received\r\n";
const std::string LOCAL_ERROR = "451 4.3.0 Requested action aborted: local error in processing\r\n";

// Sender and body are fixed by MAIL and MESSAGE above, so the recipient alone tells one delivery
// from another.
std::string Delivered(const char* to) {
  return std::string("NewMailData FROM:<a@x>|TO:<") + to + ">|m";
}

// A server in LMTP mode that does not listen yet. Each test calls Listen itself, after setting
// what it needs first, such as limits or the spool.
class LmtpTest : public ServerFixture {
 protected:
  LmtpTest() {
    // Accepted messages are then seen as NewMailData events; the spool test turns saving on again.
    server.SaveMessage(False);
    server.Listening({.Lmtp = true});
  }
  // Advises a Message stage that answers with verdicts, one per recipient when each.
  void MessageStage(std::vector<MessageVerdict> verdicts, bool each = true) {
    // The verdicts are captured by value, because the handler runs when a message arrives, long
    // after the arguments of this call are gone.
    stages.Message = [verdicts, each](const Envelope&, MessageDecision d) {
      // The list is matched to the accepted recipients by position, so its length has to equal
      // their number; otherwise the server answers 451 to each of them.
      if (each) return d.AnswerEach(verdicts);
      // Needs at least one verdict in the list, since front() of an empty vector is undefined.
      d.Answer(verdicts.front());
    };
    server.AdviseStages(stages);
  }
  StageEvents stages;
};

// Replies sent before a successful LHLO have no enhanced codes: the first case expects the bare
// wire::BadSequence, the second "503 5.5.1" for the same fault after LHLO. An LHLO without a name
// is answered without a code as well.
TEST_F(LmtpTest, LhloGreetsInPlaceOfHeloAndEhlo) {
  Listen();
  const Dialogue dialogues[] = {
      {"HELO and EHLO are unknown commands, and mail waits for LHLO",
       {"HELO c\r\n", "EHLO c\r\n", MAIL, "RCPT TO:<b@y>\r\n", "DATA\r\n"},
       wire::SyntaxError + wire::SyntaxError + wire::BadSequence + wire::BadSequence +
           wire::BadSequence,
       {}},
      {"LHLO offers what EHLO does, with the enhanced codes",
       {LHLO, "RCPT TO:<b@y>\r\n", "NOOP\r\n"},
       Lhlo() + "503 5.5.1 Bad sequence of commands\r\n250 2.0.0 Ok\r\n",
       {}},
      {"LHLO without a name", {"LHLO\r\n"}, wire::ArgumentSyntax, {}},
      {"a message to one recipient",
       {LHLO, MAIL, "RCPT TO:<b@y>\r\n", MESSAGE, "QUIT\r\n"},
       Lhlo() + TAKEN + "250 2.1.5 Ok\r\n" + wire::StartMailInput + RECEIVED +
           "221 2.0.0 Goodbye\r\n",
       {Delivered("b@y"), "Connections 0"}},
  };
  for (const Dialogue& d : dialogues) Run(d);
}

// Builds its own server, because the fixture switches LMTP on in its constructor and this test
// needs the default mode.
TEST(LmtpOffTest, LhloIsUnknownToAnSmtpServer) {
  testkit::FakePlatform platform;
  SMTPServer server{platform};
  server.ServerPort(25);
  server.ServerListen();
  platform.RunUntilIdle();
  auto client = platform.Connect();
  platform.RunUntilIdle();
  // Discards the greeting, so that the next Read holds just the answer to LHLO.
  client.Read();
  client.Send(LHLO);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), wire::SyntaxError);
}

// Each accepted recipient hears its own verdict, in RCPT order; only those accepted are
// delivered.
TEST_F(LmtpTest, OneReplyPerRecipientFromItsVerdict) {
  const struct {
    const char* label;
    std::vector<MessageVerdict> verdicts;
    // True hands over the list, one verdict per recipient; false gives the first verdict for the
    // message as a whole.
    bool each;
    std::string replies;
    std::vector<std::string> delivered;
    // Errors expected on the message loop. They are counted per answer, not per reply: two
    // verdicts for three recipients cause three 451 replies but one report.
    size_t reported;
  } cases[] = {
      {"mixed: the second refused",
       {MessageVerdict::Accept(), MessageVerdict::Refuse("550 5.1.1 No such user"),
        MessageVerdict::Accept()},
       true,
       RECEIVED + "550 5.1.1 No such user\r\n" + RECEIVED,
       {Delivered("b@y"), Delivered("d@y")},
       0},
      {"each refused its own way",
       {MessageVerdict::Refuse("452 4.2.2 Mailbox full"), MessageVerdict::Refuse("550 Gone"),
        MessageVerdict::Refuse(
            std::vector<HostReply>{{554, "5.7.1", "Refused"}, {554, "5.7.1", "See the policy"}})},
       true,
       "452 4.2.2 Mailbox full\r\n550 5.0.0 Gone\r\n554-5.7.1 Refused\r\n554 5.7.1 See the "
       "policy\r\n",
       {},
       0},
      {"one verdict for the message: each hears it",
       {MessageVerdict::Refuse("554 5.7.0 Spam")},
       false,
       "554 5.7.0 Spam\r\n554 5.7.0 Spam\r\n554 5.7.0 Spam\r\n",
       {},
       0},
      {"a verdict that is no refusal: 451 for that one, reported",
       {MessageVerdict::Refuse("250 fine"), MessageVerdict::Accept(), MessageVerdict::Accept()},
       true,
       LOCAL_ERROR + RECEIVED + RECEIVED,
       {Delivered("c@y"), Delivered("d@y")},
       1},
      {"verdicts of another count: 451 for each, reported",
       {MessageVerdict::Accept(), MessageVerdict::Accept()},
       true,
       LOCAL_ERROR + LOCAL_ERROR + LOCAL_ERROR,
       {},
       1},
  };
  Listen();
  for (const auto& c : cases) {
    // Advised anew for each case while the server is already listening, so the change must take
    // effect for the next message.
    MessageStage(c.verdicts, c.each);
    // Errors pile up over the cases; without this the count below would include those of earlier
    // ones.
    platform.FakeMessageLoop().errors.clear();
    // QUIT ends the session after the deliveries, so its event is expected last.
    std::vector<std::string> owed = c.delivered;
    owed.push_back("Connections 0");
    Run({c.label,
         {LHLO, MAIL, THREE, MESSAGE, "QUIT\r\n"},
         Lhlo() + TAKEN + TAKEN_EACH + wire::StartMailInput + c.replies + "221 2.0.0 Goodbye\r\n",
         owed});
    EXPECT_EQ(platform.FakeMessageLoop().errors.size(), c.reported) << c.label;
  }
}

// Without a Message stage, and for every reply the server gives the message itself (too large,
// no decision in time), each recipient hears it.
TEST_F(LmtpTest, TheServersOwnReplyGoesToEachRecipient) {
  // Four bytes is less than the "more than four" sent below, so the server refuses the message by
  // itself, with no Message stage advised yet.
  server.Limits({.MaxMessageSize = 4, .MaxRecipients = 100});
  Listen();
  std::string lhlo = Lhlo();
  // The offer states the limit in force, so the 13 characters of "SIZE 67108864" give way to "SIZE
  // 4" before the replies are compared.
  lhlo.replace(lhlo.find("SIZE 67108864"), 13, "SIZE 4");
  Run({"too large",
       {LHLO, MAIL, THREE, "DATA\r\nmore than four\r\n.\r\n"},
       lhlo + TAKEN + TAKEN_EACH + wire::StartMailInput +
           "552 5.3.4 Message size exceeds fixed maximum message size\r\n"
           "552 5.3.4 Message size exceeds fixed maximum message size\r\n"
           "552 5.3.4 Message size exceeds fixed maximum message size\r\n",
       {}});
  std::vector<MessageDecision> kept;
  // Moving the decision out of the handler keeps it alive and unanswered, which forces the server
  // to wait. The vector is captured by reference and must live as long as this handler is in use.
  stages.Message = [&](const Envelope&, MessageDecision d) { kept.push_back(std::move(d)); };
  server.AdviseStages(stages);
  auto client = Admit();
  const std::string two = "RCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\n";
  const std::string before =
      lhlo + TAKEN + "250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n" + wire::StartMailInput;
  // Up to here the replies stop at the 354: nothing may be said about the message while its
  // decision is open.
  EXPECT_EQ(Talk(client, {LHLO, MAIL, two, "DATA\r\nm\r\n.\r\n"}), before);
  platform.Advance(20000);
  platform.RunUntilIdle();
  const std::string late = "451 4.4.3 Requested action aborted: no decision in time\r\n";
  // Two recipients were accepted, so the one timeout is told twice.
  EXPECT_EQ(client.Read(), late + late);
  // Dropped unanswered: the 451 of a local error, for each.
  kept.clear();
  // The decision is destroyed when the handler returns, and that alone has to bring the answer,
  // with no wait for the timeout.
  stages.Message = [](const Envelope&, MessageDecision) {};
  // The session is still greeted, but the earlier message ended its transaction, so this one
  // starts again at MAIL.
  EXPECT_EQ(Talk(client, {MAIL, two, "DATA\r\nm\r\n.\r\n"}),
            TAKEN + "250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n" + wire::StartMailInput + LOCAL_ERROR +
                LOCAL_ERROR);
}

// With the spool, each accepted recipient's file is on disk before the replies, and only theirs.
TEST_F(LmtpTest, TheSpoolStoresTheAcceptedRecipientsOnlyBeforeTheirReplies) {
  // Reverses the constructor's setting: accepted messages now become files, listed in
  // events.files.
  server.SaveMessage(True);
  MessageStage({MessageVerdict::Refuse("550 5.1.1 No such user"), MessageVerdict::Accept(),
                MessageVerdict::Accept()});
  Listen();
  auto client = Admit();
  // Stops after DATA, so that the yield watched below belongs to the message and not to an earlier
  // command.
  Talk(client, {LHLO, MAIL, THREE, "DATA\r\n"});
  std::vector<std::string> durable;
  platform.AtNextYield([&] {  // the yield of the replies to the message
    for (const auto& path : platform.FakeFiles().Paths()) {
      // Paths that exist but are not yet durable are left out, so the list tells what would be on
      // disk when the replies go out.
      if (platform.FakeFiles().Durable(path)) durable.push_back(path);
    }
  });
  client.Send("m\r\n.\r\n");
  // The loop may queue work for the background and the background may hand results back, so both
  // are run in turn until a round finds no background work waiting.
  do {
    platform.RunUntilIdle();
  } while (platform.Background().RunWaiting() > 0);
  EXPECT_EQ(client.Read(), "550 5.1.1 No such user\r\n" + RECEIVED + RECEIVED);
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(events.files.size(), 2u);
  EXPECT_EQ(durable.size(), 2u);
  // The refused b@y has no file, so the first one belongs to c@y. A file starts with the FROM and
  // TO lines, followed by the body.
  EXPECT_EQ(platform.FakeFiles().Contents(events.files[0]), "FROM:<a@x>\r\nTO:<c@y>\r\nm\r\n");
  EXPECT_EQ(platform.FakeFiles().Contents(events.files[1]), "FROM:<a@x>\r\nTO:<d@y>\r\nm\r\n");
}

}  // namespace
}  // namespace smtp::test
