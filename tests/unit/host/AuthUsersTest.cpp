// The program's user file: what it takes, what stops the program, and passwords checked against it.
#include "host/AuthUsers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace smtp::host {
namespace {

// Hashes of "correct horse", as mkpasswd -m METHOD and openssl passwd -6 made them.
const std::string kYescrypt =
    "$y$j9T$nCGWf2DtXxhxJKhoTz6a5/$5VlLTXtOJIUAqvhsKduE23FtvSFE/npAYzNaEPw3kj8";
const std::string kSha512 =
    "$6$okY557MF2umjCfsh$GAgzLu2d0qaCTl9GzGddmq60T6BWHgLfXU6waSp0geLLPPw0BCPbH6cWMUVoEmeUZ2VFsTG2ff"
    "UyAJ4RhcsdX0";
const std::string kOpenSsl6 =
    "$6$WWSjQxax802Wn6xf$REneg0EXs4MFHNDjG.iR5YyyZIxq4ziZaL8sELhYyVYWSTHRkPZz7WbXsT0/CwyvfBQ6ZgWpWk"
    "6ki.nIK8Nip0";
const std::string kBcrypt = "$2b$05$Ie5mwXH4NLAJFazDdZqZGOFd3JHsY0Qty0TzK9f3tksTvJ0rTcfjO";
const std::string kMd5 = "$1$HFSxQIvK$lYRlf5ZmH63rOYZk3iJNr0";
// Of "secret".
const std::string kSecret =
    "$6$sVgNP9uBaurn9TYm$t0RJPxYGXNG3tiY91Rg9eoLxe/lW5zLWuKLIQtIbb0BSCt6MJTDfgigynpfkDpQ.YViFvEdKuq"
    "d19P/hw6dwV0";

// Gives back what Parse threw, or a marker if it took the text. No message expected below begins
// like the marker, so a text that is wrongly taken fails its case. Only std::runtime_error is
// caught; anything else thrown fails the test that called.
std::string ErrorOf(std::string_view text) {
  try {
    AuthUsers::Parse(text, "users.txt");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(AuthUsersTest, EachMethodsHashChecksItsPasswordAndNoOther) {
  // The six entries mix line ends on purpose: most end in LF, one in CR LF and the last in
  // nothing. A CR kept as part of the hash would make the "sha" entry malformed.
  const auto users = AuthUsers::Parse(
      "# who may send\n"
      "\n"
      "yes:" +
          kYescrypt + "\n" + "sha:" + kSha512 + "\r\n" +  // written on another system
          "ossl:" + kOpenSsl6 + "\n" + "bf:" + kBcrypt + "\n" + "md5:" + kMd5 + "\n" +
          "sec:" + kSecret,  // no line end at the end
      "users.txt");
  // Eight lines give six users, since the comment and the empty line count for nothing.
  EXPECT_EQ(users.Size(), 6u);
  // "sec" is left out because its password is "secret", the very one these five must refuse.
  for (const char* user : {"yes", "sha", "ossl", "bf", "md5"}) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(users.Check(user, "correct horse"));
    // Near misses: another case in the last letter, one space too many, nothing at all, and
    // another user's password.
    EXPECT_FALSE(users.Check(user, "correct horsE"));
    EXPECT_FALSE(users.Check(user, "correct horse "));
    EXPECT_FALSE(users.Check(user, ""));
    EXPECT_FALSE(users.Check(user, "secret"));
  }
  // User and password are std::string rather than const char* so that they can hold a NUL.
  struct Case {
    const char* name;
    std::string user, password;
    bool accepted;
  };
  // The lengths 11 and 5 keep what follows the NUL. Without them the constructor would stop there
  // and give "secret" and "sec", which are rightly accepted, and those two cases would test
  // nothing.
  const std::vector<Case> cases = {
      {"its own password", "sec", "secret", true},
      {"the user's name is exact", "Sec", "secret", false},
      {"the user's name is whole", "se", "secret", false},
      {"a NUL does not end the password early", "sec", std::string("secret\0more", 11), false},
      {"a NUL in the user's name is no end either", std::string("sec\0x", 5), "secret", false},
      {"an unknown user with a known user's password", "nobody", "correct horse", false},
      {"a password over libcrypt's length limit", "sec", "secret" + std::string(600, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(users.Check(c.user, c.password), c.accepted);
  }
}

TEST(AuthUsersTest, AnUnknownUsersPasswordIsHashedAsAKnownOnesIs) {
  // Declared before the users, whose checker holds a reference to it, so that it outlives them.
  std::vector<std::pair<std::string, std::string>> hashed;  // password, hash
  const auto users =
      AuthUsers::Parse("first:" + kYescrypt + "\nsecond:" + kSecret + "\n", "users.txt",
                       [&](std::string_view password, const std::string& hash) {
                         // The view is copied into a string here, so the record does not depend on
                         // the caller's buffer. The real check then follows, which keeps the
                         // answers genuine.
                         hashed.emplace_back(password, hash);
                         return AuthUsers::PasswordMatches(password, hash);
                       });
  // No entry belongs to "nobody", so its password is hashed against the first user's entry.
  // Answering without a hash would be quicker, and the time taken would tell which names exist.
  EXPECT_FALSE(users.Check("nobody", "secret"));
  EXPECT_FALSE(users.Check("second", "wrong"));
  EXPECT_TRUE(users.Check("second", "secret"));
  // A wrong password, an unknown user's included, costs one hash of the kind the file holds.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"secret", kYescrypt}, {"wrong", kSecret}, {"secret", kSecret}};
  // Comparing the whole list checks the order and the number too: three logins, three hashes.
  EXPECT_EQ(hashed, want);
}

TEST(AuthUsersTest, AFileWithoutUsersRefusesEveryLoginAfterAHash) {
  int hashes = 0;
  // A file of comments and empty lines is taken, not refused as malformed.
  const auto users = AuthUsers::Parse("# nobody yet\n\n", "users.txt",
                                      [&](std::string_view password, const std::string& hash) {
                                        ++hashes;
                                        return AuthUsers::PasswordMatches(password, hash);
                                      });
  EXPECT_EQ(users.Size(), 0u);
  // An empty name with an empty password must not pass for a match when there is nothing to match.
  EXPECT_FALSE(users.Check("", ""));
  EXPECT_FALSE(users.Check("anyone", "anything"));
  // One hash for each of the two logins, although no user's hash is there to check against. Which
  // hash is used is left open.
  EXPECT_EQ(hashes, 2);
}

TEST(AuthUsersTest, AMalformedLineIsNamedByItsNumberAndNeverShown) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no colon", "# users\nalice " + kSecret + "\n", "users.txt:2: no ':' between"},
      {"no user", ":" + kSecret, "users.txt:1: no user before the ':'"},
      {"no hash", "alice:" + kSecret + "\nbob:\n", "users.txt:2: no hash after the ':'"},
      {"a password where the hash goes", "alice:hunter2-secret", "users.txt:1: not a hash"},
      {"a hash cut short", "alice:" + kYescrypt.substr(0, 40), "users.txt:1: not a hash"},
      {"a salt without its hash", "alice:$6$okY557MF2umjCfsh$", "users.txt:1: not a hash"},
      {"a space after the hash", "alice:" + kSecret + " ", "users.txt:1: not a hash"},
      {"a locked account's mark", "alice:!", "users.txt:1: not a hash"},
      {"a shadow line's further fields",
       "alice:" + kSecret + ":19000:0:99999:7:::", "users.txt:1: more than one ':'"},
      {"a control character in the name", "al\033[2Jice:" + kSecret,
       "users.txt:1: a control character in the user name"},
      {"the same user twice", "alice:" + kSecret + "\n\nbob:" + kMd5 + "\nalice:" + kMd5,
       "users.txt:4: the user is already on line 1"},
      {"a CR alone is no line end", "alice:" + kSecret + "\rbob:" + kMd5,
       "users.txt:1: more than one ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = ErrorOf(c.text);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // message begins with the expected text.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // Checked for every case, not just the one with this password, so no message may quote the
    // line it complains of.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_EQ(error.find("$"), std::string::npos) << error;  // no hash either
    EXPECT_EQ(error.find("\033"), std::string::npos) << error;
  }
}

// Gives each test a directory of its own for real files, which Load and Reload need where Parse
// takes a text.
class AuthUsersFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes that run at the same time out of each other's
    // directories.
    dir_ =
        std::filesystem::temp_directory_path() / ("auth-users-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writing to a name again replaces the content, which the reload test relies on. The temporary
  // stream closes at the end of its statement, so the text is in the file before the path is
  // returned.
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string LoadError(const std::string& path) {
    try {
      AuthUsers::Load(path);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::filesystem::path dir_;
};

TEST_F(AuthUsersFileTest, AFileIsReadWholeAndItsErrorsNameIt) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "# a comment long enough to need more than one read\n";
  const std::string good = Write("users", many + "alice:" + kSecret + "\n");
  const auto users = AuthUsers::Load(good);
  EXPECT_EQ(users.Size(), 1u);
  EXPECT_TRUE(users.Check("alice", "secret"));

  const std::string bad = Write("bad", many + "alice:secret\n");
  // The number 3001 also shows that no line was lost or counted twice between reads.
  EXPECT_EQ(LoadError(bad), bad +
                                ":3001: not a hash that libcrypt can check (one as mkpasswd or "
                                "openssl passwd make it)");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(LoadError(missing), missing + ": cannot be read: No such file or directory");
  // A directory can be opened for reading on Linux, so it needs an error of its own.
  EXPECT_EQ(LoadError(dir_.string()), dir_.string() + " is a directory, not a regular file");
}

// SIGHUP's reload: the new file in place of the old, or the old kept with the reason; a FIFO in
// its place is refused at once rather than blocking the thread that reads it.
TEST_F(AuthUsersFileTest, AReloadTakesTheNewFileOrKeepsTheOld) {
  const std::string file = Write("users", "alice:" + kSecret + "\n");
  auto users = AuthUsers::Load(file);
  const AuthUsers copy = users;  // a worker's, which the reload reaches too
  Write("users", "bob:" + kSecret + "\n");
  users.Reload();
  // The reload replaces the users rather than adding to them: alice is gone.
  EXPECT_FALSE(copy.Check("alice", "secret"));
  EXPECT_TRUE(copy.Check("bob", "secret"));

  Write("users", "carol:secret\n");
  EXPECT_THROW(users.Reload(), std::runtime_error);
  EXPECT_TRUE(copy.Check("bob", "secret"));
  // The regular file has to go first, since mkfifo fails on a path that exists.
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  try {
    users.Reload();
    // Reached only if Reload returned without throwing.
    ADD_FAILURE() << "a FIFO was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), file + " is a FIFO, not a regular file");
  }
  // Two failed reloads in a row still leave the users of the last good one.
  EXPECT_TRUE(copy.Check("bob", "secret"));
}

}  // namespace
}  // namespace smtp::host
