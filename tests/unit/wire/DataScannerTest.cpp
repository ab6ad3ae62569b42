// The data scanner reused: each Begin starts a message afresh, whatever the last one left.
#include "SMTPServer/wire/DataScanner.h"

#include <gtest/gtest.h>

#include <string>

namespace smtp {
namespace {

TEST(DataScannerTest, BeginStartsAfreshAfterAnOversizedMessage) {
  DataScanner scanner;
  std::string body;
  scanner.Begin(4);
  scanner.Consume("far too long\r\n", body);
  auto result = scanner.Consume("still\r\n.\r\n", body);  // past the limit: no longer held
  ASSERT_TRUE(result.ended);
  EXPECT_TRUE(scanner.TooBig());

  body.clear();
  scanner.Begin(64);
  result = scanner.Consume("..dot\r\nfits\r\n.\r\n", body);
  EXPECT_TRUE(result.ended);
  EXPECT_FALSE(scanner.TooBig());
  EXPECT_EQ(body, ".dot\r\nfits");
}

}  // namespace
}  // namespace smtp
