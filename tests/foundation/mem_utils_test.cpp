/*
 * Checks the memory and text helpers: timestamp conversion, overlapping and bounded copies,
 * trimming of fixed-length fields and comparison of UTF-16 text. The tests share no state and work
 * on local values. The trimming tests look at the buffer as well as the result, since some of
 * those helpers change the buffer they are given.
 */
#include "foundation/mem_utils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace jvo {
namespace {

TEST(MemUtils, TimeStampToDateTime) {
  EXPECT_EQ(MemTimeStampToDateTime(TTimeStamp{43200000, 693594}), 0.5);
  // Day 693594 is zero. Before it the time of day is subtracted, not added: day -1 at noon gives
  // -1 - 0.5 = -1.5.
  EXPECT_EQ(MemTimeStampToDateTime(TTimeStamp{43200000, 693593}), -1.5);
  EXPECT_EQ(MemTimeStampToDateTime(TTimeStamp{0, 693595}), 1.0);
  EXPECT_EQ(MemTimeStampToDateTime(TTimeStamp{21600000, 1}), -693593.25);
  // The initializers are Time, then Date: dates below 1 and a negative time are refused.
  for (TTimeStamp bad : {TTimeStamp{5, 0}, TTimeStamp{-1, 10}, TTimeStamp{0, -3}}) {
    try {
      MemTimeStampToDateTime(bad);
      FAIL();
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(),
                u"'" + IntToStr(bad.Date) + u"." + IntToStr(bad.Time) + u"' is not a valid timestamp");
    }
  }
}

TEST(MemUtils, CopiesAndLengths) {
  char b[] = "abcdef";
  // Source and destination overlap: a plain forward byte loop would read the overwritten b[2] and
  // give "ababaf".
  CopyBuffer(b, b + 2, 3);
  EXPECT_STREQ(b, "ababcf");
  CopyBuffer(b, b + 1, 0);
  char16_t dest[8];
  StrLCopyW(dest, u"hello", 3);
  EXPECT_EQ(String(dest), u"hel");
  StrLCopyW(dest, u"hi", 5);
  EXPECT_EQ(String(dest), u"hi");
  EXPECT_EQ(StrLenW(u"four"), 4);
  EXPECT_EQ(StrLenW(nullptr), 0);
  int obj = 0;
  EXPECT_EQ(GetObjectFromHandle(AllocObjectHandle(&obj)), &obj);
  uint8_t r[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Reverse8(r);
  EXPECT_EQ(r[0], 8);
  EXPECT_EQ(r[7], 1);
}

TEST(MemUtils, TrimmingFixedLengthFields) {
  char a[] = {'a', 'b', ' ', ' ', 0, 0};
  EXPECT_EQ(StrTrimToStringA(a, 6), "ab");
  EXPECT_EQ(std::memcmp(a, "ab  \0\0", 6), 0);  // unchanged
  char16_t w[] = {u'a', u'b', u' ', u' ', 0, 0};
  EXPECT_EQ(StrTrimToStringW(w, 6), u"ab");
  EXPECT_EQ(std::memcmp(w, u"ab\0\0\0\0", sizeof w), 0);  // blanks became zero units

  char t[] = {'x', ' ', 'y', ' ', 0, ' '};
  StrTrimA(t, 6);
  EXPECT_EQ(std::memcmp(t, "x y\0\0\0", 6), 0);  // blanks after the last other byte only
  char16_t tw[] = u"a b  ";
  // A length of -1 means the text runs up to its terminator.
  StrTrimW(tw, -1);
  EXPECT_EQ(String(tw, 5), String(u"a b\0\0", 5));
  char blanks[] = "   ";
  EXPECT_EQ(StrTrimToStringA(blanks, -1), "");
  // A zero byte between other bytes is kept; only the tail is trimmed.
  char inner[] = {'a', 0, 'b', ' '};
  EXPECT_EQ(StrTrimToStringA(inner, 4), std::string("a\0b", 3));
}

TEST(MemUtils, WideStringComparison) {
  EXPECT_EQ(WideStrCompare(u"abc", u"abc"), 0);
  EXPECT_LT(WideStrCompare(u"abc", u"abd"), 0);
  EXPECT_LT(WideStrCompare(u"ab", u"abc"), 0);
  EXPECT_GT(WideStrCompare(u"a", u"B"), 0);  // by code point
  EXPECT_NE(WideStrCompare(u"a", u"A"), 0);
  EXPECT_EQ(WideStrCompareText(u"aBc", u"AbC"), 0);
  EXPECT_EQ(WideStrCompareText(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);  // beyond ASCII
  EXPECT_EQ(WideStrCompareText(u"\u0434\u0430", u"\u0414\u0410"), 0);
  EXPECT_LT(WideStrCompareText(u"a", u"B"), 0);
  // A supplementary character sorts above every BMP character.
  EXPECT_GT(WideStrCompare(u"\U0001F600", u"\uffff"), 0);
  EXPECT_EQ(WideStrLCompare(u"abcX", u"abcY", 3), 0);
  EXPECT_LT(WideStrLCompare(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(WideStrLCompareText(u"ABx", u"aby", 2), 0);
  EXPECT_EQ(WideStrLCompare(u"a", u"b", 0), 0);
}

}  // namespace
}  // namespace jvo
