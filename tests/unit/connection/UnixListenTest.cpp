// Listening on a UNIX domain socket on the fake platform: the path in place of the port, the
// socket file's life, and each client known by the path.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/connection/ClientLimitTable.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/types/ListenSettings.h"
#include "SMTPServer/types/MessageEvents.h"
#include "SMTPServer/types/SMTPError.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

const std::string PATH = "/run/smtpserver/smtp.sock";
const std::string MAIL = "HELO x\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nhi\r\n.\r\n";
const std::string MAIL_REPLIES =
    "250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Start mail input; end with <CRLF>.<CRLF>\r\n"
    "250 OK Mail received\r\n";

class Envelopes : public MessageEvents {
 public:
  MessageVerdict Message(const Envelope& envelope) override {
    seen.push_back(envelope);
    return MessageVerdict::Accept();
  }
  std::vector<Envelope> seen;
};

class UnixListenTest : public ServerFixture {
 protected:
  UnixListenTest() {
    server.AdviseMessages(envelopes);
    server.SaveMessage(false);
    server.Listening({.Unix = UnixListenAddress{PATH, 0660, "smtp:mail"}});
  }
  // A client of the socket, greeted or told why not.
  testkit::FakeClient Client() {
    auto client = platform.ConnectUnix(PATH);
    platform.RunUntilIdle();
    return client;
  }
  // The client address of the latest message, as "address port".
  std::string LastClient() {
    if (envelopes.seen.empty()) return "no message";
    const Envelope& e = envelopes.seen.back();
    return e.ClientAddress + " " + std::to_string(e.ClientPort);
  }
  Envelopes envelopes;
};

TEST_F(UnixListenTest, TheSocketTakesThePortsPlaceAndItsClientsAreKnownByItsPath) {
  Listen();
  ASSERT_EQ(platform.unixListens.size(), 1u);
  EXPECT_EQ(platform.unixListens[0], (UnixListenAddress{PATH, 0660, "smtp:mail"}));
  EXPECT_TRUE(platform.Connect(25).Refused());  // the port is not listened on beside it
  auto client = Client();
  EXPECT_EQ(Talk(client, {MAIL}), Greeting + MAIL_REPLIES);
  EXPECT_EQ(LastClient(), PATH + " 0");
  ASSERT_EQ(envelopes.seen.size(), 1u);
  EXPECT_EQ(envelopes.seen[0].ServerAddress, PATH);
  EXPECT_EQ(envelopes.seen[0].ServerPort, 0);
  EXPECT_EQ(Table().State(0).Client.IP, PATH);
}

TEST_F(UnixListenTest, ServerCloseRemovesTheSocketFileAndAStaleOneIsReplaced) {
  platform.socketFiles.insert(PATH);  // left by an earlier run
  Listen();
  EXPECT_EQ(platform.socketFiles.count(PATH), 1u);
  server.ServerClose();
  platform.RunUntilIdle();
  EXPECT_EQ(platform.socketFiles.count(PATH), 0u);
  EXPECT_TRUE(platform.ConnectUnix(PATH).Refused());
  // Listening again (as a restart does) makes it anew.
  Listen();
  EXPECT_EQ(Client().Read(), Greeting);
}

TEST_F(UnixListenTest, AnotherFileOrAListenedSocketAtThePathRefusesTheListen) {
  const struct {
    const char* label;
    bool regularFile;
    std::string why;
  } cases[] = {
      {"a file that is not a socket", true, "is not a socket"},
      {"a socket another server listens on", false, "in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::FakePlatform own;
    if (c.regularFile) own.regularFiles.insert(PATH);
    SMTPServer other{own};
    other.Listening({.Unix = UnixListenAddress{PATH}});
    if (!c.regularFile) other.ServerListen();
    SMTPServer second{own};
    second.Listening({.Unix = UnixListenAddress{PATH}});
    try {
      (c.regularFile ? other : second).ServerListen();
      ADD_FAILURE() << "listened";
    } catch (const SMTPError& e) {
      EXPECT_NE(std::string(e.what()).find(PATH), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    EXPECT_EQ(own.regularFiles.count(PATH), c.regularFile ? 1u : 0u);  // left as it was
  }
}

// A balancer in front may send the PROXY header over the socket where trusted sources are set:
// the socket file's mode and owner say who connects, there is no address to trust.
TEST_F(UnixListenTest, ThePROXYHeadersClientIsTheSessionsWhereAnySourceIsTrusted) {
  const std::string header = "PROXY TCP4 203.0.113.7 198.51.100.1 40001 25\r\n";
  server.Proxy({{"127.0.0.0/8", "::1"}});
  Listen();
  auto client = Client();
  EXPECT_EQ(client.Read(), "");  // awaiting its header
  EXPECT_EQ(Talk(client, {header + MAIL}), Greeting + MAIL_REPLIES);
  EXPECT_EQ(LastClient(), "203.0.113.7 40001");

  server.Proxy({});
  Listen();
  auto plain = Client();
  EXPECT_EQ(plain.Read(), Greeting);  // no header awaited: it would be command text
}

// Every client of the socket has the same "address": counting them as one would put each local
// client under one limit, so they are not counted at all.
TEST_F(UnixListenTest, ClientsOfTheSocketAreNotCountedPerClient) {
  ClientLimitSettings settings;
  settings.Sessions = 1;
  server.PerClientLimits(std::make_shared<ClientLimitTable>(settings));
  Listen();
  std::vector<testkit::FakeClient> clients = {Client(), Client(), Client()};
  for (auto& c : clients) EXPECT_EQ(c.Read(), Greeting);
}

TEST_F(UnixListenTest, AnLmtpServerListensOnTheSocketToo) {
  server.Listening({.Lmtp = true, .Unix = UnixListenAddress{PATH}});
  Listen();
  auto client = Client();
  EXPECT_EQ(client.Read(), Greeting);
  client.Send("HELO x\r\n");
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read().substr(0, 4), "500 ");
  client.Send("LHLO x\r\n");
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read().substr(0, 4), "250-");
}

}  // namespace
}  // namespace smtp::test
