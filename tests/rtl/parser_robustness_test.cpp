// Random text through every parser and the pattern formatter: they must
// answer or raise their documented exceptions, never crash or read out of
// bounds (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <random>

#include "rtl/bcd.h"
#include "rtl/datetime.h"
#include "rtl/datetime_format.h"
#include "rtl/format.h"
#include "rtl/variant.h"

namespace jvo {
namespace {

// Returns 0 to maxLen characters picked from the alphabet, which must not be empty, because size()
// - 1 would wrap around. Picks are single UTF-16 units, so half of a surrogate pair can appear
// alone.
String RandomText(std::mt19937& rng, StringView alphabet, int maxLen) {
  std::uniform_int_distribution<int> len(0, maxLen);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  String s;
  for (int i = len(rng); i > 0; --i) s.push_back(alphabet[pick(rng)]);
  return s;
}

// The Try functions run outside any try block, so an exception from one of them fails the test.
// The fixed seed repeats the same 20000 texts on each run.
TEST(ParserRobustness, NumberAndDateParsers) {
  std::mt19937 rng(99);
  const StringView alphabet = u"0123456789.-+eE $xXaF:/ AMPamp\u00e9";
  for (int i = 0; i < 20000; ++i) {
    const String s = RandomText(rng, alphabet, 24);
    TBcd b;
    if (TryStrToBcd(s, b)) {
      EXPECT_TRUE(IsValidBcd(b));
      EXPECT_EQ(BcdCompare(StrToBcd(BcdToStr(b)), b), 0);  // text round trip keeps the value
    }
    double d;
    (void)TryStrToFloat(s, d);
    int64_t n;
    (void)TryStrToInt64(s, n);
    uint64_t u;
    (void)TryStrToUInt64(s, u);
    bool flag;
    (void)TryStrToBool(s, flag);
    Currency c;
    (void)TryStrToCurr(s, c);
    TDateTime dt;
    // A date-time that parsing accepts must also be printable.
    if (TryStrToDateTime(s, dt)) {
      EXPECT_NO_THROW(DateTimeToStr(dt));
    }
    try {
      (void)Variant(s).AsInteger();
    } catch (const Exception&) {
    }
  }
}

TEST(ParserRobustness, PatternsAndFormatStrings) {
  std::mt19937 rng(7);
  // The alphabet ends with a lone high surrogate, so patterns can hold broken UTF-16 as well as
  // valid pairs.
  const StringView patterns = u"cdmyhnstzaeg/:'\"AMP ampm\xD83D\xDE00\xD83D";
  const StringView formats = u"%dsuxXefgnp-.*:0123456789 ";
  TFormatSettings fs = DefaultFormatSettings();
  fs.EraInfo = {{u"A", 0, 0}, {u"B", 2000, EncodeDate(2000, 1, 1)}};
  std::uniform_int_distribution<uint32_t> field(0, 70000);
  for (int i = 0; i < 20000; ++i) {
    // The fields go out of range on purpose: months reach 14, days 32 and hours 29, and years
    // above 65535 wrap in the cast.
    TDateTimeFields f;
    f.Year = static_cast<uint16_t>(field(rng));
    f.Month = static_cast<uint16_t>(field(rng) % 15);
    f.Day = static_cast<uint16_t>(field(rng) % 33);
    f.Hour = static_cast<uint16_t>(field(rng) % 30);
    f.Fractions = field(rng) * 61;
    (void)FormatDateTimeFields(RandomText(rng, patterns, 16), f, fs, TFractionStyle::SQLFractions);
    try {
      (void)Format(RandomText(rng, formats, 12), 1, 2.5, u"s", -3);
    } catch (const EConvertError&) {
    }
  }
}

}  // namespace
}  // namespace jvo
