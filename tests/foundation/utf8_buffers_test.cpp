#include "foundation/utf8_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace jvo {
namespace {

TEST(Utf8Buffers, WholeStringConversionsOfWellFormedText) {
  const String text = u"A\u00e9\u20ac\U0001F600z";
  const std::string utf8 = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
  EXPECT_EQ(UnicodeToUtf8String(text), utf8);
  EXPECT_EQ(Utf8ToUnicodeString(utf8), text);
  EXPECT_EQ(UnicodeToUtf8String(u""), "");
  EXPECT_EQ(Utf8ToUnicodeString(""), u"");
}

TEST(Utf8Buffers, IllFormedInputBecomesReplacementPerMaximalSubpart) {
  const struct {
    std::string in;
    String out;
  } cases[] = {
      {"\x80", u"\ufffd"},
      {"\xe2\x82", u"\ufffd"},                 // truncated 3-byte sequence: one subpart
      {"\xe2\x82" "A", u"\ufffdA"},
      {"\xc0\x80", u"\ufffd\ufffd"},           // overlong: C0 is never a lead byte
      {"\xe0\x80\x80", u"\ufffd\ufffd\ufffd"}, // overlong 3-byte form
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"}, // encoded surrogate
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xf0\x9f\x98", u"\ufffd"},
      {"\xf0\x9f\x98" "\xf0\x9f\x98\x80", u"\ufffd\U0001F600"},
      {"\xfe\xff", u"\ufffd\ufffd"},
      {std::string("a\0b", 3), String(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Utf8ToUnicodeString(c.in), c.out);
  }
  // Unpaired surrogates on the UTF-16 side.
  EXPECT_EQ(UnicodeToUtf8String(String(1, char16_t(0xD800))), "\xef\xbf\xbd");
  EXPECT_EQ(UnicodeToUtf8String(String{char16_t(0xDC00), u'a', char16_t(0xD83D)}), "\xef\xbf\xbd" "a\xef\xbf\xbd");
}

TEST(Utf8Buffers, UnicodeToUtf8BufFullBufferDropsTheWholeLastCharacter) {
  char buf[16];
  // "ab" + euro: 5 bytes filling a 5-byte buffer exactly; the euro sign goes.
  const String text = u"ab\u20ac";
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(UnicodeToUtf8Buf(buf, 5, text.data(), 3), 3u);
  EXPECT_STREQ(buf, "ab");
  // The same text cut inside the euro sign (buffer of 4): cut bytes go too.
  EXPECT_EQ(UnicodeToUtf8Buf(buf, 4, text.data(), 3), 3u);
  EXPECT_STREQ(buf, "ab");
  // Room to spare: terminator counted.
  EXPECT_EQ(UnicodeToUtf8Buf(buf, 16, text.data(), 3), 6u);
  EXPECT_STREQ(buf, "ab\xe2\x82\xac");
  // An ASCII last character in a full buffer gives way to the terminator.
  EXPECT_EQ(UnicodeToUtf8Buf(buf, 3, u"abc", 3), 3u);
  EXPECT_STREQ(buf, "ab");
  // Null destination: the bytes needed without terminator; null source: 0.
  EXPECT_EQ(UnicodeToUtf8Buf(nullptr, 0, text.data(), 3), 5u);
  EXPECT_EQ(UnicodeToUtf8Buf(buf, 16, nullptr, 3), 0u);
  EXPECT_EQ(UnicodeToUtf8Buf(buf, 16, text.data(), 0), 0u);
  // A one-byte buffer holding a multi-byte character keeps only the terminator.
  EXPECT_EQ(UnicodeToUtf8Buf(buf, 1, u"\u20ac", 1), 1u);
  EXPECT_EQ(buf[0], 0);
}

TEST(Utf8Buffers, Utf8ToUnicodeBufFullBufferDropsAWholeSurrogatePair) {
  char16_t buf[8];
  const std::string text = "a\xf0\x9f\x98\x80";  // a + U+1F600 (two units)
  // Three units fill a 3-unit buffer, ending on the low half: the pair goes.
  EXPECT_EQ(Utf8ToUnicodeBuf(buf, 3, text.data(), 5), 2u);
  EXPECT_EQ(String(buf), u"a");
  // A 2-unit buffer ends on the high half: the terminator replaces it.
  EXPECT_EQ(Utf8ToUnicodeBuf(buf, 2, text.data(), 5), 2u);
  EXPECT_EQ(String(buf), u"a");
  EXPECT_EQ(Utf8ToUnicodeBuf(buf, 8, text.data(), 5), 4u);
  EXPECT_EQ(String(buf), u"a\U0001F600");
  // A full buffer of BMP characters loses the last one.
  EXPECT_EQ(Utf8ToUnicodeBuf(buf, 2, "xy", 2), 2u);
  EXPECT_EQ(String(buf), u"x");
  EXPECT_EQ(Utf8ToUnicodeBuf(nullptr, 5, text.data(), 5), 3u);
  EXPECT_EQ(Utf8ToUnicodeBuf(buf, 0, text.data(), 5), 3u);
  EXPECT_EQ(Utf8ToUnicodeBuf(buf, 8, nullptr, 5), 0u);
}

TEST(Utf8Buffers, DetectUtf8LastBrokenChar) {
  const struct {
    std::string in;
    int expected;
  } cases[] = {
      {"", 0},
      {"\x41\xe2\x82", 2},
      {"\x41\xe2\x82\xac", 0},
      {"\x80", 0},                     // continuation without lead in view
      {"abc\xc3", 1},
      {"abc\xf0\x9f\x98", 3},
      {"abc\xf0\x9f\x98\x80", 0},
      {"\xfc\x80\x80\x80\x80", 5},     // 6-byte lead form, 5 present
      {"xxxxxxx\x80\x80\x80\x80\x80", 0},  // lead byte lies beyond the 6 examined
      {"xxxxxxxxxx\xe2\x82", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(DetectUtf8LastBrokenChar(c.in.data(), static_cast<int>(c.in.size())), c.expected);
  }
}

}  // namespace
}  // namespace jvo
