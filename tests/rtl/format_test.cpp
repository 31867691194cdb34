/*
 * Checks Format and the conversions between text and integers, floats, booleans and Currency. Each
 * table pairs an input with its expected result. The Try functions report bad text by returning
 * false, while the StrTo functions raise EConvertError for it, and ERangeError when a float or
 * currency value is too large. Number text must not depend on the process locale.
 */
#include "rtl/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <type_traits>

namespace jvo {
namespace {

TEST(Format, SpecifiersTable) {
  // Some results are easy to misread. %.4d pads the digits only, so -42 becomes -0042. %.3e counts
  // all digits, not just decimals: -0.00125 gives -1.25E-003. After an indexed %0:s the next plain
  // %s takes argument 1, hence "b a b". In %-*.*f the arguments 6 and 1 supply width and
  // precision, and the tie 2.25 goes to the even 2.2.
  struct Case {
    String got, want;
  } cases[] = {
      {Format(u"%d|%5d|%-5d|%.4d|%d", 42, 42, 42, -42, INT64_MIN), u"42|   42|42   |-0042|-9223372036854775808"},
      {Format(u"%u|%u", 7u, -1), u"7|18446744073709551615"},
      {Format(u"Socket Error Code: %d($%X)", 10061, 10061), u"Socket Error Code: 10061($274D)"},
      {Format(u"%x|%.4X|%x", 255, 255u, uint64_t(0xDEADBEEFCAFEull)), u"ff|00FF|deadbeefcafe"},
      {Format(u"%f|%.3f|%.0f|%f", 1.5, -2.0, 2.5, 1), u"1.50|-2.000|2|1.00"},
      {Format(u"%g|%g|%g|%g", 0.1, 1e15, 1.5e-6, 123456.0), u"0.1|1E15|1.5E-6|123456"},
      {Format(u"%e|%.3e", 1500.0, -0.00125), u"1.50000000000000E+003|-1.25E-003"},
      {Format(u"%n|%.0n", 1234567.891, -1234.0), u"1,234,567.89|-1,234"},
      {Format(u"%s|%s|%s|%.2s|%6s|%-4s|", u"wide", std::string("utf8 \xC3\xA9"), u'c', u"abc", u"ab", u"x"),
       u"wide|utf8 \u00e9|c|ab|    ab|x   |"},
      {Format(u"%1:s %0:s %s", u"a", u"b", u"c"), u"b a b"},
      {Format(u"%*d|%-*.*f", 4, 7, 6, 1, 2.25), u"   7|2.2   "},
      {Format(u"100%% %s", u"done"), u"100% done"},
      {Format(u"String \"%s\" is already in the list", u"k"), u"String \"k\" is already in the list"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Arguments borrow their texts, so none can be made from a temporary string.
static_assert(!std::is_constructible_v<FormatArg, String>);
static_assert(!std::is_constructible_v<FormatArg, std::string>);
// A named string must still be accepted, as it outlives the call that borrows it.
static_assert(std::is_constructible_v<FormatArg, const String&>);

TEST(Format, BadFormatOrArgumentRaises) {
  // Runs one bad call and fails if nothing is raised. The cases cover a wrong argument type, too
  // few arguments, an unknown letter, a percent sign at the end and an index past the last
  // argument, all with the same message text.
  const auto check = [](auto fn) {
    try {
      fn();
      ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
      EXPECT_NE(e.Message().find(u"invalid or incompatible with argument"), String::npos);
    }
  };
  check([] { Format(u"%d", u"text"); });
  check([] { Format(u"%s", 5); });
  check([] { Format(u"%d", 1.5); });
  check([] { Format(u"%d %d", 1); });
  check([] { Format(u"%q", 1); });
  check([] { Format(u"50%"); });
  check([] { Format(u"%5:d", 1); });
}

TEST(Format, NumbersIgnoreTheProcessLocale) {
  // A host that switches to a decimal-comma locale must not change our text.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The text is copied because a later setlocale call may overwrite what the returned pointer
  // refers to.
  const std::string saved = old ? old : "C";
  // When no decimal-comma locale is installed this runs under "C".
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  EXPECT_EQ(FloatToStr(1.5), u"1.5");
  EXPECT_EQ(Format(u"%.2f", 1.5), u"1.50");
  EXPECT_EQ(StrToFloat(u"1.5"), 1.5);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// A double prints with up to 15 significant digits. Exponent form starts at 1E15 and below 0.0001,
// so 123456789012345 and 0.0001 stay plain while 1e-5 becomes 1E-5. Negative zero loses its sign.
TEST(Format, FloatToStrGeneralForm) {
  struct Case {
    double v;
    const char16_t* s;
  } cases[] = {
      {0, u"0"},          {-0.0, u"0"},         {1, u"1"},
      {-1.25, u"-1.25"},  {0.1, u"0.1"},        {1.0 / 3, u"0.333333333333333"},
      {1e-5, u"1E-5"},    {0.0001, u"0.0001"},  {123456789012345.0, u"123456789012345"},
      {1e15, u"1E15"},    {1234567890123456789.0, u"1.23456789012346E18"}, {2.5e-300, u"2.5E-300"},
      {NAN, u"NAN"},      {-INFINITY, u"-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.v), c.s) << c.v;
  // Widened to double, 0.1f would print as 0.100000001490116, so a float needs fewer digits.
  // Extended shows 18.
  EXPECT_EQ(FloatToStr(0.1f), u"0.1");
  EXPECT_EQ(FloatToStr(static_cast<Extended>(1) / 3), u"0.333333333333333333");
}

// Blanks around a number are allowed, and a sign may stand before the hex mark, so -$10 is -16.
// Values past the 64-bit range are refused, not wrapped.
TEST(Format, TextToNumbers) {
  struct IntCase {
    const char16_t* s;
    bool ok;
    int64_t v;
  } ints[] = {
      {u"42", true, 42},   {u" -17 ", true, -17}, {u"+5", true, 5},           {u"$FF", true, 255},
      {u"0x1f", true, 31}, {u"-$10", true, -16},  {u"", false, 0},            {u"1.5", false, 0},
      {u"12a", false, 0},  {u"$", false, 0},      {u"9223372036854775807", true, INT64_MAX},
      {u"-9223372036854775808", true, INT64_MIN}, {u"9223372036854775808", false, 0},
  };
  for (const auto& c : ints) {
    int64_t v = 0;
    EXPECT_EQ(TryStrToInt64(c.s, v), c.ok) << StringToUtf8(c.s);
    if (c.ok) {
      EXPECT_EQ(v, c.v);
    }
  }
  // StrToInt is limited to 32 bits, so 2147483648 fails although it would fit int64_t.
  EXPECT_THROW(StrToInt(u"2147483648"), EConvertError);
  EXPECT_EQ(StrToInt(u"-2147483648"), INT32_MIN);
  try {
    StrToInt(u"x1");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'x1' is not a valid integer value");
  }

  // Too small a value is accepted as 0, but too large a one is an error. The word inf is refused
  // even though FloatToStr can print INF.
  struct FloatCase {
    const char16_t* s;
    bool ok;
    double v;
  } floats[] = {
      {u"1.5", true, 1.5}, {u" -2.5e3 ", true, -2500}, {u".5", true, 0.5}, {u"5.", true, 5},
      {u"1e-400", true, 0}, {u"1,5", false, 0}, {u"e5", false, 0}, {u"1e", false, 0}, {u"inf", false, 0}, {u"", false, 0},
  };
  for (const auto& c : floats) {
    double v = -1;
    EXPECT_EQ(TryStrToFloat(c.s, v), c.ok) << StringToUtf8(c.s);
    if (c.ok) {
      EXPECT_EQ(v, c.v);
    }
  }
  EXPECT_THROW(StrToFloat(u"1e400"), ERangeError);
  EXPECT_THROW(StrToFloat(u"abc"), EConvertError);

  EXPECT_TRUE(StrToBool(u"true"));
  EXPECT_FALSE(StrToBool(u" FALSE "));
  EXPECT_TRUE(StrToBool(u"-1"));
  EXPECT_FALSE(StrToBool(u"0"));
  EXPECT_THROW(StrToBool(u"yes"), EConvertError);
  EXPECT_EQ(BoolToStr(true), u"True");
  EXPECT_EQ(BoolToStr(true, false), u"-1");
}

// Value holds ten-thousandths, so raw 15000 prints as 1.5.
TEST(Format, Currency) {
  EXPECT_EQ(CurrToStr(Currency::FromRaw(15000)), u"1.5");
  EXPECT_EQ(CurrToStr(Currency::FromRaw(-1)), u"-0.0001");
  EXPECT_EQ(CurrToStr(Currency::FromRaw(INT64_MIN)), u"-922337203685477.5808");
  EXPECT_EQ(StrToCurr(u"1.23455").Value, 12346);
  EXPECT_EQ(StrToCurr(u"-922337203685477.5808").Value, INT64_MIN);
  EXPECT_THROW(StrToCurr(u"922337203685477.5808"), ERangeError);
  EXPECT_THROW(StrToCurr(u"1.2.3"), EConvertError);
  // 0.00005 is half a unit and 0.00015 one and a half.
  EXPECT_EQ(DoubleToCurrency(0.00005).Value, 0);   // tie to even 0
  EXPECT_EQ(DoubleToCurrency(0.00015).Value, 2);   // tie to even 2
  EXPECT_EQ(DoubleToCurrency(-1.23456).Value, -12346);
  EXPECT_THROW(DoubleToCurrency(1e15), ERangeError);
  EXPECT_THROW(DoubleToCurrency(NAN), ERangeError);
  // Times 10000 this is 9223372036854780000, just above INT64_MAX; one less would still fit.
  EXPECT_THROW(Int64ToCurrency(922337203685478), ERangeError);
  EXPECT_EQ(CurrencyToDouble(Currency::FromRaw(12345)), 1.2345);
}

}  // namespace
}  // namespace jvo
