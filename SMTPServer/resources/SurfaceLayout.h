// SurfaceLayout - the component's surface as designed: its size and its one visible child.
//
// Sizes and places are in twips (1440 to the inch).
#pragma once

#include <cstdint>
#include <string_view>

#include "SMTPServer/resources/Resources.h"

namespace smtp {

// The icon's side: the surface's fixed size and Image1's.
inline constexpr int32_t IconSize = 405;

enum class BorderStyle { None, FixedSingle };

// An image control: a picture (a bitmap resource) shown in a rectangle.
struct ImageLayout {
  std::string_view Name;
  int32_t Left, Top, Width, Height;
  int32_t Picture;  // bitmap resource number
  bool Stretch;     // the picture fills the rectangle
  BorderStyle Border;
};

struct SurfaceLayout {
  int32_t Width, Height;  // as designed; the size lock takes over at once
  ImageLayout Image1;
};

inline constexpr SurfaceLayout SMTPServerSurface{
    3840,
    4935,
    {"Image1", 0, 0, IconSize, IconSize, resources::ToolboxBitmap, true, BorderStyle::FixedSingle}};

}  // namespace smtp
