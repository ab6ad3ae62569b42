// The transaction record: every way a transaction ends leaves the next one clean, whatever field
// the record holds (the comparison covers every field, a new one too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

class TransactionTest : public ServerFixture {
 protected:
  TransactionTest() { server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::StartTls, false}); }
  const TransactionState& Transaction() const { return Table().State(0).Transaction; }
};

TEST_F(TransactionTest, EachEndLeavesTheNextTransactionClean) {
  struct Case {
    const char* label;
    std::vector<std::string> ending;  // sent once the transaction holds a sender and a recipient
    bool handshake;                   // the ending is STARTTLS's handshake
    bool extended;                    // the session is still an extended one after it
  };
  const Case cases[] = {
      {"RSET", {"RSET\r\n"}, false, true},
      {"HELO", {"HELO y\r\n"}, false, false},
      {"EHLO", {"EHLO y\r\n"}, false, true},
      {"end of message", {"DATA\r\n", "Subject: t\r\n\r\nbody\r\n.\r\n"}, false, true},
      {"STARTTLS", {"STARTTLS\r\n"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Listen();
    auto client = Admit();
    Talk(client, {"EHLO x\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n"});
    ASSERT_NE(Transaction(), TransactionState{});
    Talk(client, c.ending);
    if (c.handshake) {
      client.FinishHandshake();
      platform.RunUntilIdle();
    }
    EXPECT_EQ(Transaction(), TransactionState{});
    // On the wire: no sender is left (RCPT is out of sequence), and a new MAIL is no nested one.
    if (c.extended) {
      EXPECT_EQ(Talk(client, {"RCPT TO:<b@y>\r\n", "MAIL FROM:<c@x>\r\n"}),
                "503 Bad sequence of commands\r\n250 Ok\r\n");
    }
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
}

}  // namespace
}  // namespace smtp::test
