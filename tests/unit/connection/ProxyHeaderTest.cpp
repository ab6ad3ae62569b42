// The PROXY header reader alone: both versions, every field, every split, and its bounds.
#include "SMTPServer/connection/ProxyHeader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SMTPServer/wire/Limits.h"
#include "tests/unit/ProxyHeaders.h"

namespace smtp::test {
namespace {

using Status = ProxyHeader::Status;

// A TLV as version 2 frames it: type, two bytes of length, value.
std::string Tlv(uint8_t type, const std::string& value) {
  std::string tlv(1, static_cast<char>(type));
  // High byte first, as the header format has it: 300 bytes give 01 2c, since 300 = 1 * 256 + 44.
  // A value over 65535 bytes would not fit the two bytes.
  tlv += static_cast<char>(value.size() >> 8);
  tlv += static_cast<char>(value.size() & 0xff);
  return tlv + value;
}

struct Valid {
  const char* label;
  std::string header;
  // The ends it names ("address port"), or empty for the connection's own.
  std::string client, server;
};

std::vector<Valid> ValidHeaders() {
  // The longest TCP6 line has 11 + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 = 104 bytes, still under the
  // bound of 107. A UNIX block is two paths of 108 bytes, 216 in all; it is accepted but gives no
  // ends. In "v2 at the bound" 16 bytes of fixed part, 12 of addresses and 3 of TLV frame are
  // subtracted, so that the value fills the header up to exactly MaxProxyHeader.
  return {
      {"v1 TCP4", "PROXY TCP4 203.0.113.7 198.51.100.1 40001 25\r\n", "203.0.113.7 40001",
       "198.51.100.1 25"},
      {"v1 TCP6, written long", "PROXY TCP6 2001:DB8:0:0:0:0:0:7 2001:db8::1 40001 587\r\n",
       "2001:db8::7 40001", "2001:db8::1 587"},
      {"v1 TCP6, IPv4-mapped", "PROXY TCP6 ::ffff:203.0.113.7 ::1 0 65535\r\n",
       "::ffff:203.0.113.7 0", "::1 65535"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "", ""},
      {"v1 UNKNOWN with what follows ignored", "PROXY UNKNOWN ffff::1 x:: 1 2 and more \x01\r\n",
       "", ""},
      {"v1 at its longest",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535"},
      {"v2 PROXY over IPv4", ProxyV2Inet4(), "203.0.113.7 40001", "198.51.100.1 25"},
      {"v2 PROXY over IPv6", ProxyV2(0x21, 0x21, Inet6Block), "2001:db8::7 40001",
       "2001:db8::1 587"},
      {"v2 TLVs skipped",
       ProxyV2Inet4(Tlv(0x02, "mx.example") + Tlv(0x05, std::string(300, 'u')) + Tlv(0x04, "")),
       "203.0.113.7 40001", "198.51.100.1 25"},
      {"v2 LOCAL", ProxyV2Local(), "", ""},
      {"v2 LOCAL with addresses and TLVs, ignored", ProxyV2(0x20, 0x11, Inet4Block, "\x04\0\0"), "",
       ""},
      {"v2 PROXY, family unspecified", ProxyV2(0x21, 0x00, {}), "", ""},
      {"v2 PROXY, UNIX addresses", ProxyV2(0x21, 0x31, std::vector<uint8_t>(216, 'p')), "", ""},
      {"v2 at the bound",
       ProxyV2Inet4(Tlv(0x04, std::string(limits::MaxProxyHeader - 16 - 12 - 3, 'n'))),
       "203.0.113.7 40001", "198.51.100.1 25"},
  };
}

std::string Describe(const std::optional<ProxyHeader::Ends>& ends, bool client) {
  if (!ends) return "";
  const SocketAddress& end = client ? ends->Client : ends->Server;
  return end.IP + " " + std::to_string(end.Port);
}

// Feeds text in pieces of the given sizes (the last piece takes the rest); returns how much of
// all of it the header took.
size_t FeedInPieces(ProxyHeader& header, const std::string& text, size_t piece) {
  size_t used = 0;
  // piece must not be 0, or the loop would not advance. substr cuts the last piece short by
  // itself: 10 bytes in pieces of 7 are fed as 7 and 3.
  for (size_t at = 0; at < text.size(); at += piece) {
    const size_t took = header.Feed(std::string_view(text).substr(at, piece));
    used += took;
    // Stops at the piece that decides the header, so used counts what the header took of it and
    // not the text left behind.
    if (header.Result() != Status::Incomplete) return used;
    // An undecided header must have taken the whole piece. Otherwise the bytes it left would be
    // lost, since the next round starts a full piece further on.
    EXPECT_EQ(took, std::min(piece, text.size() - at));
  }
  return used;
}

TEST(ProxyHeaderTest, ValidHeadersGiveTheirEndsAndStopAtTheirLastByteHoweverSplit) {
  const std::string behind = "EHLO client.example\r\n";
  for (const Valid& v : ValidHeaders()) {
    // Pieces of 1 split every field, 16 is the fixed part of version 2, v.header.size() ends an
    // arrival exactly at the header's end, and the last size brings the header and the text behind
    // it in one.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{16}, v.header.size(),
                         v.header.size() + behind.size()}) {
      SCOPED_TRACE(std::string(v.label) + ", pieces of " + std::to_string(piece));
      ProxyHeader header;
      const size_t used = FeedInPieces(header, v.header + behind, piece);
      ASSERT_EQ(header.Result(), Status::Complete) << header.Fault();
      // Taking one byte more would swallow the start of the client's first command; one less would
      // leave a header byte to be read as a command.
      EXPECT_EQ(used, v.header.size());
      EXPECT_EQ(Describe(header.Proxied(), true), v.client);
      EXPECT_EQ(Describe(header.Proxied(), false), v.server);
      EXPECT_EQ(header.Feed(behind), 0u);  // complete: it takes nothing more
    }
  }
}

struct Malformed {
  const char* label;
  std::string header;
  const char* fault;  // which part it is refused for
};

TEST(ProxyHeaderTest, MalformedHeadersAreRefusedForTheirFaultyFieldHoweverSplit) {
  const std::string v4 = " 203.0.113.7 198.51.100.1 40001 25\r\n";
  // Fields are counted before they are read, which separates two similar cases: two spaces before
  // four good fields make seven fields and fail the count, while "v1 an empty field" makes six,
  // the right number, with nothing in the place of the source address. The block lengths miss by
  // one: 11 for the 12 bytes of IPv4, 215 for the 216 of UNIX.
  const std::vector<Malformed> cases = {
      {"a command instead", "EHLO client.example\r\n", "signature"},
      {"v1 signature in lower case", "proxy TCP4" + v4, "signature"},
      {"v1 signature without its space", "PROXYTCP4" + v4, "signature"},
      {"v1 protocol unknown", "PROXY UDP4" + v4, "protocol"},
      {"v1 protocol in lower case", "PROXY tcp4" + v4, "protocol"},
      {"v1 protocol alone", "PROXY TCP4\r\n", "field count"},
      {"v1 a field missing", "PROXY TCP4 203.0.113.7 198.51.100.1 40001\r\n", "field count"},
      {"v1 a field too many", "PROXY TCP4 203.0.113.7 198.51.100.1 40001 25 9\r\n", "field count"},
      {"v1 a trailing space", "PROXY TCP4 203.0.113.7 198.51.100.1 40001 25 \r\n", "field count"},
      {"v1 two spaces", "PROXY TCP4  203.0.113.7 198.51.100.1 40001 25\r\n", "field count"},
      {"v1 an empty field", "PROXY TCP4  198.51.100.1 40001 25\r\n", "source address"},
      {"v1 source not an address", "PROXY TCP4 203.0.113 198.51.100.1 40001 25\r\n",
       "source address"},
      {"v1 source with a leading zero", "PROXY TCP4 203.0.113.07 198.51.100.1 40001 25\r\n",
       "source address"},
      {"v1 source of the other family", "PROXY TCP4 ::1 198.51.100.1 40001 25\r\n",
       "source address"},
      {"v1 TCP6 with IPv4 addresses", "PROXY TCP6" + v4, "source address"},
      {"v1 destination not an address", "PROXY TCP4 203.0.113.7 198.51.100.256 40001 25\r\n",
       "destination address"},
      {"v1 destination IPv6 with two folds", "PROXY TCP6 ::1 1::2::3 40001 25\r\n",
       "destination address"},
      {"v1 source port too large", "PROXY TCP4 203.0.113.7 198.51.100.1 65536 25\r\n",
       "source port"},
      {"v1 source port with a leading zero", "PROXY TCP4 203.0.113.7 198.51.100.1 04001 25\r\n",
       "source port"},
      {"v1 source port signed", "PROXY TCP4 203.0.113.7 198.51.100.1 +4001 25\r\n", "source port"},
      {"v1 destination port not a number", "PROXY TCP4 203.0.113.7 198.51.100.1 40001 smtp\r\n",
       "destination port"},
      {"v1 bare LF", "PROXY TCP4 203.0.113.7 198.51.100.1 40001 25\n", "line end"},
      {"v1 CR inside", "PROXY TCP4 203.0.113.7 198.51.100.1 40001 2\r5\r\n", "destination port"},
      {"v2 signature", ProxyV2Signature.substr(0, 11) + "X" + ProxyV2Inet4().substr(12),
       "signature"},
      {"v2 version 1", ProxyV2(0x11, 0x11, Inet4Block), "version"},
      {"v2 version 3", ProxyV2(0x31, 0x11, Inet4Block), "version"},
      {"v2 command 2", ProxyV2(0x22, 0x11, Inet4Block), "command"},
      {"v2 family 4", ProxyV2(0x21, 0x41, Inet4Block), "address family"},
      {"v2 transport 3", ProxyV2(0x21, 0x13, Inet4Block), "transport"},
      {"v2 IPv4 over datagrams", ProxyV2(0x21, 0x12, Inet4Block), "transport"},
      {"v2 IPv6, transport unspecified", ProxyV2(0x21, 0x20, Inet6Block), "transport"},
      {"v2 length shorter than IPv4 addresses", ProxyV2(0x21, 0x11, Inet4Block, "", 11), "length"},
      {"v2 IPv6 length of IPv4 addresses", ProxyV2(0x21, 0x21, Inet4Block), "length"},
      {"v2 UNIX addresses cut short", ProxyV2(0x21, 0x31, std::vector<uint8_t>(215, 'p')),
       "length"},
  };
  for (const Malformed& m : cases) {
    for (size_t piece : {size_t{1}, m.header.size()}) {
      SCOPED_TRACE(std::string(m.label) + ", pieces of " + std::to_string(piece));
      ProxyHeader header;
      FeedInPieces(header, m.header, piece);
      EXPECT_EQ(header.Result(), Status::Invalid);
      EXPECT_EQ(std::string(header.Fault()).find(m.fault), 0u) << header.Fault();
      EXPECT_FALSE(header.Proxied());
      // Even a valid header is not taken after a refusal; a client cannot start over on the same
      // reader.
      EXPECT_EQ(header.Feed("PROXY UNKNOWN\r\n"), 0u);  // refused: it stays so
      EXPECT_EQ(header.Result(), Status::Invalid);
    }
  }
}

TEST(ProxyHeaderTest, ANonHeaderIsRefusedAtItsFirstWrongByte) {
  // Each text ends at its wrong byte, the 1st, the 5th and the 6th, so the refusal cannot have
  // waited for a line end or a full signature.
  for (const std::string& text :
       {std::string("E"), std::string("PROXZ"), ProxyV2Signature.substr(0, 5) + "x"}) {
    SCOPED_TRACE(text);
    ProxyHeader header;
    header.Feed(text);
    EXPECT_EQ(header.Result(), Status::Invalid);
  }
}

TEST(ProxyHeaderTest, HeadersPastTheirBoundAreRefusedBeforeTheirEnd) {
  // Version 1: 107 bytes with the CR LF; the 107th byte without the line's end is too many.
  const std::string longest = "PROXY UNKNOWN " + std::string(107 - 16, 'x');
  ProxyHeader atBound;
  EXPECT_EQ(atBound.Feed(longest + "\r\n"), 107u);
  EXPECT_EQ(atBound.Result(), Status::Complete);
  ProxyHeader over;  // one byte longer: its LF would be the 108th
  over.Feed(longest + "x\r\n");
  EXPECT_EQ(over.Result(), Status::Invalid);
  EXPECT_EQ(std::string(over.Fault()).find("length"), 0u) << over.Fault();
  ProxyHeader endless;  // a line that never ends is refused at the bound, not kept
  // The protocol is wrong from the start, yet 107 bytes are taken: past the signature, a version 1
  // line is judged at its end or at the bound, whichever comes first.
  EXPECT_EQ(FeedInPieces(endless, "PROXY " + std::string(1000, 'x'), 1), 107u);
  EXPECT_EQ(endless.Result(), Status::Invalid);

  // Version 2: refused as soon as its length is read, one byte past the bound.
  const size_t tlvRoom = limits::MaxProxyHeader - 16 - Inet4Block.size();
  ProxyHeader v2over;
  // The announced length makes the whole header MaxProxyHeader + 1 bytes. Just the 16 fixed bytes
  // are fed, so it is the length field that is refused and not the amount received.
  v2over.Feed(ProxyV2(0x21, 0x11, Inet4Block, "", static_cast<int>(Inet4Block.size() + tlvRoom + 1))
                  .substr(0, 16));
  EXPECT_EQ(v2over.Result(), Status::Invalid);
  EXPECT_EQ(std::string(v2over.Fault()).find("length"), 0u) << v2over.Fault();
  ProxyHeader v2largest;  // 65535, the largest the field holds
  // A LOCAL header, whose content is ignored, is held to the bound too. With the 16 fixed bytes it
  // would have 65551, which a 16-bit sum would turn into 15.
  v2largest.Feed(ProxyV2(0x20, 0x00, {}, "", 65535));
  EXPECT_EQ(v2largest.Result(), Status::Invalid);
}

TEST(ProxyHeaderTest, AnUnfinishedHeaderWaitsForMore) {
  // Three places to wait at: a CR without its LF, 27 of the 16 + 12 = 28 bytes, and a signature
  // with no length yet to go by.
  for (const std::string& part : {std::string("PROXY TCP4 203.0.113.7 198.51.100.1 40001 25\r"),
                                  ProxyV2Inet4().substr(0, 27), ProxyV2Signature}) {
    ProxyHeader header;
    EXPECT_EQ(header.Feed(part), part.size());
    EXPECT_EQ(header.Result(), Status::Incomplete);
  }
}

}  // namespace
}  // namespace smtp::test
