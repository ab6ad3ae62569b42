// DisplayDialogs - the real platform's dialogs: windows on the display where one can be opened,
// their events dispatched by the thread's message loop, so that neither the box nor the server
// holds up the other.
//
// One implementation is chosen at build time: with the window toolkit, or without it (then no
// display is ever used and every dialog is headless).
#pragma once

#include <memory>

#include "SMTPServer/connection/DialogWindow.h"

namespace smtp::os {

class AsioLoop;

class DisplayDialogs {
 public:
  virtual ~DisplayDialogs() = default;
  // Dialogs on the display for loop's thread; null where there is none to open.
  static std::unique_ptr<DisplayDialogs> Open(AsioLoop& loop);
  // A hidden window built from layout; its events go to events, from the loop.
  virtual std::unique_ptr<DialogWindow> Load(const FormLayout& layout, DialogEvents& events) = 0;
};

}  // namespace smtp::os
