// FltkDialogs - dialogs as real windows on an X display, built with FLTK.
//
// The toolkit and the X libraries live in the dialogs module, loaded when the first dialog is
// asked for: a server that never shows one does not carry their pages. The toolkit keeps global
// state, so the display is opened once, for the process, by the first thread that asks, and stays
// open to the end: a window may outlive whatever loaded it. Dialogs of any other thread stay
// headless. Pump dispatches the windows' events; the thread's message loop calls it when the
// display connection has something to read.
#pragma once

#include <memory>

#include "SMTPServer/connection/DialogWindow.h"

namespace smtp::os {

class FltkDialogs {
 public:
  // The dialogs on the display that DISPLAY names, for the calling thread; null where no display
  // can be opened, where another thread has it, or where the dialogs module cannot be loaded.
  static FltkDialogs* Get();
  FltkDialogs(const FltkDialogs&) = delete;
  FltkDialogs& operator=(const FltkDialogs&) = delete;

  // A hidden window built from layout; its events go to events.
  virtual std::unique_ptr<DialogWindow> Load(const FormLayout& layout, DialogEvents& events) = 0;
  // The display connection's descriptor: readable when window events wait.
  virtual int ConnectionFd() const = 0;
  // Dispatches the window events that wait now, and sends out what they drew; never blocks.
  virtual void Pump() = 0;

 protected:
  FltkDialogs() = default;
  ~FltkDialogs() = default;  // open to the end of the process, never deleted
};

}  // namespace smtp::os

// The dialogs module's entry: what FltkDialogs::Get returns, looked up by this name.
extern "C" smtp::os::FltkDialogs* smtpserver_open_dialogs();
