// Variant - automation-style coercions.
#include "SMTPServer/types/Variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "SMTPServer/types/NoCase.h"

namespace smtp {
namespace {

[[noreturn]] void TypeMismatch(std::string_view text, const char* target) {
  throw SMTPError(ErrorNumber::TypeMismatch,
                  "Type mismatch: \"" + std::string(text) + "\" cannot be converted to " + target);
}

// Strips spaces and tabs only; a line break stays, so "5\n" does not read as a number.
std::string_view Trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A number written as text: decimal with optional sign, fraction and exponent, or &H / &O.
bool ParseNumber(std::string_view text, double& out) {
  text = Trim(text);
  // A bare "&H" is too short for this branch and fails in the decimal parse below, which takes no
  // '&'.
  if (text.size() > 2 && text[0] == '&') {
    int base = 0;
    const char kind = AsciiUpper(text[1]);
    if (kind == 'H') base = 16;
    if (kind == 'O') base = 8;
    if (base == 0) return false;
    // Unsigned, so "&HFFFF" is 65535 and not -1, and ToInteger then throws Overflow. More than 64
    // bits makes from_chars fail.
    uint64_t value = 0;
    auto digits = text.substr(2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    out = static_cast<double>(value);
    return true;
  }
  // from_chars accepts a leading minus but no plus, so the plus is removed first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used: "12abc" stops after 12 and is refused. isfinite rejects "inf" and
  // "nan", which from_chars would accept.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Rounds half to even, as automation does, and checks the target range.
template <typename Int>
Int RoundToInt(double value, const char* target) {
  // In the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
  double rounded = std::nearbyint(value);
  // The range is tested after rounding: for 16 bits 32767.4 fits as 32767, while 32767.5 becomes
  // 32768 and overflows. The negated form also catches NaN, which fails every comparison, before
  // the cast.
  if (!(rounded >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        rounded <= static_cast<double>(std::numeric_limits<Int>::max()))) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15G", value);
    throw SMTPError(ErrorNumber::Overflow,
                    std::string("Overflow: ") + text + " does not fit in " + target);
  }
  return static_cast<Int>(rounded);
}

}  // namespace

// The case numbers follow the order of the alternatives in value_, so a change to that order must
// be made here too.
VarType Variant::Type() const {
  switch (value_.index()) {
    case 1:
      return VarType::Integer;
    case 2:
      return VarType::Long;
    case 3:
      return VarType::Double;
    case 4:
      return VarType::Boolean;
    case 5:
      return VarType::String;
    default:
      return VarType::Empty;
  }
}

double Variant::ToDouble() const {
  return Number("a number");
}

// The target serves only the error message, so a failed text conversion names the type the caller
// asked for.
double Variant::Number(const char* target) const {
  switch (Type()) {
    case VarType::Empty:
      return 0;
    case VarType::Integer:
      return std::get<int16_t>(value_);
    case VarType::Long:
      return std::get<int32_t>(value_);
    case VarType::Double:
      return std::get<double>(value_);
    case VarType::Boolean:
      return std::get<Bool>(value_).value;
    case VarType::String: {
      double number = 0;
      const auto& text = std::get<std::string>(value_);
      if (!ParseNumber(text, number)) TypeMismatch(text, target);
      return number;
    }
  }
  return 0;
}

int32_t Variant::ToLong() const {
  return RoundToInt<int32_t>(Number("a 32-bit integer"), "a 32-bit integer");
}

int16_t Variant::ToInteger() const {
  return RoundToInt<int16_t>(Number("a 16-bit integer"), "a 16-bit integer");
}

VBool Variant::ToBoolean() const {
  if (Type() == VarType::String) {
    const auto& text = std::get<std::string>(value_);
    auto trimmed = Trim(text);
    if (EqualsNoCase(trimmed, "True")) return True;
    if (EqualsNoCase(trimmed, "False")) return False;
    double number = 0;
    if (!ParseNumber(text, number)) TypeMismatch(text, "a Boolean");
    // Tested without rounding, so "0.4" is True here although ToInteger gives 0 for it.
    return ToVBool(number != 0);
  }
  return ToVBool(ToDouble() != 0);
}

// Moves the text out instead of copying it. The Variant remains a String with unspecified content,
// so assign it before reading it again. Other types go through ToString and keep their value.
std::string Variant::TakeString() {
  if (auto* text = std::get_if<std::string>(&value_)) return std::move(*text);
  return ToString();
}

std::string Variant::ToString() const {
  switch (Type()) {
    case VarType::Empty:
      return {};
    case VarType::Integer:
      return std::to_string(std::get<int16_t>(value_));
    case VarType::Long:
      return std::to_string(std::get<int32_t>(value_));
    case VarType::Double: {
      // Fifteen significant digits, exponent form outside the usual range: "0.1", "1E+20".
      char text[64];
      // Fifteen digits hide binary rounding noise, so 0.1 + 0.2 prints as "0.3"; the text may
      // therefore not convert back to the identical double.
      std::snprintf(text, sizeof text, "%.15G", std::get<double>(value_));
      return text;
    }
    case VarType::Boolean:
      return std::get<Bool>(value_).value != False ? "True" : "False";
    case VarType::String:
      return std::get<std::string>(value_);
  }
  return {};
}

}  // namespace smtp
