#include "SMTPServer/control/SMTPAboutForm.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "SMTPServer/control/HeadlessDialog.h"
#include "SMTPServer/control/SMTPServer.h"
#include "SMTPServer/resources/Contact.h"
#include "testkit/FakePlatform.h"

namespace smtp {
namespace {

class SMTPAboutFormTest : public ::testing::Test {
 protected:
  // The box outlives the instances that showed it; each test starts and ends with none.
  void SetUp() override { SMTPAboutForm::Unload(); }
  void TearDown() override { SMTPAboutForm::Unload(); }

  static HeadlessDialog& Box() {
    return dynamic_cast<HeadlessDialog&>(SMTPAboutForm::Loaded()->Window());
  }

  testkit::FakePlatform platform;
  SMTPServer server{platform};
};

TEST_F(SMTPAboutFormTest, ShowAboutShowsTheBoxWithOKFocused) {
  EXPECT_EQ(SMTPAboutForm::Loaded(), nullptr);
  server.ShowAbout();
  ASSERT_NE(SMTPAboutForm::Loaded(), nullptr);
  EXPECT_TRUE(Box().Visible());
  EXPECT_EQ(Box().Layout().Caption, "About...");
  EXPECT_EQ(Box().Focus(), "btnOK");
  EXPECT_EQ(Box().Layout().Find("Label3").Caption, "EMail: mail@smtp.invalid");
}

// Also from another instance on the thread: the box belongs to the thread.
TEST_F(SMTPAboutFormTest, ASecondShowAboutShowsTheSameBox) {
  SMTPServer other{platform};
  server.ShowAbout();
  HeadlessDialog* first = &Box();
  server.ShowAbout();
  other.ShowAbout();
  EXPECT_EQ(&Box(), first);
  EXPECT_EQ(Box().ShowCount(), 3);
  EXPECT_TRUE(Box().Visible());
}

TEST_F(SMTPAboutFormTest, OKEnterAndTheCloseBoxUnloadTheBox) {
  struct Case {
    const char* what;
    std::function<void(HeadlessDialog&)> close;
  };
  const Case cases[] = {
      {"a click on OK", [](HeadlessDialog& box) { box.Click("btnOK"); }},
      {"Enter", [](HeadlessDialog& box) { box.PressEnter(); }},
      {"the close box", [](HeadlessDialog& box) { box.CloseBox(); }},
  };
  for (const auto& c : cases) {
    server.ShowAbout();
    c.close(Box());
    EXPECT_EQ(SMTPAboutForm::Loaded(), nullptr) << c.what;
    // Loaded afresh by the next ShowAbout.
    server.ShowAbout();
    EXPECT_EQ(Box().ShowCount(), 1) << c.what;
    SMTPAboutForm::Unload();
  }
}

TEST_F(SMTPAboutFormTest, AClickOnALabelLeavesTheBoxOpen) {
  server.ShowAbout();
  Box().Click("Label3");
  ASSERT_NE(SMTPAboutForm::Loaded(), nullptr);
  EXPECT_TRUE(Box().Visible());
}

TEST_F(SMTPAboutFormTest, TheBoxOutlivesTheInstanceThatShowedIt) {
  {
    SMTPServer passing{platform};
    passing.ShowAbout();
  }
  ASSERT_NE(SMTPAboutForm::Loaded(), nullptr);
  Box().PressEnter();
  EXPECT_EQ(SMTPAboutForm::Loaded(), nullptr);
}

TEST_F(SMTPAboutFormTest, EachThreadHasABoxOfItsOwn) {
  server.ShowAbout();
  bool otherSawNone = false, otherShowed = false;
  std::thread([&] {
    otherSawNone = SMTPAboutForm::Loaded() == nullptr;
    testkit::FakePlatform otherPlatform;
    SMTPServer otherServer{otherPlatform};
    otherServer.ShowAbout();
    otherShowed = SMTPAboutForm::Loaded() != nullptr && Box().Visible();
    SMTPAboutForm::Unload();
  }).join();
  EXPECT_TRUE(otherSawNone);
  EXPECT_TRUE(otherShowed);
  EXPECT_EQ(Box().ShowCount(), 1);
}

// The box and the server share the thread's loop; neither holds up the other.
TEST_F(SMTPAboutFormTest, ShowAboutWorksWhileTheServerListens) {
  server.ServerPort(0);
  server.MaxConnection(16);
  server.Timeout(20);
  server.ServerListen();
  server.ShowAbout();
  ASSERT_NE(SMTPAboutForm::Loaded(), nullptr);
  EXPECT_TRUE(Box().Visible());

  auto client = platform.Connect();
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(),
            "220-Zarvel SMTP OCX v1.0\r\n220-eMail: " + std::string(resources::ContactAddress) +
                "\r\n220 SMTP Server ready\r\n");
  Box().PressEnter();
  EXPECT_EQ(SMTPAboutForm::Loaded(), nullptr);
  client.Send("NOOP\r\n");
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "250 Ok\r\n");
}

// The layout the real window and the headless one are built from.
TEST(SMTPAboutFormLayoutTest, OKIsTheOnlyFocusAndTheDefaultButton) {
  SMTPAboutForm::Unload();
  testkit::FakePlatform platform;
  SMTPServer server{platform};
  server.ShowAbout();
  const FormLayout& form =
      dynamic_cast<HeadlessDialog&>(SMTPAboutForm::Loaded()->Window()).Layout();
  EXPECT_FALSE(form.MinButton);
  EXPECT_FALSE(form.MaxButton);
  EXPECT_TRUE(form.ControlBox);
  EXPECT_FALSE(form.ShowInTaskbar);
  for (const auto& element : form.Elements) {
    const bool ok = element.Name == "btnOK";
    EXPECT_EQ(element.TabStop, ok) << element.Name;
    EXPECT_EQ(element.Default, ok) << element.Name;
    if (element.Kind == ElementKind::Label) {
      EXPECT_EQ(element.Container, "Frame1") << element.Name;
      EXPECT_TRUE(element.AutoSize) << element.Name;
    }
  }
  SMTPAboutForm::Unload();
}

}  // namespace
}  // namespace smtp
