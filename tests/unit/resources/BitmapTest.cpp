#include "SMTPServer/resources/Resources.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

#include "SMTPServer/types/SMTPError.h"

namespace smtp::resources {
namespace {

uint32_t Read16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8);
}
uint32_t Read32(std::span<const uint8_t> b, size_t at) {
  return Read16(b, at) | Read16(b, at + 2) << 16;
}

// The standard 16-colour palette, as red, green, blue.
constexpr std::array<std::array<uint8_t, 3>, 16> StandardPalette{{
    {0, 0, 0},
    {128, 0, 0},
    {0, 128, 0},
    {128, 128, 0},
    {0, 0, 128},
    {128, 0, 128},
    {0, 128, 128},
    {192, 192, 192},
    {128, 128, 128},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {0, 0, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};
enum Colour : uint8_t { Black = 0, LightGrey = 7, DarkGrey = 8, Red = 9, Blue = 12, White = 15 };

class ToolboxBitmapTest : public ::testing::Test {
 protected:
  // Palette index of the pixel at x, y, counted from the top left.
  uint8_t Pixel(int x, int y) const {
    const uint32_t stride = 8;  // 16 pixels of 4 bits, already a multiple of 4 bytes
    const size_t row = Read32(bmp, 10) + (15 - 1 - static_cast<uint32_t>(y)) * stride;
    const uint8_t pair = bmp[row + static_cast<size_t>(x) / 2];
    return static_cast<uint8_t>(x % 2 == 0 ? pair >> 4 : pair & 0x0F);
  }

  std::span<const uint8_t> bmp = Bitmap(ToolboxBitmap);
};

TEST_F(ToolboxBitmapTest, IsAWindowsBitmapOf16By15PixelsAt4Bits) {
  ASSERT_EQ(bmp.size(), 14u + 40u + 16u * 4u + 8u * 15u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(Read32(bmp, 2), bmp.size());        // file size
  EXPECT_EQ(Read32(bmp, 10), 14u + 40u + 64u);  // pixels follow header and palette
  EXPECT_EQ(Read32(bmp, 14), 40u);              // the common info header
  EXPECT_EQ(Read32(bmp, 18), 16u);              // width
  EXPECT_EQ(Read32(bmp, 22), 15u);              // height, positive: rows bottom-up
  EXPECT_EQ(Read16(bmp, 26), 1u);               // planes
  EXPECT_EQ(Read16(bmp, 28), 4u);               // bits per pixel
  EXPECT_EQ(Read32(bmp, 30), 0u);               // uncompressed
  EXPECT_EQ(Read32(bmp, 34), 8u * 15u);
  const uint32_t used = Read32(bmp, 46);
  EXPECT_TRUE(used == 0 || used == 16) << used;
}

TEST_F(ToolboxBitmapTest, CarriesTheStandard16ColourPalette) {
  for (size_t i = 0; i < StandardPalette.size(); ++i) {
    const size_t at = 54 + 4 * i;  // blue, green, red, reserved
    EXPECT_EQ(bmp[at + 2], StandardPalette[i][0]) << "red of colour " << i;
    EXPECT_EQ(bmp[at + 1], StandardPalette[i][1]) << "green of colour " << i;
    EXPECT_EQ(bmp[at], StandardPalette[i][2]) << "blue of colour " << i;
  }
}

// Above: the envelope, white inside dark grey and black edges, blue lines, a red stamp top
// right. Below, on light grey: the white arrow with its black shadow, from the left and up.
TEST_F(ToolboxBitmapTest, DrawsTheEnvelopeAboveAndTheArrowBelow) {
  struct Case {
    const char* what;
    int x, y;
    uint8_t colour;
  };
  const Case cases[] = {
      {"envelope's top edge", 6, 0, DarkGrey},
      {"envelope's left edge", 0, 3, DarkGrey},
      {"envelope's bottom edge", 6, 7, Black},
      {"envelope's right edge", 15, 4, Black},
      {"inside the envelope", 7, 3, White},
      {"sender line", 3, 2, Blue},
      {"address line", 7, 4, Blue},
      {"stamp, top right", 12, 2, Red},
      {"lower half's background, left", 1, 9, LightGrey},
      {"lower half's background, right", 15, 14, LightGrey},
      {"arrow's shaft entering from the left", 0, 12, White},
      {"shaft's shadow below it", 4, 14, Black},
      {"shaft turning upwards", 10, 11, White},
      {"shadow right of the rising shaft", 11, 12, Black},
      {"arrowhead's point under the envelope", 9, 8, White},
      {"arrowhead's wide end", 7, 10, White},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pixel(c.x, c.y), c.colour) << c.what << " at " << c.x << "," << c.y;
  }
  // The halves keep to their own: no background above, nothing of the envelope below.
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint8_t c = Pixel(x, y);
      if (y < 8) {
        EXPECT_NE(c, LightGrey) << x << "," << y;
      } else {
        EXPECT_TRUE(c == LightGrey || c == White || c == Black) << x << "," << y;
      }
    }
  }
}

TEST(BitmapResourceTest, AnUnknownNumberIsAnError) {
  try {
    Bitmap(30001);
    FAIL() << "no error";
  } catch (const SMTPError& e) {
    EXPECT_EQ(e.Number(), ErrorNumber::InvalidArgument);
    EXPECT_STREQ(e.Description(), "no bitmap resource 30001");
  }
}

}  // namespace
}  // namespace smtp::resources
