// FltkDialogs - dialogs as real windows on an X display, built with FLTK.
//
// The toolkit keeps global state, so one FltkDialogs serves the process, on the thread that opened
// it; dialogs of any other thread stay headless. Its windows' events are dispatched by Pump, which
// the thread's message loop calls when the display connection has something to read.
#pragma once

#include <memory>

#include "SMTPServer/control/DialogWindow.h"

namespace smtp::os {

class FltkDialogs {
 public:
  // The display that DISPLAY names; null where none can be opened, or where another
  // FltkDialogs already has it.
  static std::unique_ptr<FltkDialogs> Open();
  ~FltkDialogs();
  FltkDialogs(const FltkDialogs&) = delete;
  FltkDialogs& operator=(const FltkDialogs&) = delete;

  // A hidden window built from layout; its events go to events.
  std::unique_ptr<DialogWindow> Load(const FormLayout& layout, DialogEvents& events);
  // The display connection's descriptor: readable when window events wait.
  int ConnectionFd() const;
  // Dispatches the window events that wait now, and sends out what they drew; never blocks.
  void Pump();

 private:
  FltkDialogs() = default;
};

}  // namespace smtp::os
