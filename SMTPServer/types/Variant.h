// Variant - a self-describing value, as events and property stores pass them.
//
// Holds Empty, a 16-bit or 32-bit integer, a double, a Boolean (-1/0) or a string, and coerces
// between them the way automation does: numbers round half to even and fail with Overflow out of
// range; text that is no number fails with TypeMismatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "SMTPServer/types/Int16.h"

namespace smtp {

// Type codes as automation numbers them.
enum class VarType : uint16_t {
  Empty = 0,
  Integer = 2,
  Long = 3,
  Double = 5,
  String = 8,
  Boolean = 11
};

class Variant {
 public:
  Variant() = default;  // Empty
  // A String.
  Variant(std::string text) : value_(std::move(text)) {}
  Variant(const char* text) : value_(std::string(text)) {}

  // Values of the other types.
  static Variant Integer(int16_t value) { return Variant(Storage(value)); }
  static Variant Long(int32_t value) { return Variant(Storage(value)); }
  static Variant Double(double value) { return Variant(Storage(value)); }
  static Variant Boolean(bool value) { return Variant(Storage(Bool{ToVBool(value)})); }
  // A Boolean holding a property's 16 bits as stored: a SaveMessage of 1 put directly reads back
  // 1 (true to automation, though only -1 is True to the component).
  static Variant StoredBoolean(VBool value) { return Variant(Storage(Bool{value})); }

  // The type held.
  VarType Type() const;
  bool IsEmpty() const { return Type() == VarType::Empty; }

  // Coercions; each throws SMTPError (Overflow or TypeMismatch) where automation would fail.
  int16_t ToInteger() const;
  int32_t ToLong() const;
  double ToDouble() const;
  VBool ToBoolean() const;
  std::string ToString() const;
  // ToString, but a string held is moved out rather than copied (the variant keeps an empty one).
  std::string TakeString();

  // The string held, without coercion; nullptr unless Type() is String.
  const std::string* StringValue() const { return std::get_if<std::string>(&value_); }

  // Same type and same value.
  bool operator==(const Variant& other) const = default;

 private:
  struct Bool {
    VBool value;
    bool operator==(const Bool&) const = default;
  };
  using Storage = std::variant<std::monostate, int16_t, int32_t, double, Bool, std::string>;
  explicit Variant(Storage value) : value_(std::move(value)) {}
  // The value as a number; text that is no number fails naming target.
  double Number(const char* target) const;

  Storage value_;
};

}  // namespace smtp
