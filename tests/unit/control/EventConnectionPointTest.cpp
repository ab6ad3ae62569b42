#include "SMTPServer/control/EventConnectionPoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "testkit/FakePlatform.h"
#include "testkit/RecordingEvents.h"
#include "tests/unit/ServerFixture.h"

namespace smtp {
namespace {

// A dispatch sink that writes each event down as "id:arg,arg" and may act inside the event.
struct RecordingDispatchSink : DispatchSink {
  void Invoke(DispId id, std::span<Variant* const> args) override {
    std::string line = std::to_string(id) + ":";
    for (size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + args[i]->ToString();
    log.push_back(line);
    if (onEvent) onEvent(id, args);
  }
  std::vector<std::string> log;
  std::function<void(DispId, std::span<Variant* const>)> onEvent;
};

// The point is the instance's one sink; the tests raise on it as the instance does.
class EventConnectionPointTest : public ::testing::Test {
 protected:
  testkit::FakePlatform platform;
  SMTPServer server{platform};
  EventConnectionPoint point{server};
  testkit::RecordingEvents recorder;
  RecordingDispatchSink dispatchSink;
};

TEST_F(EventConnectionPointTest, EveryConnectedSinkHearsEveryEventInOrder) {
  point.Connect(recorder);
  point.Connect(dispatchSink);
  std::string file = "/spool/MS1.IN", body = "Hi";
  Variant from("<a@x>"), to("<b@y>");
  int16_t sessions = 2;
  point.Startup();
  point.Connections(sessions);
  point.NewMailData(from, to, body);
  point.NewMailFile(file);
  point.Shutdown();
  EXPECT_EQ(recorder.Take(),
            (std::vector<std::string>{"Startup", "Connections 2", "NewMailData <a@x>|<b@y>|Hi",
                                      "NewMailFile /spool/MS1.IN", "Shutdown"}));
  EXPECT_EQ(dispatchSink.log,
            (std::vector<std::string>{"3:", "5:2", "2:<a@x>,<b@y>,Hi", "1:/spool/MS1.IN", "4:"}));
}

// What a dispatch handler assigns reaches the raiser's variables, coerced to the parameter's type.
TEST_F(EventConnectionPointTest, ByReferenceArgumentsStayByReferenceThroughDispatch) {
  point.Connect(dispatchSink);
  dispatchSink.onEvent = [](DispId id, std::span<Variant* const> args) {
    if (id == dispid::Connections) *args[0] = Variant("7");
    if (id == dispid::NewMailData) {
      *args[0] = Variant("<c@z>");
      *args[1] = Variant::Long(9);
      *args[2] = Variant::Integer(42);
    }
  };
  int16_t sessions = 1;
  point.Connections(sessions);
  EXPECT_EQ(sessions, 7);
  Variant from("<a@x>"), to("<b@y>");
  std::string body = "text";
  point.NewMailData(from, to, body);
  EXPECT_EQ(from, Variant("<c@z>"));
  EXPECT_EQ(to, Variant::Long(9));  // a variant parameter keeps what the handler put there
  EXPECT_EQ(body, "42");
}

// The next sink sees what the previous one assigned: both refer to the one variable.
TEST_F(EventConnectionPointTest, LaterSinksSeeWhatEarlierOnesAssigned) {
  point.Connect(dispatchSink);
  point.Connect(recorder);
  dispatchSink.onEvent = [](DispId, std::span<Variant* const> args) {
    *args[0] = Variant::Integer(5);
  };
  int16_t sessions = 1;
  point.Connections(sessions);
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"Connections 5"});
}

TEST_F(EventConnectionPointTest, SessionsThatCannotBeAnIntegerFailTheEvent) {
  point.Connect(dispatchSink);
  dispatchSink.onEvent = [](DispId, std::span<Variant* const> args) { *args[0] = Variant("x"); };
  int16_t sessions = 3;
  try {
    point.Connections(sessions);
    ADD_FAILURE() << "no error";
  } catch (const SMTPError& e) {
    EXPECT_EQ(e.Number(), ErrorNumber::TypeMismatch);
  }
  EXPECT_EQ(sessions, 3);
}

// A sink disconnected during an event hears nothing more of it; one that disconnects itself from
// inside its own handler is kept alive until the event moves on.
TEST_F(EventConnectionPointTest, DisconnectDuringAnEventTakesEffectAtOnce) {
  RecordingDispatchSink second;
  uint32_t first = point.Connect(dispatchSink);
  uint32_t other = point.Connect(second);
  dispatchSink.onEvent = [&](DispId, std::span<Variant* const>) {
    EXPECT_TRUE(point.Disconnect(other));
    EXPECT_TRUE(point.Disconnect(first));
  };
  point.Startup();
  point.Shutdown();
  EXPECT_EQ(dispatchSink.log, std::vector<std::string>{"3:"});
  EXPECT_TRUE(second.log.empty());
  EXPECT_EQ(point.Count(), 0u);
  EXPECT_FALSE(point.Disconnect(first));
}

TEST_F(EventConnectionPointTest, ASinkConnectedDuringAnEventHearsFromTheNextOne) {
  point.Connect(dispatchSink);
  dispatchSink.onEvent = [&](DispId id, std::span<Variant* const>) {
    if (id == dispid::Startup) point.Connect(recorder);
  };
  point.Startup();
  point.Shutdown();
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"Shutdown"});
}

// Raised by the component itself: a dispatch handler's assignments land in the session count and
// the slot's stored record, as a C++ handler's do.
class EventConnectionPointOnServerTest : public test::ServerFixture {
 protected:
  EventConnectionPoint point{server};
  RecordingDispatchSink sink;
};

TEST_F(EventConnectionPointOnServerTest, AssignmentsReachTheComponentsOwnVariables) {
  point.Connect(sink);
  Listen();
  EXPECT_EQ(sink.log, std::vector<std::string>{"3:"});
  sink.onEvent = [](DispId id, std::span<Variant* const> args) {
    if (id == dispid::Connections) *args[0] = Variant::Integer(10);
    if (id == dispid::NewMailData) *args[0] = Variant("<changed@x>");
  };
  auto client = Admit();
  EXPECT_EQ(Table().SessionCount, 10);
  Talk(client,
       {"HELO x\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", "one\r\n.\r\n"});
  sink.onEvent = nullptr;
  // No MAIL this time: the message carries the sender the handler assigned.
  Talk(client, {"DATA\r\n", "two\r\n.\r\n"});
  ASSERT_GE(sink.log.size(), 2u);
  EXPECT_EQ(sink.log.back(), "2:<changed@x>,TO:<b@y>,two");
}

}  // namespace
}  // namespace smtp
