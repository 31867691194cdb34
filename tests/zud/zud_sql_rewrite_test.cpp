// SQL text rewriting for requests: parameter markers, TOP 0 for a
// metadata-only query, keyword tests, the ODBC call escape and the lookup of
// output parameters by name.
#include <gtest/gtest.h>

#include <vector>

#include "rtl/exception.h"
#include "support/marker_texts.h"
#include "zud/mssql_parser.h"
#include "zud/zud_sql_rewrite.h"

namespace jvo {
namespace {

const TSQLParserClass* MS() { return TMSParser::ClassInfo(); }

TEST(SqlRewrite, ParamMarkers) {
  struct Case {
    const char16_t* SQL;
    std::vector<String> Names;
    String Expected;
    std::vector<String> Renamed;
  };
  const Case cases[] = {
      {u"SELECT * FROM t WHERE a = ? AND b=?", {u"a", u"b"}, u"SELECT * FROM t WHERE a = @a AND b=@b", {u"a", u"b"}},
      // Duplicates get the index; case-insensitive.
      {u"? ?", {u"x", u"X"}, u"@x @X_1", {u"x", u"X_1"}},
      // Bracketed names and names that are no identifier become P<index>.
      {u"?,?", {u"[a b]", u"[c]"}, u"@P0,@P1", {u"P0", u"P1"}},
      {u"?,?,?,?", {u"x;DROP TABLE t--", u"", u"1abc", u"a b"}, u"@P0,@P1,@P2,@P3", {u"P0", u"P1", u"P2", u"P3"}},
      {u"?", {u"_ok@#$9"}, u"@_ok@#$9", {u"_ok@#$9"}},
      // Markers inside strings, names and comments stay.
      {u"SELECT '?', [?], \"?\" /* ? */ -- ?\n, ?", {u"p"}, u"SELECT '?', [?], \"?\" /* ? */ -- ?\n, @p", {u"p"}},
      // Nested comments hide their markers at every depth.
      {u"/* a /* b */ ? */ SELECT ? AS a", {u"p"}, u"/* a /* b */ ? */ SELECT @p AS a", {u"p"}},
      {u"/*1/*2/*3 ?*/?*/?*/ ?, '/*' + ?", {u"p", u"q"}, u"/*1/*2/*3 ?*/?*/?*/ @p, '/*' + @q", {u"p", u"q"}},
      // A marker glued to a word, a digit, a variable or another marker
      // ends where the marker ends.
      {u"WHERE 5=?AND 6=?", {u"P0", u"P1"}, u"WHERE 5=@P0 AND 6=@P1", {u"P0", u"P1"}},
      {u"SELECT ?AS a, x?, ??, ?1, ?@v, ?\u00e9", {u"a", u"b", u"c", u"d", u"e", u"f", u"g"},
       u"SELECT @a AS a, x @b, @c @d, @e 1, @f @v, @g \u00e9", {u"a", u"b", u"c", u"d", u"e", u"f", u"g"}},
      {u"(?)+?,?;?=?", {u"a", u"b", u"c", u"d", u"e"}, u"(@a)+@b,@c;@d=@e", {u"a", u"b", u"c", u"d", u"e"}},
      // Control characters the server reads as blanks stay in the text.
      {u"SELECT 1 AS a,\v? AS b\x1f, ?", {u"a", u"b"}, u"SELECT 1 AS a,\v@a AS b\x1f, @b", {u"a", u"b"}},
      // No marker: unchanged, names untouched (a value the text uses by
      // its name).
      {u"SELECT @x", {u"x"}, u"SELECT @x", {u"x"}},
      // No marker takes a name the text writes after "@" (its variables,
      // @@ names, the values after the markers), whatever the case.
      {u"DECLARE @P0 int = 1; SELECT @p0, ?", {u""}, u"DECLARE @P0 int = 1; SELECT @p0, @P0_0", {u"P0_0"}},
      {u"DECLARE @P0 int, @P0_0 int; SELECT ?", {u"[a]"}, u"DECLARE @P0 int, @P0_0 int; SELECT @P0_0_0",
       {u"P0_0_0"}},
      {u"SELECT @@SPID, ?, @b, ?", {u"spid", u"b", u"c"}, u"SELECT @@SPID, @spid_0, @b, @b_1",
       {u"spid_0", u"b_1", u"c"}},
      {u"SELECT ?, @c", {u"C", u"c"}, u"SELECT @C_0, @c", {u"C_0", u"c"}},
      {u"SELECT '@P0', ? /* @P0 */", {u""}, u"SELECT '@P0', @P0 /* @P0 */", {u"P0"}},
      // A generated name that is already taken gets the suffix again.
      {u"? ? ?", {u"P1", u"[b]", u"P1_1"}, u"@P1 @P1_1 @P1_1_2", {u"P1", u"P1_1", u"P1_1_2"}},
      // A suffix that would make the name too long falls back to P<index>.
      {u"? ?", {String(127, u'a'), String(127, u'A')}, u"@" + String(127, u'a') + u" @P1",
       {String(127, u'a'), u"P1"}},
  };
  for (const Case& c : cases) {
    std::vector<String> names = c.Names;
    EXPECT_EQ(ConvertParamMarkers(MS(), c.SQL, names), c.Expected) << StringToUtf8(c.SQL);
    EXPECT_EQ(names, c.Renamed) << StringToUtf8(c.SQL);
  }
}

// Over the shared table of marker texts the rewrite finds exactly the
// markers the server sees: as many names as markers are all used, one fewer
// is too few.
TEST(SqlRewrite, MarkersOfTheSharedTextsAreTheServersMarkers) {
  for (const test::TMarkerText& k : test::kMarkerTexts) {
    SCOPED_TRACE(k.Text);
    const String text = Utf8ToString(k.Text);
    std::vector<String> names;
    for (int i = 0; i < k.Markers; ++i) names.push_back(String(u"m").append(IntToStr(i)));
    const String out = ConvertParamMarkers(MS(), text, names);
    for (int i = 0; i < k.Markers; ++i) EXPECT_NE(out.find(String(u"@m").append(IntToStr(i))), String::npos) << StringToUtf8(out);
    if (k.Markers > 1) {
      std::vector<String> fewer(names.begin(), names.end() - 1);
      EXPECT_THROW(ConvertParamMarkers(MS(), text, fewer), Exception);
    }
  }
}

TEST(SqlRewrite, MoreMarkersThanParametersFails) {
  std::vector<String> names{u"a"};
  try {
    ConvertParamMarkers(MS(), u"? ?", names);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"ParamIndex 1 out of range");
  }
  std::vector<String> none;
  EXPECT_EQ(ConvertParamMarkers(MS(), u"? ?", none), u"? ?");  // nothing to bind: left to the server
}

// More values than markers: a value after the markers is the text's by its
// name; one without a name would be declared as "@" alone and is refused,
// naming the counts.
TEST(SqlRewrite, ValuesAfterTheMarkersNeedNames) {
  const struct {
    const char16_t* SQL;
    std::vector<String> Names;
    const char16_t* Message;  // nullptr: no error
  } cases[] = {
      {u"EXEC p1", {u""}, u"The statement has 0 parameter markers (?) and 1 parameter values: every value after the "
                          u"markers needs a name"},
      {u"EXEC p2 ?", {u"", u""}, u"The statement has 1 parameter markers (?) and 2 parameter values: every value "
                                 u"after the markers needs a name"},
      {u"SELECT ?", {u"a", u"[b]"}, u"The statement has 1 parameter markers (?) and 2 parameter values: every value "
                                    u"after the markers needs a name"},
      {u"EXEC p2 @b, @a", {u"a", u"b"}, nullptr},
      {u"SELECT ? AS x, @b", {u"", u"b"}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<String> names = c.Names;
    String message;
    try {
      ConvertParamMarkers(MS(), c.SQL, names);
    } catch (const Exception& e) {
      message = e.Message();
    }
    EXPECT_EQ(message, String(c.Message != nullptr ? c.Message : u"")) << StringToUtf8(c.SQL);
  }
}

TEST(SqlRewrite, ParamNameRules) {
  EXPECT_TRUE(IsValidParamName(u"a"));
  EXPECT_TRUE(IsValidParamName(String(127, u'a')));
  EXPECT_FALSE(IsValidParamName(String(128, u'a')));
  EXPECT_TRUE(IsValidParamName(u"\u00e9t\u00e9"));
  EXPECT_TRUE(IsValidParamName(u"\u540d\u524d"));
  for (const char16_t* bad : {u"", u"@a", u"#a", u"9a", u"a b", u"a]", u"a'", u"a\u00a0b", u"a\u3000b", u"a\u2028",
                              u"a\uff1b", u"a\ufeff", u"a-b", u"a.b"})
    EXPECT_FALSE(IsValidParamName(bad)) << StringToUtf8(bad);
}

TEST(SqlRewrite, TopZero) {
  struct Case {
    const char16_t* SQL;
    const char16_t* Expected;
  };
  const Case cases[] = {
      {u"SELECT a FROM t", u"SELECT TOP 0  a FROM t"},
      {u"select a from (SELECT b FROM u) x", u"select TOP 0  a from (SELECT TOP 0  b FROM u) x"},
      // After DISTINCT / ALL, never between SELECT and them.
      {u"SELECT DISTINCT a FROM t", u"SELECT DISTINCT TOP 0  a FROM t"},
      {u"SELECT ALL a FROM t", u"SELECT ALL TOP 0  a FROM t"},
      // An existing TOP keeps its place with a row count of 0.
      {u"SELECT TOP 5 a FROM t", u"SELECT TOP 0 a FROM t"},
      {u"SELECT DISTINCT TOP 5 PERCENT a FROM t", u"SELECT DISTINCT TOP 0 PERCENT a FROM t"},
      {u"SELECT TOP (@n) WITH TIES a FROM t ORDER BY a", u"SELECT TOP (0) WITH TIES a FROM t ORDER BY a"},
      {u"SELECT TOP ((1)+2) a", u"SELECT TOP (0) a"},
      // Comments and strings are kept and never edited.
      {u"SELECT /* SELECT */ 'SELECT' -- SELECT\n", u"SELECT TOP 0  /* SELECT */ 'SELECT' -- SELECT\n"},
      {u"SELECT", u"SELECT TOP 0 "},
      {u"UPDATE t SET a = 1", u"UPDATE t SET a = 1"},
      // Unbalanced parenthesis after TOP: copied as it is.
      {u"SELECT TOP (1 a", u"SELECT TOP (1 a"},
  };
  for (const Case& c : cases) EXPECT_EQ(InsertTopZero(MS(), c.SQL), c.Expected) << StringToUtf8(c.SQL);
  EXPECT_THROW(InsertTopZero(MS(), u""), Exception);
}

TEST(SqlRewrite, KeywordTests) {
  EXPECT_TRUE(ContainsLexemeCode(MS(), u"x; exec p", {lxMSExec, lxMSCall}));
  EXPECT_FALSE(ContainsLexemeCode(MS(), u"'exec' [exec] /* exec */", {lxMSExec}));
  EXPECT_TRUE(ContainsWord(MS(), u"insert into t output inserted.a", {u"OUTPUT"}));
  EXPECT_FALSE(ContainsWord(MS(), u"'output' -- output", {u"output"}));
  EXPECT_FALSE(ContainsWord(MS(), u"", {u"x"}));
}

TEST(SqlRewrite, CallEscape) {
  struct Case {
    const char16_t* SQL;
    const char16_t* Expected;
  };
  const Case cases[] = {
      {u"{call p}", u"EXEC  p"},
      {u"{call p(?)}", u"EXEC  p ?"},  // a blank where the parenthesis was
      {u"{call p (?)}", u"EXEC  p ?"},
      {u"{? = call dbo.p (?, ?)}", u"EXEC ? =  dbo.p ?, ?"},
      {u"{?=CALL [my proc](?,'a(b)')}", u"EXEC ? =  [my proc] ?,'a(b)'"},
      {u"  SELECT 1 \r\n", u"SELECT 1"},
      {u"{SELECT 1}", u"SELECT 1"},
      {u"{", u"{"},
      {u"{}", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertCallEscape(MS(), c.SQL), c.Expected) << StringToUtf8(c.SQL);
  // Followed by the marker conversion, as a request does it.
  std::vector<String> names{u"P1"};
  EXPECT_EQ(ConvertParamMarkers(MS(), ConvertCallEscape(MS(), u"{call p(?)}"), names), u"EXEC  p @P1");
}

TEST(SqlRewrite, FindParamByName) {
  const std::vector<String> names{u"a", u"Ret", u"ret"};
  EXPECT_EQ(FindParamByName(names, u"RET"), 1);
  EXPECT_EQ(FindParamByName(names, u"A"), 0);
  EXPECT_EQ(FindParamByName(names, u"b"), -1);
}

}  // namespace
}  // namespace jvo
