// The one address syntax: what it reads, what it refuses and why, and that Text reads back.
#include "SMTPServer/types/EndpointAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace smtp::test {
namespace {

using Kind = EndpointAddress::Kind;

TEST(EndpointAddressTest, ReadsEachFormAndWritesItBack) {
  struct Case {
    const char* text;
    Kind family;
    const char* host;
    uint16_t port;
    const char* path;
  };
  for (const Case& c : {
           Case{"inet:127.0.0.1:10023", Kind::Inet, "127.0.0.1", 10023, ""},
           Case{"inet:policy.example.org:1", Kind::Inet, "policy.example.org", 1, ""},
           Case{"inet:[::1]:65535", Kind::Inet, "::1", 65535, ""},
           Case{"inet:[2001:db8::5]:25", Kind::Inet, "2001:db8::5", 25, ""},
           Case{"unix:/run/postgrey.sock", Kind::Unix, "", 0, "/run/postgrey.sock"},
           Case{"unix:relative:with:colons", Kind::Unix, "", 0, "relative:with:colons"},
       }) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto address = ParseEndpointAddress(c.text, &error);
    ASSERT_TRUE(address) << error;
    EXPECT_EQ(address->Family, c.family);
    EXPECT_EQ(address->Host, c.host);
    EXPECT_EQ(address->Port, c.port);
    EXPECT_EQ(address->Path, c.path);
    EXPECT_EQ(address->Text(), c.text);
  }
}

TEST(EndpointAddressTest, RefusesWhatItCannotReadSayingWhy) {
  struct Case {
    const char* text;
    const char* why;
  };
  for (const Case& c : {
           Case{"127.0.0.1:10023", "neither inet: nor unix:"},
           Case{"tcp:127.0.0.1:10023", "neither inet: nor unix:"},
           Case{"inet:127.0.0.1", "no port"},
           Case{"inet::10023", "no host"},
           Case{"inet:[]:10023", "no host"},
           Case{"inet:::1:10023", "brackets"},
           Case{"inet:[::1:10023", "unclosed"},
           Case{"inet:[::1]10023", "no port after"},
           Case{"inet:host:0", "1 to 65535"},
           Case{"inet:host:65536", "1 to 65535"},
           Case{"inet:host:10x", "1 to 65535"},
           Case{"inet:host:", "1 to 65535"},
           Case{"inet:host:-1", "1 to 65535"},
           Case{"unix:", "no path"},
       }) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseEndpointAddress(c.text, &error));
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

TEST(EndpointAddressTest, PortZeroOnlyWhereAllowed) {
  std::string error;
  const auto any = ParseEndpointAddress("inet:127.0.0.1:0", &error, true);
  ASSERT_TRUE(any) << error;
  EXPECT_EQ(any->Port, 0);
}

}  // namespace
}  // namespace smtp::test
