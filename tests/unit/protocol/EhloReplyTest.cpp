// The EHLO reply: its lines, and the keywords an offer adds.
#include "SMTPServer/protocol/EhloReply.h"

#include <gtest/gtest.h>

#include <string>

#include "SMTPServer/wire/Reply.h"
#include "tests/unit/WireText.h"

namespace smtp {
namespace {

TEST(EhloReplyTest, Lines) {
  const struct {
    Offers offers;
    std::string reply;
  } cases[] = {
      {{}, test::wire::Ehlo()},
      {{true, ""}, test::wire::Ehlo(true)},
      {{true, "PLAIN LOGIN"}, test::wire::Ehlo(true, "PLAIN LOGIN")},
      {{false, "PLAIN"}, test::wire::Ehlo(false, "PLAIN")},
  };
  for (const auto& c : cases) {
    std::string sent;
    AppendReply(sent, Reply::Built(250, EhloReply(c.offers)), {});
    EXPECT_EQ(sent, c.reply);
  }
}

}  // namespace
}  // namespace smtp
