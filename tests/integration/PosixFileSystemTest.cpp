/*
 * Runs the POSIX file system on real temporary directories and follows a spool file through its
 * life: created under a hidden temporary name, written, closed, then given its final name only
 * while that name is free. Each test has its own directory and its own file system object. The
 * later tests look at leftovers, where a writer's lock decides whether the writer of a file still
 * runs; a forked process that is killed and a second file system object in this process play the
 * other writer. Failures are compared as whole texts, so the wording of an error is part of what
 * is held fixed.
 */
#include "os/PosixFileSystem.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>

#include "SMTPServer/types/SMTPError.h"
#include "tests/integration/TempDir.h"

namespace smtp {
namespace {

namespace fs = std::filesystem;
using integration::TempDir;

class PosixFileSystemTest : public ::testing::Test {
 protected:
  // A temporary file in the directory holding contents, closed.
  std::string Temporary(const std::string& contents) {
    auto file = files.CreateTemporary(dir.WithSeparator());
    file->Write(contents);
    file->Flush();
    file->Close();
    // The file object ends with this return, but the file stays on disk, so tests can read or
    // place it by its path.
    return file->Path();
  }

  // Declared before the file system, so destroyed after it: the directory still exists when the
  // writer takes its lock away.
  TempDir dir;
  os::PosixFileSystem files;
};

TEST_F(PosixFileSystemTest, TemporaryFilesAreHiddenNewAndInTheDirectory) {
  const std::string first = Temporary("one");
  const std::string second = Temporary("two");
  for (const auto& path : {first, second}) {
    const std::string name = fs::path(path).filename().string();
    // The path must be the given directory text followed directly by a bare name.
    EXPECT_EQ(path, dir.WithSeparator() + name);
    EXPECT_TRUE(name.starts_with(".") && name.ends_with(".tmp")) << name;
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(TempDir::Read(first), "one");
  EXPECT_EQ(TempDir::Read(second), "two");
}

// Even a umask that lets everything through leaves the mail to its owner, placed or not.
TEST_F(PosixFileSystemTest, FilesAreTheOwnersAloneWhateverTheUmask) {
  // The umask belongs to the whole process, so it is put back before anything can end the test.
  // With 0 nothing is masked: a file created with 0666 would show as 0666, so 0600 has to come
  // from the creation itself.
  const mode_t before = ::umask(0);
  const std::string temporary = Temporary("mail");
  ::umask(before);
  const fs::path placed = dir.Path() / "MS1.IN";
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(temporary), 0600u);
  ASSERT_EQ(files.Place(temporary, placed.string()), Placed::InPlace);
  EXPECT_EQ(mode(placed), 0600u);
}

TEST_F(PosixFileSystemTest, PiecesSmallAndLargeReachTheFileInOrderByFlushOrByClose) {
  // One-byte pieces alternate with 100 KiB ones, so a large piece that overtook a small one still
  // held in memory would show. The whole file is 1 + 102400 + 1 + 102400 + 2 = 204804 bytes.
  const std::string large(100 * 1024, 'b');
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flushed" : "closed only");
    auto file = files.CreateTemporary(dir.WithSeparator());
    for (const std::string& piece : {std::string("a"), large, std::string("c"), large}) {
      file->Write(piece);
    }
    file->Write("\r\n");
    if (flush) file->Flush();
    file->Close();
    EXPECT_EQ(TempDir::Read(file->Path()), "a" + large + "c" + large + "\r\n");
  }
}

TEST_F(PosixFileSystemTest, TemporaryFileInTheCurrentDirectory) {
  integration::CurrentDirectory inside(dir.Path());
  auto file = files.CreateTemporary("");
  // The whole path starts with the file's own name, so an empty directory adds neither "./" nor
  // "/" in front.
  EXPECT_TRUE(file->Path().starts_with(".spool-")) << file->Path();
  file->Close();
  EXPECT_TRUE(fs::exists(dir.Path() / file->Path()));
}

TEST_F(PosixFileSystemTest, PlaceGivesTheNameOnlyWhileItIsFree) {
  const std::string temporary = Temporary("new");
  const fs::path taken = dir.Path() / "MS1.IN";
  TempDir::Write(taken, "old");

  // A taken name is a result, not an exception, and the temporary file survives it, so a caller
  // can try the same file under another name.
  EXPECT_EQ(files.Place(temporary, taken.string()), Placed::NameTaken);
  EXPECT_EQ(TempDir::Read(taken), "old");
  EXPECT_EQ(TempDir::Read(temporary), "new");

  const fs::path free = dir.Path() / "MS2.IN";
  EXPECT_EQ(files.Place(temporary, free.string()), Placed::InPlace);
  EXPECT_EQ(TempDir::Read(free), "new");
  // A successful place also takes the temporary name away; just the two spool names are left.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"MS1.IN", "MS2.IN"}));
}

TEST_F(PosixFileSystemTest, ExistsSeesEveryKindOfEntry) {
  TempDir::Write(dir.Path() / "file", "x");
  // A test that follows links would call this name free, although link(2) would refuse it.
  fs::create_symlink(dir.Path() / "nowhere", dir.Path() / "dangling");
  struct Case {
    const char* label;
    std::string name;
    bool exists;
  };
  // The last two paths fail for different reasons, a file used as a directory and a directory that
  // is missing; both must read as "not there" and not as an error.
  const Case cases[] = {
      {"a file", "file", true},
      {"a dangling link (its name is taken)", "dangling", true},
      {"nothing", "MS1.IN", false},
      {"below a file", "file/MS1.IN", false},
      {"in a missing directory", "missing/MS1.IN", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files.Exists((dir.Path() / c.name).string()), c.exists) << c.label;
  }
}

TEST_F(PosixFileSystemTest, FailuresSayWhatFailedWhereAndWhy) {
  const std::string missing = dir.WithSeparator() + "missing/";
  const std::string temporary = Temporary("x");
  struct Case {
    const char* label;
    std::function<void()> act;
    std::string description;
  };
  // Both place cases end in the same system reason, so only the two quoted paths tell whether the
  // source or the target was missing.
  const Case cases[] = {
      {"create in a missing directory", [&] { files.CreateTemporary(missing); },
       "cannot create a file in \"" + missing + "\": No such file or directory"},
      {"place a missing file", [&] { files.Place(missing + "a", dir.WithSeparator() + "b"); },
       "cannot link \"" + missing + "a\" to \"" + dir.WithSeparator() +
           "b\": No such file or directory"},
      {"place into a missing directory", [&] { files.Place(temporary, missing + "MS1.IN"); },
       "cannot link \"" + temporary + "\" to \"" + missing + "MS1.IN\": No such file or directory"},
      {"remove a missing file", [&] { files.Remove(missing + "a"); },
       "cannot remove \"" + missing + "a\": No such file or directory"},
      {"flush a missing directory", [&] { files.FlushDirectory(missing); },
       "cannot open the directory \"" + missing + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.act();
      // Reached when nothing was thrown; an exception of another type passes the handler and fails
      // the test as well.
      ADD_FAILURE() << "did not fail";
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), ErrorNumber::FileError);
      EXPECT_EQ(std::string(e.Description()), c.description);
    }
  }
}

TEST_F(PosixFileSystemTest, CreateInAReadOnlyDirectoryIsRefused) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which writes into read-only directories; the fake file "
                    "system covers the refusal";
  }
  // The owner may still list and enter the directory but not add an entry.
  fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  try {
    files.CreateTemporary(dir.WithSeparator());
    ADD_FAILURE() << "created";
  } catch (const SMTPError& e) {
    EXPECT_EQ(std::string(e.Description()),
              "cannot create a file in \"" + dir.WithSeparator() + "\": Permission denied");
  }
}

// Each leftover in the directory, by path: whether its writer has ended.
std::map<std::string, bool> Ended(os::PosixFileSystem& files, const std::string& directory) {
  // Keyed by path, so comparisons do not depend on the order in which leftovers are listed.
  std::map<std::string, bool> ended;
  for (const Leftover& leftover : files.Leftovers(directory)) {
    ended[leftover.path] = leftover.writerEnded;
  }
  return ended;
}

// Another process writes a temporary file and a journal and waits; it runs until it is killed,
// and then its leftovers are an ended writer's, while this process's own stay a running one's.
TEST_F(PosixFileSystemTest, AWriterRunsWhileItsProcessDoesAndEndsWithItsKill) {
  const std::string mine = Temporary("mine");
  // Carries one byte from the child once its files exist, so the parent does not look too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return from this block, or it would go on running the tests as a second
  // copy of the program.
  if (child == 0) {
    // A file system of its own gives the child its own writer name and lock, apart from the copy
    // inherited from the parent.
    os::PosixFileSystem theirs;
    theirs.CreateTemporary(dir.WithSeparator())->Write("theirs");
    theirs.CreateJournal(dir.WithSeparator());
    const char done = 1;
    (void)!::write(ready[1], &done, 1);
    ::pause();
    ::_exit(0);
  }
  char done = 0;
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  auto before = Ended(files, dir.WithSeparator());
  ASSERT_EQ(before.size(), 5u);  // each writer's lock, its temporary file, the other's journal
  for (const auto& [path, ended] : before) EXPECT_FALSE(ended) << path;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // SIGKILL runs no destructors, so the child's lock stays and the count is still 5; waitpid has
  // made sure that the process is gone.
  const auto after = Ended(files, dir.WithSeparator());
  EXPECT_EQ(after.size(), 5u);
  for (const auto& [path, ended] : after) {
    // This process's temporary file is known by its path and its lock by the writer's name in it.
    // These two must still count as running, the child's three as ended.
    const bool ours = path == mine || path.find(files.Writer()) != std::string::npos;
    EXPECT_EQ(ended, !ours) << path;
  }
}

// A Maildir reader clears tmp/ of files older than 36 hours: each look at the leftovers makes the
// running writer's lock new again.
TEST_F(PosixFileSystemTest, ALookAtTheLeftoversRenewsTheWritersLock) {
  // Brings the writer's lock into being; without it the calls on the lock's time below would
  // throw.
  Temporary("x");
  const fs::path lock = dir.WithSeparator() + ".spool-" + files.Writer() + ".lock";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(lock, old);
  files.Leftovers(dir.WithSeparator());
  // The lock was set 48 hours back, so this asks for a time less than an hour old and leaves room
  // for coarse file times.
  EXPECT_GT(fs::last_write_time(lock), old + std::chrono::hours(47));
}

// A writer that ends in order takes its lock along; its names never come back.
TEST_F(PosixFileSystemTest, AWriterThatEndsInOrderTakesItsLockAlong) {
  std::string left;
  {
    os::PosixFileSystem other;
    left = other.CreateTemporary(dir.WithSeparator())->Path();
    // Two file systems in one process are two writers, and the second still runs here.
    EXPECT_EQ(Ended(files, dir.WithSeparator()).at(left), false);
  }
  // Comparing the whole map shows that the lock is gone while the temporary file stays, now as an
  // ended writer's.
  EXPECT_EQ(Ended(files, dir.WithSeparator()), (std::map<std::string, bool>{{left, true}}));
}

}  // namespace
}  // namespace smtp
