// OpenSslBase64 - strict base64: what decodes, to what, and what is refused.
#include "os/OpenSslBase64.h"

#include <gtest/gtest.h>

#include <string>

namespace smtp::os {
namespace {

TEST(OpenSslBase64Test, DecodesPlainBase64AndNothingElse) {
  struct Case {
    const char* text;
    bool valid;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"AGJvYgBzZWNyZXQ=", true, std::string("\0bob\0secret", 11)},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"YQ", false, ""},           // padding missing
      {"YQ=", false, ""},          // padding short
      {"Y===", false, ""},         // three "=" pad nothing
      {"====", false, ""},         // padding alone
      {"YQ==YQ==", false, ""},     // padding inside
      {"YW Jj", false, ""},        // a space (OpenSSL alone skips it)
      {" YWJj", false, ""},        // leading white space
      {"YWJj\n", false, ""},       // a line end
      {"YWJj-YWJj", false, ""},    // a dash (OpenSSL alone ends there)
      {"YW_j", false, ""},         // the URL-safe alphabet is another
      {"YWJj*", false, ""},        // a stray letter
      {"\xc3\xa4YWJ", false, ""},  // bytes beyond ASCII
  };
  const OpenSslBase64& codec = OpenSslBase64::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SecretText decoded("left over");
    EXPECT_EQ(codec.Decode(c.text, decoded), c.valid);
    EXPECT_EQ(decoded.View(), c.bytes);
  }
}

TEST(OpenSslBase64Test, EncodeIsWhatDecodeReads) {
  for (const std::string& bytes : {std::string(), std::string("\0", 1), std::string("ab"),
                                   std::string(9216, '\xff'), std::string("\0bob\0secret", 11)}) {
    SecretText decoded;
    const std::string text = OpenSslBase64::Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    ASSERT_TRUE(OpenSslBase64::Instance().Decode(text, decoded)) << text;
    EXPECT_EQ(decoded.View(), bytes);
  }
}

}  // namespace
}  // namespace smtp::os
