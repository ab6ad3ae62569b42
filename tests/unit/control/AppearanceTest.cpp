#include "SMTPServer/control/HeadlessSurface.h"

#include <gtest/gtest.h>

#include <functional>

#include "SMTPServer/control/SMTPServer.h"
#include "testkit/FakePlatform.h"

namespace smtp {
namespace {

class AppearanceTest : public ::testing::Test {
 protected:
  HeadlessSurface& Surface() { return dynamic_cast<HeadlessSurface&>(server.UserControl()); }

  testkit::FakePlatform platform;
  SMTPServer server{platform};
};

// Designed at 3840 x 4935, the instance is already the icon's size when its constructor returns,
// before a host could show it; the lock's own puts raise one notification each, then stop.
TEST_F(AppearanceTest, ANewInstanceIsIconSizedBeforeTheHostSeesIt) {
  ASSERT_EQ(SMTPServerSurface.Width, 3840);
  ASSERT_EQ(SMTPServerSurface.Height, 4935);
  EXPECT_EQ(server.UserControl().Height(), 405);
  EXPECT_EQ(server.UserControl().Width(), 405);
  EXPECT_EQ(Surface().Notifications(), 2);
}

// Whatever size a host's designer asks for, the surface is back at 405 x 405 when the put
// returns, and the notifications come to an end.
TEST_F(AppearanceTest, AStretchedInstanceReturnsToIconSizeAtOnce) {
  struct Case {
    const char* what;
    std::function<void(smtp::Surface&)> stretch;
    int notifications;  // raised by the host's put and the lock's that follow it
  };
  const Case cases[] = {
      {"wider", [](smtp::Surface& s) { s.Width(3000); }, 2},
      {"taller", [](smtp::Surface& s) { s.Height(3000); }, 2},
      {"narrower", [](smtp::Surface& s) { s.Width(15); }, 2},
      {"to nothing", [](smtp::Surface& s) { s.Height(0); }, 2},
      {"to its own size", [](smtp::Surface& s) { s.Width(405); }, 0},
  };
  for (const auto& c : cases) {
    const int before = Surface().Notifications();
    c.stretch(server.UserControl());
    EXPECT_EQ(server.UserControl().Height(), 405) << c.what;
    EXPECT_EQ(server.UserControl().Width(), 405) << c.what;
    EXPECT_EQ(Surface().Notifications() - before, c.notifications) << c.what;
  }
}

TEST_F(AppearanceTest, Image1CoversTheSurfaceWithTheStretchedBorderedIcon) {
  const ImageLayout& image = server.UserControl().Image1();
  EXPECT_EQ(image.Name, "Image1");
  EXPECT_EQ(image.Left, 0);
  EXPECT_EQ(image.Top, 0);
  EXPECT_EQ(image.Width, 405);
  EXPECT_EQ(image.Height, 405);
  EXPECT_EQ(image.Picture, 30000);
  EXPECT_TRUE(image.Stretch);
  EXPECT_EQ(image.Border, BorderStyle::FixedSingle);
}

}  // namespace
}  // namespace smtp
