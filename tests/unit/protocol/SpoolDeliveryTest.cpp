// Delivery into the spool (SaveMessage True) as a client sees it: the message is stored before
// "250 OK Mail received" goes out and announced after it; a message that cannot be stored is
// refused with 451, leaving nothing behind, and the session goes on. The flushes run in the
// background: meanwhile the slot waits and the other sessions go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/spool/SpoolStore.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

using testkit::FileOp;

const std::string OK = wire::Ok;
const std::string GO = wire::StartMailInput;
const std::string RECEIVED = wire::MailReceived;
const std::string LOCAL_ERROR = wire::LocalError;

class SpoolDeliveryTest : public ServerFixture {
 protected:
  SpoolDeliveryTest() { server.SaveMessage(True); }

  // Runs the loop and the background work by turns until neither has anything left.
  void Settle() {
    do {
      platform.RunUntilIdle();
    } while (platform.Background().RunWaiting() > 0);
  }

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

// The files are written where their flushes run, off the loop: a message to many recipients costs
// the other sessions nothing while its files are written.
TEST_F(SpoolDeliveryTest, FilesAreWrittenOffTheLoopWhileOtherSessionsGoOn) {
  Listen();
  auto sender = Admit();
  auto neighbour = Admit();
  Talk(sender, {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\n", "DATA\r\n"});
  files.TakeLog();
  platform.Background().Hold(true);
  EXPECT_EQ(Talk(sender, {"m\r\n.\r\n"}), "");
  for (const auto& line : files.Log()) EXPECT_TRUE(line.starts_with("create ")) << line;
  EXPECT_EQ(Talk(neighbour, {"NOOP\r\n"}), OK);
  platform.Background().Hold(false);
  Settle();
  EXPECT_EQ(sender.Read(), RECEIVED);
  ASSERT_EQ(events.files.size(), 2u);
  EXPECT_EQ(files.Contents(events.files[1]), "FROM:<a@x>\r\nTO:<c@y>\r\nm\r\n");
}

// One file per recipient, each with that recipient's line: all flushed, under their names and
// covered by one directory flush before the single 250; each announced after it, in RCPT order.
TEST_F(SpoolDeliveryTest, EveryRecipientHasAFileOfItsOwnStoredBeforeThe250) {
  Listen();
  for (int n : {1, 3, 100, 101}) {
    SCOPED_TRACE(n);
    const int taken = std::min(n, 100);
    auto client = Admit();
    std::string rcpts, replies;
    for (int k = 1; k <= n; ++k) {
      rcpts += "RCPT TO:<r" + std::to_string(k) + "@y>\r\n";
      replies += k <= 100 ? OK : "452 Too many recipients\r\n";
    }
    Talk(client, {"MAIL FROM:<a@x>\r\n"});
    EXPECT_EQ(Talk(client, {rcpts}), replies);
    Talk(client, {"DATA\r\n"});
    files.TakeLog();
    std::vector<std::string> logAtReply;
    bool durableAtReply = true;
    platform.AtNextYield([&] {  // the yield of the SendLine that sends the 250
      logAtReply = files.Log();
      for (const auto& path : files.Paths()) durableAtReply = durableAtReply && files.Durable(path);
      EXPECT_TRUE(events.files.empty());
    });

    EXPECT_EQ(Talk(client, {"m\r\n.\r\n"}), RECEIVED);

    ASSERT_EQ(events.files.size(), static_cast<size_t>(taken));
    for (int k = 1; k <= taken; ++k) {
      EXPECT_EQ(files.Contents(events.files[k - 1]),
                "FROM:<a@x>\r\nTO:<r" + std::to_string(k) + "@y>\r\nm\r\n");
    }
    EXPECT_EQ(files.Paths().size(), static_cast<size_t>(taken));  // no two share a name
    EXPECT_TRUE(durableAtReply);
    // Several files: the journal's name, the files' names, the journal's removal; one: its name.
    EXPECT_EQ(std::count(logAtReply.begin(), logAtReply.end(), "flush-directory /spool/"),
              taken > 1 ? 3 : 1);
    EXPECT_EQ(files.Log(), logAtReply);  // nothing touched the files after the reply
    EXPECT_EQ(Table().Mails[0].Recipient, "TO:<r" + std::to_string(taken) + "@y>");
    // The store took the one copy of the message every file is written from: none stays behind.
    EXPECT_EQ(Table().Mails[0].Body, "");

    // A message without RCPT: one file, for the last recipient.
    events.files.clear();
    EXPECT_EQ(Talk(client, {"DATA\r\n", "again\r\n.\r\n"}), GO + RECEIVED);
    ASSERT_EQ(events.files.size(), 1u);
    EXPECT_EQ(files.Contents(events.files[0]),
              "FROM:<a@x>\r\nTO:<r" + std::to_string(taken) + "@y>\r\nagain\r\n");

    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
    events.files.clear();
    for (const auto& path : files.Paths()) files.Remove(path);
  }
}

// Whatever step fails for the third file, the first two are not kept either.
TEST_F(SpoolDeliveryTest, AThirdFileThatFailsLeavesNoFileOfTheMessage) {
  struct Case {
    const char* label;
    FileOp op;
    int passes;  // ops of that kind the first two files make
  };
  const Case cases[] = {
      {"create", FileOp::Create, 2}, {"write", FileOp::Write, 2 * 5}, {"flush", FileOp::Flush, 2},
      {"close", FileOp::Close, 2},   {"place", FileOp::Place, 2},
  };
  Listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Admit();
    // The files are begun at DATA, so the disk fails from there on.
    files.Fail(c.op, "No space left on device", c.passes);
    Talk(client,
         {"MAIL FROM:<a@x>\r\nRCPT TO:<r1@y>\r\nRCPT TO:<r2@y>\r\nRCPT TO:<r3@y>\r\n", "DATA\r\n"});

    EXPECT_EQ(Talk(client, {"lost?\r\n.\r\n"}), LOCAL_ERROR);
    files.Heal(c.op);
    EXPECT_TRUE(events.Take().empty());
    EXPECT_TRUE(files.Paths().empty());
    const auto errors = platform.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];

    // The transaction is over: the client starts it again.
    EXPECT_EQ(Talk(client, {"MAIL FROM:<a@x>\r\nRCPT TO:<r1@y>\r\nRCPT TO:<r2@y>\r\n", "DATA\r\n",
                            "again\r\n.\r\n"}),
              OK + OK + OK + GO + RECEIVED);
    ASSERT_EQ(events.files.size(), 2u);
    EXPECT_EQ(files.Contents(events.files[1]), "FROM:<a@x>\r\nTO:<r2@y>\r\nagain\r\n");

    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
    events.files.clear();
    for (const auto& path : files.Paths()) files.Remove(path);
  }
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

// IncommingPath is taken at ServerListen: a put while listening waits for the next one.
TEST_F(SpoolDeliveryTest, IncommingPathPutWhileListeningTakesEffectAtTheNextListen) {
  server.IncommingPath("/a/");
  Listen();
  server.IncommingPath("/b/");
  auto client = Admit();
  Talk(client, {"DATA\r\nm\r\n.\r\n"});
  ASSERT_EQ(events.files.size(), 1u);
  EXPECT_TRUE(events.files[0].starts_with("/a/MS")) << events.files[0];
  server.ServerListen();
  auto next = Admit();
  Talk(next, {"DATA\r\nn\r\n.\r\n"});
  ASSERT_EQ(events.files.size(), 2u);
  EXPECT_TRUE(events.files[1].starts_with("/b/MS")) << events.files[1];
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
    // The files are begun at DATA, so the disk fails from there on.
    c.breakFiles();
    Talk(client, {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n"});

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

TEST_F(SpoolDeliveryTest, WhileItsFileIsFlushedTheSlotWaitsInOrderAndOthersGoOn) {
  Listen();
  auto storing = Admit();
  auto other = Admit();
  Talk(storing, {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n"});
  platform.Background().Hold(true);

  // The end of the message, with commands behind it in the same arrival and in a later one.
  EXPECT_EQ(Talk(storing, {"m\r\n.\r\nNOOP\r\n", "RSET\r\n"}), "");
  EXPECT_EQ(platform.Background().Waiting(), 1u);
  EXPECT_EQ(Talk(other, {"NOOP\r\n"}), OK);
  // Its own flush is not the client's silence: the timer does not end it meanwhile.
  platform.Advance(60000);
  platform.RunUntilIdle();
  EXPECT_EQ(other.Read(), "421 Timeout\r\n");
  EXPECT_FALSE(storing.Closed());
  EXPECT_TRUE(events.files.empty());

  Settle();
  EXPECT_EQ(storing.Read(), RECEIVED + OK + OK);
  ASSERT_EQ(events.files.size(), 1u);
  EXPECT_EQ(files.Contents(events.files[0]), "FROM:<a@x>\r\nTO:<b@y>\r\nm\r\n");
  // Its countdown starts afresh once the 250 is out.
  platform.Advance(19999);
  platform.RunUntilIdle();
  EXPECT_EQ(storing.Read(), "");
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_EQ(storing.Read(), "421 Timeout\r\n");
}

TEST_F(SpoolDeliveryTest, MessagesPipelinedBehindAStoredOneAreEachStoredInTurn) {
  Listen();
  auto client = Admit();
  platform.Background().Hold(true);
  client.Send(
      "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\none\r\n.\r\n"
      "MAIL FROM:<c@x>\r\nRCPT TO:<d@y>\r\nDATA\r\ntwo\r\n.\r\nQUIT\r\n");
  Settle();
  EXPECT_EQ(client.Read(), OK + OK + GO + RECEIVED + OK + OK + GO + RECEIVED + "221 Goodbye\r\n");
  ASSERT_EQ(events.files.size(), 2u);
  EXPECT_EQ(files.Contents(events.files[0]), "FROM:<a@x>\r\nTO:<b@y>\r\none\r\n");
  EXPECT_EQ(files.Contents(events.files[1]), "FROM:<c@x>\r\nTO:<d@y>\r\ntwo\r\n");
  EXPECT_TRUE(client.Closed());
}

TEST_F(SpoolDeliveryTest, ADirectoryFlushCoversOnlyNamesPlacedBeforeItBeganAndServesThemAll) {
  Listen();
  std::vector<testkit::FakeClient> clients = {Admit(), Admit(), Admit()};
  platform.Background().Hold(true);
  for (auto& client : clients) Talk(client, {"DATA\r\n", "m\r\n.\r\n"});
  auto runNext = [&] {
    ASSERT_TRUE(platform.Background().RunNext());
    platform.RunUntilIdle();
  };
  auto replies = [&] {
    std::string seen;
    for (auto& client : clients) seen += client.Read().empty() ? "-" : "+";
    return seen;
  };
  runNext();  // the first file's flush: its name is placed and the directory flush begins
  runNext();  // the other two files' flushes: their names wait for the next directory flush
  runNext();
  EXPECT_EQ(replies(), "---");
  runNext();  // the first directory flush
  EXPECT_EQ(replies(), "+--");
  runNext();  // the second, for both
  EXPECT_EQ(replies(), "-++");
  EXPECT_EQ(platform.Background().Waiting(), 0u);
  const auto log = files.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "flush-directory /spool/"), 2);
}

TEST_F(SpoolDeliveryTest, NoThreadForAFlushRefusesTheMessageAndTheSessionGoesOn) {
  Listen();
  auto client = Admit();
  for (int skip : {0, 1}) {  // the file's flush, the directory's
    SCOPED_TRACE(skip);
    platform.Background().FailStart(skip);
    EXPECT_EQ(Talk(client, {"DATA\r\n", "m\r\n.\r\n", "NOOP\r\n"}), GO + LOCAL_ERROR + OK);
    EXPECT_TRUE(files.Paths().empty());
    EXPECT_TRUE(events.Take().empty());
    const auto errors = platform.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("out of threads"), std::string::npos) << errors[0];
  }
}

TEST_F(SpoolDeliveryTest, AClientGoneDuringTheFlushStillHasItsMessageStoredAndAnnounced) {
  Listen();
  auto client = Admit();
  Talk(client, {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n"});
  platform.Background().Hold(true);
  client.Send("kept\r\n.\r\n");
  client.HangUp();
  platform.RunUntilIdle();
  EXPECT_EQ(Table().SessionCount, 1);  // its hang-up waits for the flush

  Settle();
  ASSERT_EQ(events.files.size(), 1u);
  EXPECT_EQ(files.Contents(events.files[0]), "FROM:<a@x>\r\nTO:<b@y>\r\nkept\r\n");
  EXPECT_TRUE(files.Durable(events.files[0]));
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"NewMailFile " + events.files[0], "Connections 0"}));
  // Stored, so acknowledged: the socket queues the reply as it does for any peer that has gone
  // but may still read (one that only stopped sending).
  EXPECT_TRUE(client.Transcript().ends_with(RECEIVED));
}

TEST_F(SpoolDeliveryTest, AServerDestroyedDuringAFlushLeavesNoFileAndRaisesNothing) {
  // Before the file's flush ends, and between it and the directory's.
  for (size_t stepsRun : {0u, 1u}) {
    SCOPED_TRACE(stepsRun);
    testkit::FakePlatform own;
    testkit::RecordingEvents heard;
    {
      SMTPServer doomed{own};
      doomed.Advise(heard);
      doomed.SaveMessage(True);
      doomed.IncommingPath("/spool/");
      doomed.ServerListen();
      own.RunUntilIdle();
      auto client = own.Connect();
      own.RunUntilIdle();
      own.Background().Hold(true);
      client.Send("DATA\r\nm\r\n.\r\n");
      own.RunUntilIdle();
      for (size_t step = 0; step < stepsRun; ++step) {
        own.Background().RunWaiting();
        own.RunUntilIdle();
      }
      ASSERT_EQ(own.Background().Waiting(), 1u);
      heard.Take();
    }
    own.Background().RunWaiting();
    own.RunUntilIdle();
    EXPECT_TRUE(own.FakeFiles().Paths().empty());
    EXPECT_TRUE(heard.Take().empty());
  }
}

// The name drawn again when another writer took it at the last moment lies in the spool directory
// the message began in, even after a ServerListen with another directory meanwhile.
TEST_F(SpoolDeliveryTest, ANameDrawnAgainStaysInTheDirectoryTheMessageBeganIn) {
  server.IncommingPath("/a/");
  Listen();
  auto client = Admit();
  Talk(client, {"DATA\r\n"});
  platform.Background().Hold(true);
  Talk(client, {"m\r\n.\r\n"});
  server.IncommingPath("/b/");
  server.ServerListen();
  files.OccupyOnPlace(1);
  files.TakeLog();
  Settle();
  ASSERT_EQ(events.files.size(), 1u);
  EXPECT_TRUE(events.files[0].starts_with("/a/MS")) << events.files[0];
  EXPECT_EQ(files.Contents(events.files[0]), "\r\n\r\nm\r\n");
  EXPECT_TRUE(files.Durable(events.files[0]));
  for (const auto& line : files.Log()) EXPECT_EQ(line.find("/b/"), std::string::npos) << line;
}

TEST_F(SpoolDeliveryTest, AFlushEndingAfterARestartAnnouncesTheFileButRepliesToNobody) {
  Listen();
  auto before = Admit();
  Talk(before, {"DATA\r\n"});
  platform.Background().Hold(true);
  Talk(before, {"m\r\n.\r\n"});
  server.ServerListen();  // ends every session; the slot takes the next client
  platform.RunUntilIdle();
  auto after = platform.Connect();
  platform.RunUntilIdle();

  Settle();
  ASSERT_EQ(events.files.size(), 1u);
  EXPECT_EQ(files.Contents(events.files[0]), "\r\n\r\nm\r\n");
  EXPECT_FALSE(before.Transcript().ends_with(RECEIVED));
  EXPECT_EQ(after.Read(), Greeting);  // greeted once the slot is free again, and nothing more
}

}  // namespace
}  // namespace smtp::test
