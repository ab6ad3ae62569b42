// Surface - the component's window surface, as the platform's user-control base gives it: its
// size in twips and a notification whenever that size changes.
#pragma once

#include <cstdint>

#include "SMTPServer/resources/SurfaceLayout.h"

namespace smtp {

class SurfaceEvents {
 public:
  virtual ~SurfaceEvents() = default;
  // The height or the width has changed, whoever changed it. Raised synchronously, from inside
  // the put that made the change, so a handler may change the size again.
  virtual void Resize() = 0;
};

class Surface {
 public:
  virtual ~Surface() = default;
  // Size in twips.
  virtual int32_t Height() const = 0;
  // Setting the value already held changes nothing and raises no Resize.
  virtual void Height(int32_t twips) = 0;
  virtual int32_t Width() const = 0;
  virtual void Width(int32_t twips) = 0;
  // The one visible child, as designed.
  virtual const ImageLayout& Image1() const = 0;
};

}  // namespace smtp
