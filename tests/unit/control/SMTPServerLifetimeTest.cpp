// An instance's life: two instances side by side, and destruction with work still queued.
#include "SMTPServer/control/SMTPServer.h"

#include <gtest/gtest.h>

#include <memory>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

std::unique_ptr<SMTPServer> Listening(testkit::FakePlatform& platform, int16_t port,
                                      SMTPServerEvents& events) {
  auto server = std::make_unique<SMTPServer>(platform);
  server->Advise(events);
  server->ServerPort(port);
  server->Timeout(20);
  server->MaxConnection(0);
  server->ServerListen();
  return server;
}

TEST(SMTPServerLifetimeTest, TwoInstancesOnOneThreadKeepTheirOwnSessions) {
  testkit::FakePlatform platform;
  testkit::RecordingEvents eventsA, eventsB;
  auto a = Listening(platform, 25, eventsA);
  auto b = Listening(platform, 26, eventsB);
  auto clientA = platform.Connect(25);
  auto clientB = platform.Connect(26);
  platform.RunUntilIdle();
  // Both use slot 0 and MaxConnection 0: shared state would turn one of them away.
  EXPECT_EQ(clientA.Read(), Greeting);
  EXPECT_EQ(clientB.Read(), Greeting);
  clientA.Send("MAIL FROM:<a>\r\nDATA\r\n");
  clientB.Send("MAIL FROM:<b>\r\n");
  platform.RunUntilIdle();
  clientB.Send("DATA\r\nfor b\r\n.\r\n");
  clientA.Send("for a\r\n.\r\n");
  platform.RunUntilIdle();
  EXPECT_EQ(eventsA.log.back(), "NewMailData FROM:<a>||for a");
  EXPECT_EQ(eventsB.log.back(), "NewMailData FROM:<b>||for b");
  EXPECT_EQ(a->SessionTable().SessionCount, 1);
  EXPECT_EQ(b->SessionTable().SessionCount, 1);
}

TEST(SMTPServerLifetimeTest, DestroyedInstanceLeavesNothingThatCanFireLater) {
  testkit::FakePlatform platform;
  testkit::RecordingEvents events;
  auto server = Listening(platform, 25, events);
  auto client = platform.Connect();
  platform.RunUntilIdle();
  events.Take();
  // Work for the instance waits in the queue: an arrival, a hang-up, an expiry, a request.
  client.Send("NOOP\r\n");
  client.HangUp();
  platform.Advance(20000);
  auto late = platform.Connect();
  server.reset();
  EXPECT_EQ(platform.RunUntilIdle(), 0u);  // every waiting event was dropped
  EXPECT_TRUE(events.log.empty());
  EXPECT_TRUE(client.Closed());
  EXPECT_TRUE(late.Refused());
  EXPECT_EQ(client.Transcript(), Greeting);
  EXPECT_TRUE(platform.TakeErrors().empty());
}

}  // namespace
}  // namespace smtp::test
