// BDAT on the fake platform: chunks taken as they stand, LAST ending the message, every refused
// BDAT's chunk read and discarded before the next command, the replies after their chunks, the
// size limit over the chunks, and what ends a message in chunks early.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SMTPServer/types/MessageStream.h"
#include "SMTPServer/types/StageEvents.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

const std::string OK = wire::Ok;
// The default reply, which announces a SIZE of 67108864; tests that lower the limit replace that
// part.
const std::string EHLO = wire::Ehlo();
const std::string CHUNK = "250 Chunk received\r\n";
const std::string RECEIVED = wire::MailReceived;
const std::string SEQUENCE = wire::BadSequence;
const std::string NO_RECIPIENTS = wire::NoValidRecipients;
const std::string TOO_BIG = wire::MessageTooBig;
const std::string ARGUMENTS = wire::ArgumentSyntax;
const std::string UNREADABLE = "421 Unreadable chunk size, closing connection\r\n";
// Sent as one text, so tests can append their chunks and have the whole dialogue pipelined.
const std::string ENVELOPE = "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n";
const std::string ENVELOPE_REPLIES = EHLO + OK + OK;

// A chunk that reads as commands, dots, a bare LF, a NUL and a line over the command limit:
// none of it may be taken as anything but bytes.
const std::string BINARY =
    std::string("RSET\r\n.\r\n..x\nQUIT\r\n\0\r\n", 22) + std::string(5000, 'z') + "\r\n.\r\n";

// Takes the count from the chunk itself, so the two agree: Bdat("ab", true) gives BDAT 2 LAST, a
// line end and then ab. No line end follows the chunk; the next command starts right after its
// last byte. Tests that need a wrong or unfinished count write the line by hand.
std::string Bdat(const std::string& chunk, bool last = false) {
  return "BDAT " + std::to_string(chunk.size()) + (last ? " LAST" : "") + "\r\n" + chunk;
}

// The line the fixture's event log holds for a delivered message, with the arguments of MAIL and
// RCPT as they were sent.
std::string Delivered(const std::string& body, const std::string& from = "FROM:<a@x>") {
  return "NewMailData " + from + "|TO:<b@y>|" + body;
}

class ChunkingTest : public ServerFixture {
 protected:
  // Without saving, the body arrives in the event itself and can be compared there; the spool's
  // test turns saving on again.
  ChunkingTest() { server.SaveMessage(false); }
};

TEST_F(ChunkingTest, ChunksAreTakenAsTheyStandAndLastEndsTheMessage) {
  Listen();
  // Each entry is a label, the arrivals, the replies and the events. A NOOP or another command
  // behind a chunk checks the count: one byte read too many or too few would spoil that command.
  // Dialogues that end early list no delivery, which shows that chunks without their LAST are
  // dropped.
  const Dialogue dialogues[] = {
      {"three chunks pipelined in one arrival, the message byte for byte",
       {ENVELOPE + Bdat("ab") + Bdat(BINARY) + Bdat("\r\n.\r\n", true) + "NOOP\r\n"},
       ENVELOPE_REPLIES + CHUNK + CHUNK + RECEIVED + OK,
       {Delivered("ab" + BINARY + "\r\n.\r\n")}},
      {"a chunk split over arrivals, BDAT and LAST in any case",
       {ENVELOPE, "bdat 5 last\r\nab", "c", "de", "NOOP\r\n"},
       ENVELOPE_REPLIES + RECEIVED + OK,
       {Delivered("abcde")}},
      {"BDAT 0 LAST ends a message begun in chunks, or an empty one",
       {ENVELOPE + Bdat("x") + "BDAT 0 LAST\r\n" + "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n" +
        "BDAT 0 LAST\r\n"},
       ENVELOPE_REPLIES + CHUNK + RECEIVED + OK + OK + RECEIVED,
       {Delivered("x"), Delivered("")}},
      {"BODY=BINARYMIME is taken with BDAT, its argument kept as sent",
       {"EHLO c\r\nMAIL FROM:<a@x> BODY=BINARYMIME\r\nRCPT TO:<b@y>\r\n" + Bdat(BINARY, true)},
       ENVELOPE_REPLIES + RECEIVED,
       {Delivered(BINARY, "FROM:<a@x> BODY=BINARYMIME")}},
      {"RSET drops a message in chunks; the next one is whole",
       {ENVELOPE + Bdat("old") + "RSET\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n" +
        Bdat("new", true)},
       ENVELOPE_REPLIES + CHUNK + OK + OK + OK + RECEIVED,
       {Delivered("new")}},
      {"EHLO drops it too: BDAT then has no transaction",
       {ENVELOPE + Bdat("old") + "EHLO c\r\n" + Bdat("x", true)},
       ENVELOPE_REPLIES + CHUNK + EHLO + SEQUENCE,
       {}},
      {"QUIT after a chunk: nothing delivered",
       {ENVELOPE + Bdat("old") + "QUIT\r\n"},
       ENVELOPE_REPLIES + CHUNK + wire::Goodbye,
       {"Connections 0"}},
      {"a hang-up in the middle of a chunk: nothing delivered",
       {ENVELOPE + "BDAT 10 LAST\r\nabc"},
       ENVELOPE_REPLIES,
       {}},
  };
  for (const Dialogue& d : dialogues) Run(d);
}

// Cuts one dialogue at each possible place, so that a boundary inside a command, a count, a line
// end or a chunk is met at least once.
TEST_F(ChunkingTest, EverySplitOfTheTextGivesTheSameDialogue) {
  // A chunk refused as over the limit goes with the rest of its message.
  server.Limits({.MaxMessageSize = 8, .MaxRecipients = 100});
  Listen();
  std::string envelopeReplies = ENVELOPE_REPLIES;
  // The 13 characters of the default SIZE entry give way to the limit set above, since the server
  // announces the limit it applies.
  envelopeReplies.replace(envelopeReplies.find("SIZE 67108864"), 13, "SIZE 8");
  // The first chunk has 7 bytes and fits the limit of 8. The next 3 make 10, so it gets 552 and
  // the message is gone. DATA and the last BDAT then find no transaction and get 503, and the
  // chunk cd is still skipped so that NOOP is read as a command.
  const std::string text =
      ENVELOPE + Bdat("ab\r\n.\r\n") + "BDAT 3\r\nxyz" + "DATA\r\n" + Bdat("cd", true) + "NOOP\r\n";
  const std::string replies = envelopeReplies + CHUNK + TOO_BIG + SEQUENCE + SEQUENCE + OK;
  // Both ends are included, where one of the two arrivals is empty.
  for (size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    Run({"in two", {text.substr(0, split), text.substr(split)}, replies, {}});
  }
  std::vector<std::string> bytes;
  const std::string whole = ENVELOPE + Bdat("a\r\n.") + Bdat("\r\n", true) + "NOOP\r\n";
  // The extreme split: each byte comes alone. The chunks make 4 + 2 = 6 bytes, within the limit,
  // so this message is delivered.
  for (char c : whole) bytes.emplace_back(1, c);
  Run({"a byte an arrival",
       bytes,
       envelopeReplies + CHUNK + RECEIVED + OK,
       {Delivered("a\r\n.\r\n")}});
}

TEST_F(ChunkingTest, TheSpoolStoresTheChunksByteForByte) {
  server.SaveMessage(True);
  Listen();
  auto client = Admit();
  client.Send(ENVELOPE + Bdat(BINARY) + Bdat("end", true));
  // File work waits on the background queue, and finishing it can give the loop more to do. The
  // two are run in turn until the background has nothing left; one pass could stop before the
  // reply is sent.
  do {
    platform.RunUntilIdle();
  } while (platform.Background().RunWaiting() > 0);
  EXPECT_EQ(client.Read(), ENVELOPE_REPLIES + CHUNK + RECEIVED);
  ASSERT_EQ(events.files.size(), 1u);
  // The file starts with the envelope, a line for each argument, and then holds the chunks
  // unchanged. The line end after end is not part of the last chunk; the file has it in addition.
  EXPECT_EQ(platform.FakeFiles().Contents(events.files[0]),
            "FROM:<a@x>\r\nTO:<b@y>\r\n" + BINARY + "end\r\n");
}

TEST_F(ChunkingTest, ARefusedBdatHasItsChunkDiscardedBeforeTheNextCommand) {
  // A limit of 10 lets a few digits tell at the limit from over it.
  server.Limits({.MaxMessageSize = 10, .MaxRecipients = 100});
  Listen();
  // 12 bytes, the count that the cases with a handwritten BDAT line use. Were the chunk not
  // discarded, its RSET and QUIT would show as extra replies and a closed session.
  const std::string commands = "RSET\r\nQUIT\r\n";  // as a chunk: bytes, never run
  std::string ehlo = EHLO;
  ehlo.replace(ehlo.find("SIZE 67108864"), 13, "SIZE 10");
  const std::string envelopeReplies = ehlo + OK + OK;
  // The refusals differ in what they leave behind. A wrong order or argument keeps the
  // transaction, so a later LAST still delivers ab; passing the limit drops it. At the limit, 6 +
  // 4 = 10 is taken, while 6 + 5 = 11 is refused. The largest 64-bit count gets no reply at all,
  // because the reply waits for the end of a chunk that does not come. After HELO, BDAT is no
  // command, so nothing is skipped and the chunk's NOOP is answered.
  const Dialogue dialogues[] = {
      {"before MAIL: 503, pipelined twice",
       {"EHLO c\r\n" + Bdat(commands) + Bdat(commands) + "NOOP\r\n"},
       ehlo + SEQUENCE + SEQUENCE + OK,
       {}},
      {"without a recipient: 503, the transaction kept",
       {"EHLO c\r\nMAIL FROM:<a@x>\r\n" + Bdat(commands) + "RCPT TO:<b@y>\r\n" + Bdat("ok", true)},
       ehlo + OK + NO_RECIPIENTS + OK + RECEIVED,
       {Delivered("ok")}},
      {"LAST misspelt: 501, the transaction and its message kept, the chunk no part of it",
       {ENVELOPE + Bdat("a") + "BDAT 12 LATER\r\n" + commands + Bdat("b", true)},
       envelopeReplies + CHUNK + ARGUMENTS + RECEIVED,
       {Delivered("ab")}},
      {"the chunks outgrow the limit: 552, and the message is gone",
       {ENVELOPE + Bdat("123456") + Bdat("12345", true) + Bdat("x", true)},
       envelopeReplies + CHUNK + TOO_BIG + SEQUENCE,
       {}},
      {"the chunks just at the limit are taken",
       {ENVELOPE + Bdat("123456") + Bdat("1234", true)},
       envelopeReplies + CHUNK + RECEIVED,
       {Delivered("1234561234")}},
      {"a chunk of the largest 64-bit size is over the limit: everything after is its own",
       {ENVELOPE + "BDAT 18446744073709551615\r\n" + commands},
       envelopeReplies,
       {}},
      {"DATA after BDAT: 503, and the chunks go on",
       {ENVELOPE + Bdat("a") + "DATA\r\n" + Bdat("b", true)},
       envelopeReplies + CHUNK + SEQUENCE + RECEIVED,
       {Delivered("ab")}},
      {"RCPT after BDAT: 503, the message goes to the recipients it began with",
       {ENVELOPE + Bdat("a") + "RCPT TO:<c@y>\r\n" + Bdat("b", true)},
       envelopeReplies + CHUNK + SEQUENCE + RECEIVED,
       {Delivered("ab")}},
      {"DATA after BODY=BINARYMIME: 503",
       {"EHLO c\r\nMAIL FROM:<a@x> BODY=BINARYMIME\r\nRCPT TO:<b@y>\r\nDATA\r\n" + Bdat("b", true)},
       envelopeReplies + SEQUENCE + RECEIVED,
       {Delivered("b", "FROM:<a@x> BODY=BINARYMIME")}},
      {"the chunk of a refused BDAT split over arrivals",
       {"EHLO c\r\nBDAT 12\r\nRS", "ET\r\nQU", "IT\r\nNOOP\r\n"},
       ehlo + SEQUENCE + OK,
       {}},
      {"after HELO BDAT is unknown, as any other command, and the text after it is commands",
       {"HELO c\r\n" + Bdat("NOOP\r\n")},
       OK + wire::SyntaxError + OK,
       {}},
  };
  for (const Dialogue& d : dialogues) Run(d);
}

// A client sends its chunk right behind the BDAT line, so a reply before the last byte would come
// too early, even when the refusal is already certain.
TEST_F(ChunkingTest, EachReplyWaitsForItsChunk) {
  Listen();
  struct Case {
    const char* label;
    std::string before;  // up to the BDAT line and part of its chunk
    std::string rest;    // the chunk's last bytes
    std::string reply;
  };
  const Case cases[] = {
      {"refused", "EHLO c\r\nBDAT 4\r\nab", "cd", SEQUENCE},
      {"taken", ENVELOPE + "BDAT 4\r\nab", "cd", CHUNK},
      {"the last", ENVELOPE + "BDAT 4 LAST\r\nab", "cd", RECEIVED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Admit();
    // Two of the four bytes have arrived; the replies so far may cover the envelope alone.
    const std::string before = Talk(client, {c.before});
    EXPECT_EQ(before.find(c.reply), std::string::npos);
    EXPECT_EQ(Talk(client, {c.rest}), c.reply);
    client.HangUp();
    platform.RunUntilIdle();
    // Empties the event log, so the next case starts with none of this one's events.
    events.Take();
  }
}

// Without a readable count the server cannot tell where the chunk ends, and going on would run
// message bytes as commands. So it closes instead of answering 501, and the NOOP behind the line
// gets no reply.
TEST_F(ChunkingTest, ASizeThatIsNoNumberOf64BitsEndsTheSession) {
  Listen();
  // Each text follows BDAT directly, so the first is a BDAT without any argument.
  // 18446744073709551616 is one more than the largest 64-bit number, which the test of refused
  // chunks shows to be readable.
  for (const std::string size :
       {"", " ", " x", " 1x", " -1", " 18446744073709551616", " 99999999999999999999999"}) {
    SCOPED_TRACE(size);
    auto client = Admit();
    EXPECT_EQ(Talk(client, {ENVELOPE + "BDAT" + size + "\r\nNOOP\r\n"}),
              ENVELOPE_REPLIES + UNREADABLE);
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
  }
}

// LMTP answers the end of a message once for each accepted recipient, here two. A chunk that is
// not the last gets one reply, even when it is the one that breaks the limit.
TEST_F(ChunkingTest, InLmtpTheLastChunkIsAnsweredForEachRecipient) {
  server.Listening({.Lmtp = true});
  server.Limits({.MaxMessageSize = 10, .MaxRecipients = 100});
  Listen();
  const std::string envelope = "LHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\n";
  const std::string received = "250 2.0.0 OK Mail received\r\n";
  const std::string tooBig = "552 5.3.4 Message size exceeds fixed maximum message size\r\n";
  const std::string chunk = "250 2.0.0 Chunk received\r\n";
  struct Case {
    const char* label;
    std::string chunks;
    std::string replies;  // after the envelope's
  };
  // In the second case 2 + 9 = 11 bytes pass the limit of 10 at the last chunk, so both recipients
  // get 552. In the third the 11 bytes come in a chunk without LAST and are refused once.
  const Case cases[] = {
      {"taken", Bdat("ab") + Bdat("cd", true), chunk + received + received},
      {"refused as too large", Bdat("ab") + Bdat("123456789", true), chunk + tooBig + tooBig},
      {"a chunk before the last refused once", Bdat("123456789ab"), tooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Admit();
    const std::string replies = Talk(client, {envelope + c.chunks});
    // Guards the subtraction below, which would wrap around if the replies were shorter than
    // expected.
    ASSERT_GE(replies.size(), c.replies.size());
    EXPECT_EQ(replies.substr(replies.size() - c.replies.size()), c.replies);
    // The two RCPT replies take 2 * 14 = 28 characters. Adding the case's replies must reach the
    // end exactly, so nothing extra stands between them.
    EXPECT_EQ(replies.find("250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n") + 28 + c.replies.size(),
              replies.size());
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
}

// The host's Data and Message stages, decided later: asked once a message, at its first BDAT.
class ChunkingStagesTest : public ChunkingTest {
 protected:
  ChunkingStagesTest() {
    // Moves the decision out of the call and so leaves it open; the server has to wait until the
    // test decides it. Logging the call makes the order of the stages visible among the other
    // events.
    sink.Data = [this](const DataRequest&, StageDecision d) {
      events.log.push_back("Data");
      data.push_back(std::move(d));
    };
    sink.Message = [this](const Envelope& e, MessageDecision d) {
      events.log.push_back("Message " + std::string(e.Body));
      message.push_back(std::move(d));
    };
    server.AdviseStages(sink);
  }
  StageEvents sink;
  // The open decisions of each stage, in the order asked, for a test to accept or refuse.
  std::vector<StageDecision> data;
  std::vector<MessageDecision> message;
};

// Sends the envelope and the chunks in one arrival and then decides step by step, checking that no
// reply, and none of the chunk's own commands, gets ahead of the host.
TEST_F(ChunkingStagesTest, NothingIsReadWhileTheHostDecides) {
  Listen();
  const std::string commands = "QUIT\r\n";  // as a chunk: bytes, never run
  struct Case {
    const char* label;
    bool accept;
    std::string arrival;  // after the envelope
    std::string replies;  // once the Data stage is decided (and the Message stage accepted)
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"accepted: the chunk is the message's",
       true,
       Bdat(commands) + Bdat("x", true) + "NOOP\r\n",
       CHUNK + RECEIVED + OK,
       {"Data", "Message QUIT\r\nx", Delivered(commands + "x")}},
      {"refused: its line after the chunk, read and discarded",
       false,
       Bdat(commands) + Bdat("x", true) + "NOOP\r\n",
       "550 not now\r\n" + SEQUENCE + OK,
       {"Data"}},
      {"refused at BDAT 0 LAST",
       false,
       "BDAT 0 LAST\r\nNOOP\r\n",
       "550 not now\r\n" + OK,
       {"Data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Admit();
    EXPECT_EQ(Talk(client, {ENVELOPE + c.arrival}), ENVELOPE_REPLIES);
    // Asked once although the arrival may hold two BDAT commands: the stage belongs to the message
    // and not to the chunk.
    ASSERT_EQ(data.size(), 1u);
    if (c.accept) {
      data.back().Accept();
    } else {
      data.back().Refuse("550 not now");
    }
    platform.RunUntilIdle();
    // The message's verdict comes before its reply.
    EXPECT_EQ(client.Read(), c.accept ? CHUNK : c.replies);
    if (c.accept) {
      // The Message stage comes up only when the last chunk is in, and it holds back the final
      // reply and the NOOP behind it.
      ASSERT_EQ(message.size(), 1u);
      message.back().Accept();
      platform.RunUntilIdle();
      EXPECT_EQ(client.Read(), RECEIVED + OK);
    }
    // The order counts too: Data, then Message with the full body, then the delivery. A refusal at
    // Data leaves the other two out.
    EXPECT_EQ(events.Take(), c.events);
    // The next case again expects exactly one decision of each kind.
    data.clear();
    message.clear();
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }
}

// Every call of the host's taker, in order.
struct ChunkStream : MessageStream {
  // One taker serves one message and belongs to the server. It writes to the log of the stream
  // that made it, so the stream has to outlive it.
  struct Taker : MessageTaker {
    explicit Taker(std::vector<std::string>& heard) : log(heard) {}
    MessageVerdict Piece(std::string_view text) override {
      log.push_back("piece " + std::string(text));
      return MessageVerdict::Accept();
    }
    void End() override { log.push_back("end"); }
    // Comes after End and tells what became of the message; a message that ends early gets Abort
    // instead of both.
    void Settled(bool delivered) override { log.push_back(delivered ? "delivered" : "dropped"); }
    void Abort(StreamAbort why) override { log.push_back("abort " + std::string(NameOf(why))); }
    std::vector<std::string>& log;
  };
  std::unique_ptr<MessageTaker> Begin(const smtp::Envelope&) override {
    log.push_back("begin");
    return std::make_unique<Taker>(log);
  }
  std::vector<std::string> log;
};

// Pairs each way a chunked message can end with the calls the taker hears, in order. Each case has
// one begin and one ending, either settled or aborted.
TEST_F(ChunkingTest, TheStreamTakesTheChunksAndHearsTheirMessageEndEarly) {
  ChunkStream stream;
  server.AdviseStream(stream, StreamUse::Instead);
  server.Limits({.MaxMessageSize = 10, .MaxRecipients = 100});
  Listen();
  struct Case {
    const char* label;
    std::string chunks;  // after the envelope
    std::vector<std::string> heard;
  };
  // Over the limit, 2 + 9 = 11 bytes, the refused chunk yields no piece at all. At the hang-up,
  // the two bytes that arrived out of five were already passed on, so a taker can get part of a
  // chunk.
  const Case cases[] = {
      {"two chunks, each a piece",
       Bdat("ab") + Bdat("c\r\n", true),
       {"begin", "piece ab", "piece c\r\n", "end", "delivered"}},
      {"RSET", Bdat("ab") + "RSET\r\n", {"begin", "piece ab", "abort reset"}},
      {"EHLO", Bdat("ab") + "EHLO c\r\n", {"begin", "piece ab", "abort reset"}},
      {"over the limit", Bdat("ab") + Bdat("123456789"), {"begin", "piece ab", "abort too-big"}},
      {"a hang-up inside a chunk", "BDAT 5\r\nab", {"begin", "piece ab", "abort hangup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Admit();
    Talk(client, {ENVELOPE + c.chunks});
    // Also hangs up after messages that have already ended, where it must add no second ending to
    // the log.
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
    // Takes the log and leaves it empty in one step, ready for the next case.
    EXPECT_EQ(std::exchange(stream.log, {}), c.heard);
  }
}

}  // namespace
}  // namespace smtp::test
