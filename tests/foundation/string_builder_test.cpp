/*
 * Checks the wide and the byte string builder through their public calls: how capacity grows, and
 * how text is appended, inserted, replaced and cut. Contents are compared after the edits, and
 * ranges outside the source or the text must throw ERangeError.
 */
#include "foundation/string_builder.h"

#include <gtest/gtest.h>

namespace jvo {
namespace {

TEST(WideStringBuilder, GrowthRuleGivesTheDocumentedCapacities) {
  // When text no longer fits, the new capacity is the needed length plus half the old capacity:
  // the third unit gives 3 + 2 / 2 = 4, the fifth 5 + 4 / 2 = 7.
  WideStringBuilder sb(0);
  std::vector<int> capacities;
  for (char16_t c : String(u"abcde")) {
    sb.Append(c);
    capacities.push_back(sb.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int>{1, 2, 4, 4, 7}));
  EXPECT_EQ(sb.ToString(), u"abcde");

  WideStringBuilder b16(16);
  b16.Append(u"0123456789");
  b16.Append(u"abcdef");
  EXPECT_EQ(b16.Capacity(), 16);  // 6 more fit
  WideStringBuilder c16(16);
  c16.Append(u"0123456789");
  c16.Append(u"abcdefgh");
  EXPECT_EQ(c16.Capacity(), 26);  // 10 + 8 + 16 / 2
}

TEST(WideStringBuilder, AppendForms) {
  WideStringBuilder sb(u"x", 4);
  // The numbers are start and count, so this adds "cde".
  sb.Append(u"abcdef", 2, 3);
  sb.Append(u"", 0, 0);
  sb.Append(u'-', 3);
  sb.Append(u'=', 0);
  WideStringBuilder other(u"!?", 2);
  sb.Append(&other);
  sb.Append(static_cast<const WideStringBuilder*>(nullptr));
  EXPECT_EQ(sb.ToString(), u"xcde---!?");
  // Source and destination are the same builder, so the text must survive the growth of its own
  // buffer.
  sb.Append(&sb);  // its own text
  EXPECT_EQ(sb.ToString(), u"xcde---!?xcde---!?");
  // Start 2 plus count 2 passes the end of three units. The length check below shows that the
  // refused calls added nothing.
  EXPECT_THROW(sb.Append(u"abc", 2, 2), ERangeError);
  EXPECT_THROW(sb.Append(u"abc", -1, 1), ERangeError);
  EXPECT_EQ(sb.Length(), 18);
}

TEST(WideStringBuilder, InsertAndReplace) {
  WideStringBuilder sb(u"held", 0);
  sb.Insert(2, u"LLO wor");
  EXPECT_EQ(sb.ToString(), u"heLLO world");
  sb.Insert(0, u">");
  // An index equal to the length is valid and appends; one more throws.
  sb.Insert(sb.Length(), u"<");
  EXPECT_EQ(sb.ToString(), u">heLLO world<");
  EXPECT_THROW(sb.Insert(sb.Length() + 1, u"x"), ERangeError);

  // Matches are taken from left to right without overlap, so "aaaa" holds two of "aa". An empty
  // search text changes nothing.
  const struct {
    const char16_t* text;
    const char16_t* oldV;
    const char16_t* newV;
    const char16_t* out;
  } cases[] = {
      {u"aaaa", u"aa", u"a", u"aa"},
      {u"aa", u"a", u"aa", u"aaaa"},  // the inserted text is not searched again
      {u"abcabc", u"bc", u"XY", u"aXYaXY"},
      {u"abc", u"", u"X", u"abc"},
      {u"abc", u"abcd", u"X", u"abc"},
      {u"a.b.c", u".", u"", u"abc"},
      {u"SELECT :p FROM t WHERE x = :p", u":p", u"@p1", u"SELECT @p1 FROM t WHERE x = @p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(StringToUtf8(c.text)));
    WideStringBuilder b(c.text, 0);
    b.Replace(c.oldV, c.newV);
    EXPECT_EQ(b.ToString(), c.out);
  }
}

TEST(WideStringBuilder, LengthAndChars) {
  WideStringBuilder sb(u"abcd", 4);
  sb.SetLength(2);
  EXPECT_EQ(sb.ToString(), u"ab");
  sb.SetLength(4);
  EXPECT_EQ(sb.ToString(), u"abcd");  // the cut units come back
  EXPECT_EQ(sb.Chars(3), u'd');
  // Reading outside the text gives a zero unit instead of throwing.
  EXPECT_EQ(sb.Chars(4), u'\0');
  EXPECT_EQ(sb.Chars(-1), u'\0');
  sb.SetLength(0);
  EXPECT_EQ(sb.ToString(), u"");
  WideStringBuilder fresh(2);
  // Lengthening past the capacity of 2 grows the buffer and fills it with zero units.
  fresh.SetLength(3);
  EXPECT_EQ(fresh.ToString(), String(3, u'\0'));
  EXPECT_THROW(fresh.SetLength(-1), ERangeError);
}

TEST(AnsiStringBuilder, SameRulesOverBytes) {
  AnsiStringBuilder sb(0);
  sb.Append("abc");
  sb.Append('d', 2);
  const TBytes bytes{'x', 'y', 'z'};
  sb.Append(bytes, 1, 2);
  EXPECT_THROW(sb.Append(bytes, 2, 2), ERangeError);
  sb.Replace("dd", "D");
  EXPECT_EQ(sb.ToString(), "abcDyz");
  // Index and length count bytes, not characters: this one character adds two.
  sb.Insert(3, "\xc3\xa9");
  EXPECT_EQ(sb.ToString(), "abc\xc3\xa9" "Dyz");
}

}  // namespace
}  // namespace jvo
