#include "SMTPServer/types/Variant.h"

#include <gtest/gtest.h>

#include <optional>

namespace smtp {
namespace {

struct CoercionCase {
  const char* label;
  Variant value;
  std::optional<int16_t> integer;  // nullopt: the coercion fails with `error`
  ErrorNumber error = ErrorNumber::TypeMismatch;
};

TEST(VariantTest, ToIntegerFollowsAutomationRules) {
  const CoercionCase cases[] = {
      {"empty is zero", Variant(), 0},
      {"integer", Variant::Integer(-7), -7},
      {"long in range", Variant::Long(32767), 32767},
      {"long too big", Variant::Long(40000), std::nullopt, ErrorNumber::Overflow},
      {"long too small", Variant::Long(-32769), std::nullopt, ErrorNumber::Overflow},
      {"double rounds half to even, down", Variant::Double(2.5), 2},
      {"double rounds half to even, up", Variant::Double(3.5), 4},
      {"negative half", Variant::Double(-2.5), -2},
      {"double too big", Variant::Double(32767.6), std::nullopt, ErrorNumber::Overflow},
      {"true is -1", Variant::Boolean(true), -1},
      {"false is 0", Variant::Boolean(false), 0},
      {"numeric text with blanks", Variant(" 25 "), 25},
      {"signed text", Variant("-12"), -12},
      {"fractional text rounds", Variant("1.5"), 2},
      {"hex text", Variant("&H1F"), 31},
      {"text too big", Variant("40000"), std::nullopt, ErrorNumber::Overflow},
      {"text that is no number", Variant("abc"), std::nullopt, ErrorNumber::TypeMismatch},
      {"empty text", Variant(""), std::nullopt, ErrorNumber::TypeMismatch},
      {"trailing junk", Variant("12abc"), std::nullopt, ErrorNumber::TypeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.integer) {
      EXPECT_EQ(c.value.ToInteger(), *c.integer);
    } else {
      try {
        c.value.ToInteger();
        ADD_FAILURE() << "no error";
      } catch (const SMTPError& e) {
        EXPECT_EQ(e.Number(), c.error);
        EXPECT_NE(std::string(e.what()), "");
      }
    }
  }
}

TEST(VariantTest, ToBooleanTreatsAnyNonZeroNumberAsTrue) {
  const std::pair<Variant, VBool> cases[] = {
      {Variant(), False},          {Variant::Integer(0), False},   {Variant::Integer(1), True},
      {Variant::Integer(7), True}, {Variant::Long(-1), True},      {Variant::Double(0.25), True},
      {Variant("True"), True},     {Variant("false"), False},      {Variant("0"), False},
      {Variant("2"), True},        {Variant::Boolean(true), True},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.ToString());
    EXPECT_EQ(value.ToBoolean(), expected);
  }
  EXPECT_THROW(Variant("maybe").ToBoolean(), SMTPError);
}

TEST(VariantTest, ToStringWritesEachType) {
  EXPECT_EQ(Variant().ToString(), "");
  EXPECT_EQ(Variant::Integer(-32768).ToString(), "-32768");
  EXPECT_EQ(Variant::Long(100000).ToString(), "100000");
  EXPECT_EQ(Variant::Double(0.1).ToString(), "0.1");
  EXPECT_EQ(Variant::Double(1e20).ToString(), "1E+20");
  EXPECT_EQ(Variant::Boolean(true).ToString(), "True");
  EXPECT_EQ(Variant::Boolean(false).ToString(), "False");
  EXPECT_EQ(Variant("C:\\").ToString(), "C:\\");
}

TEST(VariantTest, TakeStringMovesTextOutAndCoercesTheRest) {
  Variant text(std::string(100, 'a'));
  EXPECT_EQ(text.TakeString(), std::string(100, 'a'));
  EXPECT_EQ(text.Type(), VarType::String);
  EXPECT_EQ(text.ToString(), "");
  Variant number = Variant::Integer(42);
  EXPECT_EQ(number.TakeString(), "42");
  EXPECT_EQ(number, Variant::Integer(42));
}

TEST(VariantTest, KeepsTheTypeItWasMadeWith) {
  EXPECT_EQ(Variant().Type(), VarType::Empty);
  EXPECT_EQ(Variant::Integer(0).Type(), VarType::Integer);
  EXPECT_EQ(Variant::Long(0).Type(), VarType::Long);
  EXPECT_EQ(Variant::Double(0).Type(), VarType::Double);
  EXPECT_EQ(Variant::Boolean(false).Type(), VarType::Boolean);
  EXPECT_EQ(Variant("").Type(), VarType::String);
  // Equal values of different types are different variants.
  EXPECT_NE(Variant::Integer(0), Variant::Boolean(false));
  EXPECT_EQ(Variant::Integer(0), Variant::Integer(0));
}

}  // namespace
}  // namespace smtp
