// The message event on the fake platform: one per message, before any reply, with the whole
// envelope; its verdict decides the reply and whether the per-recipient events follow.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "SMTPServer/types/MessageEvents.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// Checks the event raised once for a message, before its reply, and what the host's verdict does
// to it. Sessions are played on the fake platform; RecordingMessages is asked for a verdict, notes
// the envelope, and runs the test's decide function if there is one. An accepted message is
// followed by a delivery event for each recipient, or by a file when saving is on; a refused one
// has neither. The sink writes into the same log as the fixture's other events, so their order can
// be compared as well.
const std::string OK = wire::Ok;
const std::string GO = wire::StartMailInput;
const std::string RECEIVED = wire::MailReceived;
const std::string LOCAL_ERROR = wire::LocalError;

// Writes each envelope into the fixture's event log ("Message <sender>"), keeps it, and answers
// with what decide says (accept when unset).
class RecordingMessages : public MessageEvents {
 public:
  // Holds a reference, so the log must outlive the sink. Given events.log, the message events mix
  // with the delivery events in the order they happen.
  explicit RecordingMessages(std::vector<std::string>& log) : log_(log) {}
  MessageVerdict Message(const Envelope& envelope) override {
    // Logged before decide runs, so a handler that throws or refuses leaves its entry all the
    // same.
    log_.push_back("Message " + envelope.Sender);
    seen.push_back(envelope);
    // The text is copied while the event is running; tests that check a body afterwards use this
    // list and not the Body of a kept envelope.
    bodies.emplace_back(envelope.Body);
    if (decide) return decide(envelope);
    return MessageVerdict::Accept();
  }
  // Envelopes in order of arrival, over all sessions of a test. An element's address may change
  // when the next message is added.
  std::vector<Envelope> seen;
  std::vector<std::string> bodies;  // the body, read during the event
  // May throw; the exception passes through Message to the server. Assigning nullptr brings back
  // plain acceptance.
  std::function<MessageVerdict(const Envelope&)> decide;

 private:
  std::vector<std::string>& log_;
};

class MessageEventTest : public ServerFixture {
 protected:
  // The sink is a member and is already built when this body runs. Tests start with it advised and
  // listen later.
  MessageEventTest() { server.AdviseMessages(messages); }
  RecordingMessages messages{events.log};
};

// One message to three recipients is one Message event and three deliveries. The line "..two"
// arrives as ".two", since the doubled dot of the wire is undone before the host sees the body.
TEST_F(MessageEventTest, OneEventPerMessageBeforeItsReplyWithTheWholeEnvelope) {
  Listen();
  auto client = Admit();
  std::string sentBeforeTheEvent;
  messages.decide = [&](const Envelope&) {
    // Reads what the client has received by the time of the event. This also takes those replies
    // away, which is why the text returned by Talk holds nothing but the final one.
    sentBeforeTheEvent = client.Read();
    return MessageVerdict::Accept();
  };
  const auto before = std::chrono::system_clock::now();
  const std::string replies =
      Talk(client, {"EHLO client.example\r\n", "MAIL FROM:<a@x> BODY=8BITMIME SIZE=5\r\n",
                    "RCPT TO:<b@y>\r\nRCPT TO:<\"c d\"@y>\r\nRCPT TO:<e@y>\r\n", "DATA\r\n",
                    "one\r\n..two\r\n.\r\n"});
  const auto after = std::chrono::system_clock::now();
  // "250 OK" begins the reply to the message; finding it here would mean that the client was told
  // of success before the host had decided.
  EXPECT_EQ(sentBeforeTheEvent.find("250 OK"), std::string::npos) << sentBeforeTheEvent;
  EXPECT_EQ(replies, RECEIVED);
  const std::string from = "FROM:<a@x> BODY=8BITMIME SIZE=5";
  // The log starts with the message event, and the deliveries follow in RCPT order.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{
                               "Message " + from, "NewMailData " + from + "|TO:<b@y>|one\r\n.two",
                               "NewMailData " + from + "|TO:<\"c d\"@y>|one\r\n.two",
                               "NewMailData " + from + "|TO:<e@y>|one\r\n.two"}));
  ASSERT_EQ(messages.seen.size(), 1u);
  // A reference into a vector that grows with the next message, so it is used only before one is
  // sent.
  const Envelope& e = messages.seen[0];
  EXPECT_EQ(e.Session, 1u);
  EXPECT_EQ(e.ClientAddress, "127.0.0.1");
  // The fake platform hands out client ports from 50000 up; the exact number is not fixed here.
  EXPECT_GE(e.ClientPort, 50000);
  EXPECT_EQ(e.ServerAddress, "127.0.0.1");
  EXPECT_EQ(e.ServerPort, 25);
  EXPECT_EQ(e.Greeting, "client.example");
  EXPECT_TRUE(e.Extended);
  // Sender is the argument as sent, prefix and parameters included, while SenderPath is just what
  // stands between the brackets.
  EXPECT_EQ(e.Sender, from);
  EXPECT_EQ(e.SenderPath, "a@x");
  EXPECT_EQ(e.Parameters, (std::vector<EnvelopeParameter>{{"BODY", "8BITMIME"}, {"SIZE", "5"}}));
  ASSERT_EQ(e.Recipients.size(), 3u);
  EXPECT_EQ(e.Recipients[1].Argument, "TO:<\"c d\"@y>");
  EXPECT_EQ(e.Recipients[1].Path, "\"c d\"@y");
  EXPECT_EQ(e.Recipients[2].Path, "e@y");
  // The time of receipt must lie between the two clock readings taken around the dialogue.
  EXPECT_GE(e.Received, before);
  EXPECT_LE(e.Received, after);
  EXPECT_EQ(messages.bodies[0], "one\r\n.two");

  // A second message of the session: the same identity; another session: the next one.
  Talk(client, {"MAIL FROM:<>\r\nRCPT TO:<b@y>\r\nDATA\r\n.\r\n"});
  auto other = Admit();
  Talk(other, {"HELO plain\r\nDATA\r\n.\r\n"});
  ASSERT_EQ(messages.seen.size(), 3u);
  EXPECT_EQ(messages.seen[1].Session, 1u);
  // The empty path of "FROM:<>" is a valid sender, and looks the same in this field as a sender
  // that could not be read.
  EXPECT_EQ(messages.seen[1].SenderPath, "");
  EXPECT_EQ(messages.seen[2].Session, 2u);
  EXPECT_NE(messages.seen[2].ClientPort, messages.seen[0].ClientPort);
}

// After HELO, arguments that an extended session would refuse with 501 are accepted and passed on
// unchanged.
TEST_F(MessageEventTest, APlainSessionsArgumentsAreGivenAsSentAndNotRead) {
  Listen();
  // The second message has no RCPT of its own: it gets the new sender, and b@y from the message
  // before.
  Run({"HELO, parameters and a DATA without RCPT",
       {"HELO me\r\n", "MAIL FROM:<a@x> SIZE=1 X=\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n.\r\n",
        "MAIL from nowhere\r\n", "DATA\r\n.\r\n"},
       OK + OK + OK + GO + RECEIVED + OK + GO + RECEIVED,
       {"Message FROM:<a@x> SIZE=1 X=", "NewMailData FROM:<a@x> SIZE=1 X=|TO:<b@y>|",
        "Message from nowhere", "NewMailData from nowhere|TO:<b@y>|"}});
  ASSERT_EQ(messages.seen.size(), 2u);
  EXPECT_FALSE(messages.seen[0].Extended);
  EXPECT_EQ(messages.seen[0].Greeting, "me");
  // The path is still picked out where the argument has brackets, though SIZE=1 beside it is not
  // listed as a parameter. "from nowhere" has no brackets, so its path stays empty.
  EXPECT_EQ(messages.seen[0].SenderPath, "a@x");
  EXPECT_TRUE(messages.seen[0].Parameters.empty());
  EXPECT_EQ(messages.seen[1].SenderPath, "");
  ASSERT_EQ(messages.seen[1].Recipients.size(), 1u);  // the last recipient, alone
  EXPECT_EQ(messages.seen[1].Recipients[0].Path, "b@y");
}

// Usable refusals are sent as the host gave them; unusable ones become a 451 and an error on the
// message loop, and the message is refused in both cases. The lengths mark the border: "550 " plus
// 508 characters makes 512 bytes and is sent, one more is not. The CRLF is not counted.
TEST_F(MessageEventTest, TheVerdictDecidesTheReply) {
  Listen();
  const std::string message =
      "EHLO x\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\nDATA\r\nm\r\n.\r\n";
  const std::string before = wire::Ehlo() + OK + OK + OK + GO;
  const struct {
    const char* label;
    // Takes the place of the sink's answer for one case; the handler that throws shows that an
    // exception counts as an unusable answer.
    std::function<MessageVerdict(const Envelope&)> decide;
    std::string reply;
    // True where the host's answer could not be used, so that its mistake is reported and not just
    // hidden behind the 451.
    bool reported;
  } cases[] = {
      {"a 5xx of the host's",
       [](const Envelope&) { return MessageVerdict::Refuse("550 No such user here"); },
       "550 No such user here\r\n", false},
      {"a 4xx of the host's",
       [](const Envelope&) { return MessageVerdict::Refuse("452 Mailbox full"); },
       "452 Mailbox full\r\n", false},
      {"the code alone", [](const Envelope&) { return MessageVerdict::Refuse("554"); }, "554\r\n",
       false},
      {"a handler that throws",
       [](const Envelope&) -> MessageVerdict { throw std::runtime_error("database down"); },
       LOCAL_ERROR, true},
      {"a 250 is no refusal", [](const Envelope&) { return MessageVerdict::Refuse("250 fine"); },
       LOCAL_ERROR, true},
      {"a second line smuggled in",
       [](const Envelope&) { return MessageVerdict::Refuse("550 no\r\n250 OK Mail received"); },
       LOCAL_ERROR, true},
      {"no space after the code", [](const Envelope&) { return MessageVerdict::Refuse("550no"); },
       LOCAL_ERROR, true},
      // It used to accept the message it meant to refuse.
      {"an empty line", [](const Envelope&) { return MessageVerdict::Refuse(""); }, LOCAL_ERROR,
       true},
      {"a line of 512 bytes",
       [](const Envelope&) { return MessageVerdict::Refuse("550 " + std::string(508, 'x')); },
       "550 " + std::string(508, 'x') + "\r\n", false},
      {"a line of 513 bytes",
       [](const Envelope&) { return MessageVerdict::Refuse("550 " + std::string(509, 'x')); },
       LOCAL_ERROR, true},
      // A record's enhanced code goes only to a session that negotiated enhanced codes: not this
      // one.
      {"a record",
       [](const Envelope&) {
         return MessageVerdict::Refuse(HostReply{550, "5.1.1", "No such"});
       },
       "550 No such\r\n", false},
      // A code of another class, or one that is none, refuses all the same: with enhanced codes
      // the reply would carry 5.0.0 instead.
      {"a record whose enhanced code is of another class",
       [](const Envelope&) {
         return MessageVerdict::Refuse(HostReply{550, "4.1.1", "No"});
       },
       "550 No\r\n", false},
      {"a record whose enhanced code is malformed",
       [](const Envelope&) {
         return MessageVerdict::Refuse(HostReply{550, "5.1.1234", "No"});
       },
       "550 No\r\n", false},
      {"a record of a 2xx code",
       [](const Envelope&) {
         // A refusal needs a 4xx or 5xx code, in a record as in a line. Sent as it is, this one
         // would tell the client that the message was taken.
         return MessageVerdict::Refuse(HostReply{250, "", "fine"});
       },
       LOCAL_ERROR, true},
      {"a record with a line break",
       [](const Envelope&) {
         // The text would break into two reply lines, and the client would take the second as the
         // answer to its next command.
         return MessageVerdict::Refuse(HostReply{550, "", "a\r\n250 b"});
       },
       LOCAL_ERROR, true},
      {"several lines, every one sent",
       [](const Envelope&) {
         // Neither record has an enhanced code; the server joins them into one reply and puts the
         // hyphen on the first line itself.
         return MessageVerdict::Refuse(
             std::vector<HostReply>{{550, "", "No such user"}, {550, "", "here"}});
       },
       "550-No such user\r\n550 here\r\n", false},
      {"several lines of two codes",
       [](const Envelope&) {
         // One reply has one code. With 550 and 451 the client could not tell a lasting failure
         // from a passing one, so neither line is sent.
         return MessageVerdict::Refuse(
             std::vector<HostReply>{{550, "", "No such user"}, {451, "", "here"}});
       },
       LOCAL_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    messages.decide = c.decide;
    // The server lives through all the cases, so its earlier errors must go before this case is
    // counted.
    platform.FakeMessageLoop().errors.clear();
    // Refused, nothing is delivered and the session goes on: its next message is taken.
    Run({c.label, {message, "MAIL FROM:<a@x>\r\n"}, before + c.reply + OK, {"Message FROM:<a@x>"}});
    EXPECT_EQ(platform.FakeMessageLoop().errors.size(), c.reported ? 1u : 0u);
  }
  // Accepted after all: delivered.
  messages.decide = nullptr;
  // The same bytes as in the refused cases, now with two deliveries, so their absence above was
  // due to the verdict.
  Run({"accepted",
       {message},
       before + RECEIVED,
       {"Message FROM:<a@x>", "NewMailData FROM:<a@x>|TO:<b@y>|m",
        "NewMailData FROM:<a@x>|TO:<c@y>|m"}});
}

TEST_F(MessageEventTest, ARefusedMessageIsNotSpooled) {
  // Spooling is on, so a refused message that slipped through would leave a file behind.
  server.SaveMessage(True);
  Listen();
  messages.decide = [](const Envelope&) { return MessageVerdict::Refuse("550 not here"); };
  Run({"refused",
       {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nm\r\n.\r\n"},
       OK + OK + GO + "550 not here\r\n",
       {"Message FROM:<a@x>"}});
  // No file may remain, finished or not, since the list covers every path the fake file system
  // knows.
  EXPECT_TRUE(platform.FakeFiles().Paths().empty());
  messages.decide = nullptr;
  auto client = Admit();
  EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nm\r\n.\r\n"}),
            OK + OK + GO + RECEIVED);
  EXPECT_EQ(events.Take().size(), 2u);  // the message event, then NewMailFile
  // The same message once accepted makes one file for its one recipient, which shows that the
  // spool was working during the refusal.
  EXPECT_EQ(platform.FakeFiles().Paths().size(), 1u);
}

// Four messages are taken in different states: in clear, after STARTTLS on the same connection, in
// clear on a reused slot, and under implicit TLS. Their envelopes are compared at the end.
TEST_F(MessageEventTest, TheEnvelopeCarriesTheSessionsTlsAndNothingInClear) {
  const std::string message = "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nm\r\n.\r\n";
  // Differs from what the fake handshake negotiates by default, so the envelope must have taken
  // these values from this session.
  const NegotiatedTls older{"TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"};
  server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::StartTls, false});
  Listen();
  auto client = Admit();
  Talk(client, {"HELO x\r\n", message, "STARTTLS\r\n"});  // a message in clear first
  // The fake client completes the handshake itself; until then the session cannot go on to the
  // next greeting.
  client.FinishHandshake(older);
  platform.RunUntilIdle();
  Talk(client, {"HELO x\r\n", message});
  // Frees the slot, so that the next client takes it over and any TLS details left behind would
  // show.
  client.HangUp();
  platform.RunUntilIdle();
  auto plain = Admit();  // on the slot the encrypted session has left
  Talk(plain, {"HELO x\r\n", message});

  // Listening again comes after the change, so that the new clients are met with implicit TLS.
  server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::Implicit, false});
  Listen();
  // Connect is used and not Admit, because here the handshake has to come before anything else is
  // said.
  auto implicit = platform.Connect();
  platform.RunUntilIdle();
  implicit.FinishHandshake();
  platform.RunUntilIdle();
  Talk(implicit, {"HELO x\r\n", message});

  // The checks below index four envelopes, so a missing one ends the test here.
  ASSERT_EQ(messages.seen.size(), 4u);
  using Tls = std::pair<std::string, std::string>;
  // Puts protocol and cipher in one pair; a default pair, two empty strings, stands for a session
  // in clear.
  auto tls = [&](size_t i) {
    return Tls{messages.seen[i].TlsProtocol, messages.seen[i].TlsCipher};
  };
  EXPECT_EQ(tls(0), Tls()) << "in clear, before STARTTLS";
  EXPECT_EQ(tls(1), Tls(older.Protocol, older.Cipher)) << "after STARTTLS";
  EXPECT_EQ(tls(2), Tls()) << "the next session, in clear";
  EXPECT_EQ(tls(3), Tls("TLSv1.3", "TLS_AES_256_GCM_SHA384")) << "implicit TLS";
}

// docs/wire.md: a refused message ends its transaction, as an accepted one does.
TEST_F(MessageEventTest, ARefusedMessageEndsItsTransaction) {
  Listen();
  messages.decide = [](const Envelope&) { return MessageVerdict::Refuse("550 No"); };
  // Two recipients, so that the plain case can tell the last one kept from the whole list kept.
  const std::string refused =
      "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\nDATA\r\nm\r\n.\r\n";
  const std::string SEQUENCE = wire::BadSequence;
  // In an extended session both DATA and RCPT need an open transaction, so each gets a 503 after
  // the refusal.
  Run({"extended: no recipient left for RCPT's order or for DATA",
       {"EHLO x\r\n", refused, "DATA\r\n", "RCPT TO:<d@y>\r\n"},
       wire::Ehlo() + OK + OK + OK + GO + "550 No\r\n" + SEQUENCE + SEQUENCE,
       {"Message FROM:<a@x>"}});
  // A plain session's DATA needs no transaction: the next message goes to the last RCPT only,
  // not to the refused one's recipients too.
  messages.decide = [](const Envelope& e) {
    // Decides by the body: "m" is refused and "n" accepted, so one session shows what the refusal
    // leaves for the next message.
    return e.Body == "m" ? MessageVerdict::Refuse("550 No") : MessageVerdict::Accept();
  };
  // "n" comes without MAIL or RCPT. It is delivered with the sender still set and to c@y alone, so
  // b@y has gone with the refused message.
  Run({"plain: the next DATA has none of the refused message's recipients",
       {"HELO x\r\n", refused, "DATA\r\nn\r\n.\r\n"},
       OK + OK + OK + OK + GO + "550 No\r\n" + GO + RECEIVED,
       {"Message FROM:<a@x>", "Message FROM:<a@x>", "NewMailData FROM:<a@x>|TO:<c@y>|n"}});
}

// docs/embedding.md: with several sinks, each is asked in turn until one refuses.
TEST_F(MessageEventTest, EverySinkIsAskedUntilOneRefuses) {
  // Apart from events.log, so the entries of the two added sinks can be told from those of the
  // fixture's own sink, which is asked first.
  std::vector<std::string> log;
  RecordingMessages second(log), third(log);
  server.AdviseMessages(second);
  server.AdviseMessages(third);
  Listen();
  // A plain session may send DATA straight away. The sender is then empty, which is why the
  // entries read "Message " with nothing after it.
  const std::string message = "DATA\r\nm\r\n.\r\n";
  second.decide = [](const Envelope&) { return MessageVerdict::Refuse("554 Second says no"); };
  Run({"the second refuses: the third is not asked",
       {message},
       GO + "554 Second says no\r\n",
       {"Message "}});
  // One entry, from the second sink; the fixture's sink had accepted, so asking went on to this
  // one and stopped there.
  EXPECT_EQ(log, std::vector<std::string>{"Message "});
  EXPECT_TRUE(third.seen.empty());
  log.clear();
  // Back to accepting, so that the question reaches the third sink.
  second.decide = nullptr;
  third.decide = [](const Envelope&) { return MessageVerdict::Refuse("451 Third says later"); };
  Run({"the first two accept, the last refuses",
       {message},
       GO + "451 Third says later\r\n",
       {"Message "}});
  // Two entries, one from each added sink, though the message was refused in the end: earlier
  // sinks are not told of a later refusal.
  EXPECT_EQ(log, (std::vector<std::string>{"Message ", "Message "}));
  log.clear();
  third.decide = nullptr;
  Run({"all accept", {message}, GO + RECEIVED, {"Message ", "NewMailData ||m"}});
  EXPECT_EQ(log, (std::vector<std::string>{"Message ", "Message "}));
  // Both sinks are locals, while the server belongs to the fixture and lives on after this body,
  // so they have to be withdrawn before they are destroyed.
  server.UnadviseMessages(second);
  server.UnadviseMessages(third);
}

TEST_F(MessageEventTest, AnUnadvisedSinkHearsNothing) {
  // The sink was advised by the fixture's constructor, so withdrawing it leaves a server that has
  // none.
  server.UnadviseMessages(messages);
  Listen();
  // Without a sink the message is accepted by default and delivered, with no Message entry in the
  // log before it.
  Run({"only the events of old", {"DATA\r\nm\r\n.\r\n"}, GO + RECEIVED, {"NewMailData ||m"}});
  EXPECT_TRUE(messages.seen.empty());
}

}  // namespace
}  // namespace smtp::test
