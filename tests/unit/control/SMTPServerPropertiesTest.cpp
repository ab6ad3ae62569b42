#include "SMTPServer/control/SMTPServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "testkit/FakePlatform.h"
#include "testkit/RecordingSite.h"

namespace smtp {
namespace {

using testkit::RecordingSite;

class SMTPServerPropertiesTest : public ::testing::Test {
 protected:
  testkit::FakePlatform platform;
  SMTPServer server{platform};
  RecordingSite site;
};

TEST_F(SMTPServerPropertiesTest, NewInstanceStartsZeroFalseAndEmpty) {
  EXPECT_EQ(server.ServerPort(), 0);
  EXPECT_EQ(server.Timeout(), 0);
  EXPECT_EQ(server.IncommingPath(), "");
  EXPECT_EQ(server.MaxConnection(), 0);
  EXPECT_EQ(server.SaveMessage(), False);
  EXPECT_EQ(server.LocalIP(), "");
}

// Each put stores the value as passed, unchecked, and signals a change naming the property,
// also when the value is the one already held.
TEST_F(SMTPServerPropertiesTest, PutStoresAsPassedAndSignalsTheChange) {
  server.SetSite(&site);
  struct Case {
    const char* name;
    std::function<void()> put;
    std::function<bool()> readsBack;
  };
  const Case cases[] = {
      {"ServerPort", [&] { server.ServerPort(0); }, [&] { return server.ServerPort() == 0; }},
      {"ServerPort", [&] { server.ServerPort(-1); }, [&] { return server.ServerPort() == -1; }},
      {"Timeout", [&] { server.Timeout(-5); }, [&] { return server.Timeout() == -5; }},
      {"IncommingPath", [&] { server.IncommingPath("spool"); },
       [&] { return server.IncommingPath() == "spool"; }},
      {"MaxConnection", [&] { server.MaxConnection(100); },
       [&] { return server.MaxConnection() == 100; }},
      {"MaxConnection", [&] { server.MaxConnection(-1); },
       [&] { return server.MaxConnection() == -1; }},
      {"MaxConnection", [&] { server.MaxConnection(-1); },
       [&] { return server.MaxConnection() == -1; }},
      {"SaveMessage", [&] { server.SaveMessage(1); }, [&] { return server.SaveMessage() == 1; }},
      {"SaveMessage", [&] { server.SaveMessage(True); },
       [&] { return server.SaveMessage() == True; }},
      {"LocalIP", [&] { server.LocalIP("x"); }, [&] { return server.LocalIP() == "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.changes.clear();
    c.put();
    EXPECT_TRUE(c.readsBack());
    EXPECT_EQ(site.changes, std::vector<std::string>{c.name});
  }
}

TEST_F(SMTPServerPropertiesTest, PutWithoutSiteJustStores) {
  server.ServerPort(2525);
  EXPECT_EQ(server.ServerPort(), 2525);
}

TEST_F(SMTPServerPropertiesTest, CallFromAnotherThreadFailsClearly) {
  ErrorNumber number{};
  std::thread other([&] {
    try {
      server.ServerPort(25);
    } catch (const SMTPError& e) {
      number = e.Number();
    }
  });
  other.join();
  EXPECT_EQ(number, ErrorNumber::WrongThread);
  EXPECT_EQ(server.ServerPort(), 0);
}

}  // namespace
}  // namespace smtp
