// DialogWindow - a dialog window built from its layout by the platform, and what it reports.
//
// The platform decides what a window is: a real one where a display exists, or a headless one
// that keeps the same state. Either reports through DialogEvents, on the component's thread.
#pragma once

#include <string_view>

#include "SMTPServer/resources/FormLayout.h"

namespace smtp {

class DialogEvents {
 public:
  virtual ~DialogEvents() = default;
  // A click on the element, or the Enter key for the default button.
  virtual void Click(std::string_view element) = 0;
  // The user closed the window with its close box.
  virtual void CloseBox() = 0;
};

class DialogWindow {
 public:
  // Unloading: closes the window and discards it. Safe from inside a call to its events; the
  // window must not be touched after such a call has destroyed it.
  virtual ~DialogWindow() = default;
  // Shows the window modeless and without an owner, on top, and returns at once.
  virtual void Show() = 0;
  // Whether it is shown.
  virtual bool Visible() const = 0;
};

}  // namespace smtp
