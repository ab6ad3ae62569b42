// The message as a stream and the message stage's verdicts through the C interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/control/SMTPServerC.h"
#include "tests/unit/control/SMTPServerCFixture.h"

namespace smtp {
namespace {

using testkit::FakeClient;

// A host's stream callbacks: each taker is a number, and every call is written down. piece
// answers as `answer` says for the piece that holds `refuseAt`.
struct Takers {
  std::vector<std::string> heard;
  std::string body;  // every piece, in order
  // Empty means that no piece is refused.
  std::string refuseAt;
  // Returned only for the piece that holds refuseAt: 1 refuses with line, -1 reports an error.
  int32_t answer = 1;
  const char* line = "554 Infected";
  bool take = true;
  bool failBegin = false;
  // Numbers the takers from 1, so the log can tell which one each later call was for.
  int begun = 0;

  static Takers& Self(void* context) { return *static_cast<Takers*>(context); }
  static std::string Name(void* taker) { return std::to_string(*static_cast<int*>(taker)); }
  // Logs the envelope's body length, which shows that no text has been gathered when a taker is
  // asked for.
  static int32_t Begin(void* c, const smtpserver_envelope* e, void** taker) {
    auto& self = Self(c);
    self.heard.push_back("begin body " + std::to_string(e->body.length));
    if (self.failBegin) return -1;
    *taker = self.take ? new int(++self.begun) : nullptr;
    return 0;
  }
  // The search looks at one piece at a time, so a refuseAt split across two pieces would go
  // unnoticed; tests send it whole. The refused piece is added to body before the check and
  // therefore shows there.
  static int32_t Piece(void* c, void*, const char* text, size_t length, char* reply, size_t room) {
    auto& self = Self(c);
    const std::string piece(text, length);
    self.body += piece;
    if (self.refuseAt.empty() || piece.find(self.refuseAt) == std::string::npos) return 0;
    self.heard.push_back("refuse");
    std::snprintf(reply, room, "%s", self.line);
    return self.answer;
  }
  static void End(void* c, void* t) { Self(c).heard.push_back("end " + Name(t)); }
  static void Settled(void* c, void* t, int32_t delivered) {
    Self(c).heard.push_back("settled " + Name(t) + " " + std::to_string(delivered));
  }
  static void Abort(void* c, void* t, int32_t why) {
    Self(c).heard.push_back("abort " + Name(t) + " " + std::to_string(why));
  }
  // Frees the number allocated in Begin. The name has to be logged first because it is read
  // through the taker, and no other callback may use the taker afterwards.
  static void Release(void* c, void* t) {
    Self(c).heard.push_back("release " + Name(t));
    delete static_cast<int*>(t);
  }
  // The result points at this object. Assigning a new Takers to it resets its fields but keeps its
  // address, so a test may reset between cases.
  smtpserver_stream_callbacks Callbacks(int32_t use = SMTPSERVER_STREAM_BESIDE) {
    return {this, use, &Begin, &Piece, &End, &Settled, &Abort, &Release};
  }
};

class SMTPServerCStreamTest : public SMTPServerCStagesTest {
 protected:
  // Listening with takers (and the stage callbacks given), a client through RCPT to each of
  // recipients, and the DATA's 354 read.
  FakeClient Begin(const smtpserver_stream_callbacks* stream,
                   const smtpserver_stage_callbacks& callbacks = {},
                   const std::vector<std::string>& recipients = {"bob@example.test"},
                   uint64_t maxSize = 0) {
    Listen(callbacks);
    // Zero leaves the limits alone. Otherwise the size changes and the recipient limit is set to
    // 100.
    if (maxSize) {  // limits are taken at a ServerListen
      EXPECT_EQ(smtpserver_set_limits(control, maxSize, 100), SMTPSERVER_OK);
      EXPECT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
    }
    if (stream) {
      EXPECT_EQ(smtpserver_set_stream_callbacks(control, stream), SMTPSERVER_OK);
    }
    // Connected after listening, so the log does not start with the listen event "3:".
    Connect(events);
    auto client = Platform().Connect();
    std::string rcpts;
    for (const auto& r : recipients) rcpts += "RCPT TO:<" + r + ">\r\n";
    // Everything up to the last RCPT goes in one send and its replies are read and dropped here,
    // so that the next read holds the reply to DATA alone.
    Say(client, "EHLO me\r\nMAIL FROM:<a@x>\r\n" + rcpts);
    EXPECT_EQ(Say(client, "DATA\r\n").substr(0, 4), "354 ");
    return client;
  }
  // The bodies NewMailData gave.
  std::vector<std::string> Delivered() {
    std::vector<std::string> bodies;
    for (const auto& line : events.log) {
      // Event 2 carries sender, recipient and body joined by commas. The body is taken after the
      // last comma, so bodies in these tests must hold no comma themselves.
      if (line.starts_with("2:")) bodies.push_back(line.substr(line.rfind(',') + 1));
    }
    return bodies;
  }
  Heard events;
  Takers takers;
};

TEST_F(SMTPServerCStreamTest, PiecesArriveInOrderUnstuffedThenEndThenSettledThenRelease) {
  struct Case {
    const char* label;
    int32_t use;
    std::string delivered;   // NewMailData's body
    size_t messageBodySize;  // what the message stage's envelope holds
  };
  const std::string body = "Subject: s\r\n\r\n.leading dot\r\nend";  // the last CR LF is the end's
  for (const Case& c : {Case{"beside", SMTPSERVER_STREAM_BESIDE, body, body.size()},
                        Case{"instead", SMTPSERVER_STREAM_INSTEAD, "", 0}}) {
    SCOPED_TRACE(c.label);
    Takers fresh;
    takers = fresh;
    stages.heard.clear();
    events.log.clear();
    const auto stream = takers.Callbacks(c.use);
    // Listens with a new control in each case, since the end of the loop releases the old one.
    auto client = Begin(
        &stream, {&stages, nullptr, nullptr, nullptr, nullptr, nullptr, &Stages::Message, nullptr});
    // The cuts fall after a line end, inside a line and inside a word. "\r\n..leading", "
    // dot\r\nen" and "d\r\n.\r\n" must join to "\r\n.leading dot\r\nend": one of the two dots is
    // removed and the closing dot line is not text.
    for (const char* part : {"Subject: s\r\n", "\r\n..leading", " dot\r\nen", "d\r\n.\r\n"}) {
      Say(client, part);
    }
    // The last Say already read the reply, so anything left here would be a second one.
    EXPECT_EQ(client.Read(), "");
    EXPECT_EQ(takers.body, body);
    EXPECT_EQ(takers.heard,
              (std::vector<std::string>{"begin body 0", "end 1", "settled 1 1", "release 1"}));
    EXPECT_EQ(stages.heard, std::vector<std::string>{"message to bob@example.test"});
    // With the instead use NewMailData still comes once, with an empty body; it is not skipped.
    EXPECT_EQ(Delivered(), std::vector<std::string>{c.delivered});
    EXPECT_EQ(smtpserver_release(control), SMTPSERVER_OK);
    // Cleared so that the fixture's destructor does not release the control again.
    control = nullptr;
  }
}

TEST_F(SMTPServerCStreamTest, APieceRefusedEndsTheTakerAndTheRestIsDiscardedBeforeTheReply) {
  struct Case {
    const char* label;
    int32_t answer;
    const char* line;
    std::string reply;
    bool reported;  // the host's fault, told to the loop's error callback
  };
  for (const Case& c : {
           Case{"a refusal", 1, "554 Infected", "554 Infected\r\n", false},
           Case{"a refusal of several lines", 1, "554-Infected\r\n554 by a virus",
                "554-Infected\r\n554 by a virus\r\n", false},
           Case{"no refusal line", 1, "250 fine", "451 ", true},
           Case{"an error returned", -1, "", "451 ", true},
       }) {
    SCOPED_TRACE(c.label);
    takers = Takers{};
    takers.refuseAt = "virus";
    takers.answer = c.answer;
    takers.line = c.line;
    events.log.clear();
    const auto stream = takers.Callbacks();
    auto client = Begin(&stream);
    EXPECT_EQ(Say(client, "a virus\r\n"), "");  // refused, and the rest is read to its end
    EXPECT_EQ(Say(client, "more text\r\n"), "");
    // Compares only as many characters as the case gives: a host's own line must match whole,
    // while a fault is held to the "451 " prefix.
    EXPECT_EQ(Say(client, ".\r\n").substr(0, c.reply.size()), c.reply);
    EXPECT_EQ(takers.body, "a virus");  // its line end could be the end of data's
    // A taker that refused hears no end, settled or abort, only its release, and the later line
    // "more text" never reaches it.
    EXPECT_EQ(takers.heard, (std::vector<std::string>{"begin body 0", "refuse", "release 1"}));
    EXPECT_EQ(Delivered(), std::vector<std::string>{});
    // A refusal is an ordinary answer and reports nothing; a bad line or an error return is
    // reported once.
    EXPECT_EQ(Platform().TakeErrors().size(), c.reported ? 1u : 0u);
    EXPECT_EQ(Say(client, "RSET\r\n"), "250 Ok\r\n");  // the session goes on
    EXPECT_EQ(smtpserver_release(control), SMTPSERVER_OK);
    control = nullptr;
  }
}

TEST_F(SMTPServerCStreamTest, AMessageEndedOtherwiseAbortsItsTakerWithWhy) {
  struct Case {
    const char* label;
    std::function<void(FakeClient&)> end;
    int32_t why;
  };
  for (const Case& c : {
           Case{"hang-up",
                [this](FakeClient& client) {
                  client.HangUp();
                  Run();
                },
                SMTPSERVER_ABORT_HUNG_UP},
           Case{"time-out",
                [this](FakeClient&) {
                  // Moves the clock far enough in one step for the idle session to time out; the
                  // turn after it lets the session notice.
                  Platform().Advance(60'000);
                  Run();
                },
                SMTPSERVER_ABORT_TIMED_OUT},
           Case{"too big", [this](FakeClient& client) { Say(client, std::string(2000, 'x')); },
                SMTPSERVER_ABORT_TOO_BIG},
           Case{"the control released",
                [this](FakeClient&) {
                  EXPECT_EQ(smtpserver_release(control), SMTPSERVER_OK);
                  // The check at the end of the loop relies on this null to skip a second release.
                  control = nullptr;
                },
                SMTPSERVER_ABORT_SERVER_CLOSING},
       }) {
    SCOPED_TRACE(c.label);
    takers = Takers{};
    events.log.clear();
    const auto stream = takers.Callbacks();
    auto client = Begin(&stream, {}, {"bob@example.test"}, 1000);
    Say(client, "some text\r\n");
    c.end(client);
    // The taker hears exactly one abort with its reason and then its release; neither end nor
    // settled comes.
    EXPECT_EQ(takers.heard, (std::vector<std::string>{
                                "begin body 0", "abort 1 " + std::to_string(c.why), "release 1"}));
    EXPECT_EQ(Delivered(), std::vector<std::string>{});
    if (control) {
      EXPECT_EQ(smtpserver_release(control), SMTPSERVER_OK);
      control = nullptr;
    }
  }
}

// The message stage, answered later with a verdict per recipient: in an SMTP session one reply
// covers them all, so they must agree.
TEST_F(SMTPServerCStreamTest, TheMessageStageAnsweredLaterWithAVerdictPerRecipient) {
  struct Case {
    const char* label;
    std::vector<std::string> replies;  // "" accepts
    std::string reply;
    // Counts NewMailData events: one for each of the two recipients when both are accepted, none
    // when the reply is a refusal or a fault.
    size_t delivered;
    bool reported;
  };
  for (const Case& c : {
           Case{"each accepted", {"", ""}, "250 ", 2, false},
           Case{"each refused alike", {"550 No", "550 No"}, "550 No\r\n", 0, false},
           Case{"mixed", {"", "550 No"}, "451 ", 0, true},
           Case{"one too few", {""}, "451 ", 0, true},
           Case{"no refusal line", {"250 Ok", "250 Ok"}, "451 ", 0, true},
       }) {
    SCOPED_TRACE(c.label);
    stages = Stages{};
    stages.keep = true;
    events.log.clear();
    auto client = Begin(
        nullptr, {&stages, nullptr, nullptr, nullptr, nullptr, nullptr, &Stages::Message, nullptr},
        {"bob@example.test", "ann@example.test"});
    // Only the message stage has a callback here, so the one decision kept is the message's and
    // the reply waits for it.
    EXPECT_EQ(Say(client, "hi\r\n.\r\n"), "");  // waits for the host
    ASSERT_EQ(stages.kept.size(), 1u);
    std::vector<smtpserver_text> replies;
    // Each entry points into the case's own strings, which live past the call.
    for (const auto& r : c.replies) replies.push_back({r.data(), r.size()});
    // The call returns OK even for verdicts that disagree, are too few or hold no refusal line.
    // Such a mistake shows as a 451 to the client and one reported error, not as this status.
    EXPECT_EQ(smtpserver_stage_answer_each(stages.kept[0], replies.data(), replies.size()),
              SMTPSERVER_OK);
    EXPECT_EQ(Say(client, "").substr(0, c.reply.size()), c.reply);
    EXPECT_EQ(Delivered().size(), c.delivered);
    EXPECT_EQ(Platform().TakeErrors().size(), c.reported ? 1u : 0u);
    EXPECT_EQ(smtpserver_release(control), SMTPSERVER_OK);
    control = nullptr;
  }
}

TEST_F(SMTPServerCStreamTest, VerdictsPerRecipientAnswerTheMessageStageOnlyAndALateAnswerIsTaken) {
  stages.keep = true;
  // Both stages keep their decisions in the same list, so kept[0] is the recipient's and kept[1]
  // the message's.
  Listen(
      {&stages, nullptr, nullptr, nullptr, &Stages::Recipient, nullptr, &Stages::Message, nullptr});
  Connect(events);
  auto client = Platform().Connect();
  Say(client, "EHLO me\r\nMAIL FROM:<a@x>\r\nRCPT TO:<bob@example.test>\r\n");
  ASSERT_EQ(stages.kept.size(), 1u);
  // A text of length zero stands for acceptance.
  const smtpserver_text accept{"", 0};
  EXPECT_EQ(smtpserver_stage_answer_each(stages.kept[0], &accept, 1), SMTPSERVER_E_INVALIDARG);
  EXPECT_NE(std::string(smtpserver_last_error()).find("message stage only"), std::string::npos);
  EXPECT_EQ(smtpserver_stage_accept(stages.kept[0]), SMTPSERVER_OK);  // it stayed
  EXPECT_EQ(Say(client, ""), "250 Ok\r\n");
  EXPECT_EQ(Say(client, "DATA\r\n").substr(0, 4), "354 ");
  EXPECT_EQ(Say(client, "hi\r\n.\r\n"), "");
  ASSERT_EQ(stages.kept.size(), 2u);
  // A null array with a count of 1 is rejected without using up the decision, which is still
  // accepted further down.
  EXPECT_EQ(smtpserver_stage_answer_each(stages.kept[1], nullptr, 1), SMTPSERVER_E_POINTER);
  client.HangUp();
  Run();
  // The session is gone: the answer is taken and changes nothing.
  EXPECT_EQ(smtpserver_stage_accept(stages.kept[1]), SMTPSERVER_OK);
  Run();
  EXPECT_EQ(Delivered(), std::vector<std::string>{});
  EXPECT_EQ(Platform().TakeErrors(), std::vector<std::string>{});
}

TEST_F(SMTPServerCStreamTest, StreamCallbacksWithoutBeginOrPieceOrOfAnotherUseAreRefused) {
  Create();
  auto stream = takers.Callbacks();
  ASSERT_EQ(smtpserver_set_stream_callbacks(control, &stream), SMTPSERVER_OK);
  using Break = void (*)(smtpserver_stream_callbacks&);
  for (Break broken : {Break([](smtpserver_stream_callbacks& c) { c.begin = nullptr; }),
                       Break([](smtpserver_stream_callbacks& c) { c.piece = nullptr; }),
                       Break([](smtpserver_stream_callbacks& c) { c.use = 2; })}) {
    // Starts from a complete set each time, so that exactly one field is wrong: no begin, no
    // piece, or a use of 2, which is neither beside nor instead.
    auto given = takers.Callbacks();
    broken(given);
    EXPECT_EQ(smtpserver_set_stream_callbacks(control, &given), SMTPSERVER_E_INVALIDARG);
  }
  // The first stay: a message is taken.
  smtpserver_variant zero = Int(0);
  ASSERT_EQ(smtpserver_put(control, "ServerPort", &zero), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  auto client = Platform().Connect();
  Say(client, "HELO me\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n");
  EXPECT_EQ(Say(client, "hi\r\n.\r\n").substr(0, 4), "250 ");
  EXPECT_EQ(takers.body, "hi");
  // Removed: the next message is untaken.
  ASSERT_EQ(smtpserver_set_stream_callbacks(control, nullptr), SMTPSERVER_OK);
  Say(client, "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n");
  EXPECT_EQ(Say(client, "more\r\n.\r\n").substr(0, 4), "250 ");
  // Unchanged from the first message; a callback still connected would have made it "himore".
  EXPECT_EQ(takers.body, "hi");
}

TEST_F(SMTPServerCStreamTest, ABeginThatGivesNoTakerLeavesTheMessageUntakenOneThatFailsRefusesIt) {
  struct Case {
    const char* label;
    bool fails;
    std::string reply;
    std::vector<std::string> delivered;
  };
  for (const Case& c :
       {Case{"no taker", false, "250 ", {"hi"}}, Case{"failed", true, "451 ", {}}}) {
    SCOPED_TRACE(c.label);
    takers = Takers{};
    takers.take = false;
    takers.failBegin = c.fails;
    events.log.clear();
    // Asks for the instead use, yet an untaken message is still delivered with its body "hi": the
    // use matters only once begin has given a taker.
    const auto stream = takers.Callbacks(SMTPSERVER_STREAM_INSTEAD);
    auto client = Begin(&stream);
    EXPECT_EQ(Say(client, "hi\r\n.\r\n").substr(0, 4), c.reply);
    // No release follows in either case, as there was no taker to release.
    EXPECT_EQ(takers.heard, std::vector<std::string>{"begin body 0"});
    EXPECT_EQ(Delivered(), c.delivered);
    EXPECT_EQ(Platform().TakeErrors().size(), c.fails ? 1u : 0u);
    EXPECT_EQ(smtpserver_release(control), SMTPSERVER_OK);
    control = nullptr;
  }
}

}  // namespace
}  // namespace smtp
