/*
 * Drives the About box through a headless window and checks its life cycle and its layout.
 * ShowAbout on a server instance loads the box if the thread has none and shows it; Loaded gives
 * the thread's box or null, and Unload drops it. Because that box is state shared by all instances
 * on a thread, the tests unload it before and after themselves. The layout tests compare the form
 * description with a table of expected elements and check the rules for focus, default button and
 * containers.
 */
#include "SMTPServer/control/SMTPAboutForm.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "SMTPServer/control/HeadlessDialog.h"
#include "SMTPServer/control/SMTPServer.h"
#include "SMTPServer/resources/Contact.h"
#include "SMTPServer/resources/SMTPAboutFormLayout.h"
#include "testkit/FakePlatform.h"

namespace smtp {
namespace {

class SMTPAboutFormTest : public ::testing::Test {
 protected:
  // The box outlives the instances that showed it; each test starts and ends with none.
  void SetUp() override { SMTPAboutForm::Unload(); }
  void TearDown() override { SMTPAboutForm::Unload(); }

  // Needs a loaded box, since the result of Loaded is dereferenced without a check; the tests
  // assert that it is not null wherever that is in question. The cast to a reference throws
  // std::bad_cast if the window is not the headless one.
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
  // Two calls on server and one on other add up to 3 on a single window. A box made anew by one of
  // the calls would have started its own count.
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
    // Closing unloads the form, so the window is fetched through Box() again further down instead
    // of being kept in a variable across this call.
    c.close(Box());
    EXPECT_EQ(SMTPAboutForm::Loaded(), nullptr) << c.what;
    // Loaded afresh by the next ShowAbout.
    server.ShowAbout();
    // A count of 1 tells a new window from the old one shown again, which would report 2.
    EXPECT_EQ(Box().ShowCount(), 1) << c.what;
    // The next way of closing has to start without a box, or its own ShowCount would carry on from
    // this round.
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
  // The other thread only records what it saw; the checks run here after join, which also keeps
  // the captured locals alive for as long as the thread uses them.
  bool otherSawNone = false, otherShowed = false;
  std::thread([&] {
    otherSawNone = SMTPAboutForm::Loaded() == nullptr;
    testkit::FakePlatform otherPlatform;
    SMTPServer otherServer{otherPlatform};
    otherServer.ShowAbout();
    // Loaded is tested first, so that Box() is not reached when there is no box on this thread.
    otherShowed = SMTPAboutForm::Loaded() != nullptr && Box().Visible();
    // TearDown runs on the main thread and unloads that thread's box, so this one has to be
    // dropped here.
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
  // The client stays connected while the box closes. The NOOP answered afterwards shows that
  // unloading the form ended neither the session nor the loop.
  Box().PressEnter();
  EXPECT_EQ(SMTPAboutForm::Loaded(), nullptr);
  client.Send("NOOP\r\n");
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), "250 Ok\r\n");
}

// Every element of the box as designed: place, size, caption, font, colour, and the frame the
// labels sit in, against the layout both windows are built from.
TEST(SMTPAboutFormLayoutTest, EveryElementIsAsDesigned) {
  const FormLayout& form = resources::SMTPAboutFormLayout();
  EXPECT_EQ(form.Name, "SMTPAboutForm");
  EXPECT_EQ(form.Caption, "About...");
  EXPECT_EQ((std::vector<int32_t>{form.Left, form.Top, form.ClientWidth, form.ClientHeight}),
            (std::vector<int32_t>{3270, 2745, 2940, 2355}));
  EXPECT_EQ(form.Border, FormBorder::FixedToolWindow);
  const Font plain{"Arial", 8.25, false, false};
  const Rgb black{0, 0, 0}, blue{0, 0, 255};
  // The last three flags of a row are AutoSize, TabStop and Default, so a label ends in true,
  // false, false and the button in false, true, true. Positions count from the container: the
  // button's right edge, 1860 + 975 = 2835, meets that of the frame, 60 + 2775.
  const std::vector<Element> designed = {
      {"Frame1", ElementKind::Frame, "", 60, 60, 2775, 1815, "", plain, black, false, false, false},
      {"Label1",
       ElementKind::Label,
       "Frame1",
       120,
       180,
       2445,
       240,
       "SMTP Server OCX Control",
       {"Arial", 9.75, true, true},
       black,
       true,
       false,
       false},
      {"Label2", ElementKind::Label, "Frame1", 180, 660, 2205, 195,
       std::string(resources::AuthorLine), plain, black, true, false, false},
      {"Label3", ElementKind::Label, "Frame1", 540, 1080, 1740, 195,
       "EMail: " + std::string(resources::ContactAddress), plain, blue, true, false, false},
      {"Label4", ElementKind::Label, "Frame1", 660, 1380, 1440, 195,
       std::string(resources::WebLine), plain, blue, true, false, false},
      {"btnOK", ElementKind::CommandButton, "", 1860, 1980, 975, 315, "OK", plain, black, false,
       true, true},
  };
  // Stops here on a different count, because the loop indexes form.Elements by the size of the
  // expected table.
  ASSERT_EQ(form.Elements.size(), designed.size());
  for (size_t i = 0; i < designed.size(); ++i) {
    const Element &got = form.Elements[i], &want = designed[i];
    SCOPED_TRACE(want.Name);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Kind, want.Kind);
    EXPECT_EQ(got.Container, want.Container);
    EXPECT_EQ((std::vector<int32_t>{got.Left, got.Top, got.Width, got.Height}),
              (std::vector<int32_t>{want.Left, want.Top, want.Width, want.Height}));
    EXPECT_EQ(got.Caption, want.Caption);
    EXPECT_EQ(got.TextFont, want.TextFont);
    EXPECT_EQ(got.ForeColor, want.ForeColor);
    EXPECT_EQ((std::vector<bool>{got.AutoSize, got.TabStop, got.Default}),
              (std::vector<bool>{want.AutoSize, want.TabStop, want.Default}));
  }
}

// The layout the real window and the headless one are built from.
TEST(SMTPAboutFormLayoutTest, OKIsTheOnlyFocusAndTheDefaultButton) {
  // A plain TEST has no fixture to unload the thread's box, so it is done by hand here and at the
  // end.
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
