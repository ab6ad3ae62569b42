/*
 * Drives a session table directly, over sockets and timers made by a fake platform, without the
 * server on top. Clients are accepted by hand on chosen slots. The tests then check what becomes
 * of a line when sending it yields to waiting events, which slot counts as free, and how a handler
 * of the Connections event can write the session count back.
 */
#include "SMTPServer/connection/SMTPServerModule.h"

#include <gtest/gtest.h>

#include "testkit/FakePlatform.h"
#include "testkit/RecordingEvents.h"

namespace smtp {
namespace {

struct NoEvents : SocketEvents, TimerEvents {
  void Timer() override {}
};

// A session table over fake controls, with a listener that clients can reach.
class SMTPServerModuleTest : public ::testing::Test {
 protected:
  SMTPServerModuleTest() {
    controls.SMTPListen = platform.CreateSocket(quiet);
    for (auto& s : controls.SMTPConnect) s = platform.CreateSocket(quiet);
    for (auto& t : controls.SMTPTimeout) t = platform.CreateTimer(quiet);
    events.Advise(recorder);
    controls.SMTPListen->LocalPort(25);
    controls.SMTPListen->Listen();
  }

  // A client accepted on the slot, as admission does it.
  testkit::FakeClient AcceptOn(int16_t slot) {
    auto client = platform.Connect();
    // Takes the first pending id, which is this client's as long as no other request waits; each
    // call accepts its own at once.
    int32_t id = platform.PendingRequests().begin()->first;
    module.SMTPConnect(slot).Accept(id);
    return client;
  }

  NoEvents quiet;
  testkit::FakePlatform platform;
  testkit::RecordingEvents recorder;
  EventConnection events;
  Controls controls;
  // Built before the constructor's body fills controls, so the module has to see them by
  // reference. It is declared last because members are initialized in order and it uses those
  // above.
  SMTPServerModule module{controls, platform.Loop(), events};
};

TEST_F(SMTPServerModuleTest, SendLineAppendsCrLf) {
  auto client = AcceptOn(0);
  module.SendLine(0, "250 Ok");
  module.SendLine(0, "");
  EXPECT_EQ(client.Read(), "250 Ok\r\n\r\n");
}

TEST_F(SMTPServerModuleTest, SendLineDispatchesWaitingEventsBeforeSending) {
  auto client = AcceptOn(0);
  std::string seen;
  platform.Queue().Post([&] { seen = client.Read(); });
  module.SendLine(0, "220 ready");
  EXPECT_EQ(seen, "");  // the waiting event ran before the line went out
  EXPECT_EQ(client.Read(), "220 ready\r\n");
}

TEST_F(SMTPServerModuleTest, SendLineOnASocketClosedDuringTheYieldSendsNothing) {
  auto client = AcceptOn(0);
  platform.AtNextYield([&] { module.SMTPConnect(0).Close(); });
  EXPECT_NO_THROW(module.SendLine(0, "250 Ok"));
  EXPECT_EQ(client.Transcript(), "");
}

TEST_F(SMTPServerModuleTest, SendLineSendsNothingWhenTheSlotChangedHandsDuringTheYield) {
  auto first = AcceptOn(0);
  testkit::FakeClient second;
  // The slot is connected again when the yield ends, so a look at the socket's state would pass.
  // SendLine has to notice that the session is another one, or the new client would get the old
  // one's reply.
  platform.AtNextYield([&] {
    module.SMTPConnect(0).Close();
    module.RetireSession(0);
    second = AcceptOn(0);
  });
  module.SendLine(0, "250 Ok");
  EXPECT_EQ(first.Transcript() + second.Transcript(), "");
}

TEST_F(SMTPServerModuleTest, SendLineStillSendsToAPeerThatHasGoneButIsNotClosed) {
  auto client = AcceptOn(0);
  client.HangUp();
  EXPECT_NO_THROW(module.SendLine(0, "250 Ok"));
  EXPECT_EQ(module.SMTPConnect(0).State(), sckClosing);
}

TEST_F(SMTPServerModuleTest, FindFreeConnectionSkipsBusyAndHungUpSlots) {
  // MaxIndex is inclusive: with 3, slots 0 to 3 are searched, lowest first.
  module.MaxIndex = 3;
  auto a = AcceptOn(0);
  auto b = AcceptOn(1);
  b.HangUp();  // gone, but not yet closed by the component: still not free
  EXPECT_EQ(module.FindFreeConnection(), 2);
  auto c = AcceptOn(2);
  auto d = AcceptOn(3);
  EXPECT_EQ(module.FindFreeConnection(), NoFreeSlot);
  module.SMTPConnect(1).Close();
  EXPECT_EQ(module.FindFreeConnection(), 1);
}

TEST_F(SMTPServerModuleTest, FindFreeConnectionLooksOnlyUpToMaxIndex) {
  module.MaxIndex = -1;
  EXPECT_EQ(module.FindFreeConnection(), NoFreeSlot);
  module.MaxIndex = 0;
  auto a = AcceptOn(0);
  EXPECT_EQ(module.FindFreeConnection(), NoFreeSlot);
  module.MaxIndex = 31;
  EXPECT_EQ(module.FindFreeConnection(), 1);
}

TEST_F(SMTPServerModuleTest, ConnectionsIsBoundToSessionCountByReference) {
  module.SessionCount = 2;
  // The handler gets the count itself, not a copy: the record shows the 2 it was raised with, and
  // the 5 must be in the table afterwards.
  recorder.onConnections = [](int16_t& Sessions) { Sessions = 5; };
  module.RaiseConnections();
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"Connections 2"});
  EXPECT_EQ(module.SessionCount, 5);
}

TEST_F(SMTPServerModuleTest, SlotOutsideTheTableIsASubscriptError) {
  for (int16_t bad : {int16_t{-1}, int16_t{32}}) {
    try {
      module.SendLine(bad, "x");
      ADD_FAILURE() << bad;
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), ErrorNumber::SubscriptOutOfRange);
    }
  }
  EXPECT_NO_THROW(module.SMTPConnect(31));
}

}  // namespace
}  // namespace smtp
