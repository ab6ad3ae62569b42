// HeadlessSurface - a surface that keeps its size and shows nothing: the platform's default, for
// hosts that run the component without a designer, and for tests.
#pragma once

#include <memory>

#include "SMTPServer/connection/Surface.h"

namespace smtp {

class HeadlessSurface final : public Surface {
 public:
  HeadlessSurface(const SurfaceLayout& design, SurfaceEvents& events)
      : design_(design), height_(design.Height), width_(design.Width), events_(events) {}

  int32_t Height() const override { return height_; }
  void Height(int32_t twips) override { Change(height_, twips); }
  int32_t Width() const override { return width_; }
  void Width(int32_t twips) override { Change(width_, twips); }
  const ImageLayout& Image1() const override { return design_.Image1; }

  // How many Resize notifications the surface has raised.
  int Notifications() const { return notifications_; }

 private:
  void Change(int32_t& dimension, int32_t twips);

  SurfaceLayout design_;
  int32_t height_, width_;
  SurfaceEvents& events_;
  int notifications_ = 0;
};

}  // namespace smtp
