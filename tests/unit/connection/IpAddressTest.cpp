// IPv4 and IPv6 text forms, and which addresses a network holds.
#include "SMTPServer/connection/IpAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace smtp::test {
namespace {

// Checks address and network parsing against tables of text. Parse gives an empty result for text
// it refuses, so the tests assert a result before they use it, and each row is traced by its own
// text. Accepted addresses are written out and read back, and networks are then asked whether they
// contain an address, across both families.
TEST(IpAddressTest, AddressesReadInAnyFormAreWrittenInTheirCanonicalOne) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  for (const Case& c : {
           // In 2001:0:0:1:0:0:0:1 the zero runs are two and three groups long, so the second is
           // shortened. Hex c000:0201 is the bytes 192, 0, 2, 1, hence the dotted ending under
           // ::ffff:, while under 64:ff9b:: the same bytes stay in hex as c000:201.
           Case{"127.0.0.1", "127.0.0.1"},
           Case{"0.0.0.0", "0.0.0.0"},
           Case{"255.255.255.255", "255.255.255.255"},
           Case{"::1", "::1"},
           Case{"::", "::"},
           Case{"0:0:0:0:0:0:0:1", "::1"},
           Case{"2001:DB8::0:1", "2001:db8::1"},
           Case{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
           Case{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
           Case{"2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0"},  // a lone zero group stays
           Case{"fe80::", "fe80::"},
           Case{"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
           Case{"::ffff:c000:0201", "::ffff:192.0.2.1"},
           Case{"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
       }) {
    SCOPED_TRACE(c.text);
    const auto address = IpAddress::Parse(c.text);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->Text(), c.canonical);
    // The canonical text must read back as an equal address, so writing loses nothing; an empty
    // result would compare unequal here.
    EXPECT_EQ(IpAddress::Parse(address->Text()), address);
  }
}

TEST(IpAddressTest, WhatIsNoAddressIsRefused) {
  // Many rows are one step from valid: 256 is one past an octet's range, and 1:2:3:4:5:6:7::8
  // already has its eight groups, leaving none for "::" to stand for. A dotted part may come only
  // at the end.
  for (const char* text : {"",
                           "1.2.3",
                           "1.2.3.4.5",
                           "1.2.3.256",
                           "01.2.3.4",
                           "1.2.3.4 ",
                           " 1.2.3.4",
                           "1..3.4",
                           "1.2.3.",
                           "a.b.c.d",
                           "-1.2.3.4",
                           ":",
                           ":::",
                           "1::2::3",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7",
                           "1:2:3:4:5:6:7::8",
                           "12345::",
                           "g::",
                           "::1.2.3",
                           "1.2.3.4::",
                           "::ffff:1.2.3.4:5",
                           ":1::",
                           "1::2:",
                           "localhost"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IpAddress::Parse(text));
  }
}

TEST(IpAddressTest, NetworksHoldTheAddressesUnderTheirPrefix) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  };
  for (const Case& c : {
           Case{"127.0.0.1", "127.0.0.1", true},
           Case{"127.0.0.1", "127.0.0.2", false},
           Case{"127.0.0.0/8", "127.255.0.9", true},
           Case{"127.0.0.0/8", "128.0.0.1", false},
           Case{"10.1.2.3/8", "10.200.0.1", true},  // bits past the prefix do not matter
           Case{"192.168.1.0/23", "192.168.0.77", true},
           Case{"192.168.1.0/23", "192.168.2.1", false},
           Case{"0.0.0.0/0", "203.0.113.9", true},
           Case{"0.0.0.0/0", "::1", false},
           Case{"::1", "::1", true},
           Case{"::1", "::2", false},
           Case{"::/0", "2001:db8::1", true},
           Case{"2001:db8::/32", "2001:db8:ffff::1", true},
           Case{"2001:db8::/33", "2001:db8:8000::1", false},
           Case{"127.0.0.0/8", "::ffff:127.0.0.1", true},  // a dual-stack socket's form
           Case{"::ffff:127.0.0.0/104", "127.9.9.9", true},
           Case{"127.0.0.1", "::1", false},
       }) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    const auto network = IpNetwork::Parse(c.network);
    ASSERT_TRUE(network);
    // The address is dereferenced without a check, so each one in the table must be text that
    // Parse accepts.
    EXPECT_EQ(network->Contains(*IpAddress::Parse(c.address)), c.inside);
  }
  // 33 and 129 are one past the 32 and 128 bits of their families. The prefix must be plain digits
  // without a leading zero, and may appear once, after a valid address.
  for (const char* text : {"127.0.0.0/33", "::/129", "127.0.0.0/", "127.0.0.0/08", "127.0.0.0/-1",
                           "/8", "127.0.0.0/8/8", "localhost/8"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IpNetwork::Parse(text));
  }
}

}  // namespace
}  // namespace smtp::test
