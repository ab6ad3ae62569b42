// spool_mover - a host that has each message stored in the spool before it is acknowledged, and
// moves every file it hears of into a directory of its own: spool_mover <port> <spool> <inbox>.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "SMTPServer/control/SMTPServer.h"
#include "os/AsioPlatform.h"

namespace fs = std::filesystem;

struct SpoolMover : smtp::SMTPServerEvents {
  smtp::SMTPServer* server = nullptr;
  fs::path inbox;
  void Startup() override { std::cout << "listening on " << server->ListeningPort() << std::endl; }
  // The file is complete and the host's from now on; a rename within one file system is atomic.
  void NewMailFile(std::string& FileName) override {
    const fs::path target = inbox / fs::path(FileName).filename();
    fs::rename(FileName, target);
    std::cout << "moved " << target.string() << std::endl;
  }
};

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: spool_mover <port> <spool directory> <inbox directory>\n";
    return 2;
  }
  smtp::os::AsioPlatform platform;
  smtp::SMTPServer server(platform);
  SpoolMover host;
  host.server = &server;
  host.inbox = argv[3];
  server.Advise(host);
  server.UserControl_InitProperties();
  server.ServerPort(static_cast<int16_t>(std::stoi(argv[1])));
  server.LocalIP("127.0.0.1");
  server.IncommingPath(std::string(argv[2]) + "/");  // the spool path ends with its separator
  server.SaveMessage(smtp::True);
  server.ServerListen();
  platform.Loop().Run();
}
