// NoCase - text compared without regard to ASCII case, as automation compares names and words.
//
// Only A-Z and a-z fold, whatever locale the embedding program has set: under some locales the
// C library folds "i" to a letter outside ASCII, and a command word must not depend on that.
#pragma once

#include <string_view>

namespace smtp {

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace smtp
