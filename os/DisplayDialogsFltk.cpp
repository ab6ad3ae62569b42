// DisplayDialogsFltk - FLTK windows whose events the Asio loop dispatches: the loop watches the
// display connection, and a readable connection puts a pump of the toolkit on the thread's queue.
#include <asio/posix/stream_descriptor.hpp>

#include "SMTPServer/connection/EventQueue.h"
#include "os/AsioContext.h"
#include "os/DisplayDialogs.h"
#include "os/FltkDialogs.h"

namespace smtp::os {
namespace {

// Puts pumps of the toolkit on the loop's queue; the queue drops them once this is gone.
struct Pumps {
  Pumps(AsioLoop& l, FltkDialogs& d) : loop(l), dialogs(d) {}
  void Post(std::function<void()> after = {}) {
    loop.Queue().Post(source, [this, after = std::move(after)] {
      dialogs.Pump();
      if (after) after();
    });
  }
  AsioLoop& loop;
  FltkDialogs& dialogs;
  EventSource source;
};

// Showing can leave events in Xlib's queue that the descriptor will not signal; a pump after
// each Show takes them. The window may outlive the platform that loaded it (the About box is the
// thread's), so it holds the pumps weakly.
class PumpedWindow final : public DialogWindow {
 public:
  PumpedWindow(std::unique_ptr<DialogWindow> window, std::weak_ptr<Pumps> pumps)
      : window_(std::move(window)), pumps_(std::move(pumps)) {}
  void Show() override {
    window_->Show();
    if (auto pumps = pumps_.lock()) pumps->Post();
  }
  bool Visible() const override { return window_->Visible(); }

 private:
  std::unique_ptr<DialogWindow> window_;
  std::weak_ptr<Pumps> pumps_;
};

class FltkLoopDialogs final : public DisplayDialogs {
 public:
  FltkLoopDialogs(AsioLoop& loop, FltkDialogs& dialogs)
      : dialogs_(dialogs),
        pumps_(std::make_shared<Pumps>(loop, dialogs)),
        display_(AsioContext(loop), dialogs.ConnectionFd()) {
    Watch();
  }
  ~FltkLoopDialogs() override {
    // The descriptor is the toolkit's: stop watching it, never close it.
    asio::error_code ignored;
    display_.cancel(ignored);
    display_.release();
  }

  std::unique_ptr<DialogWindow> Load(const FormLayout& layout, DialogEvents& events) override {
    return std::make_unique<PumpedWindow>(dialogs_.Load(layout, events), pumps_);
  }

 private:
  void Watch() {
    display_.async_wait(asio::posix::stream_descriptor::wait_read, [this](asio::error_code error) {
      if (error) return;  // cancelled: this object is going, touch nothing
      // Like every completion of the loop, this one only puts an event on the queue.
      pumps_->Post([this] { Watch(); });
    });
  }

  FltkDialogs& dialogs_;
  std::shared_ptr<Pumps> pumps_;
  asio::posix::stream_descriptor display_;
};

}  // namespace

std::unique_ptr<DisplayDialogs> DisplayDialogs::Open(AsioLoop& loop) {
  FltkDialogs* dialogs = FltkDialogs::Get();
  if (!dialogs) return nullptr;
  return std::make_unique<FltkLoopDialogs>(loop, *dialogs);
}

}  // namespace smtp::os
