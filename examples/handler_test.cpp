// A host's own event handler, unit-tested with whole SMTP dialogues on the test kit's fake
// platform: no sockets and no waiting, the same result on every run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/control/SMTPServer.h"
#include "testkit/FakePlatform.h"

namespace {

// The handler under test: files each message's subject line under its recipient.
class SubjectLog : public smtp::SMTPServerEvents {
 public:
  void NewMailData(smtp::Variant& MsgFrom, smtp::Variant& MsgTo, std::string& MsgBody) override {
    (void)MsgFrom;
    const auto start = MsgBody.find("Subject: ");
    const auto end = MsgBody.find("\r\n", start);
    const std::string subject =
        start == std::string::npos ? "(none)" : MsgBody.substr(start + 9, end - start - 9);
    lines.push_back(MsgTo.ToString() + " " + subject);
  }
  std::vector<std::string> lines;
};

class SubjectLogTest : public ::testing::Test {
 protected:
  SubjectLogTest() {
    server.Advise(log);
    server.UserControl_InitProperties();  // the defaults: 20 s time-out, 17 sessions
    server.ServerListen();
  }

  // Sends each piece of text in turn and lets the server answer it.
  void Talk(smtp::testkit::FakeClient& client, const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
      client.Send(piece);
      platform.RunUntilIdle();
    }
  }

  smtp::testkit::FakePlatform platform;
  smtp::SMTPServer server{platform};
  SubjectLog log;
};

TEST_F(SubjectLogTest, FilesEachMessageUnderItsRecipient) {
  auto client = platform.Connect();
  platform.RunUntilIdle();
  Talk(client, {"HELO client.example\r\n", "MAIL FROM:<ann@example.org>\r\n",
                "RCPT TO:<bob@example.org>\r\n", "DATA\r\n",
                "Subject: lunch\r\n\r\n..at noon\r\n.\r\n", "MAIL FROM:<ann@example.org>\r\n",
                "RCPT TO:<eve@example.org>\r\n", "DATA\r\n", "no subject\r\n.\r\n", "QUIT\r\n"});

  EXPECT_EQ(log.lines, (std::vector<std::string>{"TO:<bob@example.org> lunch",
                                                 "TO:<eve@example.org> (none)"}));
  EXPECT_NE(client.Transcript().find("250 OK Mail received\r\n"), std::string::npos);
  EXPECT_TRUE(client.Closed());
}

TEST_F(SubjectLogTest, SilentClientIsTimedOutOnTheManualClock) {
  auto client = platform.Connect();
  platform.RunUntilIdle();
  client.Read();  // the greeting
  platform.Advance(20'000);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "421 Timeout\r\n");
  EXPECT_TRUE(client.Closed());
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
