// Guid - a 128-bit identifier for the library, class and interfaces, in its usual text form.
//
// Laid out as the C interface passes it (SMTPServerGuid), so the two convert by copying.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace smtp {

struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  bool operator==(const Guid&) const = default;

  // "{6C621294-B635-4526-9BC0-08A21983DCD7}"
  std::string ToString() const;
  // Accepts the text form with or without braces, in either case.
  static std::optional<Guid> Parse(std::string_view text);
};

}  // namespace smtp
