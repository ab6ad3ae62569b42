// SMTP dialogues on the fake platform: what the client sends, arrival by arrival, and the
// replies and events that follow.
#include "SMTPServer/protocol/CommandInterpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "SMTPServer/wire/Limits.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// The expected replies of a dialogue are one string, so these are joined with + in the order the
// client should read them: DATA and a message that is taken give GO + RECEIVED. An extra, missing
// or misplaced reply then shows as a difference.
const std::string OK = wire::Ok;
const std::string GO = wire::StartMailInput;
const std::string RECEIVED = wire::MailReceived;
const std::string SYNTAX = wire::SyntaxError;
const std::string BYE = wire::Goodbye;
const std::string TOO_MANY = wire::TooManyRecipients;

using DialogueTest = ServerFixture;

TEST_F(DialogueTest, Commands) {
  Listen();
  // Each entry is a name, the arrivals, the replies to all of them and the events. A string is one
  // arrival, not one line: "NOOP\r\nNO" followed by "OP\r\n" is two arrivals but two whole
  // commands. An event reads sender|recipient|body, with nothing between the bars where no MAIL or
  // RCPT supplied a value.
  const Dialogue dialogues[] = {
      {"a whole session",
       {"HELO client\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n",
        "Subject: hi\r\n\r\nbody\r\n.\r\n", "QUIT\r\n"},
       OK + OK + OK + GO + RECEIVED + BYE,
       {"NewMailData FROM:<a@x>|TO:<b@y>|Subject: hi\r\n\r\nbody", "Connections 0"}},
      {"command words in any case; arguments keep theirs",
       {"helo x\r\n", "Helo\r\n", "mAiL FROM:<A@X>\r\n", "rcpt TO:<B@Y>\r\n", "data\r\n",
        "t\r\n.\r\n"},
       OK + OK + OK + OK + GO + RECEIVED,
       {"NewMailData FROM:<A@X>|TO:<B@Y>|t"}},
      {"HELO with nothing, or one space, after it", {"HELO\r\n", "HELO \r\n"}, OK + OK, {}},
      {"unrecognised: leading space, empty line, tab in the word",
       {" HELO\r\n", "\r\n", "HE\tLO\r\n", "HELO\tx\r\n", "EHLO\tx\r\n", "NOOP\r\n"},
       SYNTAX + SYNTAX + SYNTAX + SYNTAX + SYNTAX + OK,
       {}},
      {"a line split over arrivals, also between CR and LF",
       {"HE", "LO x\r\n", "NOOP\r", "\n", "NO", "OP", "\r", "\n"},
       OK + OK + OK,
       {}},
      {"MAIL argument is everything after the first space",
       {"MAIL FROM: <a@x>\r\n", "DATA\r\n", ".\r\n"},
       OK + GO + RECEIVED,
       {"NewMailData FROM: <a@x>||"}},
      {"several commands in one arrival, each with its own reply",
       {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nNOOP\r\n", "DATA\r\nx\r\n.\r\n"},
       OK + OK + OK + GO + RECEIVED,
       {"NewMailData FROM:<a@x>|TO:<b@y>|x"}},
      {"an unfinished line waits for the rest", {"NOOP\r\nNO", "OP\r\n"}, OK + OK, {}},
      {"RSET clears nothing but lets a new RCPT in",
       {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "RSET\r\n", "RCPT TO:<c@z>\r\n", "DATA\r\n",
        ".\r\n"},
       OK + OK + OK + OK + GO + RECEIVED,
       {"NewMailData FROM:<a@x>|TO:<c@z>|"}},
      {"MAIL starts a new transaction: its RCPT is taken",
       {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "MAIL FROM:<c@x>\r\n", "RCPT TO:<d@y>\r\n",
        "DATA\r\n", "m\r\n.\r\n"},
       OK + OK + OK + OK + GO + RECEIVED,
       {"NewMailData FROM:<c@x>|TO:<d@y>|m"}},
      {"commands keep no order: DATA without MAIL or RCPT",
       {"DATA\r\n", "m\r\n.\r\n"},
       GO + RECEIVED,
       {"NewMailData ||m"}},
      {"MAIL with nothing after it stores an empty sender in place of the last",
       {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "MAIL\r\n", "DATA\r\n", "m\r\n.\r\n"},
       OK + OK + OK + GO + RECEIVED,
       {"NewMailData |TO:<b@y>|m"}},
      {"RCPT with nothing after it stores an empty recipient in place of the last",
       {"RCPT TO:<b@y>\r\n", "RCPT\r\n", "MAIL FROM:<a@x>\r\n", "DATA\r\n", "m\r\n.\r\n"},
       OK + OK + OK + GO + RECEIVED,
       {"NewMailData FROM:<a@x>||m"}},
      {"QUIT with an argument, in lower case", {"quit now\r\n"}, BYE, {"Connections 0"}},
  };
  // The sessions share one listening server, so state left over from an earlier one would show
  // here: the dialogue that sends DATA without MAIL or RCPT expects an empty envelope after
  // several sessions that had filled theirs.
  for (const auto& d : dialogues) Run(d);
}

TEST_F(DialogueTest, DataPhase) {
  Listen();
  // The CR LF before the closing dot belongs to the marker, not to the text: "hello\r\n.\r\n"
  // delivers "hello", and "a\r\n\r\n.\r\n" delivers "a\r\n". A leading dot is dropped only at the
  // start of the text or after CR LF, so in "a\n.\nb" the dot stays, while "b\r\n.\nc" becomes
  // "b\r\n\nc" without ending the message.
  const Dialogue dialogues[] = {
      {"text and the marker in one arrival",
       {"DATA\r\n", "line 1\r\nline 2\r\n.\r\n"},
       GO + RECEIVED,
       {"NewMailData ||line 1\r\nline 2"}},
      {"DATA and the message in one arrival",
       {"DATA\r\nhello\r\n.\r\n"},
       GO + RECEIVED,
       {"NewMailData ||hello"}},
      {"the marker split after its dot",
       {"DATA\r\n", "hello\r\n.", "\r\n"},
       GO + RECEIVED,
       {"NewMailData ||hello"}},
      {"the marker split after its first CR",
       {"DATA\r\n", "hello\r", "\n.\r\n"},
       GO + RECEIVED,
       {"NewMailData ||hello"}},
      {"\".\" as the first line ends an empty message",
       {"DATA\r\n", ".\r\n"},
       GO + RECEIVED,
       {"NewMailData ||"}},
      {"an empty line, then \".\"", {"DATA\r\n", "\r\n.\r\n"}, GO + RECEIVED, {"NewMailData ||"}},
      {"a last line that is empty keeps its line end",
       {"DATA\r\n", "a\r\n\r\n.\r\n"},
       GO + RECEIVED,
       {"NewMailData ||a\r\n"}},
      {"stuffed dots lose one dot",
       {"DATA\r\n", "..\r\n..x\r\n.y\r\nz.\r\n.\r\n"},
       GO + RECEIVED,
       {"NewMailData ||.\r\n.x\r\ny\r\nz."}},
      {"only CR LF . CR LF ends a message",
       {"DATA\r\n", "a\n.\nb\r\n.\nc\r\n.\rd\r\n.\r\n"},
       GO + RECEIVED,
       {"NewMailData ||a\n.\nb\r\n\nc\r\n\rd"}},
      {"commands in the data phase are text",
       {"DATA\r\n", "RSET\r\nQUIT\r\n.\r\n"},
       GO + RECEIVED,
       {"NewMailData ||RSET\r\nQUIT"}},
      {"text and QUIT behind the marker in one arrival",
       {"DATA\r\n", "hi\r\n.\r\nNOOP\r\nQUIT\r\n"},
       GO + RECEIVED + OK + BYE,
       {"NewMailData ||hi", "Connections 0"}},
      {"a second message without MAIL or RCPT carries the first one's envelope",
       {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n", "DATA\r\n", "one\r\n.\r\n", "DATA\r\n",
        "two\r\n.\r\n"},
       OK + OK + GO + RECEIVED + GO + RECEIVED,
       {"NewMailData FROM:<a@x>|TO:<b@y>|one", "NewMailData FROM:<a@x>|TO:<b@y>|two"}},
      {"a new RCPT is taken after a message ended",
       {"RCPT TO:<b@y>\r\n", "DATA\r\n.\r\n", "RCPT TO:<c@z>\r\n", "DATA\r\n.\r\n"},
       OK + GO + RECEIVED + OK + GO + RECEIVED,
       {"NewMailData |TO:<b@y>|", "NewMailData |TO:<c@z>|"}},
  };
  for (const auto& d : dialogues) Run(d);
}

// A message split at every possible point, and byte by byte, is the same message.
TEST_F(DialogueTest, EverySplitOfAMessageGivesTheSameResult) {
  Listen();
  // The text puts the hard places close together: a stuffed dot, an empty last line, the marker,
  // and a command right behind it. The empty line's CR LF is taken by the marker, so the body
  // expected is ".dot\r\nline\r\n".
  const std::string text =
      "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n..dot\r\nline\r\n\r\n.\r\nNOOP\r\n";
  const std::string replies = OK + OK + GO + RECEIVED + OK;
  // The cut runs from 1 to size - 1, so neither arrival is empty and each boundary between two
  // bytes is tried, including those between CR and LF and between the two stuffed dots.
  for (size_t cut = 1; cut < text.size(); ++cut) {
    Run({"two arrivals",
         {text.substr(0, cut), text.substr(cut)},
         replies,
         {"NewMailData FROM:<a@x>|TO:<b@y>|.dot\r\nline\r\n"}});
  }
  std::vector<std::string> bytes;
  // The arguments are a count and a character, which makes each element a string of one byte and
  // so an arrival of its own.
  for (char c : text) bytes.emplace_back(1, c);
  Run({"one byte at a time", bytes, replies, {"NewMailData FROM:<a@x>|TO:<b@y>|.dot\r\nline\r\n"}});
}

// The RCPT lines of n recipients, r1 to rn.
std::string RcptLines(int n) {
  // The lines come back as one string, so a test that passes it as one element sends all the
  // recipients in a single arrival and still expects a reply for each.
  std::string lines;
  for (int k = 1; k <= n; ++k) lines += "RCPT TO:<r" + std::to_string(k) + "@y>\r\n";
  return lines;
}

// The events of one message to the recipients first to last.
std::vector<std::string> EventsTo(int first, int last, const std::string& body) {
  // The sender is fixed, so a test that uses this must have <a@x> as the sender in force at DATA.
  // With first equal to last it gives the single event of a message to one recipient.
  std::vector<std::string> log;
  for (int k = first; k <= last; ++k) {
    log.push_back("NewMailData FROM:<a@x>|TO:<r" + std::to_string(k) + "@y>|" + body);
  }
  return log;
}

// A count of 0 gives an empty string, so a term such as Times(n - taken, TOO_MANY) drops out of
// the expected replies when nobody is refused.
std::string Times(int n, const std::string& reply) {
  std::string replies;
  for (int k = 0; k < n; ++k) replies += reply;
  return replies;
}

TEST_F(DialogueTest, EveryRecipientUpToAHundredGetsTheMessageInRcptOrder) {
  Listen();
  // 100 is the last count with no refusal, 101 refuses one and 103 refuses three. DATA must still
  // be accepted after the refusals, with the hundred already taken left as they were.
  for (int n : {1, 3, 100, 101, 103}) {
    SCOPED_TRACE(n);
    const int taken = std::min(n, 100);
    auto client = Admit();
    EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\n", RcptLines(n), "DATA\r\n", "m\r\n.\r\n"}),
              OK + Times(taken, OK) + Times(n - taken, TOO_MANY) + GO + RECEIVED);
    EXPECT_EQ(events.Take(), EventsTo(1, taken, "m"));
    // A message without RCPT goes to the last recipient taken, alone.
    EXPECT_EQ(Talk(client, {"DATA\r\n", "again\r\n.\r\n"}), GO + RECEIVED);
    // For n = 103 this expects r100, not r103: a refused RCPT must not become the last recipient
    // that a later message without RCPT falls back on.
    EXPECT_EQ(events.Take(), EventsTo(taken, taken, "again"));
    // Hanging up raises an event of its own. It is run to its end and taken out of the log here,
    // or it would appear among the next count's events.
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
}

TEST_F(DialogueTest, ANewTransactionStartsWithoutRecipients) {
  Listen();
  const std::string two = "RCPT TO:<r1@y>\r\nRCPT TO:<r2@y>\r\n";
  const std::string three = "RCPT TO:<r3@y>\r\n";
  // The recipients of `two` must be gone once `three` is taken, so r3 alone gets the message. The
  // sender is checked along with it: RSET and HELO keep <a@x>, while in the MAIL case the first
  // sender is <b@x>, so the expected <a@x> can only come from the second MAIL. Where no new RCPT
  // follows RSET, the last old recipient still stands.
  const Dialogue dialogues[] = {
      {"RSET",
       {"MAIL FROM:<a@x>\r\n", two, "RSET\r\n", three, "DATA\r\n.\r\n"},
       OK + OK + OK + OK + OK + GO + RECEIVED,
       EventsTo(3, 3, "")},
      {"MAIL",
       {"MAIL FROM:<b@x>\r\n", two, "MAIL FROM:<a@x>\r\n", three, "DATA\r\n.\r\n"},
       OK + OK + OK + OK + OK + GO + RECEIVED,
       EventsTo(3, 3, "")},
      {"HELO",
       {"MAIL FROM:<a@x>\r\n", two, "HELO x\r\n", three, "DATA\r\n.\r\n"},
       OK + OK + OK + OK + OK + GO + RECEIVED,
       EventsTo(3, 3, "")},
      {"the end of a message",
       {"MAIL FROM:<a@x>\r\n", two, "DATA\r\n.\r\n", three, "DATA\r\n.\r\n"},
       OK + OK + OK + GO + RECEIVED + OK + GO + RECEIVED,
       {"NewMailData FROM:<a@x>|TO:<r1@y>|", "NewMailData FROM:<a@x>|TO:<r2@y>|",
        "NewMailData FROM:<a@x>|TO:<r3@y>|"}},
      {"RSET after a full list lets a hundred in again",
       {"MAIL FROM:<a@x>\r\n", RcptLines(100), "RSET\r\n", RcptLines(101), "DATA\r\n.\r\n"},
       OK + Times(100, OK) + OK + Times(100, OK) + TOO_MANY + GO + RECEIVED,
       EventsTo(1, 100, "")},
      {"RSET and no new RCPT: the last recipient, alone",
       {"MAIL FROM:<a@x>\r\n", two, "RSET\r\n", "DATA\r\n.\r\n"},
       OK + OK + OK + OK + GO + RECEIVED,
       EventsTo(2, 2, "")},
  };
  for (const auto& d : dialogues) Run(d);
}

// A message reaches the host only once its 250 has gone out, for every recipient.
TEST_F(DialogueTest, EveryRecipientsEventComesAfterThe250) {
  Listen();
  auto client = Admit();
  std::vector<bool> acknowledged;
  // The transcript is read inside the handler, at the moment of the event. A check after Talk
  // returns would find the 250 there whichever of the two had come first.
  events.onNewMailData = [&](Variant&, Variant&, std::string&) {
    acknowledged.push_back(client.Transcript().ends_with(RECEIVED));
  };
  for (int recipients : {1, 3}) {
    // Both rounds use the same session and handler, so the first round's entry must go. The
    // comparison below also checks the number of events, one for each recipient.
    acknowledged.clear();
    Talk(client, {"MAIL FROM:<a@x>\r\n", RcptLines(recipients), "DATA\r\n", "m\r\n.\r\n"});
    EXPECT_EQ(acknowledged, std::vector<bool>(static_cast<size_t>(recipients), true)) << recipients;
  }
}

// What a host does to one recipient's message reaches neither the others' nor the next message,
// except through the last event, whose envelope the session keeps.
TEST_F(DialogueTest, EachRecipientsEventSeesTheMessageAsReceived) {
  Listen();
  int seen = 0;
  // All three arguments are references, and the handler overwrites each of them. The number in the
  // new addresses tells which of the three events a later envelope came from.
  events.onNewMailData = [&](Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) {
    ++seen;
    MsgFrom = Variant("FROM:<host" + std::to_string(seen) + "@set>");
    MsgTo = Variant("TO:<host" + std::to_string(seen) + "@set>");
    MsgBody = "changed by the host";
  };
  auto client = Admit();
  Talk(client, {"MAIL FROM:<a@x>\r\n", RcptLines(3), "DATA\r\n", "as sent\r\n.\r\n"});
  // The log holds the values each event arrived with, not what the handler made of them, so r2 and
  // r3 appearing with the body "as sent" shows that the changes made in the event before did not
  // reach them.
  EXPECT_EQ(events.Take(), EventsTo(1, 3, "as sent"));
  events.onNewMailData = nullptr;
  Talk(client, {"DATA\r\n", "next\r\n.\r\n"});
  // The second message has no MAIL or RCPT and so shows the kept envelope: host3, the assignment
  // of the last event, and neither host1 nor host2. The body is the new text, so the assignment to
  // MsgBody is not carried over.
  EXPECT_EQ(events.Take(),
            std::vector<std::string>{"NewMailData FROM:<host3@set>|TO:<host3@set>|next"});
}

// Each recipient's event is a turn of its own: another session's command that arrives during one
// is answered before the next, and the sender's own next command waits for the last.
TEST_F(DialogueTest, OtherSessionsHaveTheirTurnBetweenTheRecipientsEvents) {
  Listen();
  auto sender = Admit();
  auto neighbour = Admit();
  // Larger than a turn's piece of copying: each copy takes several turns, and is whole.
  const std::string line(998, 'x');
  // Each line is 998 + 2 = 1000 bytes, so the loop stops at 9438 lines, or 9,438,000 bytes. The
  // body ends in CR LF and the send below adds another before the dot; the marker takes that one,
  // so the delivered text equals body exactly.
  std::string body;
  while (body.size() < 9 * 1024 * 1024) body += line + "\r\n";
  std::vector<std::string> neighbourHeard;
  size_t whole = 0;
  // The body is compared before it is overwritten. If the recipients shared one string, the second
  // event would find the text set by the first and `whole` would stay at 1.
  events.onNewMailData = [&](Variant&, Variant&, std::string& MsgBody) {
    whole += MsgBody == body ? 1 : 0;
    MsgBody = "changed by the host";
    neighbourHeard.push_back(neighbour.Transcript());
    // Only the first event sends the neighbour's NOOP, after its transcript has been noted. The
    // first note therefore cannot contain the answer, and the second must if the neighbour had its
    // turn in between.
    if (neighbourHeard.size() == 1) neighbour.Send("NOOP\r\n");
  };
  EXPECT_EQ(
      Talk(sender, {"MAIL FROM:<a@x>\r\n", RcptLines(3), "DATA\r\n" + body + "\r\n.\r\nNOOP\r\n"}),
      OK + OK + OK + OK + GO + RECEIVED + OK);
  // This has to stop the test on failure, since the lines below index the first two entries.
  ASSERT_EQ(neighbourHeard.size(), 3u);
  EXPECT_FALSE(neighbourHeard[0].ends_with(OK));
  EXPECT_TRUE(neighbourHeard[1].ends_with(OK));
  EXPECT_EQ(whole, 3u);
}

TEST_F(DialogueTest, AHandlerThatFailsForOneRecipientLeavesTheOthersTheirs) {
  Listen();
  // Only the first recipient's event throws. If the exception ended the round of deliveries, r2
  // and r3 would be missing from the log and the NOOP behind the message might go unanswered.
  events.onNewMailData = [](Variant&, Variant& MsgTo, std::string&) {
    if (MsgTo.ToString() == "TO:<r1@y>") throw std::runtime_error("host refused r1");
  };
  auto client = Admit();
  EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\n", RcptLines(3), "DATA\r\nm\r\n.\r\nNOOP\r\n"}),
            OK + OK + OK + OK + GO + RECEIVED + OK);
  EXPECT_EQ(events.Take(), EventsTo(1, 3, "m"));
  // The error reported is the text of the exception, once. The client sees nothing of it, since
  // its replies are those of a message that was taken.
  EXPECT_EQ(platform.TakeErrors(), std::vector<std::string>{"host refused r1"});
}

TEST_F(DialogueTest, HostAssignmentsToTheEnvelopeStay) {
  Listen();
  // One handler sets something that stays and something that does not: the next message carries
  // the new sender but its own body. The first event is logged with <a@x> because the log holds
  // the values as they arrived.
  events.onNewMailData = [](Variant& MsgFrom, Variant&, std::string& MsgBody) {
    MsgFrom = Variant("FROM:<host@set>");
    MsgBody = "changed";
  };
  auto client = Admit();
  Talk(client, {"MAIL FROM:<a@x>\r\n", "DATA\r\n", "one\r\n.\r\n"});
  events.onNewMailData = nullptr;
  Talk(client, {"DATA\r\n", "two\r\n.\r\n"});
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"NewMailData FROM:<a@x>||one",
                                                     "NewMailData FROM:<host@set>||two"}));
}

TEST_F(DialogueTest, OnlyMinusOneCountsAsSaveMessage) {
  // 1 is nonzero and would pass for true in a plain truth test, so it is the value tried here: the
  // message must still come as an event.
  server.SaveMessage(1);
  Listen();
  Run({"SaveMessage 1 delivers by event",
       {"DATA\r\n", "m\r\n.\r\n"},
       GO + RECEIVED,
       {"NewMailData ||m"}});
}

// Switches LC_CTYPE to a Turkish locale, where the C library folds "i" to a letter outside
// ASCII; made with localedef in a scratch directory when the system has none. Restores "C".
class TurkishLocale {
 public:
  // setlocale returns null when it cannot load a locale. An installed one is used at once, with
  // LOCPATH left alone; otherwise one is built, and LOCPATH must name its directory before the
  // second attempt, or the C library would not look there.
  TurkishLocale() {
    if (std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9")) return;
    const std::string dir = ::testing::TempDir() + "smtpserver-locales";
    // The output of localedef is discarded, so the command itself goes into `why`, where the skip
    // message shows what was tried.
    const std::string make = "mkdir -p " + dir + " && localedef -i tr_TR -f ISO-8859-9 " + dir +
                             "/tr_TR.ISO-8859-9 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      why = "no tr_TR locale, and localedef could not make one (" + make + ")";
      return;
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
    if (!std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9")) why = "tr_TR made but not loadable";
  }
  // The locale and the environment belong to the whole process, so both are put back even when the
  // test is skipped; otherwise later tests would run under Turkish rules.
  ~TurkishLocale() {
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
  }
  std::string why;  // empty when the locale is in force
};

TEST_F(DialogueTest, CommandWordsFoldOnlyAsciiWhateverTheHostsLocale) {
  TurkishLocale turkish;
  if (!turkish.why.empty()) GTEST_SKIP() << turkish.why;
  // Without this the test could pass under a locale that folds "i" as C does, and would prove
  // nothing about the command words.
  ASSERT_NE(std::toupper('i'), 'I');  // the locale really folds otherwise
  Listen();
  // "mail" and "quit" are the words at risk: folded by the locale, their "i" would not become "I"
  // and they would be unrecognised. The second dialogue is the reverse: byte FD is the dotless i,
  // which the locale folds to "I", so "QU\xFDT" would end the session instead of being refused.
  Run({"lower-case words under a Turkish locale",
       {"helo x\r\n", "mail FROM:<a@x>\r\n", "rcpt TO:<b@y>\r\n", "data\r\n", "t\r\n.\r\n",
        "quit\r\n"},
       OK + OK + OK + GO + RECEIVED + BYE,
       {"NewMailData FROM:<a@x>|TO:<b@y>|t", "Connections 0"}});
  // Not every letter that the locale calls "i" in upper case is the ASCII one.
  Run({"a dotless i is no i", {"QU\xFDT\r\n", "NOOP\r\n"}, SYNTAX + OK, {}});
}

TEST_F(DialogueTest, CommandLineLimit) {
  Listen();
  // "NOOP " is five characters, so the line comes to exactly MaxCommandLine without its CR LF. The
  // line end is not counted: with one more x the line is refused.
  const std::string atLimit = "NOOP " + std::string(limits::MaxCommandLine - 5, 'x');
  const std::string pastLimit = atLimit + "x";
  // This must be at least 5000 characters long, because it is split at that position below and
  // substr throws when the position lies past the end.
  const std::string farPast(3 * limits::MaxCommandLine, 'y');
  Run({"at the limit", {atLimit + "\r\n"}, OK, {}});
  Run({"one past, in one arrival", {pastLimit + "\r\n", "NOOP\r\n"}, SYNTAX + OK, {}});
  // The first arrival holds one byte more than the limit, the CR. It must not be judged too long
  // before the LF shows that the CR was part of the line end.
  Run({"at the limit, CR and LF in two arrivals", {atLimit + "\r", "\n"}, OK, {}});
  Run({"one past, in two arrivals", {pastLimit, "\r\n", "NOOP\r\n"}, SYNTAX + OK, {}});
  // However many arrivals it takes, the line gets one SYNTAX. The CR has to be remembered across
  // arrivals, or the LF would not end the line and NOOP would be discarded with it.
  Run({"far past, over many arrivals, CR and LF apart",
       {farPast.substr(0, 5000), farPast.substr(5000) + "\r", "\nNOOP\r\n"},
       SYNTAX + OK,
       {}});
  // The x cancels the CR before it, so the LF that follows is no line end and "NOOP" is still part
  // of the discarded line. That line ends at NOOP's own CR LF, the first SYNTAX; the last arrival
  // is an empty line, the second.
  Run({"far past, a CR that is no line end",
       {farPast + "\r", "x", "\nNOOP\r\n", "\r\n"},
       SYNTAX + SYNTAX,
       {}});
}

TEST_F(DialogueTest, MessageSizeLimit) {
  Listen();
  const std::string atLimit(limits::MaxMessageSize, 'm');
  {
    auto client = Admit();
    EXPECT_EQ(Talk(client, {"DATA\r\n", atLimit, "\r\n.\r\n"}), GO + RECEIVED);
    auto log = events.Take();
    ASSERT_EQ(log.size(), 1u);
    // The event's fixed part is added to the limit, so the body is shown to be complete by its
    // length, without printing megabytes on failure.
    EXPECT_EQ(log[0].size(), std::string("NewMailData ||").size() + limits::MaxMessageSize);
  }
  {
    auto client = Admit();
    // The byte past the limit arrives together with the marker, so the marker must still be found.
    // The 552 takes the place of the 250, no event follows, and NOOP shows that the session is
    // back to reading commands.
    EXPECT_EQ(Talk(client, {"DATA\r\n", atLimit, "m\r\n.\r\n", "NOOP\r\n"}),
              GO + "552 Message size exceeds fixed maximum message size\r\n" + OK);
    EXPECT_TRUE(events.Take().empty());
  }
}

// The limit counts the text as it arrives, stuffed dots included: a message one byte over it only
// by its stuffing is too big, and one exactly at it is taken.
TEST_F(DialogueTest, MessageSizeLimitCountsStuffedDots) {
  Listen();
  const std::string line = "..stuffed\r\n";  // arrives as 11 bytes, delivered as ".stuffed"
  std::string atLimit;
  while (atLimit.size() + line.size() <= limits::MaxMessageSize) atLimit += line;
  // The loop leaves a gap shorter than one line, and the m's fill it, so the text is at the limit
  // to the byte and one more dot puts it over.
  atLimit += std::string(limits::MaxMessageSize - atLimit.size(), 'm');
  ASSERT_EQ(atLimit.size(), limits::MaxMessageSize);
  auto client = Admit();
  EXPECT_EQ(Talk(client, {"DATA\r\n", atLimit + "\r\n.\r\n"}), GO + RECEIVED);
  EXPECT_EQ(events.Take().size(), 1u);
  // The extra dot makes the first line "...stuffed", one byte over the limit as it arrives. What
  // would be delivered has lost a dot on each stuffed line and would be well below it, so a count
  // taken after unstuffing would accept this message.
  EXPECT_EQ(Talk(client, {"DATA\r\n", "." + atLimit + "\r\n.\r\n"}),
            GO + "552 Message size exceeds fixed maximum message size\r\n");
  EXPECT_TRUE(events.Take().empty());
}

// After a message too big, the next one in the same session arrives whole.
TEST_F(DialogueTest, AMessageAfterAnOversizedOneArrivesWhole) {
  Listen();
  auto client = Admit();
  // Past the limit by more than a marker before its last arrival: the scanner stops holding it.
  const std::string tooBig(limits::MaxMessageSize + 64, 'x');
  EXPECT_EQ(Talk(client, {"DATA\r\n", tooBig, "\r\n.\r\n"}),
            GO + "552 Message size exceeds fixed maximum message size\r\n");
  // A dot-stuffed line and the marker are both in this message, so a scanner that had kept its
  // place or its refusal from the big one would give a wrong body or another 552.
  EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\n", "DATA\r\n", "after\r\n..dot\r\n.\r\n"}),
            OK + GO + RECEIVED);
  EXPECT_EQ(events.Take(), std::vector<std::string>{"NewMailData FROM:<a@x>||after\r\n.dot"});
}

// A line discarded for its length gives its memory back, and so does the arrival's scratch text
// once the session ends.
TEST_F(DialogueTest, ADiscardedLineAndAnEndedSessionHoldNoMemory) {
  Listen();
  auto client = Admit();
  // A megabyte with no line end is far past the limit, so it is discarded while the session still
  // waits for the CR LF.
  client.Send(std::string(1 << 20, 'z'));
  platform.RunUntilIdle();
  // Capacity is checked rather than size, because clearing a string usually keeps its memory. The
  // allowance is the longest accepted line plus CR LF. Index 0 relies on this being the only
  // client.
  EXPECT_LE(Table().LineBuffer[0].capacity(), limits::MaxCommandLine + 2);
  EXPECT_EQ(Talk(client, {"\r\nNOOP\r\n"}), SYNTAX + OK);
  client.Send(std::string(1 << 20, 'z') + "\r\nQUIT\r\n");
  platform.RunUntilIdle();
  // An empty string may have some room inside the object itself, so the comparison is with a fresh
  // string's capacity and not with 0.
  EXPECT_EQ(Table().Received[0].capacity(), std::string().capacity());
}

// Events of a slot that arrive while its own reply yields wait for that handling to end.
TEST_F(DialogueTest, SlotEventsDuringItsOwnReplyWaitTheirTurn) {
  Listen();
  {
    auto client = Admit();
    // All but the marker's last CR LF is sent and handled first. The next arrival then does
    // nothing but complete the message, and the next yield is the one in its 250.
    Talk(client, {"DATA\r\n", "m\r\n."});
    client.Send("\r\n");
    platform.AtNextYield([&] { client.Send("QUIT\r\n"); });  // during the yield of the 250
    platform.RunUntilIdle();
    // BYE after RECEIVED, and the message's event before "Connections 0", show that QUIT was
    // neither handled inside the yield nor lost.
    EXPECT_EQ(client.Read(), RECEIVED + BYE);
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"NewMailData ||m", "Connections 0"}));
  }
  {
    auto client = Admit();
    Talk(client, {"DATA\r\n", "m\r\n."});
    client.Send("\r\n");
    platform.AtNextYield([&] { client.HangUp(); });
    platform.RunUntilIdle();
    // The message whose marker was found is delivered; then the session ends.
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"NewMailData ||m", "Connections 0"}));
  }
  {
    auto client = Admit();
    Talk(client, {"MAIL FROM:<a@x>\r\n"});
    client.Send("RCPT TO:<b@y>\r\n");
    // The same holds for a plain command: DATA arrives while the reply to RCPT yields, and its GO
    // must come after that OK.
    platform.AtNextYield([&] { client.Send("DATA\r\n"); });
    platform.RunUntilIdle();
    EXPECT_EQ(client.Read(), OK + GO);
  }
}

TEST_F(DialogueTest, HostHandlerFailureIsReportedAndTheSessionGoesOn) {
  Listen();
  events.onNewMailData = [](Variant&, Variant&, std::string&) {
    throw std::runtime_error("host refused the message");
  };
  auto client = Admit();
  // The 250 has already gone out when the handler throws, so the client cannot be told. It sees an
  // ordinary session, and the failure appears only among the platform's errors.
  EXPECT_EQ(Talk(client, {"DATA\r\nm\r\n.\r\nNOOP\r\n"}), GO + RECEIVED + OK);
  EXPECT_EQ(platform.TakeErrors(), std::vector<std::string>{"host refused the message"});
}

TEST(SplitLineTest, SplitsAtTheFirstSpace) {
  struct Case {
    std::string_view line, command, argument;
  };
  // Only the first space divides, so later ones stay in the argument, and "HELO" and "HELO " give
  // the same result. A leading space leaves the command empty, which fits the dialogue above in
  // which " HELO" is unrecognised.
  const Case cases[] = {
      {"MAIL FROM:<a> SIZE=1", "MAIL", "FROM:<a> SIZE=1"},
      {"HELO", "HELO", ""},
      {"HELO ", "HELO", ""},
      {" HELO", "", "HELO"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto split = CommandInterpreter::SplitLine(c.line);
    EXPECT_EQ(split.Command, c.command) << c.line;
    EXPECT_EQ(split.Argument, c.argument) << c.line;
  }
}

}  // namespace
}  // namespace smtp::test
