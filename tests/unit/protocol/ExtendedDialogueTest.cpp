// Extended sessions (EHLO) on the fake platform: the keyword reply, the parameters of MAIL and
// RCPT, the order of commands, and what a plain session keeps.
#include <gtest/gtest.h>

#include "SMTPServer/wire/Limits.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// Plays client sessions on the fake platform and compares the replies and the delivery events with
// what is expected. A Dialogue holds a label, the arrivals, the replies joined into one string,
// and the events; Run plays it. The constants below give the wire texts short names, so an
// expected string reads as a sum with one term for each command answered. After EHLO the arguments
// and the order of commands are checked, while a plain session takes them as they come, and
// several cases cross from one kind to the other.
const std::string OK = wire::Ok;
const std::string EHLO_REPLY = wire::Ehlo();
const std::string GO = wire::StartMailInput;
const std::string RECEIVED = wire::MailReceived;
const std::string SYNTAX = wire::SyntaxError;
const std::string ARGUMENTS = wire::ArgumentSyntax;
const std::string NOT_OFFERED = wire::ParameterNotRecognized;
const std::string TOO_BIG = wire::MessageTooBig;
const std::string SEQUENCE = wire::BadSequence;
const std::string NO_RECIPIENTS = wire::NoValidRecipients;
const std::string TOO_MANY = wire::TooManyRecipients;

// Gives the replies to a run of commands that are answered alike; n = 0 gives an empty string.
std::string Times(size_t n, const std::string& text) {
  std::string all;
  for (size_t k = 0; k < n; ++k) all += text;
  return all;
}

using ExtendedDialogueTest = ServerFixture;

TEST_F(ExtendedDialogueTest, EhloAndItsParameters) {
  Listen();
  // The count in Times must match the lines sent: in the 501 case seven bad MAIL lines come before
  // the good one, then three bad RCPT lines. In the size case 67108865 is one over the limit and
  // 18446744073709551616 is 2^64, which no longer fits 64 bits; both get the 552. In the HELO case
  // the plain DATA still delivers the sender and recipient given before HELO.
  const Dialogue dialogues[] = {
      {"a whole session, pipelined in one arrival",
       {"EHLO client.example\r\nMAIL FROM:<a@x> BODY=8BITMIME SIZE=5\r\nRCPT TO:<b@y>\r\n"
        "DATA\r\n\xc3\xa9t\xc3\xa9\r\n.\r\nQUIT\r\n"},
       EHLO_REPLY + OK + OK + GO + RECEIVED + "221 Goodbye\r\n",
       {"NewMailData FROM:<a@x> BODY=8BITMIME SIZE=5|TO:<b@y>|\xc3\xa9t\xc3\xa9", "Connections 0"}},
      {"ehlo in any case; SMTPUTF8 and 7BIT; the raw text is what is stored",
       {"ehlo x\r\n", "mail from:<\xc3\xa9@x> SMTPUTF8 body=7bit\r\n", "rcpt to:<b@y>\r\n",
        "DATA\r\n", "m\r\n.\r\n"},
       EHLO_REPLY + OK + OK + GO + RECEIVED,
       {"NewMailData from:<\xc3\xa9@x> SMTPUTF8 body=7bit|to:<b@y>|m"}},
      {"EHLO without a name, or with spaces only: 501, and still a plain session",
       {"EHLO\r\n", "EHLO  \r\n", "MAIL anything\r\n"},
       ARGUMENTS + ARGUMENTS + OK,
       {}},
      {"declared size: at the limit taken, one over refused; the refusal starts nothing",
       {"EHLO x\r\n", "MAIL FROM:<a@x> SIZE=67108865\r\n", "RCPT TO:<b@y>\r\n",
        "MAIL FROM:<a@x> SIZE=18446744073709551616\r\n", "MAIL FROM:<a@x> SIZE=67108864\r\n",
        "RCPT TO:<b@y>\r\n", "DATA\r\n", ".\r\n"},
       EHLO_REPLY + TOO_BIG + SEQUENCE + TOO_BIG + OK + OK + GO + RECEIVED,
       {"NewMailData FROM:<a@x> SIZE=67108864|TO:<b@y>|"}},
      {"parameters not offered: 555 at MAIL and at RCPT; the transaction goes on",
       {"EHLO x\r\n", "MAIL FROM:<a@x> RET=HDRS\r\n", "MAIL FROM:<a@x>\r\n",
        "RCPT TO:<b@y> NOTIFY=NEVER\r\n", "RCPT TO:<c@y>\r\n", "DATA\r\n", ".\r\n"},
       EHLO_REPLY + NOT_OFFERED + OK + NOT_OFFERED + OK + GO + RECEIVED,
       {"NewMailData FROM:<a@x>|TO:<c@y>|"}},
      {"lines that cannot be read: 501 each",
       {"EHLO x\r\n", "MAIL FROM:a@x\r\n", "MAIL FROM:<a@x> SIZE=\r\n",
        "MAIL FROM:<a@x> SIZE=ten\r\n", "MAIL FROM:<a@x> SIZE=1 SIZE=1\r\n",
        "MAIL FROM:<a@x> BODY=BINARY\r\n", "MAIL TO:<a@x>\r\n", "MAIL\r\n",
        "MAIL FROM:<a@x>\r\n", "RCPT TO:b@y\r\n", "RCPT TO:<>\r\n", "RCPT\r\n", "RCPT TO:<b@y>\r\n",
        "DATA\r\n", ".\r\n"},
       EHLO_REPLY + Times(7, ARGUMENTS) + OK + Times(3, ARGUMENTS) + OK + GO + RECEIVED,
       {"NewMailData FROM:<a@x>|TO:<b@y>|"}},
      {"out of order: RCPT and DATA before MAIL, MAIL twice, DATA without recipients",
       {"EHLO x\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", "MAIL FROM:<a@x>\r\n", "MAIL FROM:<c@x>\r\n",
        "DATA\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", ".\r\n"},
       EHLO_REPLY + SEQUENCE + SEQUENCE + OK + SEQUENCE + NO_RECIPIENTS + OK + GO + RECEIVED,
       {"NewMailData FROM:<a@x>|TO:<b@y>|"}},
      {"the end of a message ends the transaction: a second DATA needs a new MAIL",
       {"EHLO x\r\n", "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n", "one\r\n.\r\n", "DATA\r\n",
        "RCPT TO:<b@y>\r\n", "MAIL FROM:<a@x>\r\n"},
       EHLO_REPLY + OK + OK + GO + RECEIVED + SEQUENCE + SEQUENCE + OK,
       {"NewMailData FROM:<a@x>|TO:<b@y>|one"}},
      {"RSET, EHLO and HELO each end the transaction",
       {"EHLO x\r\n", "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n", "RSET\r\n", "RCPT TO:<b@y>\r\n",
        "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n", "EHLO x\r\n", "DATA\r\n"},
       EHLO_REPLY + OK + OK + OK + SEQUENCE + OK + OK + EHLO_REPLY + SEQUENCE,
       {}},
      {"HELO after EHLO: a plain session again, nothing validated",
       {"EHLO x\r\n", "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n", "HELO x\r\n", "DATA\r\n",
        "m\r\n.\r\n", "MAIL whatever SIZE=1\r\n", "MAIL again\r\n", "RCPT TO:<> X=\r\n", "DATA\r\n",
        ".\r\n"},
       EHLO_REPLY + OK + OK + OK + GO + RECEIVED + OK + OK + OK + GO + RECEIVED,
       {"NewMailData FROM:<a@x>|TO:<b@y>|m", "NewMailData again|TO:<> X=|"}},
      {"a refused RCPT changes no recipient; commands not known stay 500",
       {"EHLO x\r\n", "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y> X=1\r\n", "VRFY b\r\n",
        "DATA\r\n", ".\r\n"},
       EHLO_REPLY + OK + OK + NOT_OFFERED + SYNTAX + GO + RECEIVED,
       {"NewMailData FROM:<a@x>|TO:<b@y>|"}},
  };
  // Sessions must not leak into one another: the case of EHLO without a name ends with "MAIL
  // anything" being accepted, which holds only if the EHLO of the case before is forgotten.
  for (const auto& d : dialogues) Run(d);
}

// Sends one RCPT more than limits::MaxRecipients and then goes on to DATA, to show that a full
// list refuses newcomers and keeps what it has.
TEST_F(ExtendedDialogueTest, ARecipientListAtItsLimit) {
  Listen();
  std::string rcpts;
  std::vector<std::string> delivered;
  for (size_t k = 1; k <= limits::MaxRecipients + 1; ++k) {
    rcpts += "RCPT TO:<r" + std::to_string(k) + "@y>\r\n";
    // The recipient over the limit gets its RCPT line but no expected event, since it must not be
    // delivered to.
    if (k <= limits::MaxRecipients) {
      delivered.push_back("NewMailData FROM:<a@x>|TO:<r" + std::to_string(k) + "@y>|m");
    }
  }
  // TOO_MANY stands twice: for the recipient one over, and for "RCPT TO:bad", which would be a 501
  // if the list had room. DATA is still accepted afterwards.
  Run({"the 101st gets 452, also when it could not be read",
       {"EHLO x\r\nMAIL FROM:<a@x>\r\n", rcpts, "RCPT TO:bad\r\n", "DATA\r\nm\r\n.\r\n"},
       EHLO_REPLY + OK + Times(limits::MaxRecipients, OK) + TOO_MANY + TOO_MANY + GO + RECEIVED,
       delivered});
}

// A message cut short by the client's hang-up is not delivered, nor its transaction kept.
TEST_F(ExtendedDialogueTest, NothingOfAnUnfinishedTransactionIsDelivered) {
  Listen();
  auto client = Admit();
  // The data has no closing dot, so the message is still open when the client hangs up.
  Talk(client, {"EHLO x\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\npart"});
  client.HangUp();
  platform.RunUntilIdle();
  // The closed connection is the one event; a NewMailData here would mean that "part" had been
  // delivered.
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
  // A plain DATA is accepted without RCPT, so leftovers would show. The empty recipient and body
  // in "NewMailData x||" prove that neither b@y nor "part" was carried over.
  Run({"the next client of the slot starts plain and empty",
       {"MAIL x\r\n", "DATA\r\n", ".\r\n"},
       OK + GO + RECEIVED,
       {"NewMailData x||"}});
}

}  // namespace
}  // namespace smtp::test
