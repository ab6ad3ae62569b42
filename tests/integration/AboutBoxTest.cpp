// The About box on the real platform: headless where there is no display, and the server keeps
// serving real clients beside it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "LoopbackClient.h"
#include "PlatformFixture.h"
#include "SMTPServer/control/HeadlessDialog.h"
#include "SMTPServer/control/SMTPAboutForm.h"
#include "SMTPServer/control/SMTPServer.h"

namespace smtp {
namespace {

class AboutBoxOnTheRealPlatformTest : public testing::PlatformFixture {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");  // this process has no display, whatever the shell had
    SMTPAboutForm::Unload();
  }
  void TearDown() override { SMTPAboutForm::Unload(); }
};

TEST_F(AboutBoxOnTheRealPlatformTest, WithoutADisplayTheBoxIsHeadlessAndTheServerServesBesideIt) {
  SMTPServer server(*platform);
  server.ServerPort(0);
  server.MaxConnection(16);
  server.Timeout(20);
  server.ServerListen();
  server.ShowAbout();
  ASSERT_NE(SMTPAboutForm::Loaded(), nullptr);
  auto* box = dynamic_cast<HeadlessDialog*>(&SMTPAboutForm::Loaded()->Window());
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->Visible());

  const auto port = static_cast<uint16_t>(server.ListeningPort());
  const std::string replies = WhileLooping([port] {
    testing::LoopbackClient client(port);
    std::string got = client.ReadUntil("ready\r\n");
    client.Send("NOOP\r\n");
    return got + client.ReadUntil("\r\n");
  });
  EXPECT_EQ(replies,
            "220-Zarvel SMTP OCX v1.0\r\n220-eMail: mail@smtp.invalid\r\n"
            "220 SMTP Server ready\r\n250 Ok\r\n");

  box->PressEnter();
  EXPECT_EQ(SMTPAboutForm::Loaded(), nullptr);
}

}  // namespace
}  // namespace smtp
