/*
 * Exercises the properties of an SMTPServer: the values a new instance starts with, the storing
 * and signalling done by a put, the moment a new port takes effect, and the refusal of calls from
 * another thread. Each test gets its own fake platform with a server built on it, so no stored
 * value or open port carries over to the next. Changes are observed through a ControlSite that
 * reads the property back from inside the callback, which shows whether storing came before
 * signalling.
 */
#include "SMTPServer/control/SMTPServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/FakePlatform.h"

namespace smtp {
namespace {

class SMTPServerPropertiesTest : public ::testing::Test {
 protected:
  // Must stay declared before the server, which is constructed from it. Members are destroyed in
  // reverse order, so the platform also outlives the server.
  testkit::FakePlatform platform;
  SMTPServer server{platform};
};

TEST_F(SMTPServerPropertiesTest, NewInstanceStartsZeroFalseAndEmpty) {
  EXPECT_EQ(server.ServerPort(), 0);
  EXPECT_EQ(server.Timeout(), 0);
  EXPECT_EQ(server.IncommingPath(), "");
  EXPECT_EQ(server.MaxConnection(), 0);
  EXPECT_EQ(server.SaveMessage(), False);
  EXPECT_EQ(server.LocalIP(), "");
}

// Each put stores the value as passed, unchecked, and then signals a change naming the property,
// also when the value is the one already held.
TEST_F(SMTPServerPropertiesTest, PutStoresAsPassedAndSignalsTheChange) {
  // Whether the value was already stored when the change was signalled.
  struct CheckingSite final : ControlSite {
    // Replaced for each case before its put, so the callback reads the very property being
    // changed.
    std::function<bool()> check;
    std::vector<std::string> changes;
    std::vector<bool> storedAtSignal;
    void PropertyChanged(std::string_view name) override {
      changes.emplace_back(name);
      storedAtSignal.push_back(check());
    }
  } checking;
  server.SetSite(&checking);
  struct Case {
    const char* name;
    std::function<void()> put;
    std::function<bool()> readsBack;
  };
  // The first case puts the 0 that a new server already holds, and SaveMessage(true) follows
  // SaveMessage(True), so both must signal although nothing differs. Negative numbers are stored
  // unchecked. SaveMessage(1) must read back as 1, while a C++ bool reads back as True or False.
  const Case cases[] = {
      {"ServerPort", [&] { server.ServerPort(0); }, [&] { return server.ServerPort() == 0; }},
      {"ServerPort", [&] { server.ServerPort(-1); }, [&] { return server.ServerPort() == -1; }},
      {"Timeout", [&] { server.Timeout(-5); }, [&] { return server.Timeout() == -5; }},
      {"IncommingPath", [&] { server.IncommingPath("spool"); },
       [&] { return server.IncommingPath() == "spool"; }},
      {"MaxConnection", [&] { server.MaxConnection(100); },
       [&] { return server.MaxConnection() == 100; }},
      {"Timeout", [&] { server.Timeout(33); }, [&] { return server.Timeout() == 33; }},
      {"MaxConnection", [&] { server.MaxConnection(-1); },
       [&] { return server.MaxConnection() == -1; }},
      {"SaveMessage", [&] { server.SaveMessage(1); }, [&] { return server.SaveMessage() == 1; }},
      {"SaveMessage", [&] { server.SaveMessage(True); },
       [&] { return server.SaveMessage() == True; }},
      {"SaveMessage", [&] { server.SaveMessage(true); },
       [&] { return server.SaveMessage() == True; }},
      {"SaveMessage", [&] { server.SaveMessage(false); },
       [&] { return server.SaveMessage() == False; }},
      {"LocalIP", [&] { server.LocalIP("x"); }, [&] { return server.LocalIP() == "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checking.changes.clear();
    checking.storedAtSignal.clear();
    checking.check = c.readsBack;
    c.put();
    EXPECT_TRUE(c.readsBack());
    // Comparing the whole list proves that one put gives exactly one signal, under the right name.
    EXPECT_EQ(checking.changes, std::vector<std::string>{c.name});
    EXPECT_EQ(checking.storedAtSignal, std::vector<bool>{true});
  }
}

// A put of ServerPort while listening changes nothing until the next ServerListen.
TEST_F(SMTPServerPropertiesTest, APortPutWhileListeningWaitsForTheNextServerListen) {
  server.ServerPort(25);
  server.Timeout(20);
  server.MaxConnection(1);
  server.ServerListen();
  server.ServerPort(26);
  // ServerPort already holds 26 here, while ListeningPort still reports the port really in use.
  EXPECT_EQ(server.ListeningPort(), 25);
  EXPECT_TRUE(platform.Connect(26).Refused());
  EXPECT_FALSE(platform.Connect(25).Refused());
  // A second ServerListen without a ServerClose moves the listener: 26 opens and 25 starts
  // refusing.
  server.ServerListen();
  EXPECT_EQ(server.ListeningPort(), 26);
  EXPECT_TRUE(platform.Connect(25).Refused());
  EXPECT_FALSE(platform.Connect(26).Refused());
}

TEST_F(SMTPServerPropertiesTest, PutWithoutSiteJustStores) {
  server.ServerPort(2525);
  EXPECT_EQ(server.ServerPort(), 2525);
}

TEST_F(SMTPServerPropertiesTest, CallFromAnotherThreadFailsClearly) {
  std::vector<ErrorNumber> numbers;
  std::thread other([&] {
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { server.ServerPort(25); }, [&] { (void)server.SessionTable(); }}) {
      // An exception that left the thread function would terminate the whole process, so it is
      // caught here and its number kept for the main thread.
      try {
        call();
        // A call that wrongly succeeds still leaves an entry, so the comparison shows which of the
        // two it was.
        numbers.push_back(ErrorNumber{});
      } catch (const SMTPError& e) {
        numbers.push_back(e.Number());
      }
    }
  });
  other.join();
  EXPECT_EQ(numbers,
            (std::vector<ErrorNumber>{ErrorNumber::WrongThread, ErrorNumber::WrongThread}));
  // The refused put of 25 must not have stored anything.
  EXPECT_EQ(server.ServerPort(), 0);
}

}  // namespace
}  // namespace smtp
