// HeadlessSurface - the size and its notification; also the platform's default surface.
#include "SMTPServer/control/HeadlessSurface.h"

#include "SMTPServer/connection/Platform.h"

namespace smtp {

void HeadlessSurface::Change(int32_t& dimension, int32_t twips) {
  if (dimension == twips) return;
  dimension = twips;
  ++notifications_;
  events_.Resize();
}

std::unique_ptr<Surface> Platform::CreateSurface(const SurfaceLayout& design,
                                                 SurfaceEvents& events) {
  return std::make_unique<HeadlessSurface>(design, events);
}

}  // namespace smtp
