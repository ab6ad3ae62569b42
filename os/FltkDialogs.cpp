// FltkDialogs - the dialogs module: opening the display, loading windows, dispatching their events.
#include "os/FltkDialogs.h"

#include <FL/Fl.H>
#include <FL/x.H>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "os/FltkDialogWindow.h"

namespace smtp::os {
namespace {

class DisplayFltkDialogs final : public FltkDialogs {
 public:
  std::unique_ptr<DialogWindow> Load(const FormLayout& layout, DialogEvents& events) override {
    return std::make_unique<FltkDialogWindow>(layout, events);
  }

  int ConnectionFd() const override { return ConnectionNumber(fl_display); }

  void Pump() override {
    // Xlib may already hold events that it read while waiting for a reply; the descriptor will
    // not show those, so they are taken too.
    do {
      Fl::wait(0.0);
    } while (XQLength(fl_display) > 0);
  }
};

std::mutex opening;
std::thread::id owner;                 // the thread whose dialogs these are
DisplayFltkDialogs* opened = nullptr;  // open to the end of the process
bool tried = false;                    // the owner asked; a failure is not retried

}  // namespace
}  // namespace smtp::os

extern "C" smtp::os::FltkDialogs* smtpserver_open_dialogs() {
  using namespace smtp::os;
  std::lock_guard lock(opening);
  if (tried) return owner == std::this_thread::get_id() ? opened : nullptr;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  // Opened here rather than by the toolkit, which ends the process when it cannot.
  Display* display = XOpenDisplay(name);
  if (!display) return nullptr;
  fl_open_display(display);
  tried = true;
  owner = std::this_thread::get_id();
  opened = new DisplayFltkDialogs();
  return opened;
}
