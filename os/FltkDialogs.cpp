// FltkDialogs - opening the display, loading windows, and dispatching their events.
#include "os/FltkDialogs.h"

#include <FL/Fl.H>
#include <FL/x.H>

#include <atomic>
#include <cstdlib>

#include "os/FltkDialogWindow.h"

namespace smtp::os {
namespace {

std::atomic<bool> taken{false};

}  // namespace

std::unique_ptr<FltkDialogs> FltkDialogs::Open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name || taken.exchange(true)) return nullptr;
  // Opened here rather than by the toolkit, which ends the process when it cannot.
  Display* display = XOpenDisplay(name);
  if (!display) {
    taken = false;
    return nullptr;
  }
  fl_open_display(display);
  return std::unique_ptr<FltkDialogs>(new FltkDialogs());
}

FltkDialogs::~FltkDialogs() {
  Pump();  // windows unloaded from their own callbacks go now
  fl_close_display();
  taken = false;
}

std::unique_ptr<DialogWindow> FltkDialogs::Load(const FormLayout& layout, DialogEvents& events) {
  return std::make_unique<FltkDialogWindow>(layout, events);
}

int FltkDialogs::ConnectionFd() const {
  return ConnectionNumber(fl_display);
}

void FltkDialogs::Pump() {
  // Xlib may already hold events that it read while waiting for a reply; the descriptor will
  // not show those, so they are taken too.
  do {
    Fl::wait(0.0);
  } while (XQLength(fl_display) > 0);
}

}  // namespace smtp::os
