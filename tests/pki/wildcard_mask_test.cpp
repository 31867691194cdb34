// Wildcard masks: the cases where the masks differ from shell globbing, the
// invalid masks, and a long text that would make a backtracking matcher
// explode.
#include <gtest/gtest.h>

#include <chrono>

#include "pki/wildcard_mask.h"
#include "rtl/exception.h"

namespace jvo {
namespace {

TEST(WildcardMask, Cases) {
  const struct {
    const char16_t* mask;
    const char16_t* text;
    bool match;
  } cases[] = {
      {u"*", u"", true},          {u"*", u"anything", true},  {u"", u"", true},
      {u"", u"a", false},         {u"a?c", u"ABC", true},     {u"a?c", u"abc", true},
      {u"a?c", u"ac", false},     {u"*?", u"", true},         {u"*?", u"xyz", true},
      {u"a*?", u"a", true},       {u"[a-c]x", u"bx", true},   {u"[a-c]x", u"BX", true},
      {u"[!a-c]x", u"dx", true},  {u"[!a-c]x", u"ax", false}, {u"[c-a]", u"c", true},
      {u"[c-a]", u"C", true},     {u"[c-a]", u"b", false},    {u"[c-a]", u"a", false},
      {u"*", u"www", true},       {u"w*", u"www", true},      {u"w*", u"w", true},
      {u"*w", u"wx", false},      {u"*.example.com", u"a.b.example.com", true},
      {u"a*b*c", u"aXbYbZc", true}, {u"a*b*c", u"aXbYbZ", false},
      // Only a-z fold: the Latin-1 letters keep their case.
      {u"\u00e9", u"\u00c9", false}, {u"[\u00e9]", u"\u00e9", true},
      // A character above 255 is never in a set; a negated set takes it.
      {u"[!a]", u"\u0161", true}, {u"[a]", u"\u0161", false},
      // Outside the basic plane: a surrogate pair is one literal.
      {u"*\U0001F600", u"ab\U0001F600", true}, {u"*\U0001F600", u"ab\U0001F601", false},
      {u"?\U0001F600x", u"z\U0001F600x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesWildcardMask(c.text, c.mask), c.match) << StringToUtf8(c.mask) << " / " << StringToUtf8(c.text);
}

TEST(WildcardMask, InvalidMasks) {
  const struct {
    String mask;
    const char16_t* message;
  } cases[] = {
      {u"[-a]", u"'[-a]' is an invalid mask at (2)"},
      {u"[ab", u"'[ab' is an invalid mask at (4)"},
      {u"[]", u"'[]' is an invalid mask at (2)"},
      {u"[!]", u"'[!]' is an invalid mask at (3)"},
      {u"[a-", u"'[a-' is an invalid mask at (4)"},
      {String(u"a") + char16_t(0xD83D), u""},
  };
  for (const auto& c : cases) {
    try {
      TWildcardMask m(c.mask);
      ADD_FAILURE() << StringToUtf8(c.mask);
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), "Exception");
      if (*c.message) {
        EXPECT_EQ(e.Message(), c.message);
      }
    }
  }
  String thirty, thirtyOne;
  for (int i = 0; i < 30; ++i) thirty += u"*a";
  thirtyOne = thirty + u"*a";
  EXPECT_NO_THROW(TWildcardMask{thirty});
  EXPECT_THROW(TWildcardMask{thirtyOne}, Exception);
  EXPECT_TRUE(MatchesWildcardMask(String(60, u'a'), thirty));
}

TEST(WildcardMask, NoExponentialBacktracking) {
  String mask;
  for (int i = 0; i < 30; ++i) mask += u"*a";
  mask += u"b";
  const String text(100000, u'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MatchesWildcardMask(text, mask));
  EXPECT_TRUE(MatchesWildcardMask(text + u"b", mask));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 60000);  // a hang guard: backtracking of this mask would take ages
}

}  // namespace
}  // namespace jvo
