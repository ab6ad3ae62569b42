// Resources - the lookup of the built-in pictures; their bytes are generated from grids.
#include "SMTPServer/resources/Resources.h"

#include <string>

#include "SMTPServer/types/SMTPError.h"

namespace smtp::resources {

// Generated from SMTPServer.grid at build time.
std::span<const uint8_t> SMTPServerBitmap();

std::span<const uint8_t> Bitmap(int32_t id) {
  if (id == ToolboxBitmap) return SMTPServerBitmap();
  throw SMTPError(ErrorNumber::InvalidArgument, "no bitmap resource " + std::to_string(id));
}

}  // namespace smtp::resources
