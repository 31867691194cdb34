/*
 * Checks the text side of the SQL layer without a database: when a name needs quotes, how names
 * are quoted, folded, split and listed, and what tables and columns are read out of a query.
 * Info() gives the default dialect with a parser class, while TBracketInfo overrides the quote
 * characters and the letter case to show that the same routines follow the dialect. The table list
 * is also tested on its own, for lookups during and after an update.
 */
#include <memory>

#include <gtest/gtest.h>

#include "access/sql_info.h"

namespace jvo::test {
namespace {

// Parsing tables and columns needs the parser class. The bracket dialects are built with nullptr
// instead, because their tests only quote and normalise names.
TSQLInfo Info() { return TSQLInfo(TSQLParser::ClassInfo()); }

// A dialect quoting with brackets and folding to upper case.
class TBracketInfo : public TSQLInfo {
 public:
  using TSQLInfo::TSQLInfo;
  char16_t LeftQuote() const override { return u'['; }
  char16_t RightQuote() const override { return u']'; }
  TIdentCase IdentCase() const override { return icUpper; }
};

// Letters, digits, underscore and dollar sign pass without quotes unless a digit comes first. In a
// dialect that folds to upper case, "Abc" needs quotes as well, since unquoted it would become
// ABC.
TEST(SQLInfo, QuotesNeeded) {
  TSQLInfo info = Info();
  EXPECT_FALSE(info.QuotesNeeded(u"abc_1$"));
  EXPECT_TRUE(info.QuotesNeeded(u"1abc"));
  EXPECT_TRUE(info.QuotesNeeded(u"my table"));
  EXPECT_FALSE(info.QuotesNeeded(u""));
  TBracketInfo upper(nullptr);
  EXPECT_TRUE(upper.QuotesNeeded(u"Abc"));
  EXPECT_FALSE(upper.QuotesNeeded(u"ABC"));
}

// Only the closing character is doubled, as it alone could end the name: a]b becomes [a]]b], and
// UnQuote turns the pair back into one bracket.
TEST(SQLInfo, QuoteDoublesTheClosingQuote) {
  TSQLInfo info = Info();
  EXPECT_EQ(info.Quote(u"a\"b"), u"\"a\"\"b\"");
  EXPECT_EQ(info.UnQuote(u"\"a\"\"b\""), u"a\"b");
  EXPECT_EQ(info.Quote(u"\"x\""), u"\"x\"");  // already quoted
  TBracketInfo br(nullptr);
  EXPECT_EQ(br.Quote(u"a]b"), u"[a]]b]");
  EXPECT_EQ(br.UnQuote(u"[a]]b]"), u"a]b");
  EXPECT_EQ(br.NormalizeName(u"a]b", true, false), u"[a]]b]");
  EXPECT_EQ(TSQLInfo::ToStringConst(u"O'Brien"), u"'O''Brien'");
}

TEST(SQLInfo, NormalizeName) {
  TSQLInfo info = Info();
  EXPECT_EQ(info.NormalizeName(u"\"My Db\".\"a.b\".plain", false, false), u"\"My Db\".\"a.b\".plain");
  // Unquoting loses the borders between the parts: the dot inside "a.b" can no longer be told from
  // the separating dots, so the result cannot be split again.
  EXPECT_EQ(info.NormalizeName(u"\"My Db\".\"a.b\".plain", false, true), u"My Db.a.b.plain");
  // The second argument forces quotes on each part separately, even where the name would not need
  // them.
  EXPECT_EQ(info.NormalizeName(u"s.t", true, false), u"\"s\".\"t\"");
  EXPECT_EQ(info.NormalizeName(u"my table", false, false), u"\"my table\"");
  EXPECT_EQ(info.NormalizeName(u"", true, false), u"");
  TBracketInfo br(nullptr);
  // Folding comes before the decision about quotes, so dbo.tbl ends up as plain DBO.TBL. The
  // quoted parts in the next check keep their lower case.
  EXPECT_EQ(br.NormalizeName(u"dbo.tbl", false, false), u"DBO.TBL");
  EXPECT_EQ(br.NormalizeName(u"[dbo].[a.b]", false, true), u"dbo.a.b");
}

// A dialect that folds names changes the case of every letter, not only a
// to z; letters outside a to z then need quotes, and quoted parts keep
// their case.
TEST(SQLInfo, NormalizeNameFoldsEveryLetter) {
  class TLowerInfo : public TBracketInfo {
   public:
    using TBracketInfo::TBracketInfo;
    TIdentCase IdentCase() const override { return icLower; }
  };
  TBracketInfo up(nullptr);
  TLowerInfo low(nullptr);
  // Each row holds the input and its result in the upper and the lower folding dialect. In the
  // first row é turns into É or stays as it is; both lie outside a to z, so both results are
  // bracketed. The last row is quoted already and comes back unchanged.
  struct Case {
    const char16_t* In;
    const char16_t* Upper;
    const char16_t* Lower;
  } cases[] = {
      {u"caf\u00E9", u"[CAF\u00C9]", u"[caf\u00E9]"},
      {u"\u00FFes", u"[\u0178ES]", u"[\u00FFes]"},                              // Latin-1 to Latin Extended-A
      {u"\u0394\u03AD\u03BB\u03C4\u03B1", u"[\u0394\u0388\u039B\u03A4\u0391]", u"[\u03B4\u03AD\u03BB\u03C4\u03B1]"},  // Greek with tonos
      {u"\u0416\u0451\u0440", u"[\u0416\u0401\u0420]", u"[\u0436\u0451\u0440]"},
      {u"\u0531\u0562", u"[\u0531\u0532]", u"[\u0561\u0562]"},                // Armenian
      {u"\u0141\u00F3d\u017A", u"[\u0141\u00D3D\u0179]", u"[\u0142\u00F3d\u017A]"},
      {u"[Mixed\u00E9]", u"[Mixed\u00E9]", u"[Mixed\u00E9]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(up.NormalizeName(c.In, false, false), c.Upper) << StringToUtf8(c.In);
    EXPECT_EQ(low.NormalizeName(c.In, false, false), c.Lower) << StringToUtf8(c.In);
  }
}

TEST(SQLInfo, SplitObjectName) {
  TSQLInfo info = Info();
  TSQLObjectInfo o;
  o.Synonym = u"kept";
  // Parts are assigned from the right: d is the name, c the schema and b the catalog, while the
  // fourth part, a, is dropped. The synonym is not part of the name and stays untouched.
  info.SplitObjectName(u"a.b.c.d", o);
  EXPECT_EQ(o.Name, u"d");
  EXPECT_EQ(o.Schema, u"c");
  EXPECT_EQ(o.Catalog, u"b");
  EXPECT_EQ(o.Synonym, u"kept");
  // The dot inside the quotes does not split, and the quotes stay on the part. The catalog left by
  // the call above must be cleared, as this name has only two parts.
  info.SplitObjectName(u"\"x.y\".t", o);
  EXPECT_EQ(o.Name, u"t");
  EXPECT_EQ(o.Schema, u"\"x.y\"");
  EXPECT_EQ(o.Catalog, u"");
}

// Only tables named directly in the outer FROM are listed. Subqueries and function calls add
// nothing, the name of a WITH query counts like a table while the table inside it does not, and an
// UPDATE gives an empty list.
TEST(SQLInfo, ParseTablesInfo) {
  TSQLInfo info = Info();
  struct Case {
    const char16_t* Sql;
    std::vector<std::pair<String, String>> Tables;
  };
  const Case cases[] = {
      {u"SELECT * FROM t1 a JOIN t2 AS b ON a.x = b.x, t3 WHERE a.y = 1",
       {{u"t1", u"a"}, {u"t2", u"b"}, {u"t3", u""}}},
      {u"SELECT * FROM (SELECT 1 FROM inner_t) sub", {}},
      {u"SELECT * FROM fn(1) f", {}},
      {u"SELECT * FROM s.t LEFT OUTER JOIN u ON 1=1 ORDER BY 1", {{u"s.t", u""}, {u"u", u""}}},
      {u"WITH q AS (SELECT * FROM hidden) SELECT * FROM q", {{u"q", u""}}},
      {u"SELECT * FROM \"My T\" m", {{u"\"My T\"", u"m"}}},
      {u"UPDATE t SET a = 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TCRTablesInfo tables(TCRTableInfo::ClassInfo());
    info.ParseTablesInfo(c.Sql, &tables);
    std::vector<std::pair<String, String>> got;
    for (int i = 0; i < tables.GetCount(); ++i) got.emplace_back(tables[i]->TableName(), tables[i]->TableAlias());
    EXPECT_EQ(got, c.Tables);
  }
  // A missing target list is a programming error and raises an assertion, even for a query without
  // tables.
  EXPECT_THROW(DefaultSQLInfo()->ParseTablesInfo(u"SELECT 1", nullptr), EAssertionFailed);
}

// The two names differ only in case, so a lookup that ignores case must return the first. The
// answers have to be the same before and after EndUpdate, whichever way the list searches.
TEST(SQLInfo, TablesIndexes) {
  TCRTablesInfo tables(TCRTableInfo::ClassInfo());
  tables.BeginUpdate();
  TCRTableInfo* a = tables.Add();
  a->SetTableName(u"Orders");
  TCRTableInfo* b = tables.Add();
  b->SetTableName(u"orders");
  b->SetTableAlias(u"o2");
  // While updating the lookups scan and find the first of equal names.
  EXPECT_EQ(tables.IndexByName(u"ORDERS"), 0);
  EXPECT_EQ(tables.IndexByAlias(u"O2"), 1);
  tables.EndUpdate();
  EXPECT_EQ(tables.IndexByName(u"ORDERS"), 0);
  EXPECT_EQ(tables.IndexByAlias(u"O2"), 1);
  EXPECT_EQ(tables.FindByNameAndAlias(u"orders", u"o2"), a);  // an empty alias matches any
  // Now "orders" matches only the second entry, and "ORDERS" matches none.
  tables.SetCaseSensitive(true);
  EXPECT_EQ(tables.IndexByName(u"orders"), 1);
  EXPECT_EQ(tables.IndexByName(u"ORDERS"), -1);
  EXPECT_EQ(tables.IndexOf(b), 1);
  try {
    tables.GetItem(5);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (5)");
  }
}

TEST(SQLInfo, NamesLists) {
  TSQLInfo info = Info();
  std::vector<String> list;
  // Commas and semicolons both separate, blanks around a name are trimmed and the empty entry
  // between the two commas is skipped, which leaves three names. In the other direction only the
  // name with a space gets quotes.
  info.NamesToList(u" a ; \"B c\", ,d ", list, true);
  EXPECT_EQ(list, (std::vector<String>{u"a", u"B c", u"d"}));
  EXPECT_EQ(info.NamesFromList({u"a", u"my col"}, true, u", "), u"a, \"my col\"");
}

TEST(SQLInfo, ParseColumnsInfo) {
  TSQLInfo info = Info();
  TCRColumnsInfo columns;
  // Covers a column with a table prefix, an alias with AS, an expression whose alias follows
  // without AS, and a bare NULL, which counts as an expression. DISTINCT must not end up in the
  // first column.
  info.ParseColumnsInfo(u"SELECT DISTINCT t.a, b AS bee, c + 1 total, NULL FROM t", &columns);
  ASSERT_EQ(columns.Count(), 4);
  EXPECT_EQ(columns[0]->Name, u"a");
  EXPECT_EQ(columns[0]->Table, u"t");
  EXPECT_EQ(columns[1]->Name, u"b");
  EXPECT_EQ(columns[1]->Alias, u"bee");
  EXPECT_FALSE(columns[2]->Expr.empty());
  EXPECT_EQ(columns[2]->Alias, u"total");
  EXPECT_EQ(columns[3]->Expr, u"NULL");
}

}  // namespace
}  // namespace jvo::test
