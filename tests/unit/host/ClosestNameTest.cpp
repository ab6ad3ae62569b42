// The known name a misspelt option or settings key is taken for, and when none is close enough.
#include "host/ClosestName.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace smtp::host {
namespace {

TEST(ClosestNameTest, EachEditCountsOnceAndCaseNotAtAll) {
  struct Case {
    std::string_view a, b;
    size_t distance;
  };
  const Case cases[] = {
      {"--port", "--port", 0},
      {"--prot", "--port", 1},  // two neighbours swapped
      {"timeout", "Timeout", 0},
      {"IncomingPath", "IncommingPath", 1},
      {"--max-connections", "--max-connection", 1},
      {"", "abc", 3},
      {"kitten", "sitting", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(ClosestNameTest, TheNearestIsGivenOnlyWhenItIsNearEnough) {
  const std::vector<std::string_view> options = {"--port", "--timeout", "--settings", "--events"};
  struct Case {
    std::string_view given;
    std::optional<std::string_view> closest;
  };
  const Case cases[] = {
      {"--prot", "--port"},        {"--setting", "--settings"}, {"--event", "--events"},
      {"--verbose", std::nullopt},  // a third of "--events" and more changed
      {"-p", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ClosestName(c.given, options), c.closest) << c.given;
  EXPECT_EQ(ClosestName("--port", {}), std::nullopt);
}

}  // namespace
}  // namespace smtp::host
