// about_box_window - a server on the real platform, listening on a port of the system's choice
// (printed as "port N"), that shows the About box as a real window (twice: the same box) and
// exits once the user has closed it. Exits 77 (skipped) where no display can be opened.
#include <chrono>
#include <iostream>

#include "SMTPServer/control/SMTPAboutForm.h"
#include "SMTPServer/control/SMTPServer.h"
#include "os/AsioPlatform.h"
#include "os/FltkDialogs.h"

int main() {
  if (!smtp::os::FltkDialogs::Get()) {
    std::cerr << "about_box_window: no display to open (DISPLAY unset or refused)\n";
    return 77;
  }
  smtp::os::AsioPlatform platform;
  smtp::SMTPServer server(platform);
  server.ServerPort(0);
  server.MaxConnection(16);
  server.Timeout(20);
  server.ServerListen();
  std::cout << "port " << server.ListeningPort() << std::endl;
  server.ShowAbout();
  server.ShowAbout();  // the same box, raised
  const bool closed = platform.Loop().RunUntil([] { return !smtp::SMTPAboutForm::Loaded(); },
                                               std::chrono::minutes(10));
  return closed ? 0 : 1;
}
