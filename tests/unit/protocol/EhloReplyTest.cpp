// The EHLO reply: its lines, and the keywords an offer adds.
#include "SMTPServer/protocol/EhloReply.h"

#include <gtest/gtest.h>

#include <string>

#include "SMTPServer/wire/Reply.h"
#include "tests/unit/WireText.h"

namespace smtp {
namespace {

// Turns sets of offers into EHLO replies and compares the finished bytes with the text that
// test::wire::Ehlo gives for the same STARTTLS and AUTH choice.
Offers With(bool startTls, std::string_view auth) {
  Offers offers;
  offers.StartTls = startTls;
  offers.Auth = auth;
  return offers;
}

TEST(EhloReplyTest, Lines) {
  const struct {
    Offers offers;
    std::string reply;
  } cases[] = {
      {{}, test::wire::Ehlo()},
      {With(true, ""), test::wire::Ehlo(true)},
      {With(true, "PLAIN LOGIN"), test::wire::Ehlo(true, "PLAIN LOGIN")},
      {With(false, "PLAIN"), test::wire::Ehlo(false, "PLAIN")},
  };
  for (const auto& c : cases) {
    std::string sent;
    // AppendReply writes into an empty string, so the comparison covers the complete reply, line
    // order and line ends included.
    AppendReply(sent, Reply::Built(250, EhloReply(c.offers)), {});
    EXPECT_EQ(sent, c.reply);
  }
}

}  // namespace
}  // namespace smtp
