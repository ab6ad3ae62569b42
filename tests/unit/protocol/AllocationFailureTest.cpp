// A failed allocation while a message is collected, stored or delivered: wherever it strikes,
// a message that was acknowledged is exactly the one sent, one that was not acknowledged is not
// delivered at all (no event, no spool file), and the client hears 451 or loses the session.
// Each case counts the allocations of the stretch from the message's first text to its end, and
// then fails each of them in turn: once (memory that comes back), or from there on until the
// stretch ends (memory that stays short).
#include <gtest/gtest.h>

#include "tests/unit/WireText.h"

#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/control/SMTPServer.h"
#include "testkit/AllocationFaults.h"
#include "testkit/FakePlatform.h"
#include "testkit/RecordingEvents.h"

namespace smtp::test {
namespace {

using testkit::AllocationFaults;
using testkit::AllocationsAllowed;

const std::string RECEIVED = wire::MailReceived;
const std::string LOCAL_ERROR = wire::LocalError;

// The host's side, whose own allocations are never failed: the component's are under test.
class Host final : public testkit::RecordingEvents {
 public:
  explicit Host(testkit::FakePlatform& platform) : platform_(platform) {}
  void NewMailFile(std::string& FileName) override {
    AllocationsAllowed allowed;
    RecordingEvents::NewMailFile(FileName);
    const auto contents = platform_.FakeFiles().Contents(FileName);
    delivered.push_back(contents ? *contents : "(no file)");
  }
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) override {
    AllocationsAllowed allowed;
    RecordingEvents::NewMailData(MsgFrom, MsgTo, MsgBody);
    delivered.push_back(MsgFrom.ToString() + "\r\n" + MsgTo.ToString() + "\r\n" + MsgBody + "\r\n");
  }
  void Connections(int16_t& Sessions) override {
    AllocationsAllowed allowed;
    RecordingEvents::Connections(Sessions);
  }
  // Each message as sender CR LF recipient CR LF body CR LF, the spool file's form.
  std::vector<std::string> delivered;

 private:
  testkit::FakePlatform& platform_;
};

// The message, in arrivals that split its lines, its stuffed dots and its marker; a command
// follows it in the last one.
const std::string LongLine(3000, 'x');
const std::vector<std::string> Arrivals = {
    "Subject: test\r\n\r\n" + LongLine.substr(0, 1000),
    LongLine.substr(1000) + "\r\n..dotted\r",
    "\nlast line\r\n.\r\nNOOP\r\n",
};
const std::string Text = "Subject: test\r\n\r\n" + LongLine + "\r\n.dotted\r\nlast line\r\n";

// What each recipient gets, in the order of their RCPT.
std::vector<std::string> Sent(int recipients) {
  std::vector<std::string> sent;
  for (int r = 1; r <= recipients; ++r) {
    sent.push_back("FROM:<a@x>\r\nTO:<b" + std::to_string(r) + "@y>\r\n" + Text);
  }
  return sent;
}

// One component with one client in the data phase; the stretch under test is Collect().
struct World {
  World(bool spool, int recipients) {
    platform.FakeMessageLoop().errors.reserve(1000);  // the loop's record of failures never fails
    server.Advise(host);
    server.ServerPort(25);
    server.Timeout(20);
    server.MaxConnection(16);
    server.IncommingPath("/spool/");
    server.SaveMessage(spool ? True : False);
    server.ServerListen();
    platform.RunUntilIdle();
    client = std::make_unique<testkit::FakeClient>(platform.Connect());
    std::string dialogue = "HELO c\r\nMAIL FROM:<a@x>\r\n";
    for (int r = 1; r <= recipients; ++r) dialogue += "RCPT TO:<b" + std::to_string(r) + "@y>\r\n";
    client->Send(dialogue + "DATA\r\n");
    platform.RunUntilIdle();
    client->Read();
  }

  // Sends the message's arrivals; only what the server does with them is counted (and failed).
  void Collect(uint64_t failAt, bool persistent) {
    AllocationFaults::Arm(failAt, persistent);
    for (const auto& text : Arrivals) {
      {
        AllocationsAllowed allowed;
        client->Send(text);
      }
      platform.RunUntilIdle();
    }
    counted = AllocationFaults::Disarm();
    platform.RunUntilIdle();
  }

  testkit::FakePlatform platform;
  Host host{platform};
  SMTPServer server{platform};
  std::unique_ptr<testkit::FakeClient> client;
  uint64_t counted = 0;
};

// What was delivered, short enough to read: each message's size and its end.
std::string Shown(const std::vector<std::string>& delivered) {
  std::string shown = std::to_string(delivered.size()) + " delivered (" +
                      std::to_string(Text.size()) + " bytes of text sent)";
  for (const auto& m : delivered) {
    shown += "; " + std::to_string(m.size()) + " bytes ending " +
             ::testing::PrintToString(m.substr(m.size() > 40 ? m.size() - 40 : 0));
  }
  return shown;
}

struct Case {
  const char* name;
  bool spool;
  bool persistent;
  int recipients;
};

class AllocationFailureTest : public ::testing::TestWithParam<Case> {};

TEST_P(AllocationFailureTest, NoAcknowledgedMessageDiffersFromWhatWasSentAndNothingElseIsKept) {
  const Case& c = GetParam();
  uint64_t total = 0;
  {
    World clean(c.spool, c.recipients);
    clean.Collect(0, false);
    total = clean.counted;
    ASSERT_EQ(clean.client->Read(), RECEIVED + "250 Ok\r\n");
    ASSERT_EQ(clean.host.delivered, Sent(c.recipients));
  }
  ASSERT_GT(total, 3u);
  int refused = 0, ended = 0;
  for (uint64_t failAt = 1; failAt <= total; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(total));
    World world(c.spool, c.recipients);
    world.Collect(failAt, c.persistent);
    const std::string heard = world.client->Read();
    const bool acked = heard.starts_with(RECEIVED);
    if (acked) {
      EXPECT_TRUE(world.host.delivered == Sent(c.recipients)) << Shown(world.host.delivered);
    } else {
      EXPECT_TRUE(world.host.delivered.empty()) << heard << Shown(world.host.delivered);
      if (heard.starts_with(LOCAL_ERROR)) {
        ++refused;
      } else {
        EXPECT_TRUE(world.client->Closed()) << "neither 250, 451 nor the end: " << heard;
        ++ended;
      }
    }
    // Nothing of a message that was not kept stays in the spool, under any name.
    const auto paths = world.platform.FakeFiles().Paths();
    EXPECT_EQ(paths.size(), acked && c.spool ? static_cast<size_t>(c.recipients) : 0u) << heard;
    // A session that goes on is still in step: its next message arrives whole.
    if (!world.client->Closed()) {
      world.client->Send("MAIL FROM:<c@x>\r\nRCPT TO:<d@y>\r\nDATA\r\nnext\r\n.\r\n");
      world.platform.RunUntilIdle();
      EXPECT_TRUE(world.client->Read().ends_with(RECEIVED));
      ASSERT_FALSE(world.host.delivered.empty());
      EXPECT_EQ(world.host.delivered.back(), "FROM:<c@x>\r\nTO:<d@y>\r\nnext\r\n")
          << Shown(world.host.delivered);
    }
  }
  // Both ways out were taken: a 451 where only the text could not be kept, the end elsewhere (and
  // everywhere when memory stays short: the 451 cannot be sent either).
  if (!c.persistent) {
    EXPECT_GT(refused, 0);
  }
  EXPECT_GT(ended, 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, AllocationFailureTest,
                         ::testing::Values(Case{"EventOnce", false, false, 1},
                                           Case{"EventFromThereOn", false, true, 1},
                                           Case{"SpoolOnce", true, false, 1},
                                           Case{"SpoolFromThereOn", true, true, 1},
                                           Case{"EventTwoRecipientsOnce", false, false, 2},
                                           Case{"SpoolTwoRecipientsOnce", true, false, 2}),
                         [](const auto& param) { return std::string(param.param.name); });

// One component listening with one client connected; the stretch under test is what waits to
// be handled, run by Failing().
struct Listening {
  explicit Listening(const TlsSettings& tls = {}) {
    platform.FakeMessageLoop().errors.reserve(1000);
    server.Advise(host);
    server.ServerPort(25);
    server.Timeout(20);
    server.MaxConnection(16);
    server.IncommingPath("/spool/");
    server.Tls(tls);
    server.ServerListen();
    platform.RunUntilIdle();
    client = platform.Connect();
  }
  void Say(const std::string& text) {
    client.Send(text);
    platform.RunUntilIdle();
  }
  // Handles what waits; only the component's allocations are counted (and failed).
  uint64_t Failing(uint64_t failAt, bool persistent) {
    AllocationFaults::Arm(failAt, persistent);
    platform.RunUntilIdle();
    const uint64_t counted = AllocationFaults::Disarm();
    platform.RunUntilIdle();
    return counted;
  }

  testkit::FakePlatform platform;
  Host host{platform};
  SMTPServer server{platform};
  testkit::FakeClient client;
};

// The inactivity timeout strikes in a transaction while allocations fail: the session ends all
// the same, so a failure never keeps it past its time (where a message would still be taken and
// acknowledged).
class TimeoutAllocationFailureTest : public ::testing::TestWithParam<bool> {};

// The stretch: the timeout's handling.
struct TimingOut : Listening {
  TimingOut() {
    Say("HELO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n");
    // Replies left unread up to the brink of their buffer, so that the timeout's needs memory.
    const std::string& sent = client.Transcript();
    for (int i = 0; i < 100 && sent.capacity() - sent.size() >= 13; ++i) Say("NOOP\r\n");
    platform.Advance(20000);
  }
};

TEST_P(TimeoutAllocationFailureTest, TheSessionEndsAtItsTimeWhateverFails) {
  uint64_t total = 0;
  {
    TimingOut clean;
    total = clean.Failing(0, false);
    ASSERT_TRUE(clean.client.Read().ends_with("250 Ok\r\n421 Timeout\r\n"));
    ASSERT_TRUE(clean.client.Closed());
  }
  ASSERT_GT(total, 0u);
  for (uint64_t failAt = 1; failAt <= total; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(total));
    TimingOut world;
    world.Failing(failAt, GetParam());
    EXPECT_TRUE(world.client.Closed());
    EXPECT_EQ(world.server.SessionTable().SessionCount, 0);
    world.Say("DATA\r\n" + Text + ".\r\n");
    EXPECT_FALSE(world.client.Read().ends_with(RECEIVED));
    EXPECT_TRUE(world.host.delivered.empty()) << Shown(world.host.delivered);
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, TimeoutAllocationFailureTest, ::testing::Bool(),
                         [](const auto& param) {
                           return std::string(param.param ? "FromThereOn" : "Once");
                         });

// The STARTTLS handshake's end is handled while allocations fail: the session is then either
// ended or encrypted without anything of its clear text's transaction, so a message sent next
// never goes out under the sender and recipient given in clear.
class HandshakeAllocationFailureTest : public ::testing::TestWithParam<bool> {};

// The stretch: the handshake's end.
struct Upgrading : Listening {
  Upgrading() : Listening({"/tls/chain.pem", "/tls/key.pem", TlsMode::StartTls, false}) {
    Say("EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nSTARTTLS\r\n");
    client.FinishHandshake();
  }
};

TEST_P(HandshakeAllocationFailureTest, NothingOfTheClearTransactionOutlivesTheHandshake) {
  uint64_t total = 0;
  {
    Upgrading clean;
    total = clean.Failing(0, false);
    clean.Say("DATA\r\n" + Arrivals[0] + Arrivals[1] + Arrivals[2]);
    ASSERT_EQ(clean.host.delivered, std::vector<std::string>{"\r\n\r\n" + Text});
  }
  ASSERT_GT(total, 0u);
  for (uint64_t failAt = 1; failAt <= total; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(total));
    Upgrading world;
    world.Failing(failAt, GetParam());
    world.client.Read();
    world.Say("NOOP\r\n");  // ended, or served: never left waiting for a handshake long done
    EXPECT_TRUE(world.client.Closed() || world.client.Read() == "250 Ok\r\n");
    world.Say("DATA\r\n" + Arrivals[0] + Arrivals[1] + Arrivals[2]);
    for (const auto& message : world.host.delivered) EXPECT_EQ(message, "\r\n\r\n" + Text);
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, HandshakeAllocationFailureTest, ::testing::Bool(),
                         [](const auto& param) {
                           return std::string(param.param ? "FromThereOn" : "Once");
                         });

// A client's admission is handled while allocations fail: its session then either ends or
// begins with its greeting, so its text is never answered as commands of a session half begun.
class AdmissionAllocationFailureTest : public ::testing::TestWithParam<bool> {};

TEST_P(AdmissionAllocationFailureTest, AClientIsGreetedOrEndedNeverServedHalfAdmitted) {
  // The stretch: the admission (the connection made, not yet handled).
  uint64_t total = 0;
  {
    Listening clean;
    total = clean.Failing(0, false);
    ASSERT_TRUE(clean.client.Read().starts_with("220-"));
  }
  ASSERT_GT(total, 0u);
  for (uint64_t failAt = 1; failAt <= total; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(total));
    Listening world;
    world.Failing(failAt, GetParam());
    world.Say("NOOP\r\n");
    const std::string answer = world.client.Read();
    if (answer.starts_with("220-")) continue;
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(world.client.Closed());
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, AdmissionAllocationFailureTest, ::testing::Bool(),
                         [](const auto& param) {
                           return std::string(param.param ? "FromThereOn" : "Once");
                         });

}  // namespace
}  // namespace smtp::test
