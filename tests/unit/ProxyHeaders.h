// ProxyHeaders - PROXY headers of both versions as a balancer writes them, for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace smtp::test {

inline const std::string ProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// A version 2 header: the version and command byte, the family and transport byte, the address
// block and anything after it (TLVs), with the length that covers both unless length is given.
inline std::string ProxyV2(uint8_t versionCommand, uint8_t familyTransport,
                           const std::vector<uint8_t>& block, const std::string& tlvs = "",
                           int length = -1) {
  const size_t n = length >= 0 ? static_cast<size_t>(length) : block.size() + tlvs.size();
  std::string header = ProxyV2Signature;
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(familyTransport);
  header += static_cast<char>(n >> 8);
  header += static_cast<char>(n & 0xff);
  header.append(block.begin(), block.end());
  return header + tlvs;
}

// 203.0.113.7 port 40001 to 198.51.100.1 port 25, TCP over IPv4.
inline const std::vector<uint8_t> Inet4Block = {203, 0, 113, 7, 198, 51, 100, 1, 0x9c, 0x41, 0, 25};
// 2001:db8::7 port 40001 to 2001:db8::1 port 587, TCP over IPv6.
inline const std::vector<uint8_t> Inet6Block = {
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
    0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9c, 0x41, 0x02, 0x4b};

inline std::string ProxyV2Inet4(const std::string& tlvs = "") {
  return ProxyV2(0x21, 0x11, Inet4Block, tlvs);
}
// The balancer's own health check: LOCAL, no addresses.
inline std::string ProxyV2Local() {
  return ProxyV2(0x20, 0x00, {});
}

}  // namespace smtp::test
