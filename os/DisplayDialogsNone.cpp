// DisplayDialogsNone - a build without the window toolkit: there is never a display to use.
#include "os/DisplayDialogs.h"

namespace smtp::os {

std::unique_ptr<DisplayDialogs> DisplayDialogs::Open(AsioLoop&) {
  return nullptr;
}

}  // namespace smtp::os
