// about_box_window - shows the About box as a real window (twice: the same box) and exits once
// the user has closed it.
// Exits 77 (skipped) where no display can be opened.
#include <poll.h>

#include <iostream>

#include "SMTPServer/control/SMTPAboutForm.h"
#include "SMTPServer/control/SMTPServer.h"
#include "os/FltkDialogs.h"
#include "testkit/FakePlatform.h"

namespace {

// The fake platform's controls, with real dialogs.
class WindowedPlatform final : public smtp::Platform {
 public:
  explicit WindowedPlatform(smtp::os::FltkDialogs& dialogs) : dialogs_(dialogs) {}
  std::unique_ptr<smtp::Socket> CreateSocket(smtp::SocketEvents& events) override {
    return fake_.CreateSocket(events);
  }
  std::unique_ptr<smtp::Timer> CreateTimer(smtp::TimerEvents& events) override {
    return fake_.CreateTimer(events);
  }
  smtp::MessageLoop& Loop() override { return fake_.Loop(); }
  smtp::FileSystem& Files() override { return fake_.Files(); }
  std::unique_ptr<smtp::DialogWindow> LoadDialog(const smtp::FormLayout& layout,
                                                 smtp::DialogEvents& events) override {
    return dialogs_.Load(layout, events);
  }

 private:
  smtp::testkit::FakePlatform fake_;
  smtp::os::FltkDialogs& dialogs_;
};

}  // namespace

int main() {
  auto* dialogs = smtp::os::FltkDialogs::Get();
  if (!dialogs) {
    std::cerr << "about_box_window: no display to open (DISPLAY unset or refused)\n";
    return 77;
  }
  WindowedPlatform platform(*dialogs);
  smtp::SMTPServer server(platform);
  server.ShowAbout();
  server.ShowAbout();  // the same box, raised
  while (smtp::SMTPAboutForm::Loaded()) {
    pollfd display{dialogs->ConnectionFd(), POLLIN, 0};
    poll(&display, 1, 1000);
    dialogs->Pump();
  }
  return 0;
}
