// The program's login sink: the hash off the loop's thread, the answer on it, the outcome printed
// with its user and never with its password.
#include "host/LoginChecker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/FakePlatform.h"

namespace smtp::host {
namespace {

// Of "secret", made by mkpasswd -m sha512crypt.
const std::string kSecret =
    "$6$sVgNP9uBaurn9TYm$t0RJPxYGXNG3tiY91Rg9eoLxe/lW5zLWuKLIQtIbb0BSCt6MJTDfgigynpfkDpQ.YViFvEdKuq"
    "d19P/hw6dwV0";

struct Checker {
  testkit::FakePlatform platform;
  std::ostringstream out, errors;
  EventOutput output{out, errors};
  EventPrinter printer{output, EventFormat::Json, [] { return 25; }};
  // One line in the users file's form makes alice the sole known user; her password is "secret".
  AuthUsers users = AuthUsers::Parse("alice:" + kSecret + "\n", "users");
  // Built in the constructor's body once the background holds its jobs, and optional so that a
  // test can end it while a hash waits.
  std::optional<LoginChecker> checker;
  std::vector<LoginAnswer> answers;

  // What has been printed, once the writer has written what it was given.
  std::string Out() {
    output.Drain();
    return out.str();
  }
  explicit Checker(bool any = false) {
    platform.Background().Hold(true);
    checker.emplace(any ? nullptr : &users, platform, printer);
  }
  // From a login's start to its refusal.
  int64_t HoldMs() const { return kRefusalHold * users.CostliestHash().count(); }
  // A login as the component hands it over; the password's buffer is wiped after the call, as
  // the component wipes it.
  void Login(std::string user, std::string password, std::string authorization = "") {
    LoginRequest request;
    request.Session = 4;
    request.ClientAddress = "127.0.0.1";
    request.ClientPort = 50000;
    request.Mechanism = "PLAIN";
    request.User = std::move(user);
    request.Authorization = std::move(authorization);
    request.Password = password;
    checker->Login(request, LoginDecision([this](LoginAnswer a) { answers.push_back(a); }));
    password.assign(password.size(), '\0');
  }
  // The hashes run, then their answers come back on the loop.
  void Hash() {
    platform.Background().RunWaiting();
    platform.RunUntilIdle();
  }
  void Advance(int64_t ms) {
    platform.Advance(ms);
    platform.RunUntilIdle();
  }
};

TEST(LoginCheckerTest, APasswordIsHashedInTheBackgroundAndAnsweredOnTheLoop) {
  Checker c;
  c.Login("alice", "secret");
  c.Login("alice", "wrong");
  c.Login("nobody", "secret");
  static_assert(kHashesAtOnce >= 3);
  c.platform.RunUntilIdle();
  EXPECT_EQ(c.answers, std::vector<LoginAnswer>{});  // nothing until the hashes have run
  EXPECT_EQ(c.platform.Background().Waiting(), 3u);
  c.Hash();
  EXPECT_EQ(c.answers, std::vector<LoginAnswer>{LoginAnswer::Accepted});  // refusals are held
  c.Advance(c.HoldMs());
  EXPECT_EQ(c.answers, (std::vector<LoginAnswer>{LoginAnswer::Accepted, LoginAnswer::Refused,
                                                 LoginAnswer::Refused}));
  EXPECT_EQ(c.Out(), R"({"event":"Login","session":4,"peer":{"address":"127.0.0.1","port":50000},)"
                     R"("mechanism":"PLAIN","user":"alice","authorization":"","accepted":true})"
                     "\n"
                     R"({"event":"Login","session":4,"peer":{"address":"127.0.0.1","port":50000},)"
                     R"("mechanism":"PLAIN","user":"alice","authorization":"","accepted":false})"
                     "\n"
                     R"({"event":"Login","session":4,"peer":{"address":"127.0.0.1","port":50000},)"
                     R"("mechanism":"PLAIN","user":"nobody","authorization":"","accepted":false})"
                     "\n");
  EXPECT_EQ(c.errors.str(), "");
}

TEST(LoginCheckerTest, AFewHashesRunAtOnceAndTheOtherLoginsWaitTheirTurn) {
  Checker c;
  for (size_t i = 0; i < kHashesAtOnce + 2; ++i) c.Login("alice", i % 2 ? "wrong" : "secret");
  EXPECT_EQ(c.platform.Background().Waiting(), kHashesAtOnce);
  c.platform.Background().RunNext();
  c.platform.RunUntilIdle();
  EXPECT_EQ(c.answers, std::vector<LoginAnswer>{LoginAnswer::Accepted});
  EXPECT_EQ(c.platform.Background().Waiting(), kHashesAtOnce);  // the next one took its place
  while (c.platform.Background().Waiting()) c.Hash();
  c.Advance(c.HoldMs());
  ASSERT_EQ(c.answers.size(), kHashesAtOnce + 2);
  EXPECT_EQ(std::count(c.answers.begin(), c.answers.end(), LoginAnswer::Accepted),
            (kHashesAtOnce + 3) / 2);
}

// Every refusal comes at the hold after its login began, known at once or after a hash, the hash
// cheap or costly; only a hash that outlasts the hold answers later, as it ends.
TEST(LoginCheckerTest, EveryRefusalIsAnsweredAtOneTimeAfterTheLoginBegan) {
  struct Case {
    const char* name;
    std::string user, password, authorization;
    bool hashLate;  // the hash ends after the hold
  };
  const std::vector<Case> cases = {
      {"a wrong password", "alice", "wrong", "", false},
      {"an unknown user", "nobody", "secret", "", false},
      {"acting for another user, known without a hash", "alice", "secret", "bob", false},
      {"a hash that outlasts the hold", "alice", "wrong", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Checker c;
    ASSERT_GE(c.HoldMs(), kRefusalHold);
    c.Login(k.user, k.password, k.authorization);
    if (!k.hashLate) c.Hash();
    c.Advance(c.HoldMs() - 1);
    EXPECT_EQ(c.answers, std::vector<LoginAnswer>{});
    c.Advance(1);
    if (k.hashLate) {
      EXPECT_EQ(c.answers, std::vector<LoginAnswer>{});
      c.Hash();
    }
    EXPECT_EQ(c.answers, std::vector<LoginAnswer>{LoginAnswer::Refused});
    c.Advance(c.HoldMs() * 3);  // the hold's timer is gone with its login: nothing more comes
    EXPECT_EQ(c.answers, std::vector<LoginAnswer>{LoginAnswer::Refused});
  }
}

TEST(LoginCheckerTest, ActingForAnotherUserIsRefusedWithoutAHashAndForOneselfChecked) {
  Checker c;
  c.Login("alice", "secret", "bob");
  EXPECT_EQ(c.platform.Background().Waiting(), 0u);
  c.Advance(c.HoldMs());
  EXPECT_EQ(c.answers, std::vector<LoginAnswer>{LoginAnswer::Refused});
  c.Login("alice", "secret", "alice");
  c.Hash();
  EXPECT_EQ(c.answers, (std::vector<LoginAnswer>{LoginAnswer::Refused, LoginAnswer::Accepted}));
  EXPECT_NE(c.Out().find(R"("user":"alice","authorization":"bob","accepted":false)"),
            std::string::npos);
}

TEST(LoginCheckerTest, AnyLoginIsAcceptedAtOnceAndPrinted) {
  Checker c(true);
  c.Login("whoever", "whatever", "someone");
  EXPECT_EQ(c.answers, std::vector<LoginAnswer>{LoginAnswer::Accepted});
  EXPECT_EQ(c.platform.Background().Waiting(), 0u);
  EXPECT_NE(c.Out().find(R"("user":"whoever","authorization":"someone","accepted":true)"),
            std::string::npos);
  EXPECT_EQ(c.Out().find("whatever"), std::string::npos);
}

TEST(LoginCheckerTest, AHashThatCannotRunOrIsCutShortLeavesTheLoginUnanswered) {
  {
    Checker c;
    c.platform.Background().FailStart();
    c.Login("alice", "secret");
    EXPECT_EQ(c.answers, std::vector<LoginAnswer>{LoginAnswer::Unanswered});
    EXPECT_NE(c.errors.str().find("smtpserver: the login of session 4 could not be checked"),
              std::string::npos)
        << c.errors.str();
    EXPECT_EQ(c.Out(), "");
  }
  {
    Checker c;
    c.Login("alice", "secret");
    c.checker.reset();  // the worker ends while the hash runs
    EXPECT_EQ(c.answers, std::vector<LoginAnswer>{LoginAnswer::Unanswered});
    c.Hash();
    EXPECT_EQ(c.answers, std::vector<LoginAnswer>{LoginAnswer::Unanswered});
    EXPECT_EQ(c.Out(), "");
  }
}

}  // namespace
}  // namespace smtp::host
