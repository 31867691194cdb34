#include "rtl/ustring.h"

#include <gtest/gtest.h>

namespace jvo {
namespace {

TEST(UString, Utf8RoundTripAndInvalidInput) {
  const String s = u"a\u00e9\u20ac\U0001F600z";
  EXPECT_EQ(StringToUtf8(s), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(Utf8ToString(StringToUtf8(s)), s);
  struct Case {
    std::string in;
    String out;
  } cases[] = {
      // One U+FFFD per maximal subpart: a lead byte with the continuation
      // bytes it may take counts once; a byte that can start nothing, once.
      {"\xC3", u"\uFFFD"},                    // truncated
      {"\xE2\x82", u"\uFFFD"},                // truncated 3-byte sequence
      {"\xE2\x82" "A", u"\uFFFD" "A"},        // cut short by an ASCII byte
      {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", u"\uFFFD\U0001F600"},
      {"\xC0\x80", u"\uFFFD\uFFFD"},          // overlong: C0 is never a lead byte
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},  // overlong 3-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80" "a", u"\uFFFD" "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Utf8ToString(c.in), c.out);
  }
  EXPECT_EQ(StringToUtf8(String(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(UString, NumbersAndCase) {
  EXPECT_EQ(IntToStr(INT64_MIN), u"-9223372036854775808");
  EXPECT_EQ(IntToStr(0), u"0");
  EXPECT_EQ(IntToHex(0x2F, 4), u"002F");
  EXPECT_EQ(UpperCase(u"ab\u00e9"), u"AB\u00e9");
  EXPECT_LT(CompareText(u"ab", u"ABC"), 0);
  EXPECT_EQ(CompareText(u"abc", u"ABC"), 0);
  EXPECT_GT(CompareText(u"b", u"A"), 0);
  // '_' (0x5F) sorts after 'Z' and, since 'z' folds to 'Z' first, after 'z' too.
  EXPECT_LT(CompareText(u"Z", u"_"), 0);
  EXPECT_LT(CompareText(u"z", u"_"), 0);
}

TEST(UString, TrimDropsBlanksAndControlsAtBothEnds) {
  struct Case {
    String in, want;
  } cases[] = {
      {u"", u""},
      {u" \t\r\n ", u""},
      {u"  a b  ", u"a b"},
      {String(u"\0x\x1f", 3), u"x"},          // a zero unit counts as a control
      {u"\u00a0x\u00a0", u"\u00a0x\u00a0"},  // no-break space is text
      {u"x", u"x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in), c.want) << StringToUtf8(c.in);
}

}  // namespace
}  // namespace jvo
