// FltkDialogs - dialogs as real windows on an X display, built with FLTK.
//
// The toolkit keeps global state, so the display is opened once, for the process, by the first
// thread that asks, and stays open to the end: a window may outlive whatever loaded it. Dialogs
// of any other thread stay headless. Pump dispatches the windows' events; the thread's message
// loop calls it when the display connection has something to read.
#pragma once

#include <memory>

#include "SMTPServer/control/DialogWindow.h"

namespace smtp::os {

class FltkDialogs {
 public:
  // The dialogs on the display that DISPLAY names, for the calling thread; null where no display
  // can be opened, or where another thread has it.
  static FltkDialogs* Get();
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
