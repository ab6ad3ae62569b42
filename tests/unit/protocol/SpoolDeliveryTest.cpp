// Delivery into the spool (SaveMessage True) as a client sees it: the message is stored before
// "250 OK Mail received" goes out and announced after it; a message that cannot be stored is
// refused with 451, leaving nothing behind, and the session goes on.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "SMTPServer/spool/SpoolStore.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

using testkit::FileOp;

const std::string OK = "250 Ok\r\n";
const std::string GO = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
const std::string RECEIVED = "250 OK Mail received\r\n";
const std::string LOCAL_ERROR = "451 Requested action aborted: local error in processing\r\n";

class SpoolDeliveryTest : public ServerFixture {
 protected:
  SpoolDeliveryTest() { server.SaveMessage(True); }

  testkit::FakeFileSystem& files = platform.FakeFiles();
};

TEST_F(SpoolDeliveryTest, StoredAndFlushedBeforeThe250AnnouncedAfterIt) {
  Listen();
  auto client = Admit();
  Talk(client, {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n"});
  std::vector<std::string> logAtReply, eventsAtReply;
  platform.AtNextYield([&] {  // the yield of the SendLine that sends the 250
    logAtReply = files.Log();
    eventsAtReply = events.log;
  });
  std::string sentAtEvent;
  events.onNewMailFile = [&](std::string&) { sentAtEvent = client.Transcript(); };

  EXPECT_EQ(Talk(client, {"Subject: hi\r\n\r\nbody\r\n.\r\n"}), RECEIVED);

  ASSERT_EQ(events.files.size(), 1u);
  const std::string path = events.files[0];
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(/spool/MS[1-9][0-9]{0,5}\.IN)"))) << path;
  EXPECT_EQ(files.Contents(path), "FROM:<a@x>\r\nTO:<b@y>\r\nSubject: hi\r\n\r\nbody\r\n");
  ASSERT_GE(logAtReply.size(), 3u);
  const auto n = logAtReply.size();
  EXPECT_TRUE(logAtReply[n - 3].starts_with("close /spool/.spool-")) << logAtReply[n - 3];
  EXPECT_TRUE(logAtReply[n - 2].ends_with(" -> " + path)) << logAtReply[n - 2];
  EXPECT_EQ(logAtReply[n - 1], "flush-directory /spool/");
  EXPECT_EQ(files.Log(), logAtReply);  // nothing touched the file after the reply
  EXPECT_TRUE(files.Durable(path));
  EXPECT_TRUE(eventsAtReply.empty());
  EXPECT_TRUE(sentAtEvent.ends_with(RECEIVED));
  EXPECT_EQ(events.Take(), std::vector<std::string>{"NewMailFile " + path});
}

TEST_F(SpoolDeliveryTest, NewMailFileCarriesTheSpoolDirectoryAsItStands) {
  server.IncommingPath("/var/in");
  Listen();
  auto client = Admit();
  Talk(client, {"DATA\r\n", "m\r\n.\r\n"});
  ASSERT_EQ(events.files.size(), 1u);
  EXPECT_TRUE(std::regex_match(events.files[0], std::regex(R"(/var/inMS[1-9][0-9]{0,5}\.IN)")))
      << events.files[0];
  EXPECT_EQ(files.Contents(events.files[0]), "\r\n\r\nm\r\n");
}

TEST_F(SpoolDeliveryTest, AMessageThatCannotBeStoredIsRefusedAndTheSessionGoesOn) {
  struct Case {
    const char* label;
    std::function<void()> breakFiles;
    std::function<void()> mendFiles;
    std::string why;  // in the error the host hears
  };
  const Case cases[] = {
      {"missing directory", [&] { files.Fail(FileOp::Create, "No such file or directory"); },
       [&] { files.Heal(FileOp::Create); }, "No such file or directory"},
      {"read-only directory", [&] { files.Fail(FileOp::Create, "Permission denied"); },
       [&] { files.Heal(FileOp::Create); }, "Permission denied"},
      {"full disk", [&] { files.Fail(FileOp::Write, "No space left on device"); },
       [&] { files.Heal(FileOp::Write); }, "No space left on device"},
      {"full disk at the flush", [&] { files.Fail(FileOp::Flush, "No space left on device"); },
       [&] { files.Heal(FileOp::Flush); }, "No space left on device"},
      {"directory full of spool files", [&] { files.OccupyOnExists(MaxNameDraws, false); }, [] {},
       "the spool directory is full"},
  };
  Listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Admit();
    Talk(client, {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n"});
    c.breakFiles();

    EXPECT_EQ(Talk(client, {"lost?\r\n.\r\n"}), LOCAL_ERROR);
    EXPECT_TRUE(events.Take().empty());
    EXPECT_TRUE(files.Paths().empty());
    const auto errors = platform.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.why), std::string::npos) << errors[0];

    // The session goes on: the client may try again, and succeeds once the disk is mended.
    c.mendFiles();
    EXPECT_EQ(Talk(client, {"NOOP\r\n", "DATA\r\n", "again\r\n.\r\n"}), OK + GO + RECEIVED);
    ASSERT_EQ(events.files.size(), 1u);
    EXPECT_EQ(files.Contents(events.files[0]), "FROM:<a@x>\r\nTO:<b@y>\r\nagain\r\n");

    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
    events.files.clear();
    for (const auto& path : files.Paths()) files.Remove(path);
  }
}

}  // namespace
}  // namespace smtp::test
