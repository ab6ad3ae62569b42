// IpAddress - text forms of IPv4 and IPv6 addresses, and network membership.
#include "SMTPServer/connection/IpAddress.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace smtp {

namespace {

// Turns address text into bytes and back, and tests whether an address lies in a network. A colon
// decides the family: text without one goes to ParseV4, the rest to ParseV6, which splits at "::"
// and lets ParseGroups read each side. Membership compares both families as 16 bytes, with IPv4
// placed behind this prefix, which Text also looks for. The parsers may leave partial output when
// they fail, so callers use it only after success.
constexpr std::array<uint8_t, 12> MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal number of 1 to maxDigits digits without a leading zero (but "0"), at most max.
std::optional<unsigned> Decimal(std::string_view text, size_t maxDigits, unsigned max) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  // Some parsers read "010" as octal 8, so the ambiguous form is refused.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses text that only starts with digits, such as "12a"; from_chars takes no
  // sign for an unsigned value, so "+1" fails too.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

bool ParseV4(std::string_view text, uint8_t* out) {
  for (size_t part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    const bool last = part == 3;
    // A dot must follow parts 0 to 2 and none may follow part 3: "1.2.3" fails at its third part,
    // "1.2.3.4.5" at its fourth.
    if (last != (dot == std::string_view::npos)) return false;
    const auto value = Decimal(text.substr(0, dot), 3, 255);
    if (!value) return false;
    out[part] = static_cast<uint8_t>(*value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return true;
}

// IPv4 addresses as their IPv4-mapped IPv6 form, so that both families compare alike.
IpAddress Mapped(const IpAddress& address) {
  if (address.V6) return address;
  IpAddress mapped;
  mapped.V6 = true;
  std::copy(MappedPrefix.begin(), MappedPrefix.end(), mapped.Bytes.begin());
  std::copy_n(address.Bytes.begin(), 4, mapped.Bytes.begin() + 12);
  return mapped;
}

// One to four hexadecimal digits always fit 16 bits. A "0x" prefix is refused, since parsing stops
// at the "x".
std::optional<uint16_t> Group(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The groups of one side of "::" (or of the whole address): hexadecimal groups separated by
// single colons, the last of which may be an IPv4 address (two groups) when lastMayBeV4.
bool ParseGroups(std::string_view text, bool lastMayBeV4, std::array<uint8_t, 16>& out,
                 size_t& count) {
  count = 0;
  // One side of "::" may be empty, as the head of "::1" is; it counts as zero groups.
  if (text.empty()) return true;
  while (true) {
    const size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    if (colon == std::string_view::npos && lastMayBeV4 &&
        part.find('.') != std::string_view::npos) {
      // Checked before writing: after seven groups only two bytes of out remain, and an IPv4
      // ending needs four.
      if (count + 2 > 8 || !ParseV4(part, &out[count * 2])) return false;
      count += 2;
      return true;
    }
    const auto group = Group(part);
    if (!group || count == 8) return false;
    out[count * 2] = static_cast<uint8_t>(*group >> 8);
    out[count * 2 + 1] = static_cast<uint8_t>(*group & 0xff);
    ++count;
    if (colon == std::string_view::npos) return true;
    // After a trailing colon the rest is empty, which Group refuses in the next round, so "1:"
    // does not pass.
    text.remove_prefix(colon + 1);
  }
}

bool ParseV6(std::string_view text, std::array<uint8_t, 16>& out) {
  const size_t fold = text.find("::");
  std::array<uint8_t, 16> head{};
  std::array<uint8_t, 16> tail{};
  size_t headCount = 0;
  size_t tailCount = 0;
  if (fold == std::string_view::npos) {
    if (!ParseGroups(text, true, head, headCount) || headCount != 8) return false;
    out = head;
    return true;
  }
  const std::string_view after = text.substr(fold + 2);
  if (after.find("::") != std::string_view::npos) return false;
  // An IPv4 part may only end the whole address, so it is not allowed before "::".
  if (!ParseGroups(text.substr(0, fold), false, head, headCount)) return false;
  if (!ParseGroups(after, true, tail, tailCount)) return false;
  if (headCount + tailCount > 7) return false;  // "::" stands for one zero group at least
  out = {};
  std::copy_n(head.begin(), headCount * 2, out.begin());
  // The tail is aligned to the end and the gap stays zero: "2001:db8::1" has two head groups and
  // one tail group, leaving five zero groups between.
  std::copy_n(tail.begin(), tailCount * 2, out.end() - static_cast<ptrdiff_t>(tailCount * 2));
  return true;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    if (!ParseV4(text, address.Bytes.data())) return std::nullopt;
    return address;
  }
  address.V6 = true;
  if (!ParseV6(text, address.Bytes)) return std::nullopt;
  return address;
}

IpAddress IpAddress::V4(const uint8_t* bytes) {
  IpAddress address;
  std::copy_n(bytes, 4, address.Bytes.begin());
  return address;
}

IpAddress IpAddress::V6Of(const uint8_t* bytes) {
  IpAddress address;
  address.V6 = true;
  std::copy_n(bytes, 16, address.Bytes.begin());
  return address;
}

std::string IpAddress::Text() const {
  if (!V6) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      text += std::to_string(Bytes[static_cast<size_t>(i)]);
    }
    return text;
  }
  // V4 builds an address with V6 false, so the nested Text call takes the dotted branch and goes
  // no deeper.
  if (std::equal(MappedPrefix.begin(), MappedPrefix.end(), Bytes.begin())) {
    return "::ffff:" + V4(&Bytes[12]).Text();
  }
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(Bytes[2 * i] << 8 | Bytes[2 * i + 1]);
  // The longest run of two zero groups or more (the first of equals) is folded.
  size_t bestAt = 8, bestLength = 1;
  // Starting from length 1 leaves a lone zero group unfolded, and bestAt stays 8, which no index
  // matches. In 2001:db8:0:0:1:0:0:1 the second run is not longer than the first, giving
  // "2001:db8::1:0:0:1".
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > bestLength) {
      bestAt = i;
      bestLength = end - i;
    }
    i = end;
  }
  static constexpr char Hex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestAt) {
      text += "::";
      // The loop's own increment takes the last step past the run. For the all-zero address i
      // becomes 7, then 8, and the text is just "::".
      i += bestLength - 1;
      continue;
    }
    // The "::" already separates the group after it, so no further colon is added.
    if (!text.empty() && text.back() != ':') text += ':';
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xf;
      // Leading zeros are skipped, but the last digit is always written: 0x0db8 gives "db8" and a
      // zero group "0".
      if (digit != 0 || digits || shift == 0) {
        text += Hex[digit];
        digits = true;
      }
    }
  }
  return text;
}

std::optional<IpNetwork> IpNetwork::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  const auto address = IpAddress::Parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  const unsigned bits = address->V6 ? 128 : 32;
  if (slash == std::string_view::npos) return IpNetwork{*address, static_cast<int>(bits)};
  const auto prefix = Decimal(text.substr(slash + 1), 3, bits);
  if (!prefix) return std::nullopt;
  return IpNetwork{*address, static_cast<int>(*prefix)};
}

std::string IpNetwork::Refusal(std::string_view text) {
  return "\"" + std::string(text) +
         "\" is no IP address or network; use an address such as 127.0.0.1 or ::1, or a network "
         "such as 10.0.0.0/8";
}

bool IpNetwork::Contains(const IpAddress& candidate) const {
  const IpAddress network = Mapped(Address);
  const IpAddress address = Mapped(candidate);
  // The mapped prefix takes up 96 bits, so an IPv4 /8 compares 104. An IPv4 /0 therefore matches
  // IPv4 and mapped addresses only, while an IPv6 /0 compares nothing and matches both families.
  int bits = Address.V6 ? PrefixLength : PrefixLength + 96;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    // The last byte may count in part: an IPv4 /12 is 108 bits, 13 whole bytes and then mask 0xf0.
    // Masking both sides lets the network have bits set past its prefix.
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((network.Bytes[i] & mask) != (address.Bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace smtp
