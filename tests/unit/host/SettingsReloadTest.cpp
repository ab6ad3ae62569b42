// What a settings file read again changes: taken now, or only at a restart.
#include "host/SettingsReload.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace smtp::host {
namespace {

// Checks how two HostOptions values are compared and what is then done with the result. Each
// ChangeCase edits a copy of one baseline, and ChangesBetween must sort the changed parts into two
// lists: those taken at once and those that wait for a restart. Both lists are compared whole, so
// a part that is missing, extra or in the wrong list fails its case. The two plain tests at the
// end pass such lists on, to ReloadReport for its text and to Adopt for the options it updates.
struct ChangeCase {
  const char* what;
  std::function<void(HostOptions&)> change;
  std::vector<std::string> applied;
  std::vector<std::string> needRestart;
};

class SettingsReloadTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(SettingsReloadTest, SaysWhatChangedAndWhatNeedsARestart) {
  HostOptions before;
  // One domain is there from the start, so that a case can add a second to an existing recipients
  // check or clear the list and leave none.
  before.acceptDomains = {"example.test"};
  HostOptions after = before;
  GetParam().change(after);
  const auto changes = ChangesBetween(before, after);
  EXPECT_EQ(changes.applied, GetParam().applied);
  EXPECT_EQ(changes.needRestart, GetParam().needRestart);
}

// The host is all that is set: the baseline has no policies, so one entry of any kind makes the
// lists differ.
PolicyOption PolicyAt(const char* host) {
  PolicyOption option;
  option.address.Host = host;
  return option;
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SettingsReloadTest,
    ::testing::Values(
        ChangeCase{"nothing", [](HostOptions&) {}, {}, {}},
        ChangeCase{"a domain",
                   [](HostOptions& o) { o.acceptDomains.push_back("b.test"); },
                   {"recipients"},
                   {}},
        ChangeCase{"the recipients file",
                   [](HostOptions& o) { o.acceptRecipients = "/etc/r"; },
                   {"recipients"},
                   {}},
        // Workers started without a recipients check have none to change.
        ChangeCase{"every recipient now",
                   [](HostOptions& o) { o.acceptDomains.clear(); },
                   {},
                   {"recipients"}},
        ChangeCase{
            "a limit", [](HostOptions& o) { o.limits.MessagesPerMinute = 3; }, {"limits"}, {}},
        ChangeCase{"an exempt network",
                   [](HostOptions& o) { o.limits.Exempt.push_back("10.0.0.0/8"); },
                   {"limits"},
                   {}},
        ChangeCase{"a policy server",
                   [](HostOptions& o) { o.policies.push_back(PolicyAt("a")); },
                   {"policy"},
                   {}},
        ChangeCase{"the port", [](HostOptions& o) { o.ServerPort = 2525; }, {}, {"listen"}},
        ChangeCase{"a property", [](HostOptions& o) { o.Timeout = 30; }, {}, {"properties"}},
        ChangeCase{"workers", [](HostOptions& o) { o.workers = 4; }, {}, {"workers"}},
        ChangeCase{"events", [](HostOptions& o) { o.events = EventFormat::Json; }, {}, {"events"}},
        ChangeCase{"hostname", [](HostOptions& o) { o.hostname = "mx.test"; }, {}, {"hostname"}},
        ChangeCase{
            "a certificate path", [](HostOptions& o) { o.tls.KeyFile = "/k.pem"; }, {}, {"tls"}},
        ChangeCase{"the users file", [](HostOptions& o) { o.authUsers = "/u"; }, {}, {"auth"}},
        ChangeCase{"limits and the port",
                   [](HostOptions& o) {
                     // Two parts in one edit: the limits are still applied although LocalIP,
                     // reported as "listen" like the port, has to wait.
                     o.limits.RecipientsPerMinute = 1;
                     o.LocalIP = "127.0.0.2";
                   },
                   {"limits"},
                   {"listen"}}),
    [](const auto& param) {
      // GoogleTest takes only letters, digits and underscores here, and no name twice: "a domain"
      // becomes "a_domain".
      std::string name;
      // The cast below matters because isalnum is undefined for a negative char.
      for (const char c : std::string(param.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(SettingsReportTest, NamesTheFileWhatChangedAndWhatNeedsARestart) {
  // With nothing left for a restart, the text ends after the applied parts.
  EXPECT_EQ(ReloadReport("s.json", {{"limits", "policy"}, {}}),
            "settings reloaded from s.json: limits, policy");
  EXPECT_EQ(ReloadReport("s.json", {{}, {"listen"}}),
            "settings reloaded from s.json: nothing changed; changed but needs a restart (kept "
            "as they were): listen");
}

TEST(SettingsAdoptTest, TakesOnlyWhatWasApplied) {
  HostOptions current;
  HostOptions after;
  after.limits.MessagesPerMinute = 3;
  after.workers = 4;
  Adopt(current, after, ChangesBetween(current, after));
  EXPECT_EQ(current.limits.MessagesPerMinute, 3u);
  // The new options ask for 4, but workers are in needRestart, so the default of 1 stays.
  EXPECT_EQ(current.workers, 1);
}

}  // namespace
}  // namespace smtp::host
