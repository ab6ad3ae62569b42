// ServerFixture - one component on the fake platform, listening, with its events recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/control/SMTPServer.h"
#include "testkit/FakePlatform.h"
#include "testkit/RecordingEvents.h"
#include "tests/unit/WireText.h"

namespace smtp::test {

using wire::Greeting;

// One client's dialogue: what it sends, arrival by arrival, and the replies and events owed.
struct Dialogue {
  const char* label;
  std::vector<std::string> arrivals;
  std::string replies;
  std::vector<std::string> events;
};

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() {
    server.Advise(events);
    server.ServerPort(25);
    server.Timeout(20);
    server.MaxConnection(16);
    server.IncommingPath("/spool/");
  }

  void Listen() {
    server.ServerListen();
    platform.RunUntilIdle();
    events.Take();
  }

  // A client admitted and greeted; its greeting and the Connections event already taken.
  testkit::FakeClient Admit() {
    auto client = platform.Connect();
    platform.RunUntilIdle();
    EXPECT_EQ(client.Read(), Greeting);
    events.Take();
    return client;
  }

  // Sends each arrival in turn, running the loop after each; returns all the server sent.
  std::string Talk(testkit::FakeClient& client, const std::vector<std::string>& arrivals) {
    for (const auto& text : arrivals) {
      client.Send(text);
      platform.RunUntilIdle();
    }
    return client.Read();
  }

  // Plays d with a client of its own, which then hangs up.
  void Run(const Dialogue& d) {
    SCOPED_TRACE(d.label);
    auto client = Admit();
    EXPECT_EQ(Talk(client, d.arrivals), d.replies);
    EXPECT_EQ(events.Take(), d.events);
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
  }

  const SMTPServerModule& Table() const { return server.SessionTable(); }

  testkit::FakePlatform platform;
  testkit::RecordingEvents events;
  SMTPServer server{platform};
};

}  // namespace smtp::test
