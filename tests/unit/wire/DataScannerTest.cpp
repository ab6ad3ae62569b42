// The scanner's own contract, apart from any session: Begin starts a message afresh, whatever
// the one before it left.
#include "SMTPServer/wire/DataScanner.h"

#include <gtest/gtest.h>

#include <string>

namespace smtp {
namespace {

TEST(DataScannerTest, BeginStartsAfreshAfterAnOversizedMessage) {
  DataScanner scanner;
  std::string body;
  scanner.Begin(4);
  // In two pieces: the second finds the first already past the limit.
  EXPECT_FALSE(scanner.Consume("too long a line\r\n", body).ended);
  EXPECT_TRUE(scanner.Consume("and more\r\n.\r\n", body).ended);
  EXPECT_TRUE(scanner.TooBig());
  EXPECT_EQ(body, "");  // released once it could no longer fit
  body.clear();
  scanner.Begin(100);
  EXPECT_TRUE(scanner.Consume("fits\r\n.\r\n", body).ended);
  EXPECT_FALSE(scanner.TooBig());
  EXPECT_EQ(body, "fits");
}

}  // namespace
}  // namespace smtp
