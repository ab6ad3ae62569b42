// BenchServer - a listening component on the fake platform with one admitted client, and a
// host that only counts what it is given: the setting of the component's own benchmarks.
#pragma once

#include <string>

#include "SMTPServer/control/SMTPServer.h"
#include "testkit/FakePlatform.h"

namespace bench {

struct CountingHost : smtp::SMTPServerEvents {
  void NewMailData(smtp::Variant&, smtp::Variant&, std::string& MsgBody) override {
    bytes += MsgBody.size();
    ++messages;
  }
  size_t bytes = 0;
  size_t messages = 0;
};

struct BenchServer {
  BenchServer() {
    server.Advise(host);
    server.ServerPort(25);
    server.MaxConnection(16);
    server.ServerListen();
    client = platform.Connect();
    platform.RunUntilIdle();
    client.Read();  // the greeting
  }

  // Sends text as one arrival and lets the server handle it.
  void Say(const std::string& text) {
    client.Send(text);
    platform.RunUntilIdle();
  }

  smtp::testkit::FakePlatform platform;
  smtp::SMTPServer server{platform};
  CountingHost host;
  smtp::testkit::FakeClient client;
};

}  // namespace bench
