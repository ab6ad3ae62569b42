// --maildir: the spool's store with Maildir messages, on the fake platform's files. The message is
// in new/, flushed, before the 250, and a store that fails leaves nothing and is refused.
#include "host/MaildirDelivery.h"

#include <gtest/gtest.h>

#include <regex>

#include "SMTPServer/types/SMTPError.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

using testkit::FileOp;

const std::string RECEIVED = wire::MailReceived;
const std::string LOCAL_ERROR = wire::LocalError;

class MaildirDeliveryTest : public ServerFixture {
 protected:
  MaildirDeliveryTest() {
    platform.SetFiles(&maildir);
    server.Unadvise(events);
    server.Advise(announced);
    server.SaveMessage(true);
    server.IncommingPath(maildir.SpoolPath());
    Listen();
  }

  std::string Deliver(testkit::FakeClient& client, const std::string& message) {
    Talk(client, {"MAIL FROM:<a@x> SIZE=9\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n"});
    client.Send(message);
    do {
      platform.RunUntilIdle();
    } while (platform.Background().RunWaiting() > 0);
    return client.Read();
  }

  testkit::FakeFileSystem& files = platform.FakeFiles();
  host::MaildirFileSystem maildir{files, "/mail"};
  host::MaildirEvents announced{maildir, events};
};

TEST_F(MaildirDeliveryTest, TheMessageIsInNewAndDurableBeforeThe250) {
  auto client = Admit();
  std::vector<std::string> pathsAtReply;
  bool durableAtReply = false;
  events.onNewMailFile = [&](std::string& path) {
    // The 250 went out before the event; what stood then still stands.
    pathsAtReply = files.Paths();
    durableAtReply = files.Durable(path);
  };
  EXPECT_EQ(Deliver(client, "Subject: hi\r\n\r\n..dot\r\nend\r\n.\r\n"), RECEIVED);
  ASSERT_EQ(events.files.size(), 1u);
  const std::string path = events.files[0];
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(/mail/new/\d+\.M\d+P\d+Q\d+\.[^/:]+)"))) << path;
  EXPECT_EQ(pathsAtReply, std::vector<std::string>{path});  // nothing left in tmp/
  EXPECT_TRUE(durableAtReply);
  EXPECT_EQ(files.Contents(path),
            "Return-Path: <a@x>\nDelivered-To: b@y\nSubject: hi\n\n.dot\nend\n");
  EXPECT_TRUE(files.TakeLog().at(0).starts_with("create /mail/tmp/"));
}

TEST_F(MaildirDeliveryTest, EachMessageGetsANameOfItsOwn) {
  auto client = Admit();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Deliver(client, "m\r\n.\r\n"), RECEIVED);
  ASSERT_EQ(events.files.size(), 3u);
  EXPECT_EQ(files.Paths().size(), 3u);
  EXPECT_NE(events.files[0], events.files[1]);
  EXPECT_NE(events.files[1], events.files[2]);
}

// Each step of the store failing: a 451, no file anywhere, no event; the next message is stored.
TEST_F(MaildirDeliveryTest, AStoreThatFailsLeavesNothing) {
  for (FileOp op :
       {FileOp::Create, FileOp::Write, FileOp::Flush, FileOp::Place, FileOp::FlushDirectory}) {
    SCOPED_TRACE(static_cast<int>(op));
    auto client = Admit();
    files.Fail(op, "No space left on device");
    EXPECT_EQ(Deliver(client, "m\r\n.\r\n"), LOCAL_ERROR);
    EXPECT_EQ(files.Paths(), std::vector<std::string>{});
    EXPECT_TRUE(events.files.empty());
    files.Heal(op);
    EXPECT_EQ(Deliver(client, "m\r\n.\r\n"), RECEIVED);
    ASSERT_EQ(events.files.size(), 1u);
    files.Remove(events.files[0]);
    events.files.clear();
    events.Take();
  }
}

TEST(MaildirMessageTest, TheEnvelopeBecomesHeaderLinesAndCrLfBecomesLf) {
  struct Case {
    std::string spool;
    std::string message;
  };
  const Case cases[] = {
      {"FROM:<a@x>\r\nTO:<b@y>\r\nbody\r\n", "Return-Path: <a@x>\nDelivered-To: b@y\nbody\n"},
      {"FROM: <a@x> BODY=8BITMIME\r\nTO:<b@y> NOTIFY=NEVER\r\nb\r\n",
       "Return-Path: <a@x>\nDelivered-To: b@y\nb\n"},
      {"FROM:a@x\r\nTO:b@y\r\nb\r\n", "Return-Path: <a@x>\nDelivered-To: b@y\nb\n"},
      {"FROM:<>\r\nTO:<b@y>\r\nb\r\n", "Return-Path: <>\nDelivered-To: b@y\nb\n"},
      // No address to tell (a host's own texts, a client's odd one): no line for it.
      {"\r\n\r\nb\r\n", "b\n"},
      {"FROM:<a@x\r\nTO:\r\nb\r\n", "b\n"},
      // What the client sent cannot start a header line of its own.
      {"FROM:<a\x01@x\rX: y>\r\nTO:<b@y>\r\nb\r\n",
       "Return-Path: <a@xX:y>\nDelivered-To: b@y\nb\n"},
      // Only CR LF pairs change; a lone CR or LF stays as it came.
      {"FROM:<a@x>\r\nTO:<b@y>\r\nx\ry\nz\r\n\r\n",
       "Return-Path: <a@x>\nDelivered-To: b@y\nx\ry\nz\n\n"},
      // BODY=BINARYMIME: byte for byte, but for the spool file's own last CR LF.
      {"FROM:<a@x> SIZE=9 body=binarymime\r\nTO:<b@y>\r\nx\r\ny\n\r\r\n\r\n",
       "Return-Path: <a@x>\r\nDelivered-To: b@y\r\nx\r\ny\n\r\r\n"},
      {"FROM:<a@x> BODY=BINARYMIME\r\nTO:<b@y>\r\n\r\n",
       "Return-Path: <a@x>\r\nDelivered-To: b@y\r\n"},
      {"FROM:<a@x BODY=BINARYMIME>\r\nTO:<b@y>\r\nx\r\n\r\n",
       "Return-Path: <a@xBODY=BINARYMIME>\nDelivered-To: b@y\nx\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::MaildirMessage(c.spool), c.message) << c.spool;
  }
  // Written piece by piece, as the store writes it, whatever the cuts (a CR LF split among them).
  testkit::FakeFileSystem below;
  host::MaildirFileSystem maildir{below, "/mail"};
  for (const auto& c : cases) {
    for (size_t piece : {1, 2, 3, 5, 64}) {
      SCOPED_TRACE(c.spool + " in pieces of " + std::to_string(piece));
      auto file = maildir.CreateTemporary(maildir.SpoolPath());
      for (size_t at = 0; at < c.spool.size(); at += piece) file->Write(c.spool.substr(at, piece));
      file->Flush();
      file->Close();
      EXPECT_EQ(below.Contents(file->Path()), c.message);
    }
  }
  for (const char* broken : {"", "FROM:<a@x>\r\n", "FROM:<a@x>\r\nTO:<b@y>\r\nno end"}) {
    EXPECT_THROW(host::MaildirMessage(broken), SMTPError) << broken;
  }
}

}  // namespace
}  // namespace smtp::test
