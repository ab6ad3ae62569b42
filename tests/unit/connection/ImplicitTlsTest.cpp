// Listeners whose connections are encrypted before the greeting, on the fake platform: the
// handshake's results, its countdown, and the certificate checked by ServerListen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

// Drives a server that encrypts each connection before greeting it. The fixture stores certificate
// paths and the implicit mode, a test then calls Listen, and Connect hands back a client that is
// admitted and counted but still in its handshake. The test ends that handshake by success,
// failure, hang-up or silence, and runs the loop until idle so that the queued events reach the
// server before anything is checked. Time moves only through platform.Advance, against an
// inactivity interval of 20 seconds. New TLS settings take effect at ServerListen or
// ReloadTlsCertificate, so tests change them before those calls.
class ImplicitTlsTest : public ServerFixture {
 protected:
  ImplicitTlsTest() { server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::Implicit, false}); }

  // A client admitted whose handshake is still under way.
  testkit::FakeClient Connect() {
    auto client = platform.Connect();
    platform.RunUntilIdle();
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the test goes on
    // with the client even if this fails.
    EXPECT_TRUE(client.Handshaking());
    return client;
  }
};

TEST_F(ImplicitTlsTest, GreetingComesOnlyAfterTheHandshake) {
  Listen();
  auto client = Connect();
  client.Send("NOOP\r\n");  // before the handshake: its bytes, never a command
  platform.RunUntilIdle();
  EXPECT_EQ(client.Transcript(), "");
  // Admission is counted while the handshake is still open, so an unfinished handshake already
  // takes up a session.
  EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 1"});
  client.FinishHandshake();
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), Greeting);
  // The single reply belongs to this NOOP; the one sent before the handshake has left nothing
  // behind to be answered.
  EXPECT_EQ(Talk(client, {"NOOP\r\n"}), "250 Ok\r\n");
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(ImplicitTlsTest, HandshakeThatFailsOrNeverEndsEndsTheSessionOnceWithoutAReply) {
  enum class End { Fails, NeverEnds, HangsUp, HangsUpAndFails };
  struct Case {
    const char* label;
    End end;  // NeverEnds: the client never finishes and the countdown runs out
  };
  // Each case listens again on the same server, so the count must be back at 0 when the case
  // before it ends.
  for (const Case& c : {Case{"failed", End::Fails}, Case{"abandoned", End::NeverEnds},
                        Case{"hung up", End::HangsUp},
                        Case{"hung up, and the failure reported too", End::HangsUpAndFails}}) {
    SCOPED_TRACE(c.label);
    Listen();
    auto client = Connect();
    EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 1"});
    if (c.end == End::Fails) {
      client.FailHandshake("unsupported protocol");
    } else if (c.end != End::NeverEnds) {
      client.HangUp();
      // Both ends are queued before the loop runs, yet the checks below allow just one
      // "Connections 0".
      if (c.end == End::HangsUpAndFails) client.FailHandshake("unexpected eof");
    } else {
      // One millisecond short of the 20000 the handshake is given; the Advance(1) below completes
      // it.
      platform.Advance(19999);
      platform.RunUntilIdle();
      EXPECT_FALSE(client.Closed());
      platform.Advance(1);
    }
    platform.RunUntilIdle();
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(client.Transcript(), "");  // "421 Timeout" in clear would be noise to a TLS client
    EXPECT_EQ(events.Take(), std::vector<std::string>{"Connections 0"});
    EXPECT_EQ(Table().SessionCount, 0);
    // Whatever comes later of the ended session counts nothing down again.
    client.FailHandshake("late");
    client.HangUp();
    platform.Advance(60000);
    platform.RunUntilIdle();
    EXPECT_TRUE(events.Take().empty());
    EXPECT_EQ(Table().SessionCount, 0);
  }
}

TEST_F(ImplicitTlsTest, CountdownStartsAfreshOnceTheHandshakeIsDone) {
  Listen();
  auto client = Connect();
  platform.Advance(15000);
  client.FinishHandshake();
  platform.RunUntilIdle();
  // 15000 + 19999 is 34999 ms after admission, far past the first countdown's end at 20000. The
  // client is still open only because the countdown restarted at 15000, and so runs out at 35000.
  platform.Advance(19999);
  platform.RunUntilIdle();
  EXPECT_FALSE(client.Closed());
  platform.Advance(1);
  platform.RunUntilIdle();
  EXPECT_EQ(client.Read(), Greeting + "421 Timeout\r\n");  // encrypted now: the reply is sent
  EXPECT_TRUE(client.Closed());
}

TEST_F(ImplicitTlsTest, HandshakeUnderWayHoldsUpNoOtherSession) {
  Listen();
  // The earlier client never finishes, so the later one can be served only if handshakes do not
  // wait for each other.
  auto stuck = Connect();
  auto other = Connect();
  other.FinishHandshake();
  platform.RunUntilIdle();
  EXPECT_EQ(other.Read(), Greeting);
  EXPECT_EQ(Talk(other, {"HELO x\r\n", "QUIT\r\n"}), "250 Ok\r\n221 Goodbye\r\n");
  EXPECT_TRUE(stuck.Handshaking());
  EXPECT_FALSE(stuck.Closed());
}

TEST_F(ImplicitTlsTest, CertificateThatCannotBeUsedFailsServerListenAndNothingListens) {
  platform.unusableTlsFiles = {"/tls/key.pem"};
  try {
    server.ServerListen();
    FAIL() << "ServerListen took an unusable key";
  } catch (const SMTPError& e) {
    // The message has to name the file, so that a host can tell which of the two paths failed.
    EXPECT_NE(std::string(e.what()).find("/tls/key.pem"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(platform.Connect().Refused());
}

TEST_F(ImplicitTlsTest, WithoutACertificateTheServiceIsPlaintextWhateverTheMode) {
  // The mode is still Implicit here, which shows that the mode alone does not turn encryption on.
  server.Tls({"", "", TlsMode::Implicit, false});
  Listen();
  auto client = Admit();  // greeted at once
  EXPECT_FALSE(client.Encrypted());
  EXPECT_FALSE(client.Handshaking());
}

TEST_F(ImplicitTlsTest, StartTlsModeGreetsInClear) {
  server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::StartTls, false});
  Listen();
  auto client = Admit();
  EXPECT_FALSE(client.Handshaking());
}

TEST_F(ImplicitTlsTest, ReloadServesNewHandshakesAndAFailedOneKeepsTheOldCertificate) {
  Listen();
  // Its handshake stays open across both reloads, and it must keep the certificate it began with.
  auto before = Connect();
  server.Tls({"/tls/new.pem", "/tls/key.pem", TlsMode::Implicit, false});
  platform.unusableTlsFiles = {"/tls/new.pem"};
  // The failed load must leave the certificate in use untouched, which the next client shows by
  // still getting the old chain.
  EXPECT_THROW(server.ReloadTlsCertificate(), SMTPError);
  auto kept = Connect();
  platform.unusableTlsFiles.clear();
  server.ReloadTlsCertificate();
  auto renewed = Connect();
  EXPECT_EQ(before.Certificate(), "/tls/chain.pem");
  EXPECT_EQ(kept.Certificate(), "/tls/chain.pem");
  EXPECT_EQ(renewed.Certificate(), "/tls/new.pem");
  renewed.FinishHandshake();
  platform.RunUntilIdle();
  EXPECT_EQ(renewed.Read(), Greeting);
}

}  // namespace
}  // namespace smtp::test
