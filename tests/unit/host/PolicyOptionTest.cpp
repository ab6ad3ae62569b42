// One --policy as read: its stages, time-out and fail-open, and what it refuses.
#include "host/PolicyOption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace smtp::host {
namespace {

using Stage = PolicyStage;

// Only the address is required: left to itself, an option asks at RCPT, waits 10 seconds and does
// not fail open. Stages compare as a vector, so both their order and their number count;
// "mail,mail" must come out as one Mail, not two.
TEST(PolicyOptionTest, ReadsTheAddressAndWhatFollowsIt) {
  struct Case {
    const char* text;
    std::vector<Stage> stages;
    int seconds;
    bool failOpen;
  };
  for (const Case& c : {
           // The brackets in "[::1]:10040" keep the address's own colons apart from the one before
           // the port.
           Case{"inet:127.0.0.1:10023", {Stage::Rcpt}, 10, false},
           Case{"unix:/run/postgrey/socket,rcpt,data", {Stage::Rcpt, Stage::Data}, 10, false},
           Case{"inet:[::1]:10040,connect,helo,mail,eom,timeout=3,fail-open",
                {Stage::Connect, Stage::Helo, Stage::Mail, Stage::EndOfMessage},
                3,
                true},
           Case{"inet:h:1,mail,mail", {Stage::Mail}, 10, false},
       }) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto option = ParsePolicyOption(c.text, &error);
    ASSERT_TRUE(option) << error;
    EXPECT_EQ(option->stages, c.stages);
    EXPECT_EQ(option->timeout, std::chrono::seconds(c.seconds));
    EXPECT_EQ(option->failOpen, c.failOpen);
  }
}

// Bad values sit just outside the range (0 and 3601) or carry a unit (5s). A trailing comma leaves
// an empty last item, which is refused like a misspelt stage.
TEST(PolicyOptionTest, RefusesWhatItCannotReadSayingWhy) {
  struct Case {
    const char* text;
    const char* why;
  };
  for (const Case& c : {
           Case{"127.0.0.1:10023", "neither inet: nor unix:"},
           Case{"inet:127.0.0.1:10023,rctp", "\"rctp\" is none of"},
           Case{"inet:127.0.0.1:10023,timeout=0", "1 to 3600"},
           Case{"inet:127.0.0.1:10023,timeout=3601", "1 to 3600"},
           Case{"inet:127.0.0.1:10023,timeout=5s", "1 to 3600"},
           Case{"inet:127.0.0.1:10023,", "\"\" is none of"},
       }) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParsePolicyOption(c.text, &error));
    // The message quotes the whole option as given, not just the item at fault.
    EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace smtp::host
