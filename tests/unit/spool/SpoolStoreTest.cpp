#include "SMTPServer/spool/SpoolStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "SMTPServer/types/SMTPError.h"
#include "testkit/FakePlatform.h"
#include "testkit/RecordingEvents.h"
#include "tests/SpoolFileCases.h"
#include "tests/SpoolSave.h"

namespace smtp {
namespace {

using testkit::FakeFileSystem;
using testkit::FileOp;

class SpoolStoreTest : public ::testing::Test {
 protected:
  // A save as the server makes it: written at once, flushed and placed in the background.
  std::string Save(const std::string& sender, const std::string& recipient,
                   const std::string& body) {
    return testkit::SaveAndWait(platform, store, sender, recipient, body);
  }

  // Runs after the members below are built, so both the connection and the recorder exist when
  // they are joined. Without this step the recorder would hear nothing, and an empty log would
  // prove nothing.
  SpoolStoreTest() { events.Advise(recorder); }

  // The description of the SMTPError that saving a message throws.
  std::string SaveFailure() {
    try {
      Save("a@example.org", "b@example.org", "text");
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), ErrorNumber::FileError);
      return e.Description();
    }
    ADD_FAILURE() << "the save did not fail";
    return {};
  }

  // Every file except those another writer left.
  std::vector<std::string> OurFiles() {
    std::vector<std::string> ours;
    for (const auto& path : files.Paths()) {
      // Ownership is told by contents, since a file from another writer can lie under a name of
      // the same form as ours.
      if (files.Contents(path) != FakeFileSystem::OtherWriter) ours.push_back(path);
    }
    return ours;
  }

  // Declaration order matters: files is taken from platform, and store is built from platform,
  // mailPath and events, so store has to come last.
  testkit::FakePlatform platform;
  FakeFileSystem& files = platform.FakeFiles();
  testkit::RecordingEvents recorder;
  EventConnection events;
  // Tests may assign to this after store is built and expect the next save to follow the new
  // value.
  std::string mailPath = "/var/spool/in/";
  SpoolStore store{platform, mailPath, events};
};

TEST_F(SpoolStoreTest, NamesAreMSThenOneToSixDigitsWithoutLeadingZeroThenIN) {
  // The pattern admits 1 to 999999, so MS7.IN passes while MS07.IN and MS0.IN do not. Six digits
  // at most also keep the stoi below from overflowing.
  const std::regex form(R"(/var/spool/in/MS([1-9][0-9]{0,5})\.IN)");
  for (int i = 0; i < 200; ++i) {
    std::string path = store.GetNewMailFileName();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(path, match, form)) << path;
    EXPECT_LE(std::stoi(match[1]), MaxSpoolNumber);
  }
}

// The draw's ends: the smallest number the platform gives makes MS1, the largest MS999999, and
// a taken name draws again from the same call's numbers.
TEST_F(SpoolStoreTest, SpoolNumbersRunFromOneTo999999) {
  const double below1 = std::nextafter(1.0, 0.0);
  platform.randomNumbers = {0.0, below1, 0.5 / MaxSpoolNumber,
                            (MaxSpoolNumber - 0.5) / MaxSpoolNumber};
  EXPECT_EQ(store.GetNewMailFileName(), mailPath + "MS1.IN");
  EXPECT_EQ(store.GetNewMailFileName(), mailPath + "MS999999.IN");
  EXPECT_EQ(store.GetNewMailFileName(), mailPath + "MS1.IN");
  EXPECT_EQ(store.GetNewMailFileName(), mailPath + "MS999999.IN");
  files.OccupyOnExists(1, false);
  platform.randomNumbers = {0.0, below1};
  EXPECT_EQ(store.GetNewMailFileName(), mailPath + "MS999999.IN");
}

TEST_F(SpoolStoreTest, FileHoldsSenderRecipientAndBodyEachEndedByCrLf) {
  for (const auto& c : testcases::SpoolFileCases()) {
    SCOPED_TRACE(c.label);
    // A new file system per case means the path list can be compared with exactly one file.
    FakeFileSystem fresh;
    platform.SetFiles(&fresh);
    const std::string path = Save(c.sender, c.recipient, c.body);
    EXPECT_EQ(fresh.Contents(path), c.File());
    EXPECT_EQ(fresh.Paths(), std::vector<std::string>{path});  // no temporary file left
    EXPECT_TRUE(fresh.Durable(path));
  }
}

TEST_F(SpoolStoreTest, DataIsWrittenAndFlushedThenPlacedThenTheDirectoryFlushed) {
  const std::string path = Save("from", "to", "body");
  const std::string temp = "/var/spool/in/.spool-1.tmp";
  // The writes are sender, recipient and body, each followed by its two-byte line end: 4+2, 2+2
  // and 4+2, 16 bytes in all. The whole log is compared, so an extra or reordered operation fails
  // as well.
  const std::vector<std::string> expected = {
      "create " + temp,
      "write " + temp + " 4",
      "write " + temp + " 2",
      "write " + temp + " 2",
      "write " + temp + " 2",
      "write " + temp + " 4",
      "write " + temp + " 2",
      "flush " + temp,
      "close " + temp,
      "place " + temp + " -> " + path,
      "flush-directory /var/spool/in/",
  };
  EXPECT_EQ(files.Log(), expected);
  EXPECT_TRUE(recorder.log.empty());  // announcing is the caller's step, after its reply
}

// The path is a plain prefix for the name. "/var/spool/in" therefore gives a file such as
// /var/spool/inMS42.IN, and the directory to flush is what precedes the last slash, or "." when
// there is none.
TEST_F(SpoolStoreTest, SpoolDirectoryIsUsedAsItStandsWithNoSeparatorAdded) {
  struct Case {
    const char* label;
    std::string mailPath;
    std::string directory;  // where the temporary file and the spool file lie
    std::string prefix;     // of the spool file's name
    std::string flushed;    // the directory as flushed
  };
  const Case cases[] = {
      {"with its separator", "/var/spool/in/", "/var/spool/in/", "MS", "/var/spool/in/"},
      {"without: beside it, named after it", "/var/spool/in", "/var/spool/", "inMS", "/var/spool/"},
      {"empty: the current directory", "", "", "MS", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileSystem fresh;
    platform.SetFiles(&fresh);
    mailPath = c.mailPath;
    const std::string path = Save("a", "b", "c");
    EXPECT_TRUE(std::regex_match(path, std::regex(c.directory + c.prefix + R"([1-9][0-9]*\.IN)")))
        << path;
    // The temporary name has number 1 in each case although the store is the same one, so the
    // number does not simply count the store's saves.
    EXPECT_EQ(fresh.Log().front(), "create " + c.directory + ".spool-1.tmp");
    EXPECT_EQ(fresh.Log().back(), "flush-directory " + c.flushed);
  }
}

TEST_F(SpoolStoreTest, ANameThatExistsIsNeverUsedAndItsFileStaysUntouched) {
  // The first three names tested turn out to be taken, each by a file of another writer. With our
  // own that makes the four paths expected below.
  files.OccupyOnExists(3);
  const std::string path = Save("a", "b", "c");
  ASSERT_EQ(files.Paths().size(), 4u);
  for (const auto& other : files.Paths()) {
    if (other != path) {
      EXPECT_EQ(files.Contents(other), FakeFileSystem::OtherWriter) << other;
    }
  }
  EXPECT_EQ(files.Contents(path), "a\r\nb\r\nc\r\n");
}

TEST_F(SpoolStoreTest, ANameTakenAfterItsTestIsNotReplacedAndAnotherIsDrawn) {
  // Here the name passes its test but is taken by the time the file is placed, twice in a row. The
  // third attempt succeeds and still places the same temporary file.
  files.OccupyOnPlace(2);
  const std::string path = Save("a", "b", "c");
  std::vector<std::string> placing;
  for (const auto& line : files.Log()) {
    if (line.starts_with("taken") || line.starts_with("place")) placing.push_back(line);
  }
  // Stops the test on a wrong count, because the lines below index up to placing[2].
  ASSERT_EQ(placing.size(), 3u);
  EXPECT_TRUE(placing[0].starts_with("taken") && placing[1].starts_with("taken"));
  EXPECT_EQ(placing[2], "place /var/spool/in/.spool-1.tmp -> " + path);
  EXPECT_EQ(OurFiles(), std::vector<std::string>{path});
  EXPECT_EQ(files.Paths().size(), 3u);  // the two others' files are still there
  EXPECT_TRUE(files.Durable(path));
}

// Collisions at the test and at the place draw on one shared limit. If MaxNameDraws were 10, 5
// taken at the test and 4 at the place would leave one draw, while 5 and 5 would leave none. The
// last two rows rely on MaxNameDraws being even, as halving an odd value rounds down.
TEST_F(SpoolStoreTest, DrawsAreBoundedAcrossTestsAndPlaces) {
  struct Case {
    const char* label;
    int takenOnTest, takenOnPlace;
    bool stored;
  };
  const Case cases[] = {
      {"last draw free at the test", MaxNameDraws - 1, 0, true},
      {"every draw taken at the test", MaxNameDraws, 0, false},
      {"last draw free at the place", 0, MaxNameDraws - 1, true},
      {"every draw taken at the place", 0, MaxNameDraws, false},
      {"taken at both, one draw left", MaxNameDraws / 2, MaxNameDraws / 2 - 1, true},
      {"taken at both, none left", MaxNameDraws / 2, MaxNameDraws / 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileSystem fresh;
    platform.SetFiles(&fresh);
    // Names found taken leave no file, so no later draw can hit one by chance.
    fresh.OccupyOnExists(c.takenOnTest, false);
    fresh.OccupyOnPlace(c.takenOnPlace, false);
    if (c.stored) {
      EXPECT_NO_THROW(Save("a", "b", "c"));
    } else {
      try {
        Save("a", "b", "c");
        ADD_FAILURE() << "stored";
      } catch (const SMTPError& e) {
        EXPECT_NE(std::string(e.Description()).find("the spool directory is full"),
                  std::string::npos)
            << e.Description();
      }
    }
    // A save that runs out of draws must also remove its temporary file, hence zero paths.
    EXPECT_EQ(fresh.Paths().size(), c.stored ? 1u : 0u);
  }
}

// Fails one kind of operation per case. For the place and existence rows only the opening words of
// the message are compared, so the reason is not checked there.
TEST_F(SpoolStoreTest, EveryFailureSaysWhatFailedAndLeavesNothingBehind) {
  struct Case {
    const char* label;
    FileOp op;
    std::string reason;
    std::string what;  // expected in the description
  };
  const Case cases[] = {
      {"missing directory", FileOp::Create, "No such file or directory",
       "cannot create a file in \"/var/spool/in/\": No such file or directory"},
      {"no permission", FileOp::Create, "Permission denied",
       "cannot create a file in \"/var/spool/in/\": Permission denied"},
      {"disk full on write", FileOp::Write, "No space left on device",
       "cannot write to \"/var/spool/in/.spool-1.tmp\": No space left on device"},
      {"disk full on flush", FileOp::Flush, "No space left on device",
       "cannot flush \"/var/spool/in/.spool-1.tmp\" to disk: No space left on device"},
      {"close fails", FileOp::Close, "Input/output error",
       "cannot close \"/var/spool/in/.spool-1.tmp\": Input/output error"},
      {"place fails", FileOp::Place, "Operation not permitted", "cannot link"},
      {"directory flush fails", FileOp::FlushDirectory, "Input/output error",
       "cannot flush the directory \"/var/spool/in/\" to disk: Input/output error"},
      {"existence test fails", FileOp::Exists, "Permission denied", "cannot test whether"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileSystem fresh;
    platform.SetFiles(&fresh);
    fresh.Fail(c.op, c.reason);
    const std::string description = SaveFailure();
    EXPECT_TRUE(description.starts_with("the message was not stored: ")) << description;
    EXPECT_NE(description.find(c.what), std::string::npos) << description;
    // Holds for a failed directory flush too, which comes after placing, so the spool file already
    // under its final name has to be removed again.
    EXPECT_TRUE(fresh.Paths().empty());
  }
}

// The write fails first, then the removal of the temporary file. The description must carry both,
// so the second error does not hide the first.
TEST_F(SpoolStoreTest, AFailedCleanUpIsReportedWithTheFailure) {
  files.Fail(FileOp::Write, "No space left on device");
  files.Fail(FileOp::Remove, "Permission denied");
  const std::string description = SaveFailure();
  EXPECT_NE(description.find("No space left on device"), std::string::npos) << description;
  EXPECT_NE(description.find("and what it left could not be removed: cannot remove "
                             "\"/var/spool/in/.spool-1.tmp\": Permission denied"),
            std::string::npos)
      << description;
}

TEST_F(SpoolStoreTest, NewMailFileCarriesACopyOfThePath) {
  // The handler gets a string it can modify and overwrites it. The caller's path must keep its
  // value, and the recorder must still have logged the name as it was raised.
  recorder.onNewMailFile = [](std::string& FileName) { FileName = "changed"; };
  const std::string path = "/var/spool/in/MS42.IN";
  store.RaiseNewMailFile(path);
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"NewMailFile /var/spool/in/MS42.IN"});
  EXPECT_EQ(path, "/var/spool/in/MS42.IN");
}

}  // namespace
}  // namespace smtp
