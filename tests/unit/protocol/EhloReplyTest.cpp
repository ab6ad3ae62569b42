// The EHLO reply: its lines, and the keywords an offer adds.
#include "SMTPServer/protocol/EhloReply.h"

#include <gtest/gtest.h>

namespace smtp {
namespace {

// Whole replies are compared, so the separators count: each line but the last has a hyphen after
// 250, the last a space. SIZE therefore turns from "250 SIZE" to "250-SIZE" once STARTTLS or AUTH
// follows it. The reply ends without a CR LF of its own.
TEST(EhloReplyTest, Lines) {
  const struct {
    Offers offers;
    const char* reply;
  } cases[] = {
      {{},
       "250-Zarvel SMTP OCX v1.0\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n"
       "250 SIZE 67108864"},
      {{true, ""},
       "250-Zarvel SMTP OCX v1.0\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n"
       "250-SIZE 67108864\r\n250 STARTTLS"},
      {{true, "PLAIN LOGIN"},
       "250-Zarvel SMTP OCX v1.0\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n"
       "250-SIZE 67108864\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN"},
      {{false, "PLAIN"},
       "250-Zarvel SMTP OCX v1.0\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n"
       "250-SIZE 67108864\r\n250 AUTH PLAIN"},
  };
  for (const auto& c : cases) EXPECT_EQ(EhloReply(c.offers), c.reply);
}

}  // namespace
}  // namespace smtp
