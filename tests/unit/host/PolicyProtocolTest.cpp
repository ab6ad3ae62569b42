// The policy protocol's text: requests as written, answers as read in any split, actions as the
// program takes them.
#include "host/PolicyProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace smtp::host {
namespace {

using Result = PolicyAnswerReader::Result;
using Kind = PolicyAction::Kind;

// CR, LF and NUL inside a value each become one space, so a client's HELO name cannot end its line
// early and add a recipient attribute of its own. The explicit length of 16 keeps the text after
// the NUL, which a plain C string would cut off. An empty value still gets its line, as "sender="
// shows.
TEST(PolicyProtocolTest, RequestIsALinePerAttributeThenAnEmptyLine) {
  EXPECT_EQ(FormatPolicyRequest({{"request", "smtpd_access_policy"},
                                 {"protocol_state", "RCPT"},
                                 {"sender", ""},
                                 {"helo_name", std::string("a\r\nrecipient=x\0y", 16)}}),
            "request=smtpd_access_policy\nprotocol_state=RCPT\nsender=\n"
            "helo_name=a  recipient=x y\n\n");
}

// Each answer fed whole, in two pieces at every split point, and byte by byte.
std::vector<std::vector<std::string>> Splits(const std::string& text) {
  // For a text of n characters this gives the whole, n - 1 two-piece splits and one list of single
  // characters. Starting at 1 and stopping short of the size keeps both pieces non-empty; a
  // one-character text such as "\n" has no two-piece split at all.
  std::vector<std::vector<std::string>> splits{{text}};
  for (size_t at = 1; at < text.size(); ++at)
    splits.push_back({text.substr(0, at), text.substr(at)});
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  splits.push_back(bytes);
  return splits;
}

// The outcome must not depend on where the stream was cut, even between a CR and its LF or inside
// a name. Without the closing empty line the reader keeps asking for more, however complete the
// action looks.
TEST(PolicyProtocolTest, AnswerReadInAnySplit) {
  struct Case {
    const char* name;
    std::string text;
    Result::Kind kind;
    std::string actionOrWhy;
  };
  for (const Case& c : {
           Case{"one attribute", "action=DUNNO\n\n", Result::Kind::Answer, "DUNNO"},
           Case{"CR LF lines", "action=OK\r\n\r\n", Result::Kind::Answer, "OK"},
           Case{"other attributes around it", "x=1\naction=REJECT go away\ny=2\n\n",
                Result::Kind::Answer, "REJECT go away"},
           Case{"unfinished", "action=DUNNO\n", Result::Kind::NeedMore, ""},
           Case{"no action", "result=fine\n\n", Result::Kind::Garbage, "no action"},
           Case{"no name=value", "DUNNO\n\n", Result::Kind::Garbage, "no name=value"},
           Case{"an empty answer", "\n", Result::Kind::Garbage, "empty line"},
       }) {
    for (const auto& pieces : Splits(c.text)) {
      SCOPED_TRACE(std::string(c.name) + ", in " + std::to_string(pieces.size()) + " pieces");
      PolicyAnswerReader reader;
      Result result;
      for (const auto& piece : pieces) {
        // Feeding stops at the first verdict, since a further Feed would overwrite the result. Bad
        // text may be recognised before its last piece, so the remaining pieces are then left
        // unfed. The first piece goes in because a fresh Result starts as NeedMore.
        if (result.kind != Result::Kind::NeedMore) break;
        result = reader.Feed(piece);
      }
      EXPECT_EQ(result.kind, c.kind);
      const std::string& got = c.kind == Result::Kind::Answer ? result.action : result.why;
      EXPECT_NE(got.find(c.actionOrWhy), std::string::npos) << got;
    }
  }
}

// One Feed hands back at most one answer and keeps what follows it. Here "action=DEF" stays in the
// reader and joins "ER later" from the next call to make "DEFER later". Partial tells whether such
// a beginning is being held, and turns false once the second answer has used it up.
TEST(PolicyProtocolTest, AnswersOneAfterAnotherAndTextBehindOneWaits) {
  PolicyAnswerReader reader;
  auto first = reader.Feed("action=OK\n\naction=DEF");
  EXPECT_EQ(first.kind, Result::Kind::Answer);
  EXPECT_EQ(first.action, "OK");
  EXPECT_TRUE(reader.Partial());  // the rest of the next answer is on its way
  auto second = reader.Feed("ER later\n\n");
  EXPECT_EQ(second.kind, Result::Kind::Answer);
  EXPECT_EQ(second.action, "DEFER later");
  EXPECT_FALSE(reader.Partial());
}

TEST(PolicyProtocolTest, LinesAndAnswersOverTheLimitAreGarbageAtOnce) {
  {
    // A line that never ends: refused once past the limit, without waiting for its end.
    PolicyAnswerReader reader;
    const std::string chunk(64 * 1024, 'x');
    Result result;
    size_t fed = 0;
    // The bound on fed ends the loop even if the reader never objects, and the check after it then
    // fails. With a limit of 1 MiB, 16 chunks of 64 KiB reach it exactly, and the 7 characters of
    // "action=", which fed leaves out, already put the line over.
    while (result.kind == Result::Kind::NeedMore && fed <= kPolicyLineLimit + chunk.size()) {
      result = reader.Feed(fed == 0 ? "action=" + chunk : chunk);
      fed += chunk.size();
    }
    EXPECT_EQ(result.kind, Result::Kind::Garbage);
    EXPECT_NE(result.why.find("1 MiB"), std::string::npos);
    EXPECT_LE(fed, kPolicyLineLimit + chunk.size());
    EXPECT_EQ(reader.Feed("\n\n").kind, Result::Kind::Garbage);  // spent: out of step
  }
  {
    // Many short lines that together pass it.
    PolicyAnswerReader reader;
    // Each line is short and well formed, and no empty line ends the answer, so only the total can
    // be at fault. The reason must name 2 MiB, which tells this limit from the one on a single
    // line.
    std::string lines;
    while (lines.size() <= kPolicyAnswerLimit) lines += "x=yyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n";
    const auto result = reader.Feed(lines);
    EXPECT_EQ(result.kind, Result::Kind::Garbage);
    EXPECT_NE(result.why.find("2 MiB"), std::string::npos);
  }
  {
    // A line of exactly the limit is still read.
    PolicyAnswerReader reader;
    const std::string action = "action=DUNNO ";
    // The filler is shortened by the 13 characters of the prefix, so the line is exactly the limit
    // long without its newline. The limit is therefore inclusive: only a longer line is refused.
    std::string line = action + std::string(kPolicyLineLimit - action.size(), 'x');
    EXPECT_EQ(reader.Feed(line + "\n\n").kind, Result::Kind::Answer);
  }
}

// Action words match in either case. A refusal without text gets a default one, and one without an
// enhanced code gets 5.7.1 or 4.7.1 by the class of its reply code. An enhanced code of the other
// class is not taken as one: "550 4.1.1 wrong class" keeps 4.1.1 in its text and is sent with
// 5.7.1. Numbers outside the refusal classes, such as 250 and 600, are Unknown rather than an
// acceptance.
TEST(PolicyProtocolTest, EveryActionAsTheProgramTakesIt) {
  struct Case {
    const char* action;
    Kind kind;
    int code = 0;
    const char* enhanced = "";
    const char* text = "";  // the reply's text, the header, or the action's text
  };
  for (const Case& c : {
           Case{"OK", Kind::Accept},
           Case{"ok", Kind::Accept},
           Case{"DUNNO", Kind::Accept},
           Case{"REJECT", Kind::Refuse, 554, "5.7.1", "Access denied"},
           Case{"REJECT spammer", Kind::Refuse, 554, "5.7.1", "spammer"},
           Case{"reject 5.7.9 no such", Kind::Refuse, 554, "5.7.9", "no such"},
           Case{"DEFER", Kind::Refuse, 450, "4.7.1", "Try again later"},
           Case{"DEFER come back", Kind::Refuse, 450, "4.7.1", "come back"},
           Case{"DEFER_IF_PERMIT Greylisted, see http://example.org/", Kind::Refuse, 450, "4.7.1",
                "Greylisted, see http://example.org/"},
           Case{"450 4.7.1 too many", Kind::Refuse, 450, "4.7.1", "too many"},
           Case{"421 closing", Kind::Refuse, 421, "4.7.1", "closing"},
           Case{"550 5.1.1 no user", Kind::Refuse, 550, "5.1.1", "no user"},
           Case{"550 4.1.1 wrong class", Kind::Refuse, 550, "5.7.1", "4.1.1 wrong class"},
           Case{"551", Kind::Refuse, 551, "5.7.1", "Access denied"},
           Case{"PREPEND X-Greylist: delayed 5 s", Kind::Prepend, 0, "", "X-Greylist: delayed 5 s"},
           Case{"PREPEND not a header", Kind::Unknown},
           Case{"PREPEND", Kind::Unknown},
           Case{"DISCARD spam", Kind::Discard, 0, "", "spam"},
           Case{"WARN odd client", Kind::Notice, 0, "", "odd client"},
           Case{"INFO seen", Kind::Notice, 0, "", "seen"},
           Case{"HOLD", Kind::NotServed},
           Case{"FILTER smtp:[127.0.0.1]:10025", Kind::NotServed, 0, "", "smtp:[127.0.0.1]:10025"},
           Case{"REDIRECT a@example.org", Kind::NotServed, 0, "", "a@example.org"},
           Case{"BCC a@example.org", Kind::NotServed, 0, "", "a@example.org"},
           Case{"DEFER_IF_REJECT", Kind::NotServed},
           Case{"250 fine", Kind::Unknown},
           Case{"600 what", Kind::Unknown},
           Case{"45 short", Kind::Unknown},
           Case{"PERMIT", Kind::Unknown},
           Case{"reject_unauth_destination", Kind::Unknown},
           Case{"", Kind::Unknown},
           Case{"   ", Kind::Unknown},
       }) {
    SCOPED_TRACE(c.action);
    const PolicyAction action = ReadPolicyAction(c.action);
    EXPECT_EQ(action.kind, c.kind);
    // Which field holds the result depends on the kind: reply for a refusal, header for PREPEND,
    // text for the others. For Unknown the text is the reader's own reason, so it is only required
    // to be there, not compared with the table.
    if (c.kind == Kind::Refuse) {
      EXPECT_EQ(action.reply.Code, c.code);
      EXPECT_EQ(action.reply.Enhanced, c.enhanced);
      EXPECT_EQ(action.reply.Text, c.text);
    } else if (c.kind == Kind::Prepend) {
      EXPECT_EQ(action.header, c.text);
    } else if (c.kind == Kind::Unknown) {
      EXPECT_FALSE(action.text.empty());  // why, for the error line
    } else {
      EXPECT_EQ(action.text, c.text);
    }
  }
}

}  // namespace
}  // namespace smtp::host
