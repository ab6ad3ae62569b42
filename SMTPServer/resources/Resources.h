// Resources - the pictures built into the library, found by resource number.
#pragma once

#include <cstdint>
#include <span>

namespace smtp::resources {

// The component's picture: its icon on the surface and its toolbox picture.
inline constexpr int32_t ToolboxBitmap = 30000;

// The bytes of a Windows bitmap file; an unknown number is an InvalidArgument error.
std::span<const uint8_t> Bitmap(int32_t id);

}  // namespace smtp::resources
