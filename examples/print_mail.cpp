// print_mail - a host in one file: embeds the component on the real platform, listens on
// 127.0.0.1 at the port given (0: the system picks one) and prints each message it receives.
#include <cstdint>
#include <iostream>
#include <string>

#include "SMTPServer/control/SMTPServer.h"
#include "os/AsioPlatform.h"

struct PrintMail : smtp::SMTPServerEvents {
  smtp::SMTPServer* server = nullptr;
  void Startup() override { std::cout << "listening on " << server->ListeningPort() << std::endl; }
  void NewMailData(smtp::Variant& MsgFrom, smtp::Variant& MsgTo, std::string& MsgBody) override {
    std::cout << MsgFrom.ToString() << " " << MsgTo.ToString() << "\n" << MsgBody << std::endl;
  }
};

int main(int argc, char** argv) {
  smtp::os::AsioPlatform platform;
  smtp::SMTPServer server(platform);
  PrintMail host;
  host.server = &server;
  server.Advise(host);
  server.UserControl_InitProperties();
  server.ServerPort(static_cast<int16_t>(argc > 1 ? std::stoi(argv[1]) : 2525));
  server.LocalIP("127.0.0.1");
  server.ServerListen();
  platform.Loop().Run();
}
