// Guid - text form.
#include "SMTPServer/control/Guid.h"

#include <cstdio>

namespace smtp {
namespace {

// Gives -1 for a character that is not a hex digit, which makes Parse reject the whole text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Guid::ToString() const {
  // The braced form takes 38 characters and a terminator, so 40 is enough.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1,
                Data2, Data3, Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6],
                Data4[7]);
  return text;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  // Braces come off only as a pair; a lone one leaves 37 characters, which the length check
  // refuses.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  // 32 hex digits with dashes after the 8th, 12th, 16th and 20th.
  std::array<uint8_t, 16> bytes{};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int value = HexDigit(text[i]);
    if (value < 0) return std::nullopt;
    // High digit first: "6C" gives 6, then 6 * 16 + 12 = 108. Dashes don't advance digit, so it
    // ends at 32, within the 16 bytes.
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] * 16 + value);
    ++digit;
  }
  Guid guid;
  // Shifts keep the text's order on a host of either endianness.
  guid.Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
               uint32_t{bytes[3]};
  guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (size_t i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

}  // namespace smtp
