// The spool store on the real disk, in temporary directories.
#include "SMTPServer/spool/SpoolStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <regex>

#include "SMTPServer/types/SMTPError.h"
#include "os/PosixFileSystem.h"
#include "testkit/FakePlatform.h"
#include "tests/SpoolFileCases.h"
#include "tests/SpoolSave.h"
#include "tests/integration/TempDir.h"

namespace smtp {
namespace {

namespace fs = std::filesystem;
using integration::TempDir;

// Unlike anything the tests save, so a file overwritten by the store would be noticed.
constexpr const char* OtherWriter = "another writer's message\r\n";

// The real file system, with another writer that takes the next names the store looks at:
// at its existence test, or between the test and the place.
class ContestedFiles final : public FileSystem {
 public:
  bool Exists(const std::string& path) override {
    // The name is taken before the real test, so the store is told that it exists and has to draw
    // another.
    if (takeOnTest > 0) {
      --takeOnTest;
      if (!real.Exists(path)) TempDir::Write(path, OtherWriter);
    }
    return real.Exists(path);
  }
  std::unique_ptr<NewFile> CreateTemporary(const std::string& directory) override {
    return real.CreateTemporary(directory);
  }
  Placed Place(const std::string& from, const std::string& to) override {
    // The store has already found the name free, so only the refusal of the real place can keep
    // the other writer's file whole.
    if (takeOnPlace > 0) {
      --takeOnPlace;
      // An existing file is left alone, since writing here would destroy what the test later
      // compares.
      if (!real.Exists(to)) TempDir::Write(to, OtherWriter);
    }
    return real.Place(from, to);
  }
  void Remove(const std::string& path) override { real.Remove(path); }
  void FlushDirectory(const std::string& directory) override { real.FlushDirectory(directory); }
  std::unique_ptr<NewFile> CreateJournal(const std::string& directory) override {
    return real.CreateJournal(directory);
  }
  std::vector<Leftover> Leftovers(const std::string& directory) override {
    return real.Leftovers(directory);
  }
  std::vector<std::string> List(const std::string& directory) override {
    return real.List(directory);
  }
  std::string Identity(const std::string& path) override { return real.Identity(path); }
  std::string Read(const std::string& path, size_t limit) override {
    return real.Read(path, limit);
  }

  os::PosixFileSystem real;
  // How many of the coming calls lose their name; each such call uses one up, and at 0 calls go
  // straight to the real file system.
  int takeOnTest = 0;
  int takeOnPlace = 0;
};

class SpoolStoreDiskTest : public ::testing::Test {
 protected:
  // A save as the server makes it: written at once, flushed and placed in the background.
  std::string Save(const std::string& sender, const std::string& recipient,
                   const std::string& body) {
    return testkit::SaveAndWait(platform, store, sender, recipient, body);
  }

  // The store member is already built when this body runs; it reaches the contested files through
  // the platform.
  SpoolStoreDiskTest() { platform.SetFiles(&files); }

  std::string Failure() {
    try {
      Save("a", "b", "c");
    } catch (const SMTPError& e) {
      return e.Description();
    }
    // Reached only when the save succeeded; the empty text then fails the caller's comparison too.
    ADD_FAILURE() << "stored";
    return {};
  }

  TempDir dir;
  ContestedFiles files;
  testkit::FakePlatform platform;
  EventConnection events;
  // Tests assign this after the store is built and expect the next save to follow it, so the store
  // must not work from a copy taken at construction.
  std::string mailPath = dir.WithSeparator();
  // Declared last, because it is built from the members above and must be destroyed before them.
  SpoolStore store{platform, mailPath, events};
};

TEST_F(SpoolStoreDiskTest, FileHoldsExactlyTheTextsEachEndedByCrLf) {
  for (const auto& c : testcases::SpoolFileCases()) {
    SCOPED_TRACE(c.label);
    const std::string path = Save(c.sender, c.recipient, c.body);
    EXPECT_EQ(TempDir::Read(path), c.File());
    EXPECT_EQ(dir.Names(), std::vector<std::string>{fs::path(path).filename().string()});
    // The next case expects its own file to be the only one in the directory.
    fs::remove(path);
  }
}

TEST_F(SpoolStoreDiskTest, SpoolDirectoryIsUsedAsItStands) {
  // Exists in both cases, so the second shows that a path without its separator does not lead into
  // the directory, even though there is one.
  fs::create_directory(dir.Path() / "in");
  struct Case {
    const char* label;
    std::string mailPath;
    fs::path directory;  // where the file must land
    std::string prefix;  // of its name
  };
  // The path is a plain prefix of the file name: "in/" with MS12.IN gives in/MS12.IN, while "in"
  // gives inMS12.IN next to the directory.
  const Case cases[] = {
      {"with its separator: inside", dir.WithSeparator() + "in/", dir.Path() / "in", "MS"},
      {"without: beside it, named after it", dir.WithSeparator() + "in", dir.Path(), "inMS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    mailPath = c.mailPath;
    const fs::path path = Save("a", "b", "c");
    EXPECT_EQ(path.parent_path(), c.directory);
    // The number runs from 1 to 999999 and has no leading zero.
    EXPECT_TRUE(
        std::regex_match(path.filename().string(), std::regex(c.prefix + R"([1-9][0-9]{0,5}\.IN)")))
        << path;
    EXPECT_EQ(TempDir::Read(path), "a\r\nb\r\nc\r\n");
    fs::remove(path);
  }
}

TEST_F(SpoolStoreDiskTest, EmptySpoolDirectoryIsTheCurrentDirectory) {
  integration::CurrentDirectory inside(dir.Path());
  mailPath = "";
  const std::string path = Save("a", "b", "c");
  // Matches the whole returned path, so no directory part may stand before the name.
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(MS[1-9][0-9]{0,5}\.IN)"))) << path;
  EXPECT_EQ(dir.Names(), std::vector<std::string>{path});
  EXPECT_EQ(TempDir::Read(dir.Path() / path), "a\r\nb\r\nc\r\n");
}

TEST_F(SpoolStoreDiskTest, NamesOfOtherWritersAreNeverUsedAndTheirFilesStayUntouched) {
  files.takeOnTest = 2;
  files.takeOnPlace = 2;  // taken after the test: link(2) must refuse them
  const fs::path path = Save("a", "b", "c");
  const auto names = dir.Names();
  // Two names lost at the test, two more at the place, and the one the message got.
  ASSERT_EQ(names.size(), 5u);
  for (const auto& name : names) {
    if (name == path.filename()) {
      EXPECT_EQ(TempDir::Read(path), "a\r\nb\r\nc\r\n");
    } else {
      EXPECT_EQ(TempDir::Read(dir.Path() / name), OtherWriter) << name;
    }
  }
}

TEST_F(SpoolStoreDiskTest, MissingDirectoryFailsSayingWhyAndLeavesNothing) {
  mailPath = dir.WithSeparator() + "missing/";
  // The store puts its own words before the file system's text and keeps the path and the system's
  // reason.
  EXPECT_EQ(Failure(), "the message was not stored: cannot create a file in \"" + mailPath +
                           "\": No such file or directory");
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(SpoolStoreDiskTest, EveryNameTakenFailsAndLeavesOnlyTheOthersFiles) {
  // Every draw the store may make loses its name at the last moment, so the save has to give up
  // with an error and remove its temporary file.
  files.takeOnPlace = MaxNameDraws;
  EXPECT_NE(Failure().find("the spool directory is full"), std::string::npos);
  for (const auto& name : dir.Names()) {
    EXPECT_EQ(TempDir::Read(dir.Path() / name), OtherWriter) << name;  // our temporary is gone
  }
}

TEST_F(SpoolStoreDiskTest, ReadOnlyDirectoryFailsSayingWhyAndLeavesNothing) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which writes into read-only directories; the fake file "
                    "system covers the refusal";
  }
  fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  // Creating the temporary file is what fails, before a spool name comes into play.
  EXPECT_EQ(Failure(), "the message was not stored: cannot create a file in \"" + mailPath +
                           "\": Permission denied");
  EXPECT_TRUE(dir.Names().empty());
}

// Written as it arrives: while the message comes, only hidden temporary files are in the
// directory; its end gives each recipient's file its name, complete.
TEST_F(SpoolStoreDiskTest, AMessageWrittenAsItArrivesHasNoSpoolNameUntilItIsComplete) {
  // Seven bytes over WriteSize, so the pieces do not line up with it and a rest has to be carried
  // along; three of them make 3 * WriteSize + 21 bytes.
  const std::string piece(WriteSize + 7, 'x');
  auto writer = store.Open("<a>", {"<b>", "<c>"}, [] {});
  for (int k = 0; k < 3; ++k) {
    writer->Write(piece);
    // Work on the loop can start background work and the other way round, so this goes on until a
    // pass in which neither had anything to do.
    while (platform.RunUntilIdle() + platform.Background().RunWaiting() > 0) {
    }
    for (const auto& name : dir.Names()) EXPECT_TRUE(name.starts_with(".")) << name;
  }
  std::vector<std::string> paths;
  // The outcome arrives through the callback, so paths is filled only once the loop and the
  // background have run below.
  writer->Finish([&](const std::vector<std::string>& stored, std::exception_ptr failure) {
    EXPECT_FALSE(failure);
    paths = stored;
  });
  while (platform.RunUntilIdle() + platform.Background().RunWaiting() > 0) {
  }
  ASSERT_EQ(paths.size(), 2u);
  // Each recipient has a file with its own head, in the order given to Open. The body does not end
  // in a line end, so one is added.
  EXPECT_EQ(TempDir::Read(paths[0]), "<a>\r\n<b>\r\n" + piece + piece + piece + "\r\n");
  EXPECT_EQ(TempDir::Read(paths[1]), "<a>\r\n<c>\r\n" + piece + piece + piece + "\r\n");
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(fs::path(path).filename().string());
  // The paths come in the order of the recipients, which says nothing about the order of the drawn
  // names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(dir.Names(), names);
}

// A message not kept, let go with a write under way or not, or read back, leaves nothing.
TEST_F(SpoolStoreDiskTest, AMessageLetGoOrReadBackLeavesNoFileBehind) {
  const std::string piece(WriteSize, 'y');
  for (bool midWrite : {false, true}) {
    SCOPED_TRACE(midWrite ? "let go during a write" : "let go");
    auto writer = store.Open("<a>", {"<b>", "<c>"}, [] {});
    // Held background work does not run, so the write begun next is still under way when the
    // writer goes.
    platform.Background().Hold(midWrite);
    writer->Write(piece);
    // Shows that there was something to clean up; otherwise the empty directory at the end would
    // prove nothing.
    EXPECT_FALSE(dir.Names().empty());
    writer.reset();
    // The held write must be let run, as the files can go only after it.
    platform.Background().Hold(false);
    while (platform.RunUntilIdle() + platform.Background().RunWaiting() > 0) {
    }
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
  }
  auto writer = store.Open("<a>", {"<b>"}, [] {});
  writer->Write(piece);
  // Shorter than WriteSize and without a final line end: what comes back must join it to the first
  // piece and add nothing.
  writer->Write("tail\r\n.");
  std::string body;
  writer->TakeBack([&](std::string back, std::exception_ptr failure) {
    EXPECT_FALSE(failure);
    body = std::move(back);
  });
  while (platform.RunUntilIdle() + platform.Background().RunWaiting() > 0) {
  }
  // Only the body comes back, without the sender and recipient lines that head a spool file.
  EXPECT_EQ(body, piece + "tail\r\n.");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace smtp
