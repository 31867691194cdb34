#include "rtl/ustring.h"

#include "rtl/exception.h"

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

// The strict decoder of host text: where the loose one gives U+FFFD, it
// refuses the text, naming the first bad byte; well-formed text (the
// edges of each range included) decodes as the loose one decodes it.
TEST(UString, StrictDecoderRefusesWhatTheLooseOneReplaces) {
  struct Case {
    std::string in;
    size_t at;  // npos: well-formed
    const char16_t* why;
  } cases[] = {
      {"", std::string::npos, nullptr},
      {"a'b]c", std::string::npos, nullptr},
      {"\xC2\x80\xDF\xBF", std::string::npos, nullptr},              // U+0080, U+07FF
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", std::string::npos, nullptr},  // U+0800, U+D7FF, U+E000
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::string::npos, nullptr},  // U+10000, U+10FFFF
      {"x\xC0\xA7", 1, u"an overlong form"},                         // '
      {"x\xC1\x9D", 1, u"an overlong form"},                         // ]
      {"x\xC0\x80", 1, u"an overlong form"},                         // NUL
      {"xy\xE0\x80\xA7", 2, u"an overlong form"},
      {"\xF0\x80\x80\xA7", 0, u"an overlong form"},
      {"\xED\xA0\x80", 0, u"an encoded surrogate"},
      {"a\xED\xBF\xBF", 1, u"an encoded surrogate"},
      {"\xF4\x90\x80\x80", 0, u"a value past U+10FFFF"},
      {"\xF5\x80\x80\x80", 0, u"a value past U+10FFFF"},
      {"\xFF", 0, u"a value past U+10FFFF"},
      {"ab\xE2\x82", 2, u"a sequence cut short"},
      {"\xE2\x82" "A", 0, u"a sequence cut short"},
      {"\xF0\x9F\x98", 0, u"a sequence cut short"},
      {"\x80", 0, u"a continuation byte where a character starts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const char16_t* why = nullptr;
    EXPECT_EQ(Utf8InvalidAt(c.in, &why), c.at);
    if (c.at == std::string::npos) {
      EXPECT_EQ(Utf8ToStringStrict(c.in, u"The name"), Utf8ToString(c.in));
      continue;
    }
    EXPECT_EQ(String(why), String(c.why));
    try {
      Utf8ToStringStrict(c.in, u"The name");
      ADD_FAILURE() << "not refused";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), String(u"The name is not well-formed UTF-8: ") + c.why + u" at byte " +
                                 IntToStr(int64_t(c.at)));
    }
  }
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
