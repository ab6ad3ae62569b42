// The spool written as the message arrives (SaveMessage True): each piece goes to temporary files
// in the background, no whole message is held, and only the end of data gives the files their
// names, complete and flushed before the 250. A message that ends otherwise, or is not stored after
// all, leaves no file of any name; put False mid-way, SaveMessage hands it to NewMailData whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/protocol/DataPhase.h"
#include "SMTPServer/spool/SpoolStore.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

const std::string OK = wire::Ok;
const std::string GO = wire::StartMailInput;
const std::string RECEIVED = wire::MailReceived;

// A message of several pieces, each a line longer than the spool writes at once.
const std::string Line = std::string(WriteSize + 100, 'x') + "\r\n";

struct Accepting final : MessageEvents {
  MessageVerdict Message(const Envelope& envelope) override {
    bodies.push_back(envelope.Body.size());
    return MessageVerdict::Accept();
  }
  std::vector<size_t> bodies;
};

// A stream taker that refuses the message at its second piece.
struct RefusingSecond final : MessageStream {
  struct Taker final : MessageTaker {
    MessageVerdict Piece(std::string_view) override {
      return ++pieces < 2 ? MessageVerdict::Accept() : MessageVerdict::Refuse("554 No thanks");
    }
    int pieces = 0;
  };
  std::unique_ptr<MessageTaker> Begin(const Envelope&) override {
    return std::make_unique<Taker>();
  }
};

class SpoolStreamTest : public ServerFixture {
 protected:
  SpoolStreamTest() { server.SaveMessage(True); }

  void Settle() {
    do {
      platform.RunUntilIdle();
    } while (platform.Background().RunWaiting() > 0);
  }
  // Files of any name: spool names, and hidden ones (temporary files, a journal).
  size_t FileCount() const { return files.Paths().size(); }
  bool OnlyHidden() const {
    for (const auto& path : files.Paths()) {
      if (!path.starts_with("/spool/.")) return false;
    }
    return true;
  }

  testkit::FakeFileSystem& files = platform.FakeFiles();
};

// Written while it arrives, under temporary names only; at the 250 every recipient's file is
// complete, flushed and named, and nothing of the message is held in the session.
TEST_F(SpoolStreamTest, EachRecipientsFileIsCompleteAndFlushedBeforeThe250) {
  Listen();
  auto client = Admit();
  EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\n", "DATA\r\n"}),
            OK + OK + OK + GO);
  EXPECT_EQ(Talk(client, {Line, Line}), "");
  EXPECT_EQ(FileCount(), 3u);  // begun, and written to, with the journal that names them
  EXPECT_TRUE(OnlyHidden());
  EXPECT_LT(Table().Mails[0].Body.size(), Line.size());  // one piece at most, never the message
  std::vector<std::string> complete;
  platform.AtNextYield([&] {  // the yield of the SendLine that sends the 250
    for (const auto& path : files.Paths()) {
      if (files.Durable(path)) complete.push_back(*files.Contents(path));
    }
  });
  EXPECT_EQ(Talk(client, {Line, ".\r\n"}), RECEIVED);
  std::sort(complete.begin(), complete.end());
  ASSERT_EQ(complete.size(), 2u);
  EXPECT_TRUE(complete[0] == "FROM:<a@x>\r\nTO:<b@y>\r\n" + Line + Line + Line);
  EXPECT_TRUE(complete[1] == "FROM:<a@x>\r\nTO:<c@y>\r\n" + Line + Line + Line);
  EXPECT_EQ(events.files.size(), 2u);
  EXPECT_EQ(FileCount(), 2u);  // no temporary file left
}

// Held whole for a message sink that reads it, the message is written as it arrives all the
// same, and once stored the slot keeps none of it.
TEST_F(SpoolStreamTest, AMessageHeldForASinkIsNotKeptInTheSlotOnceStored) {
  Accepting sink;
  server.AdviseMessages(sink);
  Listen();
  auto client = Admit();
  Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n", "DATA\r\n"});
  EXPECT_EQ(Talk(client, {Line, Line, ".\r\n"}), RECEIVED);
  EXPECT_EQ(sink.bodies, std::vector<size_t>{2 * Line.size() - 2});
  ASSERT_EQ(events.files.size(), 1u);
  EXPECT_TRUE(files.Contents(events.files[0]) == "FROM:<a@x>\r\nTO:<b@y>\r\n" + Line + Line);
  EXPECT_EQ(Table().Mails[0].Body.capacity(), std::string().capacity());
}

// The Message stage answered later: meanwhile the files wait under their temporary names; refused,
// they go, and accepted, they are stored before the 250.
TEST_F(SpoolStreamTest, TheMessageStageAnsweredLaterDecidesTheFilesFate) {
  std::optional<MessageDecision> waiting;
  StageEvents stages;
  stages.Message = [&](const Envelope&, MessageDecision d) { waiting = std::move(d); };
  server.AdviseStages(stages);
  Listen();
  auto client = Admit();
  for (bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n", "DATA\r\n"});
    EXPECT_EQ(Talk(client, {Line, ".\r\n"}), "");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(FileCount(), 1u);
    EXPECT_TRUE(OnlyHidden());
    if (accepted) {
      waiting->Accept();
    } else {
      waiting->Refuse("550 Not here");
    }
    waiting.reset();
    Settle();
    EXPECT_EQ(client.Read(), accepted ? RECEIVED : "550 Not here\r\n");
    EXPECT_EQ(FileCount(), accepted ? 1u : 0u);
    EXPECT_EQ(events.files.size(), accepted ? 1u : 0u);
  }
  ASSERT_EQ(events.files.size(), 1u);
  EXPECT_TRUE(files.Contents(events.files[0]) == "FROM:<a@x>\r\nTO:<b@y>\r\n" + Line);
  server.UnadviseStages(stages);
}

// Refused mid-way by the host's taker: its files go at once, the rest is read and let go, and
// the refusal follows the end of data.
TEST_F(SpoolStreamTest, AMessageRefusedMidWayByItsTakerLeavesNoFile) {
  RefusingSecond stream;
  server.AdviseStream(stream, StreamUse::Instead);
  Listen();
  auto client = Admit();
  Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n", "DATA\r\n"});
  EXPECT_EQ(Talk(client, {Line}), "");
  EXPECT_EQ(FileCount(), 1u);
  EXPECT_EQ(Talk(client, {Line, Line}), "");
  EXPECT_EQ(FileCount(), 0u);
  EXPECT_EQ(Talk(client, {".\r\n"}), "554 No thanks\r\n");
  Settle();
  EXPECT_EQ(FileCount(), 0u);
  EXPECT_TRUE(events.files.empty());
  server.UnadviseStream(stream);
}

// The disk slower than the client: the slot reads no more once its queue is full, the others go
// on, and it goes on by itself once the writes catch up.
TEST_F(SpoolStreamTest, AFullQueuePausesTheSlotsReadingAndTheWritesResumeIt) {
  Listen();
  auto client = Admit();
  auto neighbour = Admit();
  Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n", "DATA\r\n"});
  platform.Background().Hold(true);
  std::string message;
  for (int k = 0; k < 12; ++k) message += Line;
  EXPECT_EQ(Talk(client, {message + ".\r\n"}), "");
  EXPECT_TRUE(Table().Record(0).Stream.Paused);
  EXPECT_EQ(platform.Background().Waiting(), 1u);  // one write at a time
  EXPECT_EQ(Talk(neighbour, {"NOOP\r\n"}), OK);
  platform.Background().Hold(false);
  Settle();
  EXPECT_EQ(client.Read(), RECEIVED);
  ASSERT_EQ(events.files.size(), 1u);
  EXPECT_TRUE(files.Contents(events.files[0]) == "FROM:<a@x>\r\nTO:<b@y>\r\n" + message);
  EXPECT_EQ(FileCount(), 1u);
}

// Ended before its end of data, or refused at it: no spool file and no temporary one, whether a
// write was under way or not.
TEST_F(SpoolStreamTest, AMessageNotStoredLeavesNoFileOfAnyName) {
  struct Case {
    const char* label;
    bool writeUnderWay;
    std::string end;    // sent after two pieces
    std::string reply;  // to the end
    bool hangUp;
  };
  const Case cases[] = {
      {"hang-up", false, "", "", true},
      {"hang-up during a write", true, "", "", true},
      {"too large", false, Line + Line + ".\r\n", wire::MessageTooBig, false},
      {"too large during a write", true, Line + Line + ".\r\n", wire::MessageTooBig, false},
  };
  // Outgrown before the queue is full enough to pause the reading.
  server.Limits({.MaxMessageSize = 2 * Line.size() + Line.size() / 2, .MaxRecipients = 100});
  Listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Admit();
    Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\n", "DATA\r\n"});
    platform.Background().Hold(c.writeUnderWay);
    EXPECT_EQ(Talk(client, {Line, Line}), "");
    EXPECT_EQ(FileCount(), 3u);  // two temporary files and a journal
    if (c.hangUp) {
      client.HangUp();
      platform.RunUntilIdle();
    } else {
      EXPECT_EQ(Talk(client, {c.end}), c.reply);
    }
    EXPECT_EQ(FileCount(), c.writeUnderWay ? 3u : 0u);  // removed once the write has ended
    platform.Background().Hold(false);
    Settle();
    EXPECT_EQ(FileCount(), 0u);
    EXPECT_TRUE(events.files.empty());
    if (!c.hangUp) {
      // The session goes on, and its next message is stored.
      EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nm\r\n.\r\n"}),
                OK + OK + GO + RECEIVED);
      EXPECT_EQ(events.files.size(), 1u);
      client.HangUp();
      Settle();
    }
    for (const auto& path : files.Paths()) files.Remove(path);
    events.Take();
    events.files.clear();
  }
  EXPECT_TRUE(platform.TakeErrors().empty());
}

// SaveMessage put False during the message: its temporary files go, and NewMailData has the
// message whole, read back from them or held beside them for a message sink that reads it.
TEST_F(SpoolStreamTest, SaveMessagePutFalseMidWayHandsTheWholeMessageToNewMailData) {
  Accepting sink;
  for (bool heldForASink : {false, true}) {
    SCOPED_TRACE(heldForASink ? "held for a message sink" : "read back");
    if (heldForASink) server.AdviseMessages(sink);
    server.SaveMessage(True);
    Listen();
    auto client = Admit();
    Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\n", "DATA\r\n"});
    EXPECT_EQ(Talk(client, {Line, Line}), "");
    EXPECT_EQ(FileCount(), 3u);
    server.SaveMessage(False);
    EXPECT_EQ(Talk(client, {"..end\r\n.\r\n"}), RECEIVED);
    Settle();
    const std::string body = Line + Line + ".end";
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"NewMailData FROM:<a@x>|TO:<b@y>|" + body,
                                                       "NewMailData FROM:<a@x>|TO:<c@y>|" + body}));
    EXPECT_EQ(FileCount(), 0u);
    EXPECT_TRUE(events.files.empty());
    // The session goes on.
    EXPECT_EQ(Talk(client, {"NOOP\r\n"}), OK);
    client.HangUp();
    Settle();
    events.Take();
  }
  EXPECT_EQ(sink.bodies, std::vector<size_t>{2 * Line.size() + 4});
  EXPECT_TRUE(platform.TakeErrors().empty());
}

// A write that fails mid-way: the rest is read and let go, the client hears 451 at the end, the
// host why, and nothing is left.
TEST_F(SpoolStreamTest, AWriteThatFailsMidWayRefusesTheMessageAtItsEnd) {
  Listen();
  auto client = Admit();
  Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n", "DATA\r\n"});
  files.Fail(testkit::FileOp::Write, "No space left on device", 5);
  EXPECT_EQ(Talk(client, {Line, Line, Line}), "");
  files.Heal(testkit::FileOp::Write);
  EXPECT_EQ(Talk(client, {".\r\n"}), wire::LocalError);
  EXPECT_EQ(FileCount(), 0u);
  const auto errors = platform.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace smtp::test
