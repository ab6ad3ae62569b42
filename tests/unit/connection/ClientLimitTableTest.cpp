// The counts behind the limits per client address: who a client is, each limit at N and N+1,
// the windows on a manual clock, the table's fixed size, and the sum over threads.
#include "SMTPServer/connection/ClientLimitTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SMTPServer/types/SMTPError.h"

namespace smtp::test {
namespace {

using Time = ClientLimitTable::Time;
// Time counts milliseconds, so this is one second, the step the tests use to stand just inside the
// end of a minute or an hour.
constexpr Time Second{1000};

IpAddress Ip(const std::string& text) {
  return *IpAddress::Parse(text);
}

ClientLimitSettings NoLimits() {
  ClientLimitSettings settings;
  // Zero switches the limit on sessions at once off. Only this field is changed, so a limit under
  // test is set on top and the rest keep their defaults.
  settings.Sessions = 0;
  return settings;
}

// Admits from text and keeps its key; returns the limit that refused it, if any.
std::optional<LimitKind> Connect(ClientLimitTable& table, const std::string& text, Time now = {},
                                 std::vector<ClientKey>* held = nullptr) {
  const auto admission = table.Admit(Ip(text), now);
  // An exempt client is admitted without a key, hence the check. Without held the key is dropped
  // and the session stays counted for the rest of the test, which is how the tests fill a limit.
  if (admission.Key && held) held->push_back(*admission.Key);
  return admission.Refused;
}

TEST(ClientLimitTableTest, WhoAClientIs) {
  // Each pair: two addresses that are one client (true) or two (false), with Sessions 1.
  struct Case {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},  // mapped: its IPv4 address
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    ClientLimitSettings settings;
    settings.Sessions = 1;
    // Every pair gets a table of its own, so sessions of an earlier pair cannot refuse this one.
    // The first address takes the single session and never releases it; a refusal of the second
    // then proves that both share one key.
    ClientLimitTable table(settings);
    EXPECT_EQ(Connect(table, c.first), std::nullopt);
    EXPECT_EQ(Connect(table, c.second), c.same ? std::optional(LimitKind::Sessions) : std::nullopt);
  }
}

TEST(ClientLimitTableTest, TheIpv6PrefixIsSettable) {
  ClientLimitSettings settings;
  settings.Sessions = 1;
  settings.Ipv6Prefix = 128;
  ClientLimitTable table(settings);
  EXPECT_EQ(Connect(table, "2001:db8::1"), std::nullopt);
  EXPECT_EQ(Connect(table, "2001:db8::2"), std::nullopt);
  // 2001:db8:0 makes up the 48 bits, so :7 and :8 are one client now. The two sessions still open
  // lie in that same /48, yet the next connect must be admitted: what was counted under the
  // 128-bit prefix is not regrouped by Replace.
  settings.Ipv6Prefix = 48;
  table.Replace(settings);
  EXPECT_EQ(Connect(table, "2001:db8:0:7::1"), std::nullopt);
  EXPECT_EQ(Connect(table, "2001:db8:0:8::1"), LimitKind::Sessions);
}

TEST(ClientLimitTableTest, SessionsAtOnceUpToTheLimitAndAgainAfterARelease) {
  ClientLimitSettings settings;
  settings.Sessions = 3;
  ClientLimitTable table(settings);
  std::vector<ClientKey> held;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Connect(table, "192.0.2.1", {}, &held), std::nullopt);
  EXPECT_EQ(Connect(table, "192.0.2.1"), LimitKind::Sessions);
  EXPECT_EQ(table.Hits(LimitKind::Sessions), 1u);
  // Gives back one of the three sessions, leaving two. The refused connect above must have taken
  // none, or the count would still be three here and the next connect would fail.
  table.Release(held.back());
  EXPECT_EQ(Connect(table, "192.0.2.1"), std::nullopt);
  EXPECT_EQ(Connect(table, "192.0.2.1"), LimitKind::Sessions);
  EXPECT_EQ(table.Hits(LimitKind::Sessions), 2u);
}

TEST(ClientLimitTableTest, ExemptNetworksPassEveryLimitUncounted) {
  ClientLimitSettings settings;
  settings.Sessions = 1;
  settings.ConnectionsPerMinute = 1;
  settings.Exempt = {"10.0.0.0/8", "2001:db8::/32"};
  ClientLimitTable table(settings);
  for (const char* exempt : {"10.1.2.3", "::ffff:10.9.9.9", "2001:db8:5::1"}) {
    for (int i = 0; i < 3; ++i) {
      const auto admission = table.Admit(Ip(exempt), {});
      EXPECT_EQ(admission.Refused, std::nullopt) << exempt;
      EXPECT_EQ(admission.Key, std::nullopt) << exempt;  // nothing to release, nothing counted
    }
  }
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(Connect(table, "11.0.0.1"), std::nullopt);
  // Sessions and ConnectionsPerMinute are both 1 and both used up, so the expected kind also fixes
  // the order: the minute's connections are asked before the open sessions.
  EXPECT_EQ(Connect(table, "11.0.0.1"), LimitKind::Connections);
}

TEST(ClientLimitTableTest, SettingsThatNameNoClientAreRefused) {
  struct Case {
    const char* label;
    ClientLimitSettings settings;
    const char* names;
  };
  ClientLimitSettings badExempt, badPrefix, noRoom;
  badExempt.Exempt = {"10.0.0.0/8", "10.0.0.300"};
  badPrefix.Ipv6Prefix = 0;
  noRoom.TableSize = 0;
  for (const Case& c : {Case{"exempt", badExempt, "10.0.0.300"}, Case{"prefix", badPrefix, "0"},
                        Case{"size", noRoom, "0 clients"}}) {
    SCOPED_TRACE(c.label);
    try {
      ClientLimitTable table(c.settings);
      ADD_FAILURE() << "taken";
    } catch (const SMTPError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
    // A reload that fails keeps what was in force.
    ClientLimitSettings good;
    good.Sessions = 1;
    ClientLimitTable table(good);
    EXPECT_THROW(table.Replace(c.settings), SMTPError);
    EXPECT_EQ(table.Settings(), good);
  }
}

TEST(ClientLimitTableTest, HalfOfTheSlotsWhileClientsAreTurnedAway) {
  ClientLimitSettings settings;
  settings.Sessions = 0;
  ClientLimitTable table(settings);
  table.AddSlots(8);  // two instances of four slots
  const Time now{5000};
  // Six of the eight slots go to one address without refusal, since nobody has been turned away
  // yet. Half is four, so this client is over it as soon as the rule takes hold.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Connect(table, "192.0.2.1", now), std::nullopt);
  table.TurnedAway(now);
  // Crowded: it already holds more than half, and another client may take up to four.
  EXPECT_EQ(Connect(table, "192.0.2.1", now), LimitKind::HalfOfSlots);
  EXPECT_EQ(table.Hits(LimitKind::HalfOfSlots), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Connect(table, "192.0.2.2", now + Second), std::nullopt);
  EXPECT_EQ(Connect(table, "192.0.2.2", now + Second), LimitKind::HalfOfSlots);
  // A minute after the last turned away, the rule is off again.
  EXPECT_EQ(Connect(table, "192.0.2.1", now + ClientLimitTable::Minute - Second),
            LimitKind::HalfOfSlots);
  // The minute is counted from TurnedAway and ends exactly at Minute. The refusal a second earlier
  // does not renew it, or this seventh session would still be refused.
  EXPECT_EQ(Connect(table, "192.0.2.1", now + ClientLimitTable::Minute), std::nullopt);
}

TEST(ClientLimitTableTest, PerMinuteWindowsOnTheManualClock) {
  // Each kind: its limit of 2 taken at 0 and 59 s, the third refused, the window begun anew a
  // minute after its first.
  struct Case {
    const char* label;
    LimitKind kind;
  };
  for (const Case& c :
       {Case{"connections", LimitKind::Connections}, Case{"messages", LimitKind::Messages},
        Case{"recipients", LimitKind::Recipients}}) {
    SCOPED_TRACE(c.label);
    ClientLimitSettings settings = NoLimits();
    settings.ConnectionsPerMinute = settings.MessagesPerMinute = settings.RecipientsPerMinute = 2;
    ClientLimitTable table(settings);
    // This admission already counts as the first of the two connections at 0 s. Messages and
    // recipients have none yet, so below they take their first at 0 s, and all three kinds reach
    // 59 s with one taken.
    const auto client = *table.Admit(Ip("192.0.2.1"), Time{0}).Key;  // one connection
    const auto take = [&](Time now) {
      switch (c.kind) {
        case LimitKind::Connections:
          return !table.Admit(Ip("192.0.2.1"), now).Refused;
        case LimitKind::Messages:
          return table.Message(client, now);
        default:
          return table.Recipient(client, now);
      }
    };
    if (c.kind != LimitKind::Connections) {
      EXPECT_TRUE(take(Time{0}));
    }
    EXPECT_TRUE(take(Time{59'000}));
    EXPECT_FALSE(take(Time{59'999}));
    EXPECT_EQ(table.Hits(c.kind), 1u);
    // The window is fixed, begun by the first event at 0 s, and not sliding: the one taken at 59 s
    // no longer counts here. Were it still counted, 60'000 would make two and 60'001 would be
    // refused; instead 60'002 is the third of the new window.
    EXPECT_TRUE(take(Time{60'000}));
    EXPECT_TRUE(take(Time{60'001}));
    EXPECT_FALSE(take(Time{60'002}));
  }
}

TEST(ClientLimitTableTest, RefusedLoginsPerHour) {
  ClientLimitSettings settings = NoLimits();
  settings.FailedLoginsPerHour = 3;
  ClientLimitTable table(settings);
  const auto client = *table.Admit(Ip("192.0.2.1"), {}).Key;
  const auto other = *table.Admit(Ip("192.0.2.2"), {}).Key;
  for (int i = 0; i < 3; ++i) {
    // Asking must not count: if MayLogIn took one as well as LoginRefused, the limit of 3 would be
    // used up before the third round.
    EXPECT_TRUE(table.MayLogIn(client, Time{i * 1000}));
    table.LoginRefused(client, Time{i * 1000});
  }
  EXPECT_FALSE(table.MayLogIn(client, ClientLimitTable::Hour - Second));
  EXPECT_TRUE(table.MayLogIn(other, ClientLimitTable::Hour - Second));
  EXPECT_EQ(table.Hits(LimitKind::Logins), 1u);
  EXPECT_TRUE(table.MayLogIn(client, ClientLimitTable::Hour));
}

TEST(ClientLimitTableTest, AFloodOfAddressesKeepsTheTableAtItsSize) {
  ClientLimitSettings settings;
  settings.Sessions = 2;
  settings.ConnectionsPerMinute = 100;
  settings.TableSize = 64;
  ClientLimitTable table(settings);
  // Two clients that hold sessions through the flood are never forgotten.
  std::vector<ClientKey> held;
  Connect(table, "198.51.100.1", {}, &held);
  Connect(table, "2001:db8:aa::1", {}, &held);
  Connect(table, "2001:db8:aa::2", {}, &held);
  for (int i = 0; i < 10'000; ++i) {
    const std::string v4 = "127." + std::to_string(i / 65536 % 256) + "." +
                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    const auto admission =
        table.Admit(Ip(i % 2 ? v4 : "2001:db8:" + std::to_string(i) + "::1"), Time{i});
    // A full table must drop an idle client rather than refuse a new one. Time{i} stays below ten
    // seconds, so no minute window has run out by then, and the table cannot wait for one to
    // expire.
    ASSERT_EQ(admission.Refused, std::nullopt);
    table.Release(*admission.Key);
    ASSERT_LE(table.Size(), 64u);
  }
  EXPECT_EQ(table.Size(), 64u);
  EXPECT_EQ(Connect(table, "198.51.100.1"), std::nullopt);
  EXPECT_EQ(Connect(table, "198.51.100.1"), LimitKind::Sessions);
  EXPECT_EQ(Connect(table, "2001:db8:aa::3"), LimitKind::Sessions);
  // A client forgotten starts afresh: its window is gone with it.
  settings.TableSize = 4;
  table.Replace(settings);
  EXPECT_LE(table.Size(), 4u);
}

TEST(ClientLimitTableTest, ThreadsShareOneCount) {
  ClientLimitSettings settings;
  settings.Sessions = 100;
  ClientLimitTable table(settings);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!table.Admit(Ip("192.0.2.1"), {}).Refused) ++admitted;
        table.Message(ClientKey{Ip("192.0.2.1")}, {});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads with 50 tries make 200 against a limit of 100, and nothing is released, so exactly
  // 100 pass and 100 are refused. A lost or doubled update would shift one of the numbers.
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(table.Hits(LimitKind::Sessions), 100u);
}

}  // namespace
}  // namespace smtp::test
