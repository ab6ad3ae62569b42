// A reply record's lines: one or several, with or without an enhanced code, a code alone.
#include "SMTPServer/wire/Reply.h"

#include <gtest/gtest.h>

#include <string>

namespace smtp {
namespace {

TEST(ReplyTest, Lines) {
  const struct {
    const char* label;
    Reply reply;
    bool enhanced;
    std::string lines;
  } cases[] = {
      {"one line", Reply::Built(250, "Ok", "2.1.0"), false, "250 Ok\r\n"},
      {"one line, enhanced", Reply::Built(250, "Ok", "2.1.0"), true, "250 2.1.0 Ok\r\n"},
      {"a reply with no enhanced code", Reply::Built(354, "Go on", ""), true, "354 Go on\r\n"},
      {"several lines", Reply::Built(250, "a\r\nb\r\nc", ""), false, "250-a\r\n250-b\r\n250 c\r\n"},
      {"several lines, enhanced", Reply::Built(421, "a\r\nb", "4.4.2"), true,
       "421-4.4.2 a\r\n421 4.4.2 b\r\n"},
      {"the code alone", Reply::Built(554, "", ""), false, "554\r\n"},
      {"a line of the table", Reply::Fixed("250 Ok", "2.1.0"), false, "250 Ok\r\n"},
      {"a line of the table, enhanced", Reply::Fixed("250 Ok", "2.1.0"), true, "250 2.1.0 Ok\r\n"},
      {"a continuation's empty text follows its space", Reply::Built(334, "", ""), false,
       "334 \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "before\r\n";
    AppendReply(out, c.reply, ReplyStyle{.Enhanced = c.enhanced});
    EXPECT_EQ(out, "before\r\n" + c.lines);
  }
}

}  // namespace
}  // namespace smtp
