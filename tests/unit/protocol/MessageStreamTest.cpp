// The message as a stream on the fake platform: the taker gets the text in order whatever its
// split, may refuse it mid-way, and hears an abort when the message ends otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SMTPServer/types/MessageStream.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// Feeds messages to the server in chosen arrivals and compares three records: the replies, the
// fixture's events and the calls made on the stream. Stream is the recorder: Begin notes the first
// recipient and hands out a Taker, which writes its own calls back into the same Stream. After a
// whole message the log reads begin, end, then delivered or dropped; a refusal or an abort stands
// in place of the end. Take empties the log, so each comparison covers only what happened since
// the one before.
const std::string OK = wire::Ok;
const std::string GO = wire::StartMailInput;
const std::string RECEIVED = wire::MailReceived;
const std::string LOCAL_ERROR = wire::LocalError;
const std::string TOO_BIG = wire::MessageTooBig;

const std::string Envelope = "HELO x\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n";
// The doubled dot stands for a single one, and the CR LF in front of the final dot belongs to the
// end mark, so these 17 bytes carry the 11 of Text.
const std::string Message = "one\r\n..two\r\n\r\n.\r\n";
const std::string Text = "one\r\n.two\r\n";

// Every call into the log; refuseAt refuses the piece that holds that text.
struct Stream : MessageStream {
  struct Taker : MessageTaker {
    explicit Taker(Stream& stream) : s(stream) {}
    MessageVerdict Piece(std::string_view text) override {
      s.text.append(text);
      if (s.onPiece) s.onPiece();
      // The search runs over all the text so far, so a word split between two pieces is still
      // found, in the piece that completes it.
      if (s.refuseAt && s.text.find(*s.refuseAt) != std::string::npos) {
        s.log.push_back("refused");
        if (!s.lines.empty()) return MessageVerdict::Refuse(s.lines);
        return MessageVerdict::Refuse(s.refusal);
      }
      return MessageVerdict::Accept();
    }
    void End() override { s.log.push_back("end " + s.text); }
    void Settled(bool delivered) override { s.log.push_back(delivered ? "delivered" : "dropped"); }
    void Abort(StreamAbort why) override { s.log.push_back("abort " + std::string(NameOf(why))); }
    Stream& s;
  };
  // The type needs its smtp:: because the string constant Envelope hides it here. at(0) throws
  // without a recipient, so the messages in these tests each name one. Only the text is cleared;
  // the log runs on across messages until Take.
  std::unique_ptr<MessageTaker> Begin(const smtp::Envelope& envelope) override {
    log.push_back("begin " + envelope.Recipients.at(0).Path);
    text.clear();
    return std::make_unique<Taker>(*this);
  }
  std::vector<std::string> Take() { return std::exchange(log, {}); }
  std::vector<std::string> log;
  std::string text;
  std::optional<std::string> refuseAt;
  std::function<void()> onPiece;
  std::string refusal = "550 not this one";
  std::vector<HostReply> lines;  // not empty: the refusal, of several lines
};

class MessageStreamTest : public ServerFixture {
 protected:
  Stream stream;
};

TEST_F(MessageStreamTest, PiecesComeInOrderAcrossEverySplitAndTheEndIsMarked) {
  for (StreamUse use : {StreamUse::Beside, StreamUse::Instead}) {
    server.AdviseStream(stream, use);
    Listen();
    const std::string whole = use == StreamUse::Beside ? "one\r\n.two\r\n" : "";
    // Splits 0 and 17 leave one of the two arrivals empty; those between cut inside each CR LF,
    // between the doubled dots and on both sides of the final dot.
    for (size_t split = 0; split <= Message.size(); ++split) {
      SCOPED_TRACE(split);
      auto client = Admit();
      EXPECT_EQ(Talk(client, {Envelope, Message.substr(0, split), Message.substr(split)}),
                OK + OK + OK + GO + RECEIVED);
      EXPECT_EQ(stream.Take(), (std::vector<std::string>{"begin b@y", "end " + Text, "delivered"}));
      // The message event still has the whole body beside the stream, none instead.
      EXPECT_EQ(events.Take(),
                (std::vector<std::string>{"NewMailData FROM:<a@x>|TO:<b@y>|" + whole}));
      client.HangUp();
      platform.RunUntilIdle();
      // Drops what the hang-up itself raised, so that the next round compares only its own message
      // event.
      events.Take();
    }
    server.ServerClose();
  }
}

TEST_F(MessageStreamTest, ARefusalMidWayDiscardsTheRestAndIsTheReplyAfterTheEnd) {
  server.AdviseStream(stream);
  Listen();
  // A refusal has to carry an error code: a 250, even in one line of several, turns the reply into
  // the local error and is reported once to the message loop, while a proper refusal reports
  // nothing.
  struct Case {
    const char* label;
    std::string refusal;
    std::vector<HostReply> lines;
    std::string reply;
    size_t reported;
  } cases[] = {
      {"a refusal line", "550 not this one", {}, "550 not this one\r\n", 0},
      {"no reply line", "250 fine", {}, LOCAL_ERROR, 1},
      {"several lines, every one sent",
       "",
       {{550, "", "not this"}, {550, "", "one"}},
       "550-not this\r\n550 one\r\n",
       0},
      {"several lines, one no reply line",
       "",
       {{550, "", "not"}, {250, "", "one"}},
       LOCAL_ERROR,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The errors are counted per case, so those of the case before must not add to them.
    platform.FakeMessageLoop().errors.clear();
    stream.refuseAt = "two";
    stream.refusal = c.refusal;
    stream.lines = c.lines;
    auto client = Admit();
    // Refused in the second arrival; the rest, and the end, come later and are read.
    EXPECT_EQ(
        Talk(client, {Envelope, "one\r\n", "..two\r\nthree\r\n", "four\r\n.\r\n", "NOOP\r\n"}),
        OK + OK + OK + GO + c.reply + OK);
    // No end, dropped or abort follows: once it has refused, the taker hears nothing more of this
    // message.
    EXPECT_EQ(stream.Take(), (std::vector<std::string>{"begin b@y", "refused"}));
    EXPECT_EQ(stream.text, "one\r\n.two\r\nthree");  // nothing after the refused piece
    EXPECT_TRUE(events.Take().empty());              // nothing delivered
    EXPECT_EQ(platform.FakeMessageLoop().errors.size(), c.reported);
    client.HangUp();
    platform.RunUntilIdle();
  }
}

TEST_F(MessageStreamTest, AMessageThatEndsOtherwiseAbortsItsTaker) {
  server.AdviseStream(stream, StreamUse::Instead);
  struct Case {
    const char* label;
    std::function<void(testkit::FakeClient&)> end;
    std::string abort;
  } cases[] = {
      {"hang-up", [](testkit::FakeClient& c) { c.HangUp(); }, "abort hangup"},
      {"time-out", [&](testkit::FakeClient&) { platform.Advance(20'000); }, "abort timeout"},
      {"listening afresh", [&](testkit::FakeClient&) { server.ServerListen(); }, "abort closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Listen();
    auto client = Admit();
    Talk(client, {Envelope, "one\r\n"});
    c.end(client);
    platform.RunUntilIdle();
    EXPECT_EQ(stream.Take(), (std::vector<std::string>{"begin b@y", c.abort}));
    // The CR LF after "one" has arrived but is held back, since a dot may follow and make it part
    // of the end mark.
    EXPECT_EQ(stream.text, "one");
    client.HangUp();
    server.ServerClose();
    platform.RunUntilIdle();
  }
}

TEST_F(MessageStreamTest, ATakerThatListensAfreshInsideAPieceHearsTheAbortOnceItReturns) {
  server.AdviseStream(stream, StreamUse::Instead);
  Listen();
  auto client = Admit();
  stream.onPiece = [&] {
    stream.onPiece = nullptr;
    server.ServerListen();
    stream.log.push_back("listened");
  };
  // The order of the log is the check: an abort made from within ServerListen, while Piece was
  // still running, would stand before "listened".
  Talk(client, {Envelope, "one\r\n"});
  EXPECT_EQ(stream.Take(), (std::vector<std::string>{"begin b@y", "listened", "abort closing"}));
}

TEST_F(MessageStreamTest, AMessageTooLargeAbortsItsTakerAsSoonAsItIsAndGets552AtItsEnd) {
  server.AdviseStream(stream, StreamUse::Instead);
  Listen();
  auto client = Admit();
  Talk(client, {Envelope});
  const std::string line(1000, 'x');
  // Ends up as 1047 lines of 1002 bytes, 1,049,094 in all: 63 of them make 66,092,922 bytes, under
  // the limit of 67,108,864, and 64 make 67,142,016, over it.
  std::string mib;
  while (mib.size() < (size_t{1} << 20)) mib += line + "\r\n";
  size_t sent = 0;
  // Stops at the second log entry, the abort after the begin; the bound of 80 keeps the loop
  // finite should no abort come.
  for (; stream.log.size() < 2 && sent < 80; ++sent) Talk(client, {mib});
  EXPECT_EQ(stream.Take(), (std::vector<std::string>{"begin b@y", "abort too-big"}));
  EXPECT_EQ(sent, 64u);  // each a little over a MiB: the 64th took it past 64 MiB
  // Data past the limit is still read as message text and gets no reply of its own; the 552 waits
  // for the final dot.
  EXPECT_EQ(Talk(client, {mib, ".\r\n"}), TOO_BIG);
  EXPECT_TRUE(stream.Take().empty());
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(MessageStreamTest, TheInstanceDestroyedAbortsItsTaker) {
  // An instance of its own on the shared platform, so that the test can destroy it while the
  // fixture's server lives on.
  auto other = std::make_unique<SMTPServer>(platform);
  other->AdviseStream(stream);
  other->ServerPort(26);
  other->ServerListen();
  platform.RunUntilIdle();
  auto client = platform.Connect(26);
  platform.RunUntilIdle();
  Talk(client, {Envelope, "one\r\n"});
  // The abort comes from within the destructor: the loop is not run again before the log is
  // compared.
  other.reset();
  EXPECT_EQ(stream.Take(), (std::vector<std::string>{"begin b@y", "abort closing"}));
}

TEST_F(MessageStreamTest, SaveMessageChangedDuringTheMessageNeverStoresPartOfIt) {
  server.AdviseStream(stream, StreamUse::Instead);
  Listen();
  // Put False mid-way: the message was held for the spool, and goes to NewMailData whole.
  server.SaveMessage(true);
  auto client = Admit();
  EXPECT_EQ(Talk(client, {Envelope, "one\r\n"}), OK + OK + OK + GO);
  server.SaveMessage(false);
  EXPECT_EQ(Talk(client, {"..two\r\n\r\n.\r\n"}), RECEIVED);
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"NewMailData FROM:<a@x>|TO:<b@y>|" + Text}));
  EXPECT_TRUE(events.files.empty());
  // Put True mid-way: the stream alone took it, so it cannot be stored, and is refused.
  stream.Take();
  // SaveMessage is false when this message begins, so with StreamUse::Instead the server keeps no
  // copy of the text that it could store later.
  EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\none\r\n"}), OK + OK + GO);
  server.SaveMessage(true);
  EXPECT_EQ(Talk(client, {".\r\n"}), LOCAL_ERROR);
  // The taker has already heard the end when the message fails, so it learns of the failure
  // through Settled(false), not through an abort.
  EXPECT_EQ(stream.Take(), (std::vector<std::string>{"begin b@y", "end one", "dropped"}));
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(platform.FakeMessageLoop().errors.size(), 1u);
}

TEST_F(MessageStreamTest, ASpooledMessageSettlesOnceStoredAndAcknowledged) {
  server.AdviseStream(stream);
  server.SaveMessage(true);
  Listen();
  auto client = Admit();
  // Holds back the file work, so the end of the message brings no reply yet: the last one read is
  // the go-ahead for DATA.
  platform.Background().Hold(true);
  EXPECT_EQ(Talk(client, {Envelope, Message}), OK + OK + OK + GO);
  // Stored in the background meanwhile: its fate is not known yet.
  EXPECT_EQ(stream.Take(), (std::vector<std::string>{"begin b@y", "end " + Text}));
  platform.Background().Hold(false);
  // Loop and background take turns because finished file work can queue more on either side; it
  // ends once a pass of the loop leaves nothing waiting.
  do {
    platform.RunUntilIdle();
  } while (platform.Background().RunWaiting() > 0);
  EXPECT_EQ(client.Read(), RECEIVED);
  EXPECT_EQ(stream.Take(), (std::vector<std::string>{"delivered"}));
  // The file closes with the CR LF that the stream's text goes without.
  EXPECT_EQ(platform.FakeFiles().Contents(events.files.at(0)),
            "FROM:<a@x>\r\nTO:<b@y>\r\n" + Text + "\r\n");
}

}  // namespace
}  // namespace smtp::test
