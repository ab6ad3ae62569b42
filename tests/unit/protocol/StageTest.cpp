// The host's stages on the fake platform: Greeting, Sender, Recipient, Data and Message accepted,
// refused, answered later, never answered, answered when stale, thrown; replies in the order of
// the commands whatever order the host answers in; a refused recipient no part of the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "SMTPServer/types/StageEvents.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// Plays SMTP dialogues against a server whose stage decisions come from a scripted host, and
// compares the replies, the stages raised and the mail delivered. The handlers that
// RecordingStages installs go through Ask, which logs the request and then throws, answers at
// once, or parks the decision in pending for the test to settle. The log is the fixture's own, so
// stage lines and NewMailData lines form one sequence. Cases that share a server have to reset
// answer, pending and the log between them, or the next case inherits what the last one left.
const std::string OK = wire::Ok;
const std::string GO = wire::StartMailInput;
const std::string RECEIVED = wire::MailReceived;
const std::string LOCAL_ERROR = wire::LocalError;
const std::string NO_DECISION = "451 Requested action aborted: no decision in time\r\n";
const std::string NO_SUCH_USER = "550 No such user here\r\n";

// What a stage handler does with a request: answer now (a verdict), or keep the decision.
using Answer = std::function<std::optional<StageVerdict>(const std::string& what)>;

// Records each stage raised into the log ("Recipient TO:<b@y>") and answers as told; kept
// decisions wait in pending, in the order they were asked.
class RecordingStages {
 public:
  // The log is held by reference and has to outlive this object.
  explicit RecordingStages(std::vector<std::string>& log) : log_(log) { Install(); }
  // Every handler recording and answering as told, none throwing.
  void Install() {
    // Together with the five handlers set below, this undoes what a case changed, including a
    // handler it replaced. pending and accepted are left alone, so a test that indexes pending
    // clears it itself.
    answer = nullptr;
    thrown.reset();
    sink.Greeting = [this](const GreetingRequest& r, StageDecision d) {
      Ask("Greeting " + r.Name, std::move(d));
    };
    sink.Sender = [this](const SenderRequest& r, StageDecision d) {
      Ask("Sender " + r.Argument, std::move(d));
    };
    sink.Recipient = [this](const RecipientRequest& r, StageDecision d) {
      accepted.push_back(r.Accepted.size());
      Ask("Recipient " + r.Argument, std::move(d));
    };
    sink.Data = [this](const DataRequest& r, StageDecision d) {
      // Only the number of recipients is logged: with one of three refused, the line reads "Data
      // 2".
      Ask("Data " + std::to_string(r.Recipients.size()), std::move(d));
    };
    // The message's decision kept as a stage's: one verdict for the message.
    sink.Message = [this](const Envelope& e, MessageDecision d) {
      Ask("Message " + std::string(e.Body),
          StageDecision([d](std::optional<StageVerdict> v) mutable {
            // An empty optional holds no verdict to pass on, so d is then left unanswered. The
            // lambda is mutable because its captured copy of d would otherwise be const.
            if (v) d.Answer(*v);
          }));
    };
  }
  // The line is logged before anything can throw, so a failing handler still shows in the log.
  // With answer unset the verdict is Accept; an answer function that returns nullopt leaves the
  // decision open.
  void Ask(std::string what, StageDecision d) {
    log_.push_back(what);
    if (thrown && what.starts_with(*thrown)) throw std::runtime_error("handler failed");
    const std::optional<StageVerdict> verdict = answer ? answer(what) : StageVerdict::Accept();
    if (verdict) return d.Answer(*verdict);
    // The decision has to be moved somewhere that outlives this call: one dropped unanswered
    // counts as the host's fault and gets the client a local error.
    pending.emplace_back(std::move(what), std::move(d));
  }
  StageEvents sink;
  // Left empty, it accepts every request at once.
  Answer answer;
  std::optional<std::string> thrown;  // the stage (a prefix of its log line) whose handler throws
  std::vector<std::pair<std::string, StageDecision>> pending;
  std::vector<size_t> accepted;  // each Recipient request's count of recipients accepted so far

 private:
  std::vector<std::string>& log_;
};

// Refuses the stages whose log line begins with one of refused, accepts the rest at once.
Answer Refusing(std::vector<std::string> refused, std::string line = "550 No such user here") {
  // The captures are copies because the function is stored in answer and runs after this call's
  // parameters are gone. Matching is by prefix: "Recipient" refuses every recipient, "Recipient
  // TO:<e@" only those whose address begins with e.
  return [=](const std::string& what) -> std::optional<StageVerdict> {
    for (const std::string& r : refused) {
      if (what.starts_with(r)) return StageVerdict::Refuse(line);
    }
    return StageVerdict::Accept();
  };
}

// Keeps every decision for later.
std::optional<StageVerdict> Later(const std::string&) {
  return std::nullopt;
}

class StageTest : public ServerFixture {
 protected:
  StageTest() {
    server.AdviseStages(stages.sink);
    // With saving off, accepted mail reaches the host as one NewMailData entry per recipient,
    // which is how the tests see delivery in the log.
    server.SaveMessage(false);
  }
  // events belongs to the base class, so its log exists before this member takes a reference to
  // it.
  RecordingStages stages{events.log};
};

TEST_F(StageTest, EachStageAcceptedOrRefusedAtOnce) {
  struct Case {
    const char* label;
    // These are prefixes for Refusing; an empty list accepts everything.
    std::vector<std::string> refused;  // the stages refused
    std::vector<std::string> arrivals;
    std::string replies;
    std::vector<std::string> events;
  };
  const std::string mail = "MAIL FROM:<a@x>\r\n";
  // Each case's replies are joined in command order, and its events list the stages raised as well
  // as the mail delivered. A command the server rejects by itself raises no stage: after a refused
  // MAIL, the RCPT gets BadSequence and no Recipient line appears. In the case of three
  // recipients, e@z is refused between two accepted ones, so the log has "Data 2" and then two
  // NewMailData entries, for b@y and c@y.
  const Case cases[] = {
      {"every stage accepted",
       {},
       {"EHLO c\r\n", mail, "RCPT TO:<b@y>\r\n", "DATA\r\n", "hi\r\n.\r\n"},
       wire::Ehlo() + OK + OK + GO + RECEIVED,
       {"Greeting c", "Sender FROM:<a@x>", "Recipient TO:<b@y>", "Data 1", "Message hi",
        "NewMailData FROM:<a@x>|TO:<b@y>|hi"}},
      {"EHLO refused: the session stays ungreeted, MAIL needs one",
       {"Greeting"},
       {"EHLO c\r\n", mail},
       NO_SUCH_USER + OK,
       {"Greeting c", "Sender FROM:<a@x>"}},
      {"MAIL refused: no transaction, RCPT is out of sequence",
       {"Sender"},
       {"EHLO c\r\n", mail, "RCPT TO:<b@y>\r\n"},
       wire::Ehlo() + NO_SUCH_USER + wire::BadSequence,
       {"Greeting c", "Sender FROM:<a@x>"}},
      {"one recipient refused among three: the others get the message",
       {"Recipient TO:<e@"},
       {"EHLO c\r\n", mail, "RCPT TO:<b@y>\r\nRCPT TO:<e@z>\r\nRCPT TO:<c@y>\r\n", "DATA\r\n",
        "hi\r\n.\r\n"},
       wire::Ehlo() + OK + OK + NO_SUCH_USER + OK + GO + RECEIVED,
       {"Greeting c", "Sender FROM:<a@x>", "Recipient TO:<b@y>", "Recipient TO:<e@z>",
        "Recipient TO:<c@y>", "Data 2", "Message hi", "NewMailData FROM:<a@x>|TO:<b@y>|hi",
        "NewMailData FROM:<a@x>|TO:<c@y>|hi"}},
      {"every recipient refused after EHLO: DATA gets 503, no Data stage",
       {"Recipient"},
       {"EHLO c\r\n", mail, "RCPT TO:<b@y>\r\n", "DATA\r\n"},
       wire::Ehlo() + OK + NO_SUCH_USER + wire::NoValidRecipients,
       {"Greeting c", "Sender FROM:<a@x>", "Recipient TO:<b@y>"}},
      {"every recipient refused after HELO: 554 No valid recipients",
       {"Recipient"},
       {"HELO c\r\n", mail, "RCPT TO:<b@y>\r\n", "DATA\r\n"},
       OK + OK + NO_SUCH_USER + "554 No valid recipients\r\n",
       {"Greeting c", "Sender FROM:<a@x>", "Recipient TO:<b@y>"}},
      {"after HELO a refused MAIL keeps the record's earlier sender",
       {"Sender FROM:<z"},
       {"HELO c\r\n", mail, "MAIL FROM:<z@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", "hi\r\n.\r\n"},
       OK + OK + NO_SUCH_USER + OK + GO + RECEIVED,
       {"Greeting c", "Sender FROM:<a@x>", "Sender FROM:<z@x>", "Recipient TO:<b@y>", "Data 1",
        "Message hi", "NewMailData FROM:<a@x>|TO:<b@y>|hi"}},
      {"the message refused: nothing delivered, the session goes on",
       {"Message"},
       {"EHLO c\r\n", mail, "RCPT TO:<b@y>\r\n", "DATA\r\n", "hi\r\n.\r\n", "RCPT TO:<c@y>\r\n"},
       wire::Ehlo() + OK + OK + GO + NO_SUCH_USER + wire::BadSequence,
       {"Greeting c", "Sender FROM:<a@x>", "Recipient TO:<b@y>", "Data 1", "Message hi"}},
      {"DATA refused before 354: the transaction ends",
       {"Data"},
       {"EHLO c\r\n", mail, "RCPT TO:<b@y>\r\n", "DATA\r\n", "RCPT TO:<c@y>\r\n"},
       wire::Ehlo() + OK + OK + NO_SUCH_USER + wire::BadSequence,
       {"Greeting c", "Sender FROM:<a@x>", "Recipient TO:<b@y>", "Data 1"}},
  };
  Listen();
  for (const Case& c : cases) {
    stages.answer = Refusing(c.refused);
    Run({c.label, c.arrivals, c.replies, c.events});
  }
  // A refusal by the host is an ordinary outcome, so none of the cases may have reached the error
  // callback.
  EXPECT_EQ(platform.TakeErrors(), std::vector<std::string>{});
}

TEST_F(StageTest, HundredPipelinedRecipientsAnsweredInReverseAreRepliedInOrder) {
  Listen();
  auto client = Admit();
  Talk(client, {"EHLO c\r\n", "MAIL FROM:<a@x>\r\n"});
  stages.answer = Later;
  std::string rcpts;
  for (int k = 0; k < 100; ++k) rcpts += "RCPT TO:<r" + std::to_string(k) + "@y>\r\n";
  // All the commands arrive in one piece, and nothing may be sent while the first of them is
  // undecided.
  EXPECT_EQ(Talk(client, {rcpts + "DATA\r\n"}), "");
  ASSERT_EQ(stages.pending.size(), 100u);  // every one asked at once; DATA waits behind them
  // k is unsigned, so it is compared before it is lowered and the body sees 99 down to 0.
  // Recipient 0 is decided last, which makes every other answer wait for it.
  for (size_t k = 100; k-- > 0;) {
    // Odd ones refused.
    if (k % 2) {
      stages.pending[k].second.Refuse("550 No such user here");
    } else {
      stages.pending[k].second.Accept();
    }
  }
  // The DATA sent with the recipients has not been put to the host yet. Its stage comes up in the
  // run below, and with Later still in place it would be parked and GO would not follow.
  stages.answer = nullptr;
  std::string expected;
  for (int k = 0; k < 100; ++k) expected += k % 2 ? NO_SUCH_USER : OK;
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), expected + GO);
  // The 50 even recipients of 0 to 99 were accepted, and only those are counted.
  EXPECT_EQ(events.Take().back(), "Data 50");
}

// The server's own refusal of a line read behind a RCPT the host still decides waits its turn.
TEST_F(StageTest, TheServersOwnRefusalBehindAWaitingRecipientKeepsTheCommandOrder) {
  // The line is 9 + 5000 + 3 = 5012 characters long before its CR LF. The case in pieces cuts it
  // at 4500, so its first arrival holds no line end.
  const std::string tooLong = "RCPT TO:<" + std::string(5000, 'r') + "@y>\r\n";
  struct Case {
    const char* label;
    std::vector<std::string> arrivals;  // after the RCPT that waits
    std::string reply;
  };
  const Case cases[] = {
      {"a RCPT line over the limit, arriving whole", {tooLong}, wire::SyntaxError},
      {"a RCPT line over the limit, in pieces",
       {tooLong.substr(0, 4500), tooLong.substr(4500)},
       wire::SyntaxError},
      {"a RCPT with no path", {"RCPT TO:\r\n"}, wire::ArgumentSyntax},
      {"a line that is no command", {"RCPTX\r\n"}, wire::SyntaxError},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The last case left answer at Later, which would park this session's EHLO and leave it
    // without a reply.
    stages.Install();
    auto client = Admit();
    Talk(client, {"EHLO c\r\n", "MAIL FROM:<a@x>\r\n"});
    stages.answer = Later;
    EXPECT_EQ(Talk(client, {"RCPT TO:<b@y>\r\n"}), "");
    // The server needs no decision from the host to refuse these lines, yet a reply sent now would
    // be taken for the answer to the waiting RCPT.
    EXPECT_EQ(Talk(client, c.arrivals), "");
    // Only the valid RCPT was put to the host; the bad line behind it raised no Recipient stage.
    ASSERT_EQ(stages.pending.size(), 1u);
    stages.pending[0].second.Accept();
    // Emptied so that index 0 is the next case's decision.
    stages.pending.clear();
    platform.RunUntilIdle();
    EXPECT_EQ(client.Read(), OK + c.reply);
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
  EXPECT_EQ(platform.TakeErrors(), std::vector<std::string>{});
}

TEST_F(StageTest, AnsweredLaterTheSessionWaitsThenGoesOn) {
  struct Case {
    const char* label;
    std::vector<std::string> arrivals;  // after EHLO and MAIL, the last one waits
    std::string waiting;                // the stage that waits
    std::string before;                 // the replies before the answer
    std::string replies;                // once answered Accept
  };
  // What follows the waiting command arrives along with it and must be neither lost nor answered
  // early. In the DATA case the text "hi" and its final dot are there before GO has been sent; the
  // one Accept then brings GO and RECEIVED together.
  const Case cases[] = {
      {"a RCPT, NOOP behind it", {"RCPT TO:<b@y>\r\nNOOP\r\n"}, "Recipient TO:<b@y>", "", OK + OK},
      {"DATA, the message behind it",
       {"RCPT TO:<b@y>\r\n", "DATA\r\nhi\r\n.\r\n"},
       "Data 1",
       OK,
       GO + RECEIVED},
      {"the message, QUIT behind it",
       {"RCPT TO:<b@y>\r\n", "DATA\r\n", "hi\r\n.\r\nQUIT\r\n"},
       "Message hi",
       OK + GO,
       RECEIVED + wire::Goodbye},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stages.answer = nullptr;
    auto client = Admit();
    Talk(client, {"EHLO c\r\n", "MAIL FROM:<a@x>\r\n"});
    stages.answer = [&](const std::string& what) -> std::optional<StageVerdict> {
      // The whole log line is compared, not a prefix, and everything else is accepted at once, so
      // exactly one decision ends up in pending.
      if (what == c.waiting) return std::nullopt;
      return StageVerdict::Accept();
    };
    EXPECT_EQ(Talk(client, c.arrivals), c.before);
    ASSERT_EQ(stages.pending.size(), 1u);
    stages.pending[0].second.Accept();
    platform.RunUntilIdle();
    EXPECT_EQ(client.Read(), c.replies);
    stages.pending.clear();
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
}

TEST_F(StageTest, NeverAnsweredRefusesWith451WhenTheSessionsTimeoutIsUp) {
  Listen();
  auto client = Admit();
  Talk(client, {"EHLO c\r\n", "MAIL FROM:<a@x>\r\n"});
  stages.answer = Later;
  EXPECT_EQ(Talk(client, {"RCPT TO:<b@y>\r\n"}), "");
  // The inactivity countdown is stopped meanwhile: the session is not ended with 421 Timeout.
  platform.Advance(20 * 1000);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), NO_DECISION);
  // Running out of time costs the client this one command, not its session.
  EXPECT_FALSE(client.Closed());
  // The late answer is stale and changes nothing.
  stages.pending[0].second.Accept();
  stages.answer = nullptr;
  platform.RunUntilIdle();
  // Had the late Accept counted, b@y would be a recipient and DATA would get GO, since answer now
  // accepts everything.
  EXPECT_EQ(Talk(client, {"DATA\r\n"}), wire::NoValidRecipients);
}

TEST_F(StageTest, HostFaultsGiveOneReplyAndReachTheErrorCallback) {
  struct Case {
    const char* label;
    // Runs after Install, so each case changes a full set of working handlers.
    std::function<void(RecordingStages&)> set;
    std::string reply;  // to the RCPT
    size_t errors;
  };
  // The server checks a host's line before passing it on. "250 fine" given as a refusal would tell
  // the client that its recipient was accepted, and the line with a CR LF inside would put two
  // replies on the wire, so that the client took "250 b" for the answer to its next command. Both
  // become LOCAL_ERROR with one error reported.
  const Case cases[] = {
      {"the handler throws", [](RecordingStages& s) { s.thrown = "Recipient"; }, LOCAL_ERROR, 1},
      {"a line that is no 4xx/5xx",
       [](RecordingStages& s) { s.answer = Refusing({"Recipient"}, "250 fine"); }, LOCAL_ERROR, 1},
      {"a line holding a CR LF",
       [](RecordingStages& s) { s.answer = Refusing({"Recipient"}, "550 a\r\n250 b"); },
       LOCAL_ERROR, 1},
      {"the decision dropped unanswered",
       [](RecordingStages& s) { s.sink.Recipient = [](const RecipientRequest&, StageDecision) {}; },
       LOCAL_ERROR, 1},
      {"answered twice: the first stands",
       [](RecordingStages& s) {
         s.sink.Recipient = [](const RecipientRequest&, StageDecision d) {
           // The refusal settles the request; the Accept after it changes nothing for the client
           // but is reported as an error.
           d.Refuse("550 No such user here");
           d.Accept();
         };
       },
       NO_SUCH_USER, 1},
      {"several lines of one code",
       [](RecordingStages& s) {
         s.sink.Recipient = [](const RecipientRequest&, StageDecision d) {
           // Replies that share a code are sent as one multi-line reply, with a hyphen after the
           // code on every line but the last.
           d.Answer(StageVerdict::Refuse(
               std::vector<HostReply>{{550, "", "No such user"}, {550, "", "here"}}));
         };
       },
       "550-No such user\r\n550 here\r\n", 0},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stages.Install();
    c.set(stages);
    // Drops errors left from the case before, so that the count below belongs to this one.
    platform.TakeErrors();
    auto client = Admit();
    Talk(client, {"EHLO c\r\n", "MAIL FROM:<a@x>\r\n"});
    // No case leaves an accepted recipient, so DATA gets NoValidRecipients each time. It also
    // shows that the RCPT had exactly one reply and that the session lives on.
    EXPECT_EQ(Talk(client, {"RCPT TO:<b@y>\r\n", "DATA\r\n"}), c.reply + wire::NoValidRecipients);
    EXPECT_EQ(platform.TakeErrors().size(), c.errors);
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
}

TEST_F(StageTest, AnAnswerAfterTheSessionEndedChangesNothing) {
  Listen();
  auto client = Admit();
  Talk(client, {"EHLO c\r\n", "MAIL FROM:<a@x>\r\n"});
  stages.answer = Later;
  Talk(client, {"RCPT TO:<b@y>\r\n"});
  client.HangUp();
  platform.RunUntilIdle();
  // The new client may be given the place the first one left. An answer matched to that place
  // alone would send it a 550 for a recipient it did not name.
  auto next = Admit();
  stages.pending[0].second.Refuse("550 No such user here");
  platform.RunUntilIdle();
  EXPECT_EQ(next.Read(), "");
  // The host could not know that the client had gone, so its late answer is not reported as a
  // fault.
  EXPECT_EQ(platform.TakeErrors(), std::vector<std::string>{});
}

TEST_F(StageTest, MessageVerdictsPerRecipientMustAgreeInAnSmtpSession) {
  struct Case {
    const char* label;
    // Handed to AnswerEach for a message that has two recipients, b@y and c@y.
    std::vector<MessageVerdict> verdicts;
    std::string reply;
    size_t delivered;
    std::string error;  // what the error callback hears of it (empty: nothing)
  };
  // Verdicts are acted on only when there is one for each recipient and they all agree. In the
  // mixed case b@y was accepted but gets nothing either, and a single Accept is not stretched over
  // both recipients.
  const Case cases[] = {
      {"all accepted", {MessageVerdict::Accept(), MessageVerdict::Accept()}, RECEIVED, 2, ""},
      {"all refused",
       {MessageVerdict::Refuse("550 No"), MessageVerdict::Refuse("550 No")},
       "550 No\r\n",
       0,
       ""},
      {"mixed: the host's fault, nothing delivered",
       {MessageVerdict::Accept(), MessageVerdict::Refuse("550 No")},
       LOCAL_ERROR,
       0,
       "the Message stage's handler answered with verdicts per recipient that differ, which the "
       "one reply of an SMTP session cannot carry; the client was told 451 and nothing delivered"},
      {"one verdict for two recipients",
       {MessageVerdict::Accept()},
       LOCAL_ERROR,
       0,
       "the Message stage's handler answered with 1 verdicts for 2 recipients; the client was "
       "told 451 and nothing delivered"},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // This goes past Ask, so no "Message" line is logged. It refers to the current case and is
    // therefore set anew in each round.
    stages.sink.Message = [&](const Envelope&, MessageDecision d) { d.AnswerEach(c.verdicts); };
    auto client = Admit();
    EXPECT_EQ(Talk(client, {"EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\n",
                            "DATA\r\n", "hi\r\n.\r\n"}),
              wire::Ehlo() + OK + OK + OK + GO + c.reply);
    const auto log = events.Take();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& e) { return e.starts_with("NewMailData"); }),
              static_cast<long>(c.delivered));
    const auto errors = platform.TakeErrors();
    // The error text is compared word for word, so rewording it in the server means changing it
    // here too.
    EXPECT_EQ(errors,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
}

TEST_F(StageTest, RecipientsAcceptedSoFarAreTold) {
  Listen();
  stages.answer = Refusing({"Recipient TO:<e@"});
  Run({"",
       {"EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<e@y>\r\nRCPT TO:<c@y>\r\n"},
       wire::Ehlo() + OK + OK + NO_SUCH_USER + OK,
       {"Greeting c", "Sender FROM:<a@x>", "Recipient TO:<b@y>", "Recipient TO:<e@y>",
        "Recipient TO:<c@y>"}});
  // b@y is asked about with 0 accepted before it, e@y with 1, and c@y still with 1 because e@y was
  // refused. The list grows over the whole test, so this comparison relies on there being a single
  // Run.
  EXPECT_EQ(stages.accepted, (std::vector<size_t>{0, 1, 1}));
}

}  // namespace
}  // namespace smtp::test
