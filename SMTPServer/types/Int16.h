// Int16 - the component's 16-bit numbers and Booleans, with checked arithmetic.
//
// Properties, slots and counts are 16-bit signed; a Boolean is 16-bit with True = -1. Arithmetic
// that leaves the 16-bit range is an overflow error, never a silent wrap.
#pragma once

#include <cstdint>
#include <string>

#include "SMTPServer/types/SMTPError.h"

namespace smtp {

using VBool = int16_t;
inline constexpr VBool True = -1;
inline constexpr VBool False = 0;

// The component's own Boolean test: only -1 counts as True.
constexpr bool IsTrue(VBool value) {
  return value == True;
}
constexpr VBool ToVBool(bool value) {
  return value ? True : False;
}

namespace int16 {

inline int16_t Checked(int32_t value, const char* what) {
  if (value < INT16_MIN || value > INT16_MAX) {
    throw SMTPError(ErrorNumber::Overflow, std::string("Overflow: ") + what + " = " +
                                               std::to_string(value) + " does not fit in 16 bits");
  }
  return static_cast<int16_t>(value);
}

inline int16_t Add(int16_t a, int16_t b, const char* what = "sum") {
  return Checked(int32_t{a} + int32_t{b}, what);
}
inline int16_t Sub(int16_t a, int16_t b, const char* what = "difference") {
  return Checked(int32_t{a} - int32_t{b}, what);
}

}  // namespace int16
}  // namespace smtp
