// MAIL and RCPT arguments of an extended session, read: path, parameters, and the verdict.
#include "SMTPServer/protocol/MailArgument.h"

#include <gtest/gtest.h>

#include <string>

namespace smtp {
namespace {

using Verdict = MailArgument::Verdict;

// Feeds ReadMailArgument the text that follows MAIL or RCPT and checks the verdict, the path and
// the parameters it reads. A Case pairs an argument and a role with the expected outcome, and one
// loop runs through the table. The role matters: it decides the prefix, FROM or TO, whether an
// empty path is allowed, and which parameters are offered. A second test looks at the values kept
// from a good argument and at what is left when none are given.
struct Case {
  const char* argument;
  PathRole role;
  Verdict verdict;
  const char* path;  // checked when the verdict is not Syntax
};

TEST(MailArgumentTest, Verdicts) {
  const auto S = PathRole::Sender;
  const auto R = PathRole::Recipient;
  // Verdicts rank when faults meet: "SIZE=99999999 RET=HDRS" is over the limit but yields
  // NotRecognized, and any unreadable part yields Syntax. SIZE may have 20 digits, so
  // 99999999999999999999 is TooBig, while 123456789012345678901 has 21 and is Syntax. Inside
  // quotes a space or ">" belongs to the path, as in "a b>"@x; outside them a space makes the path
  // unreadable.
  const Case cases[] = {
      {"FROM:<a@x>", S, Verdict::Ok, "a@x"},
      {"from:<a@x>", S, Verdict::Ok, "a@x"},
      {"FROM: <a@x>", S, Verdict::Ok, "a@x"},
      {"FROM:<>", S, Verdict::Ok, ""},
      {"FROM:<\"a b>\"@x> BODY=8BITMIME", S, Verdict::Ok, "\"a b>\"@x"},
      {"FROM:<@relay:a@x>", S, Verdict::Ok, "@relay:a@x"},
      {"FROM:<a@x> SIZE=67108864 BODY=7bit SMTPUTF8", S, Verdict::Ok, "a@x"},
      {"FROM:<a@x>  SIZE=1  ", S, Verdict::Ok, "a@x"},
      {"FROM:<a@x> SIZE=0", S, Verdict::Ok, "a@x"},
      {"FROM:<a@x> body=binarymime", S, Verdict::Ok, "a@x"},
      {"TO:<b@y>", R, Verdict::Ok, "b@y"},
      {"to:<Postmaster>", R, Verdict::Ok, "Postmaster"},
      // 552: declared over the limit, 64 bits and beyond included.
      {"FROM:<a@x> SIZE=67108865", S, Verdict::TooBig, "a@x"},
      {"FROM:<a@x> SIZE=18446744073709551615", S, Verdict::TooBig, "a@x"},
      {"FROM:<a@x> SIZE=99999999999999999999", S, Verdict::TooBig, "a@x"},
      // 555: a parameter not offered, to either command.
      {"FROM:<a@x> RET=HDRS", S, Verdict::NotRecognized, "a@x"},
      {"FROM:<a@x> AUTH=<>", S, Verdict::NotRecognized, "a@x"},
      {"TO:<b@y> NOTIFY=NEVER", R, Verdict::NotRecognized, "b@y"},
      {"TO:<b@y> SIZE=1", R, Verdict::NotRecognized, "b@y"},
      {"FROM:<a@x> SIZE=99999999 RET=HDRS", S, Verdict::NotRecognized, "a@x"},
      // 501: cannot be read.
      {"", S, Verdict::Syntax, ""},
      {"FROM:", S, Verdict::Syntax, ""},
      {"FROM:a@x", S, Verdict::Syntax, ""},
      {"FROM:<a@x", S, Verdict::Syntax, ""},
      {"FROM:<a @x>", S, Verdict::Syntax, ""},
      {"FROM:<a@x>SIZE=1", S, Verdict::Syntax, ""},
      {"TO:<b@y>", S, Verdict::Syntax, ""},
      {"FROM:<a@x>", R, Verdict::Syntax, ""},
      {"TO:<>", R, Verdict::Syntax, ""},
      {"FROM:<a@x> SIZE=", S, Verdict::Syntax, ""},
      {"FROM:<a@x> SIZE", S, Verdict::Syntax, ""},
      {"FROM:<a@x> SIZE=12k", S, Verdict::Syntax, ""},
      {"FROM:<a@x> SIZE=-1", S, Verdict::Syntax, ""},
      {"FROM:<a@x> SIZE=123456789012345678901", S, Verdict::Syntax, ""},
      {"FROM:<a@x> SIZE=1 SIZE=2", S, Verdict::Syntax, ""},
      {"FROM:<a@x> BODY=7BIT body=8BITMIME", S, Verdict::Syntax, ""},
      {"FROM:<a@x> BODY=BINARY", S, Verdict::Syntax, ""},
      {"FROM:<a@x> BODY", S, Verdict::Syntax, ""},
      {"FROM:<a@x> SMTPUTF8=yes", S, Verdict::Syntax, ""},
      {"FROM:<a@x> =1", S, Verdict::Syntax, ""},
      {"FROM:<a@x> -X=1", S, Verdict::Syntax, ""},
      {"FROM:<a@x> X=a=b", S, Verdict::Syntax, ""},
      {"TO:<b@y> X=", R, Verdict::Syntax, ""},
      // A fault of reading outweighs one of offering, wherever it comes.
      {"FROM:<a@x> RET=HDRS SIZE=x", S, Verdict::Syntax, ""},
  };
  for (const Case& c : cases) {
    // Adds the argument to a failure message, since the table has many rows and one EXPECT.
    SCOPED_TRACE(c.argument);
    const MailArgument read = ReadMailArgument(c.argument, c.role);
    EXPECT_EQ(read.Result, c.verdict);
    if (c.verdict != Verdict::Syntax) {
      EXPECT_EQ(read.Path, c.path);
    }
  }
}

// A parameter is kept twice: as sent in Parameters, where "size" stays in lower case, and as a
// value read from it in Size, Body and Utf8, whatever the case of its letters.
TEST(MailArgumentTest, WhatTheParametersSay) {
  const MailArgument read =
      ReadMailArgument("FROM:<a@x> size=1000 BODY=8bitmime SMTPUTF8", PathRole::Sender);
  ASSERT_EQ(read.Result, Verdict::Ok);
  EXPECT_EQ(read.Size, 1000u);
  EXPECT_EQ(read.Body, BodyType::EightBitMime);
  EXPECT_TRUE(read.Utf8);
  // Must stop on failure, because the lines below read elements 0 and 2.
  ASSERT_EQ(read.Parameters.size(), 3u);
  EXPECT_EQ(read.Parameters[0].Keyword, "size");
  EXPECT_EQ(read.Parameters[0].Value, "1000");
  EXPECT_EQ(read.Parameters[2].Keyword, "SMTPUTF8");
  // A keyword without "=" has an empty value, which is the form SMTPUTF8 needs; "SMTPUTF8=yes" is
  // a Syntax fault in the table above.
  EXPECT_EQ(read.Parameters[2].Value, "");

  EXPECT_EQ(ReadMailArgument("FROM:<a@x> BODY=BinaryMIME", PathRole::Sender).Body,
            BodyType::BinaryMime);

  // Without parameters Body is Unstated rather than 7BIT, so a caller can tell a client that said
  // nothing from one that said 7BIT.
  const MailArgument bare = ReadMailArgument("FROM:<a@x>", PathRole::Sender);
  EXPECT_FALSE(bare.Size);
  EXPECT_EQ(bare.Body, BodyType::Unstated);
  EXPECT_FALSE(bare.Utf8);
  EXPECT_TRUE(bare.Parameters.empty());
}

}  // namespace
}  // namespace smtp
