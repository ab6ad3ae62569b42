// ProxyHeader - the two header versions, their fields, and the bounds of each.
#include "SMTPServer/connection/ProxyHeader.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "SMTPServer/connection/IpAddress.h"
#include "SMTPServer/wire/Limits.h"

namespace smtp {

namespace {

constexpr std::string_view V1Prefix = "PROXY ";
constexpr std::string_view V2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr size_t V2Fixed = 16;

// Version 2's fields (the high and low halves of its 13th and 14th bytes).
constexpr unsigned CommandLocal = 0x0, CommandProxy = 0x1;
// Families: 0 unspecified, 1 IPv4, 2 IPv6, 3 UNIX; transports: 0 unspecified, 1 stream, 2
// datagram.
constexpr unsigned FamilyInet = 0x1, FamilyInet6 = 0x2, FamilyUnix = 0x3;
constexpr unsigned TransportStream = 0x1, TransportDgram = 0x2;
// The address block of each family: both addresses, then both ports (IP families).
constexpr size_t InetBlock = 12, Inet6Block = 36, UnixBlock = 216;

std::optional<int32_t> Port(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<int32_t>(value);
}

int32_t PortAt(const std::string& bytes, size_t at) {
  return static_cast<int32_t>(static_cast<uint8_t>(bytes[at]) << 8 |
                              static_cast<uint8_t>(bytes[at + 1]));
}

// Whether what has come of the header so far agrees with the start of expected.
bool Begins(const std::string& head, std::string_view expected) {
  const size_t n = std::min(head.size(), expected.size());
  return std::string_view(head).substr(0, n) == expected.substr(0, n);
}

}  // namespace

size_t ProxyHeader::Fail(std::string_view fault, size_t used) {
  status_ = Status::Invalid;
  fault_ = fault;
  std::string().swap(head_);
  return used;
}

size_t ProxyHeader::Feed(std::string_view text) {
  size_t used = 0;
  while (used < text.size() && status_ == Status::Incomplete) {
    const std::string_view rest = text.substr(used);
    if (version_ == Version::Unknown) {
      if (rest[0] == V1Prefix[0]) {
        version_ = Version::V1;
      } else if (rest[0] == V2Signature[0]) {
        version_ = Version::V2;
      } else {
        return Fail("signature", used);
      }
    }
    used += version_ == Version::V1 ? FeedV1(rest) : FeedV2(rest);
  }
  return used;
}

size_t ProxyHeader::FeedV1(std::string_view text) {
  const size_t room = limits::MaxProxyLine - head_.size();
  const size_t lf = text.substr(0, room).find('\n');
  const size_t take = lf == std::string_view::npos ? std::min(text.size(), room) : lf + 1;
  head_.append(text.substr(0, take));
  if (!Begins(head_, V1Prefix)) return Fail("signature", take);
  if (lf != std::string_view::npos) {
    ReadLine();
  } else if (head_.size() == limits::MaxProxyLine) {
    Fail("length: no CR LF within 107 bytes", take);
  }
  return take;
}

void ProxyHeader::ReadLine() {
  std::string_view line = head_;
  if (line.size() < 2 || line[line.size() - 2] != '\r') {
    Fail("line end: LF without CR", 0);
    return;
  }
  line = line.substr(V1Prefix.size(), line.size() - V1Prefix.size() - 2);
  const size_t space = line.find(' ');
  const std::string_view protocol = line.substr(0, space);
  if (protocol == "UNKNOWN") {  // whatever follows it is ignored
    status_ = Status::Complete;
    std::string().swap(head_);
    return;
  }
  const bool v6 = protocol == "TCP6";
  if (!v6 && protocol != "TCP4") return (void)Fail("protocol", 0);
  // Four fields, each after a single space.
  std::array<std::string_view, 4> fields;
  size_t count = 0;
  for (size_t from = space; from != std::string_view::npos; ++count) {
    if (count == fields.size()) return (void)Fail("field count", 0);
    const size_t next = line.find(' ', from + 1);
    fields[count] = line.substr(from + 1, next == std::string_view::npos ? next : next - from - 1);
    from = next;
  }
  if (count != fields.size()) return (void)Fail("field count", 0);
  const auto source = IpAddress::Parse(fields[0]);
  if (!source || source->V6 != v6) return (void)Fail("source address", 0);
  const auto destination = IpAddress::Parse(fields[1]);
  if (!destination || destination->V6 != v6) return (void)Fail("destination address", 0);
  const auto sourcePort = Port(fields[2]);
  if (!sourcePort) return (void)Fail("source port", 0);
  const auto destinationPort = Port(fields[3]);
  if (!destinationPort) return (void)Fail("destination port", 0);
  proxied_ = Ends{{source->Text(), *sourcePort}, {destination->Text(), *destinationPort}};
  status_ = Status::Complete;
  std::string().swap(head_);
}

size_t ProxyHeader::FeedV2(std::string_view text) {
  if (head_.size() < V2Fixed) {
    const size_t take = std::min(V2Fixed - head_.size(), text.size());
    head_.append(text.substr(0, take));
    if (!Begins(head_, V2Signature)) return Fail("signature", take);
    if (head_.size() == V2Fixed) ReadFixed();
    return take;
  }
  const size_t take = std::min(remaining_, text.size());
  const size_t stored = head_.size() - V2Fixed;
  if (stored < addressBytes_) head_.append(text.substr(0, std::min(take, addressBytes_ - stored)));
  remaining_ -= take;
  if (remaining_ == 0) ReadBlock();
  return take;
}

void ProxyHeader::ReadFixed() {
  const auto versionCommand = static_cast<uint8_t>(head_[12]);
  const auto familyTransport = static_cast<uint8_t>(head_[13]);
  const size_t length = static_cast<size_t>(PortAt(head_, 14));
  if (versionCommand >> 4 != 0x2) return (void)Fail("version", 0);
  const unsigned command = versionCommand & 0xf;
  if (command != CommandLocal && command != CommandProxy) return (void)Fail("command", 0);
  if (V2Fixed + length > limits::MaxProxyHeader) return (void)Fail("length: over the bound", 0);
  remaining_ = length;
  if (command == CommandProxy) {
    // LOCAL ignores the family and the addresses; PROXY must name them in a known form.
    const unsigned family = familyTransport >> 4;
    const unsigned transport = familyTransport & 0xf;
    if (family > FamilyUnix) return (void)Fail("address family", 0);
    if (transport > TransportDgram) return (void)Fail("transport", 0);
    const bool ip = family == FamilyInet || family == FamilyInet6;
    if (ip && transport != TransportStream) return (void)Fail("transport", 0);
    const size_t block = family == FamilyInet    ? InetBlock
                         : family == FamilyInet6 ? Inet6Block
                         : family == FamilyUnix  ? UnixBlock
                                                 : 0;
    if (length < block) return (void)Fail("length: shorter than the addresses", 0);
    if (ip) addressBytes_ = block;
  }
  if (remaining_ == 0) ReadBlock();
}

void ProxyHeader::ReadBlock() {
  status_ = Status::Complete;
  const auto* block = reinterpret_cast<const uint8_t*>(head_.data() + V2Fixed);
  if (addressBytes_ == InetBlock) {
    proxied_ = Ends{{IpAddress::V4(block).Text(), PortAt(head_, V2Fixed + 8)},
                    {IpAddress::V4(block + 4).Text(), PortAt(head_, V2Fixed + 10)}};
  } else if (addressBytes_ == Inet6Block) {
    proxied_ = Ends{{IpAddress::V6Of(block).Text(), PortAt(head_, V2Fixed + 32)},
                    {IpAddress::V6Of(block + 16).Text(), PortAt(head_, V2Fixed + 34)}};
  }
  std::string().swap(head_);
}

}  // namespace smtp
