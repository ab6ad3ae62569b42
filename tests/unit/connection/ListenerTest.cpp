// Listening, admission, rejection and the greeting, on the fake platform.
#include "SMTPServer/connection/Listener.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

const std::string Reject = wire::NoMoreUser;

class ListenerTest : public ServerFixture {};

TEST_F(ListenerTest, DefaultLimitAdmitsSeventeenAndTurnsAwayTheEighteenth) {
  Listen();
  std::vector<std::string> firstLineAtConnections;
  std::vector<testkit::FakeClient> clients;
  events.onConnections = [&](int16_t&) {
    firstLineAtConnections.push_back(clients.empty() ? "" : clients.back().Transcript());
  };
  for (int i = 0; i < 17; ++i) {
    clients.push_back(platform.Connect());
    platform.RunUntilIdle();
    EXPECT_EQ(clients.back().Read(), Greeting) << i;
  }
  // The host heard each admission before the client's first greeting line.
  EXPECT_EQ(firstLineAtConnections, std::vector<std::string>(17, ""));
  EXPECT_EQ(Table().SessionCount, 17);
  events.Take();

  // Two at once: a reject that closed the listener would drop the one queued behind it.
  auto eighteenth = platform.Connect();
  auto nineteenth = platform.Connect();
  platform.RunUntilIdle();
  EXPECT_EQ(eighteenth.Transcript(), Reject);
  EXPECT_TRUE(eighteenth.Closed());
  EXPECT_FALSE(nineteenth.Refused());
  EXPECT_EQ(nineteenth.Transcript(), Reject);
  EXPECT_EQ(Table().SessionCount, 17);
  EXPECT_TRUE(events.Take().empty());

  // The listener went on listening: once a session ends, the next client is admitted.
  clients[3].HangUp();
  platform.RunUntilIdle();
  auto next = platform.Connect();
  platform.RunUntilIdle();
  EXPECT_EQ(next.Read(), Greeting);
}

TEST_F(ListenerTest, MaxConnectionDecidesHowManySessionsAtOnce) {
  struct Case {
    int16_t maxConnection;
    int admitted;
  };
  for (const Case& c : {Case{0, 1}, Case{5, 6}, Case{31, 32}, Case{40, 32}, Case{-1, 0}}) {
    SCOPED_TRACE(c.maxConnection);
    testkit::FakePlatform localPlatform;
    SMTPServer local(localPlatform);
    local.ServerPort(25);
    local.Timeout(20);
    local.MaxConnection(c.maxConnection);
    local.ServerListen();
    std::vector<testkit::FakeClient> clients;
    for (int i = 0; i < c.admitted + 1; ++i) clients.push_back(localPlatform.Connect());
    localPlatform.RunUntilIdle();
    for (int i = 0; i < c.admitted; ++i) EXPECT_EQ(clients[i].Transcript(), Greeting) << i;
    EXPECT_EQ(clients.back().Transcript(), Reject);
    EXPECT_EQ(local.SessionTable().SessionCount, c.admitted);
  }
}

TEST_F(ListenerTest, ClientIsRejectedWhenTheCountSaysRoomButEverySlotIsBusy) {
  server.MaxConnection(1);
  Listen();
  auto a = Admit();
  auto b = Admit();
  // The host lowers the count through Connections; slots 0 and 1 are still busy.
  events.onConnections = [](int16_t& Sessions) { Sessions = 0; };
  a.Send("NOOP\r\n");
  platform.RunUntilIdle();
  a.Send("QUIT\r\n");  // ends with a Connections that sets the count to 0 again
  platform.RunUntilIdle();
  events.onConnections = nullptr;
  auto c = platform.Connect();
  platform.RunUntilIdle();
  EXPECT_EQ(c.Read(), Greeting);  // slot 0 was freed by QUIT
  auto d = platform.Connect();
  platform.RunUntilIdle();
  EXPECT_EQ(d.Transcript(), Reject);  // count 1 <= MaxIndex 1, but no slot is free
  EXPECT_EQ(b.Read(), "");            // the open session was not disturbed
  b.Send("NOOP\r\n");
  platform.RunUntilIdle();
  EXPECT_EQ(b.Read(), "250 Ok\r\n");
}

TEST_F(ListenerTest, ServerListenRaisesStartupAndServerCloseShutdown) {
  server.ServerListen();
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Startup"});
  server.ServerClose();
  server.ServerClose();  // already closed: only Shutdown again
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"Shutdown", "Shutdown"}));
  EXPECT_TRUE(platform.Connect().Refused());
}

// A host may start its clients on Startup: the listener is open by then.
TEST_F(ListenerTest, StartupComesOnceTheListenerListens) {
  testkit::FakeClient early;
  events.onStartup = [&] { early = platform.Connect(); };
  server.ServerListen();
  platform.RunUntilIdle();
  EXPECT_FALSE(early.Refused());
  EXPECT_EQ(early.Read(), wire::Greeting);
}

TEST_F(ListenerTest, ServerCloseLeavesOpenSessionsRunningAndCounted) {
  Listen();
  auto client = Admit();
  server.ServerClose();
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Shutdown"});
  EXPECT_EQ(Talk(client, {"NOOP\r\n"}), "250 Ok\r\n");
  EXPECT_TRUE(platform.Connect().Refused());
  EXPECT_EQ(Talk(client, {"QUIT\r\n"}), "221 Goodbye\r\n");
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
}

TEST_F(ListenerTest, SecondServerListenClosesSessionsSilentlyAndStartsAfresh) {
  Listen();
  auto a = Admit();
  auto b = Admit();
  server.ServerListen();
  platform.RunUntilIdle();
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Startup"});
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
  EXPECT_EQ(a.Read() + b.Read(), "");
  EXPECT_EQ(Table().SessionCount, 0);
  auto c = Admit();
  EXPECT_EQ(Table().SessionCount, 1);
}

TEST_F(ListenerTest, SessionAboveALoweredMaxIndexRunsOnUncounted) {
  server.MaxConnection(2);
  Listen();
  auto a = Admit();
  auto b = Admit();
  auto c = Admit();  // slot 2
  server.MaxConnection(0);
  server.ServerListen();
  platform.RunUntilIdle();
  events.Take();
  EXPECT_TRUE(a.Closed());
  EXPECT_FALSE(b.Closed());  // slots 1 and 2 are above the new MaxIndex
  EXPECT_EQ(Table().SessionCount, 0);
  auto d = Admit();  // slot 0
  EXPECT_EQ(Table().SessionCount, 1);
  // The old sessions still work, and their ends do not lower the new count.
  EXPECT_EQ(Talk(b, {"NOOP\r\n"}), "250 Ok\r\n");
  b.HangUp();
  EXPECT_EQ(Talk(c, {"QUIT\r\n"}), "221 Goodbye\r\n");
  platform.RunUntilIdle();
  EXPECT_EQ(Table().SessionCount, 1);
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(ListenerTest, LocalIPLongerThanOneCharacterIsBound) {
  struct Case {
    const char* localIP;
    std::vector<std::string> binds;
  };
  const Case cases[] = {{"", {}},
                        {"x", {}},
                        {"127.0.0.1", {"127.0.0.1:25"}},
                        {"::",
                         {"::"
                          ":25"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.localIP);
    platform.binds.clear();
    server.LocalIP(c.localIP);
    server.ServerListen();
    EXPECT_EQ(platform.binds, c.binds);
  }
}

TEST_F(ListenerTest, NegativePortFailsBeforeTheListenerIsTouched) {
  server.ServerPort(-1);
  try {
    server.ServerListen();
    FAIL() << "no error";
  } catch (const SMTPError& e) {
    EXPECT_EQ(e.Number(), ErrorNumber::InvalidArgument);
    EXPECT_NE(std::string(e.what()).find("ServerPort -1"), std::string::npos);
  }
  EXPECT_TRUE(events.Take().empty());
  EXPECT_TRUE(platform.Connect().Refused());
}

TEST_F(ListenerTest, PortZeroListensOnAPortTheSystemChooses) {
  server.ServerPort(0);
  Listen();
  EXPECT_GT(server.ListeningPort(), 0);
  EXPECT_EQ(server.ServerPort(), 0);
  EXPECT_FALSE(platform.Connect(server.ListeningPort()).Refused());
}

TEST_F(ListenerTest, AdmissionStartsCleanWhatThePreviousClientLeft) {
  Listen();
  auto first = Admit();
  Talk(first, {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "HELO unfin"});
  first.HangUp();
  platform.RunUntilIdle();
  auto second = Admit();
  EXPECT_EQ(Talk(second, {"NOOP\r\n", "DATA\r\n", "hi\r\n.\r\n"}),
            "250 Ok\r\n354 Start mail input; end with <CRLF>.<CRLF>\r\n250 OK Mail received\r\n");
  EXPECT_EQ(events.Take(), std::vector<std::string>{"NewMailData ||hi"});
}

// The host restarts the server while a QUIT's reply yields, and a new client takes the slot: the
// QUIT ends only its own session.
TEST_F(ListenerTest, AClientAdmittedDuringAQuitReplyIsNotEndedByIt) {
  Listen();
  auto leaving = Admit();
  testkit::FakeClient arriving;
  leaving.Send("QUIT\r\n");
  platform.AtNextYield([&] {
    server.ServerListen();
    arriving = platform.Connect();
  });
  platform.RunUntilIdle();
  EXPECT_TRUE(leaving.Closed());
  EXPECT_FALSE(arriving.Closed());
  EXPECT_EQ(arriving.Read(), Greeting);
  EXPECT_EQ(Table().SessionCount, 1);
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"Startup", "Connections 1"}));
  EXPECT_EQ(Talk(arriving, {"NOOP\r\n"}), "250 Ok\r\n");
}

// A refused ServerListen changes nothing: the sessions run on, counted, with their countdowns;
// the spool directory, the slot limit and the TLS and AUTH in force stay; the listener listens as
// before. Timeout is checked whatever MaxConnection is.
TEST_F(ListenerTest, ARefusedServerListenChangesNothing) {
  const TlsSettings plain{};
  const TlsSettings requiredWithoutCertificate{"", "", TlsMode::StartTls, true};
  const AuthSettings noAuth{};
  const AuthSettings overTlsOnly{.Offered = true, .AllowedInClear = false, .Required = false};
  const AuthSettings requiredNotOffered{
      .Offered = false, .AllowedInClear = false, .Required = true};
  struct Case {
    const char* label;
    int16_t port, timeout, maxConnection;
    const TlsSettings& tls;
    const AuthSettings& auth;
    ErrorNumber error;
  };
  const Case cases[] = {
      {"negative port", -1, 20, 16, plain, noAuth, ErrorNumber::InvalidArgument},
      {"timeout above 32", 25, 33, 16, plain, noAuth, ErrorNumber::Overflow},
      {"negative timeout", 25, -1, 16, plain, noAuth, ErrorNumber::InvalidArgument},
      {"timeout above 32, no slots", 25, 33, -1, plain, noAuth, ErrorNumber::Overflow},
      {"negative timeout, no slots", 25, -2, -1, plain, noAuth, ErrorNumber::InvalidArgument},
      {"TLS required without a certificate", 25, 20, 16, requiredWithoutCertificate, noAuth,
       ErrorNumber::InvalidArgument},
      {"AUTH over TLS only without a certificate", 25, 20, 16, plain, overTlsOnly,
       ErrorNumber::InvalidArgument},
      {"AUTH required, not offered", 25, 20, 16, plain, requiredNotOffered,
       ErrorNumber::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::FakePlatform own;
    testkit::RecordingEvents heard;
    SMTPServer local(own);
    local.Advise(heard);
    local.ServerPort(25);
    local.Timeout(20);
    local.MaxConnection(3);
    local.IncommingPath("/old/");
    local.ServerListen();
    auto client = own.Connect();
    own.RunUntilIdle();
    own.Advance(10000);
    heard.Take();

    local.ServerPort(c.port);
    local.Timeout(c.timeout);
    local.MaxConnection(c.maxConnection);
    local.IncommingPath("/new/");
    local.Tls(c.tls);
    local.Auth(c.auth);
    try {
      local.ServerListen();
      ADD_FAILURE() << "no error";
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), c.error);
    }
    own.RunUntilIdle();
    EXPECT_TRUE(heard.Take().empty());
    EXPECT_EQ(local.SessionTable().MailPath, "/old/");
    EXPECT_EQ(local.SessionTable().MaxIndex, 3);
    EXPECT_EQ(local.SessionTable().SessionCount, 1);
    EXPECT_FALSE(local.SessionTable().TlsRequired);
    EXPECT_FALSE(local.SessionTable().Auth.Offered);
    EXPECT_FALSE(local.SessionTable().Auth.Required);
    auto second = own.Connect(25);
    own.RunUntilIdle();
    EXPECT_EQ(second.Read(), Greeting);
    // The first session's countdown runs on from where it was: it ends 20 s after it began.
    own.Advance(9999);
    own.RunUntilIdle();
    EXPECT_FALSE(client.Closed());
    own.Advance(1);
    own.RunUntilIdle();
    EXPECT_EQ(client.Transcript(), Greeting + "421 Timeout\r\n");
    EXPECT_TRUE(client.Closed());
  }
}

// Admission itself starts the slot clean, whatever an earlier session left on it: the listener on
// its own, over a slot that holds a message, a line and the data phase.
TEST(ListenerAdmissionTest, AdmissionClearsWhatTheSlotHeld) {
  testkit::FakePlatform platform;
  struct Quiet : SocketEvents, TimerEvents {
    void Timer() override {}
  } quiet;
  Controls controls;
  controls.SMTPListen = platform.CreateSocket(quiet);
  for (auto& socket : controls.SMTPConnect) socket = platform.CreateSocket(quiet);
  for (auto& timer : controls.SMTPTimeout) timer = platform.CreateTimer(quiet);
  EventConnection events;
  SMTPServerModule module(controls, platform.Loop(), events);
  Properties props;
  props.ServerPort = 25;
  props.Timeout = 20;
  props.MaxConnection = 3;
  InactivityTimeout timeouts(module, props);
  SlotDispatch dispatch(module);
  TlsSettings tls;      // none: plaintext
  AuthSettings auth;    // none
  ProxySettings proxy;  // none: every connection is a client's own
  Listener listener(platform, module, props, tls, auth, proxy, timeouts, dispatch);
  listener.ServerListen();

  module.DataMode[0] = True;
  module.LineBuffer[0] = "HELO unfinished";
  module.Mails[0] = {"FROM:<a@x>", "TO:<b@y>", std::string(1 << 16, 'm')};
  module.State(0).Transaction.Recipients = {"TO:<b@y>"};
  auto client = platform.Connect();
  listener.SMTPListen_ConnectionRequest(platform.PendingRequests().begin()->first);
  EXPECT_EQ(module.DataMode[0], False);
  EXPECT_EQ(module.LineBuffer[0], "");
  EXPECT_EQ(module.Mails[0].Sender + module.Mails[0].Recipient, "");
  EXPECT_TRUE(module.State(0).Transaction.Recipients.empty());
  EXPECT_EQ(module.Mails[0].Body.capacity(), std::string().capacity());
}

// Each session knows its own client's address from admission on, and an ended one no longer.
TEST_F(ListenerTest, EachSessionHoldsItsClientsAddressUntilItEnds) {
  Listen();
  auto first = Admit();
  auto second = Admit();
  EXPECT_NE(first.Address().Port, second.Address().Port);
  for (auto [slot, client] : {std::pair{int16_t{0}, &first}, std::pair{int16_t{1}, &second}}) {
    EXPECT_EQ(Table().State(slot).Client.IP, client->Address().IP) << slot;
    EXPECT_EQ(Table().State(slot).Client.Port, client->Address().Port) << slot;
  }
  first.HangUp();
  platform.RunUntilIdle();
  EXPECT_EQ(Table().State(0).Client.IP, "");
  EXPECT_EQ(Table().State(0).Client.Port, 0);
  EXPECT_EQ(Table().State(1).Client.Port, second.Address().Port);
}

// A host's Connections handler that fails is reported, and the client is greeted all the same.
TEST_F(ListenerTest, AFailingConnectionsHandlerIsReportedAndTheGreetingGoesOut) {
  Listen();
  events.onConnections = [](int16_t&) { throw std::runtime_error("host's Connections failed"); };
  auto client = platform.Connect();
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), Greeting);
  EXPECT_EQ(platform.TakeErrors(), std::vector<std::string>{"host's Connections failed"});
  EXPECT_EQ(Talk(client, {"QUIT\r\n"}), "221 Goodbye\r\n");
  EXPECT_EQ(platform.TakeErrors(), std::vector<std::string>{"host's Connections failed"});
  EXPECT_EQ(Table().SessionCount, 0);
}

TEST_F(ListenerTest, ClientThatTalksBeforeTheGreetingEndsIsAnsweredAfterIt) {
  Listen();
  auto client = platform.Connect();
  platform.AtNextYield([&] { client.Send("NOOP\r\n"); });
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), Greeting + "250 Ok\r\n");
}

}  // namespace
}  // namespace smtp::test
