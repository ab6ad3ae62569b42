// Line endings that only look like the end of a message (RFC 5321 section 4.1.1.4): a bare LF or
// CR next to the dot, each followed by a second transaction in the same data. One message,
// holding everything up to the real CR LF "." CR LF, and never a second one.
#include <gtest/gtest.h>

#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

const std::string OK = wire::Ok;
const std::string GO = wire::StartMailInput;
const std::string RECEIVED = wire::MailReceived;

const std::string Smuggled = "MAIL FROM:<evil@x>\r\nRCPT TO:<victim@y>\r\nDATA\r\nsmuggled";

struct Ending {
  const char* label;
  std::string sent;  // between the first text and the smuggled transaction
  std::string kept;  // what of it the message holds
};

// A dot that opens a line (after CR LF) is a stuffed dot and goes; any other dot is text.
const Ending Endings[] = {
    {"LF . LF", "\n.\n", "\n.\n"},
    {"CR LF . LF", "\r\n.\n", "\r\n\n"},
    {"LF . CR LF", "\n.\r\n", "\n.\r\n"},
    {"CR . CR", "\r.\r", "\r.\r"},
    {"CR CR LF . CR CR LF", "\r\r\n.\r\r\n", "\r\r\n\r\r\n"},
};

class SmugglingTest : public ServerFixture {
 protected:
  // Sends the message as the arrivals that split gives; returns what the server replied.
  std::string Send(const std::string& data, size_t piece) {
    Listen();
    auto client = Admit();
    std::vector<std::string> arrivals = {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n"};
    for (size_t i = 0; i < data.size(); i += piece) arrivals.push_back(data.substr(i, piece));
    return Talk(client, arrivals);
  }
};

TEST_F(SmugglingTest, ABareLineEndNextToTheDotEndsNothing) {
  for (const auto& e : Endings) {
    for (size_t piece : {size_t{1}, size_t{1000}}) {
      SCOPED_TRACE(std::string(e.label) + (piece == 1 ? ", byte by byte" : ", in one arrival"));
      const std::string data = "first" + e.sent + Smuggled + "\r\n.\r\n";
      EXPECT_EQ(Send(data, piece), OK + OK + GO + RECEIVED);
      EXPECT_EQ(events.Take(), std::vector<std::string>{"NewMailData FROM:<a@x>|TO:<b@y>|first" +
                                                        e.kept + Smuggled});
      server.ServerClose();
      platform.RunUntilIdle();
    }
  }
}

TEST_F(SmugglingTest, IntoTheSpoolOneFileHoldsItAll) {
  server.SaveMessage(True);
  for (const auto& e : Endings) {
    SCOPED_TRACE(e.label);
    const size_t before = events.files.size();
    EXPECT_EQ(Send("first" + e.sent + Smuggled + "\r\n.\r\n", 7), OK + OK + GO + RECEIVED);
    ASSERT_EQ(events.files.size(), before + 1);
    EXPECT_EQ(platform.FakeFiles().Contents(events.files.back()),
              "FROM:<a@x>\r\nTO:<b@y>\r\nfirst" + e.kept + Smuggled + "\r\n");
    server.ServerClose();
    platform.RunUntilIdle();
  }
  EXPECT_EQ(platform.FakeFiles().Paths().size(), std::size(Endings));
}

}  // namespace
}  // namespace smtp::test
