// The host's limits: the size advertised and enforced at the end of the data, the recipient
// limit advertised only where it is not the default and enforced at RCPT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/types/MessageLimits.h"
#include "SMTPServer/types/SMTPError.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// Runs short SMTP sessions against a server whose limits the test has set, and compares the full
// text of the replies. The expected EHLO answer is made by editing the fixture's standard one, so
// a limit that shows in the wrong place fails as well. Accepted messages come back as events
// holding their text, not as spool files.
const std::string OK = wire::Ok;

std::string EhloWith(const std::string& size, const std::string& limits) {
  std::string reply = wire::Ehlo();
  // SIZE is the last line of the standard answer, so its 17 characters give way to a continuation
  // line ("250-") and LIMITS becomes the closing "250 " line.
  reply.replace(reply.find("250 SIZE 67108864"), 17, "250-SIZE " + size);
  return reply.substr(0, reply.size()) + "250 " + limits + "\r\n";
}

class MessageLimitsTest : public ServerFixture {
 protected:
  MessageLimitsTest() { server.SaveMessage(false); }
};

TEST_F(MessageLimitsTest, SetLimitsAreAdvertisedAndHeld) {
  server.Limits({.MaxMessageSize = 10, .MaxRecipients = 2});
  Listen();
  const std::string mail = "MAIL FROM:<a@x>\r\n";
  const std::string rcpts = "RCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\nRCPT TO:<d@y>\r\n";
  Run({"the EHLO reply", {"EHLO c\r\n"}, EhloWith("10", "LIMITS RCPTMAX=2"), {}});
  Run({"a third recipient: 452",
       {"EHLO c\r\n", mail, rcpts},
       EhloWith("10", "LIMITS RCPTMAX=2") + OK + OK + OK + wire::TooManyRecipients,
       {}});
  Run({"SIZE above the limit: 552 at MAIL",
       {"EHLO c\r\n", "MAIL FROM:<a@x> SIZE=11\r\n"},
       EhloWith("10", "LIMITS RCPTMAX=2") + wire::MessageTooBig,
       {}});
  // The CR LF before the final dot is not counted, so ten digits make exactly 10 bytes. The second
  // DATA needs no new MAIL or RCPT, and the refused text raises no event.
  Run({"a message of 10 bytes is taken, one of 11 refused at its end",
       {"HELO c\r\n", mail, "RCPT TO:<b@y>\r\n", "DATA\r\n", "1234567890\r\n.\r\n", "DATA\r\n",
        "12345678901\r\n.\r\n"},
       OK + OK + OK + wire::StartMailInput + wire::MailReceived + wire::StartMailInput +
           wire::MessageTooBig,
       {"NewMailData FROM:<a@x>|TO:<b@y>|1234567890"}});
}

TEST_F(MessageLimitsTest, TheDefaultRecipientLimitIsNotAdvertisedAndZeroIsRefused) {
  server.Limits({.MaxMessageSize = 1000, .MaxRecipients = 100});
  Listen();
  std::string reply = wire::Ehlo();
  reply.replace(reply.find("67108864"), 8, "1000");
  Run({"", {"EHLO c\r\n"}, reply, {}});
  // Limits takes the zero without complaint; it is ServerListen that throws.
  server.Limits({.MaxMessageSize = 1000, .MaxRecipients = 0});
  EXPECT_THROW(server.ServerListen(), SMTPError);
}

}  // namespace
}  // namespace smtp::test
