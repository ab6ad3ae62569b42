// What writers that ended left in the spool directory goes, and nothing of a running writer's: the
// rules on the fake platform's files, with crashes as copies of the files taken mid-save.
#include "SMTPServer/spool/SpoolCleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "SMTPServer/spool/SpoolJournal.h"
#include "SMTPServer/spool/SpoolStore.h"
#include "testkit/FakePlatform.h"
#include "tests/unit/ServerFixture.h"

namespace smtp {
namespace {

using testkit::FakeFileSystem;

const std::string Dir = "/var/spool/in/";

TEST(SpoolCleanupTest, AnEndedWritersLeftoversGoAndARunningOnesStay) {
  struct Case {
    const char* label;
    std::string path;
    std::string writer;  // empty: the fake's own, running
    bool ended;
    bool removed;
  };
  const Case cases[] = {
      {"a running writer's temporary file", Dir + ".spool-7-1.tmp", "other", false, false},
      {"a running writer's journal", Dir + ".spool-7-2.journal", "other", false, false},
      {"a running writer's lock", Dir + ".spool-7.lock", "other", false, false},
      {"an ended writer's temporary file", Dir + ".spool-8-1.tmp", "ended", true, true},
      {"an ended writer's incomplete journal", Dir + ".spool-8-2.journal", "ended", true, true},
      {"an ended writer's lock", Dir + ".spool-8.lock", "ended", true, true},
      {"this writer's own", Dir + ".spool-1.tmp", "", false, false},
      {"a spool file", Dir + "MS12.IN", "", false, false},
      {"another hidden file", Dir + ".hidden", "ended", true, false},
      {"another directory's", "/var/spool/other/.spool-8-3.tmp", "ended", true, false},
  };
  FakeFileSystem files;
  for (const auto& c : cases) {
    if (c.writer.empty()) {
      files.Put(c.path, "x");
    } else {
      files.PutOfWriter(c.path, "x", c.writer);
    }
    if (c.ended) files.EndWriter(c.writer);
  }
  const CleanupResult result = RemoveLeftovers(files, Dir);
  for (const auto& c : cases) {
    EXPECT_EQ(!files.Contents(c.path).has_value(), c.removed) << c.label;
  }
  EXPECT_EQ(result.removed.size(), 3u);
  EXPECT_TRUE(result.failures.empty());
}

// A save of several files, and the file system as a crash at each of its steps would leave it;
// the cleanup after a restart leaves no file of the unacknowledged message, and never another's.
class CrashedSaveTest : public ::testing::Test {
 protected:
  void Save(size_t recipients) {
    std::vector<std::string> to;
    for (size_t k = 0; k < recipients; ++k) to.push_back("TO:<r" + std::to_string(k) + "@y>");
    bool done = false;
    store.SaveMailFilesInBackground(
        "FROM:<a@x>", to, "body",
        [&](const std::vector<std::string>&, std::exception_ptr) { done = true; });
    while (!done && platform.RunUntilIdle() + platform.Background().RunWaiting() > 0) {
    }
    ASSERT_TRUE(done);
  }

  testkit::FakePlatform platform;
  FakeFileSystem& files = platform.FakeFiles();
  EventConnection events;
  std::string mailPath = Dir;
  SpoolStore store{platform, mailPath, events};
};

TEST_F(CrashedSaveTest, NoFileOfTheMessageIsLeftWhereverTheCrashCame) {
  files.Put(Dir + "MS5.IN", "another message, acknowledged long ago");
  // Every step of a whole save of three files, counted once.
  std::vector<std::string> steps;
  files.onRecord = [&](const std::string& line) { steps.push_back(line); };
  Save(3);
  files.onRecord = nullptr;
  ASSERT_EQ(files.Paths().size(), 4u);
  size_t journalGone = 0;
  while (journalGone < steps.size() &&
         !(steps[journalGone].starts_with("remove ") && steps[journalGone].ends_with(".journal"))) {
    ++journalGone;
  }
  ASSERT_LT(journalGone, steps.size());
  // Stable storage in order: the journal whole and named before the first name is given, every
  // name before the journal goes, and its going before the end (the 250).
  auto first = [&](auto&& is) {
    return std::find_if(steps.begin(), steps.end(), is) - steps.begin();
  };
  const auto journalClosed = first(
      [](const std::string& l) { return l.starts_with("close ") && l.ends_with(".journal"); });
  const auto firstPlace = first([](const std::string& l) { return l.starts_with("place "); });
  const auto flushes = [&](long from, long to) {
    return std::count(steps.begin() + from, steps.begin() + to, "flush-directory " + Dir);
  };
  EXPECT_EQ(flushes(journalClosed, firstPlace), 1);
  EXPECT_EQ(flushes(firstPlace, static_cast<long>(journalGone)), 1);
  EXPECT_EQ(steps.back(), "flush-directory " + Dir);
  for (size_t crashAfter = 0; crashAfter < steps.size(); ++crashAfter) {
    SCOPED_TRACE("killed after \"" + steps[crashAfter] + "\"");
    for (const auto& path : files.Paths()) {
      if (path != Dir + "MS5.IN") files.Remove(path);
    }
    std::optional<FakeFileSystem> crashed;
    size_t step = 0;
    files.onRecord = [&](const std::string&) {
      if (step++ == crashAfter) crashed.emplace(files);
    };
    Save(3);
    files.onRecord = nullptr;
    ASSERT_TRUE(crashed);
    crashed->onRecord = nullptr;
    crashed->EndWriter(std::string(FakeFileSystem::OwnWriter));
    RemoveLeftovers(*crashed, Dir);
    const auto left = crashed->Paths();
    if (left.size() == 4u) {
      // Only once the journal is gone, every file in place: the message is whole, and its 250
      // may have gone out.
      EXPECT_GE(crashAfter, journalGone);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{Dir + "MS5.IN"});
    }
    EXPECT_EQ(crashed->Contents(Dir + "MS5.IN"), "another message, acknowledged long ago");
  }
}

TEST_F(CrashedSaveTest, TheJournalNamesTheFilesByWhatTheyAreNotByTheirNames) {
  // A journal of an ended writer, whose second file never got its name: another writer's file
  // has it, and stays.
  files.Put(Dir + "MS1.IN", "the ended writer's, put in place");
  files.Put(Dir + "MS2.IN", "another writer's");
  files.PutOfWriter(Dir + ".spool-9-2.tmp", "the ended writer's, not in place", "ended");
  files.PutOfWriter(Dir + ".spool-9-3.journal",
                    journal::Text({files.Identity(Dir + "MS1.IN"), "file 999"}), "ended");
  files.EndWriter("ended");
  const CleanupResult result = RemoveLeftovers(files, Dir);
  EXPECT_EQ(files.Paths(), std::vector<std::string>{Dir + "MS2.IN"});
  EXPECT_EQ(result.removed.size(), 3u);
}

TEST_F(CrashedSaveTest, AJournalWhoseFilesCouldNotGoStaysForTheNextCleanup) {
  files.Put(Dir + "MS1.IN", "the ended writer's, put in place");
  files.PutOfWriter(Dir + ".spool-9-3.journal", journal::Text({files.Identity(Dir + "MS1.IN")}),
                    "ended");
  files.EndWriter("ended");
  files.Fail(testkit::FileOp::Remove, "Permission denied");
  CleanupResult result = RemoveLeftovers(files, Dir);
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_NE(result.failures[0].find("Permission denied"), std::string::npos);
  EXPECT_EQ(files.Paths().size(), 2u);
  EXPECT_NE(DescribeCleanup(result).find("could not remove 1 file left in \"" + Dir + "\""),
            std::string::npos)
      << DescribeCleanup(result);
  files.Heal(testkit::FileOp::Remove);
  result = RemoveLeftovers(files, Dir);
  EXPECT_TRUE(files.Paths().empty());
  EXPECT_EQ(result.removed.size(), 2u);
}

// The server cleans its spool directory as it begins to listen and then every CleanupInterval,
// and says on the loop's error callback what it removed.
class SpoolCleanupServerTest : public test::ServerFixture {};

TEST_F(SpoolCleanupServerTest, AtListenAndEveryIntervalWhatWasRemovedIsSaid) {
  auto& files = platform.FakeFiles();
  files.PutOfWriter("/spool/.spool-8-1.tmp", "x", "killed");
  files.EndWriter("killed");
  server.SaveMessage(True);
  Listen();
  EXPECT_FALSE(files.Contents("/spool/.spool-8-1.tmp"));
  EXPECT_EQ(platform.TakeErrors(),
            std::vector<std::string>{"removed 1 file that writers which no longer run left in "
                                     "\"/spool/\": /spool/.spool-8-1.tmp"});
  files.PutOfWriter("/spool/.spool-9-1.tmp", "x", "killed later");
  platform.Advance(CleanupInterval - 1);
  EXPECT_TRUE(files.Contents("/spool/.spool-9-1.tmp"));  // running until now
  files.EndWriter("killed later");
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_FALSE(files.Contents("/spool/.spool-9-1.tmp"));
  EXPECT_EQ(platform.TakeErrors().size(), 1u);
  // Not spooling: nothing is cleaned.
  server.SaveMessage(False);
  Listen();
  files.PutOfWriter("/spool/.spool-10-1.tmp", "x", "killed");
  platform.Advance(CleanupInterval);
  platform.RunUntilIdle();
  EXPECT_TRUE(files.Contents("/spool/.spool-10-1.tmp"));
}

}  // namespace
}  // namespace smtp
