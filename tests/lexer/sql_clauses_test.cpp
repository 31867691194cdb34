// Clause editing of SELECT statements through the SQL lexer.
#include <gtest/gtest.h>

#include "lexer/sql_clauses.h"
#include "rtl/exception.h"

namespace jvo {
namespace {

// Runs statements through the functions that read, locate, extend and replace clauses, and
// compares the resulting text character by character. The functions get a class reference instead
// of a lexer, so the same code can serve other dialects; the tests here pass the one for plain
// SQL. Clauses are named by keyword code: 116 is FROM, 155 WHERE, 118 GROUP, 119 HAVING and 135
// ORDER. Keywords inside brackets belong to a nested query and do not count. An UPDATE statement
// is left alone: the result is an empty clause, the position -1 or the unchanged text.
const TSQLParserClass* SQL() { return TSQLParser::ClassInfo(); }

// The clause runs from its keyword to the next outermost clause keyword, UNION or the end. Blanks
// before a following keyword are cut, but those at the end of the text stay, as in "x = 1   ". A
// clause that stands after UNION is not found.
TEST(SqlClauses, GetClause) {
  struct {
    const char16_t* Text;
    // GROUP and ORDER are keywords of their own, so BY belongs to the returned text: 118 gives "BY
    // a, b".
    int32_t Clause;
    bool OmitComment;
    // The character that marks a macro name, or an empty string when there are no macros.
    const char16_t* Macro;
    const char16_t* Expected;
  } cases[] = {
      {u"SELECT a FROM t WHERE x = 1", 116, true, u"", u"t"},
      {u"SELECT a FROM t WHERE x = 1", 155, true, u"", u"x = 1"},
      {u"SELECT (SELECT a FROM b) FROM c", 116, true, u"", u"c"},
      // Only a blank after the keyword is skipped.
      {u"SELECT a FROM t WHERE(x = 1)", 155, true, u"", u"(x = 1)"},
      {u"SELECT a FROM t WHERE\n\"x\" = 1", 155, true, u"", u"\"x\" = 1"},
      {u"SELECT a FROM t WHERE x = 1 UNION SELECT b FROM u", 155, true, u"", u"x = 1"},
      {u"SELECT a FROM t WHERE x = 1  ORDER BY a", 155, true, u"", u"x = 1"},
      {u"SELECT a FROM t WHERE (x = 1) AND (y IN (SELECT b FROM u WHERE c = 2)) GROUP BY a", 155, true, u"",
       u"(x = 1) AND (y IN (SELECT b FROM u WHERE c = 2))"},
      {u"SELECT a FROM t GROUP BY a HAVING count(*) > 1 ORDER BY a", 119, true, u"", u"count(*) > 1"},
      {u"SELECT a FROM t GROUP BY a, b ORDER BY a", 118, true, u"", u"BY a, b"},
      {u"SELECT a FROM t WHERE x = 1 ORDER BY a", 135, true, u"", u"BY a"},
      {u"SELECT a FROM t ORDER BY a UNION SELECT b FROM u HAVING c", 119, true, u"", u""},
      {u"SELECT a FROM t UNION SELECT b FROM u GROUP BY b HAVING c", 119, true, u"", u""},
      {u"SELECT a FROM t ORDER BY a", 155, true, u"", u""},
      {u"SELECT a FROM t WHERE", 155, true, u"", u""},
      {u"UPDATE t SET a = 1 WHERE b = 2", 155, true, u"", u""},
      {u"WITH c AS (SELECT a FROM x WHERE y = 1) SELECT * FROM c WHERE z = 2", 155, true, u"", u"z = 2"},
      {u"WITH c AS (SELECT a FROM x WHERE y = 1) SELECT * FROM c WHERE z = 2", 116, true, u"", u"c"},
      // A comment before the next clause belongs to the clause only while
      // comments are lexemes.
      {u"SELECT a FROM t /*c*/ WHERE x", 116, true, u"", u"t"},
      {u"SELECT a FROM t /*c*/ WHERE x", 116, false, u"", u"t /*c*/"},
      // The macro character turns the clause keyword itself into a name...
      {u"SELECT a FROM t &WHERE", 155, true, u"&", u""},
      {u"SELECT a FROM t &WHERE x WHERE y", 155, true, u"&", u"y"},
      // ...but any other clause keyword still ends the clause.
      {u"SELECT a FROM t WHERE x &ORDER BY y", 155, true, u"&", u"x &"},
      // A macro character inside a string does not count.
      {u"SELECT a FROM t WHERE '&' WHERE x", 155, true, u"&", u"x"},
      {u"SELECT a FROM t WHERE x = 1   ", 155, true, u"", u"x = 1   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    // Both sides are turned into UTF-8, so that a failure prints readable text.
    EXPECT_EQ(StringToUtf8(GetClause(c.Text, SQL(), c.OmitComment, c.Clause, c.Macro)), StringToUtf8(c.Expected));
  }
  // These two forms fix the clause code, 116 and 155, and must agree with the first two rows of
  // the table.
  EXPECT_EQ(GetFromClause(u"SELECT a FROM t WHERE x = 1", SQL(), true, u""), u"t");
  EXPECT_EQ(GetWhereClause(u"SELECT a FROM t WHERE x = 1", SQL(), true, u""), u"x = 1");
}

// The positions count from 1 and End is inclusive: in "SELECT * FROM t WHERE b = 2" the condition
// covers 23 to 27. When there is nothing to enclose, End is Start - 1, as in 16 and 15 for a text
// of 15 characters.
TEST(SqlClauses, FindWherePosition) {
  struct {
    const char16_t* Text;
    // The condition comes back with the words that join it to the statement. With ") AND c " the
    // caller still has to put the opening bracket at Start.
    const char16_t* Condition;
    int Start, End;
  } cases[] = {
      {u"SELECT * FROM t", u"\nWHERE c ", 16, 15},
      {u"SELECT * FROM t WHERE b = 2 ORDER BY c", u") AND c ", 23, 27},
      {u"SELECT * FROM t WHERE b = 2 ;", u") AND c ", 23, 27},
      {u"SELECT * FROM t WHERE", u" c", 22, 21},
      {u"UPDATE t SET a = 1", u"c", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    // Set anew for each row, because the call rewrites it.
    String condition = u"c";
    // Zero is not an expected result in this table, so a position that was not written would be
    // noticed.
    int start = 0;
    int end = 0;
    FindWherePosition(c.Text, condition, SQL(), true, u"", start, end);
    EXPECT_EQ(condition, c.Condition);
    EXPECT_EQ(start, c.Start);
    EXPECT_EQ(end, c.End);
  }
}

// An existing condition is put in brackets before AND is added, because otherwise an OR in it
// would bind differently. The joint ends with a blank and the old text after it is kept, so two
// blanks stand before ORDER BY. A WHERE without a condition just gets the new one behind it.
TEST(SqlClauses, AddWhere) {
  struct {
    const char16_t* Text;
    bool OmitComment;
    const char16_t* Expected;
  } cases[] = {
      {u"SELECT * FROM t", true, u"SELECT * FROM t\nWHERE a = 1 "},
      {u"SELECT * FROM t WHERE b = 2 ORDER BY c", true, u"SELECT * FROM t WHERE (b = 2) AND a = 1  ORDER BY c"},
      {u"SELECT * FROM t;", true, u"SELECT * FROM t\nWHERE a = 1 ;"},
      {u"SELECT * FROM t WHERE b = 2;", true, u"SELECT * FROM t WHERE (b = 2) AND a = 1 ;"},
      {u"SELECT a, count(*) FROM t GROUP BY a", true, u"SELECT a, count(*) FROM t\nWHERE a = 1  GROUP BY a"},
      {u"SELECT * FROM (SELECT * FROM u WHERE c = 1) x", true,
       u"SELECT * FROM (SELECT * FROM u WHERE c = 1) x\nWHERE a = 1 "},
      {u"SELECT * FROM t WHERE", true, u"SELECT * FROM t WHERE a = 1"},
      {u"SELECT * FROM t WHERE(b = 2)", true, u"SELECT * FROM t WHERE((b = 2)) AND a = 1 "},
      {u"SELECT * FROM t WHERE\"b\"=2", true, u"SELECT * FROM t WHERE(\"b\"=2) AND a = 1 "},
      // A trailing line comment: the joint starts on a new line.
      {u"SELECT * FROM t WHERE b = 2 -- note", false, u"SELECT * FROM t WHERE (b = 2 -- note\n) AND a = 1 "},
      {u"WITH c AS (SELECT * FROM x WHERE y = 1) SELECT * FROM c", true,
       u"WITH c AS (SELECT * FROM x WHERE y = 1) SELECT * FROM c\nWHERE a = 1 "},
      {u"UPDATE t SET b = 2", true, u"UPDATE t SET b = 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    EXPECT_EQ(StringToUtf8(AddWhere(c.Text, u"a = 1", SQL(), c.OmitComment, u"")), StringToUtf8(c.Expected));
  }
  // A condition of nothing but blanks counts as empty; adding it would leave a WHERE with nothing
  // behind it.
  EXPECT_EQ(AddWhere(u"SELECT * FROM t", u" \t\r\n", SQL(), true, u""), u"SELECT * FROM t");
  EXPECT_EQ(AddWhere(u"SELECT * FROM t", u"", SQL(), true, u""), u"SELECT * FROM t");
}

// The old field list ends at the next outermost clause, the semicolon or the end, so commas, CASE
// expressions and queries in brackets are replaced as a whole. A new clause goes before trailing
// blanks and the semicolon. If the statement has several lines, it starts on a line of its own.
TEST(SqlClauses, SetOrderBy) {
  struct {
    const char16_t* Text;
    // Fields are separated by semicolons here and by commas in the result: "a;b" gives "a,b". An
    // empty string removes the clause together with the blanks before it.
    const char16_t* Fields;
    const char16_t* Expected;
  } cases[] = {
      {u"SELECT * FROM t", u"a;b", u"SELECT * FROM t ORDER BY a,b"},
      {u"SELECT * FROM t ORDER BY x DESC", u"a", u"SELECT * FROM t ORDER BY a"},
      {u"SELECT * FROM t ORDER BY x", u"", u"SELECT * FROM t"},
      {u"SELECT * FROM t  ORDER  BY x, y DESC", u"", u"SELECT * FROM t"},
      {u"SELECT * FROM t ORDER BY x LIMIT 5", u"a", u"SELECT * FROM t ORDER BY a LIMIT 5"},
      {u"SELECT * FROM t ORDER BY x LIMIT 5", u"", u"SELECT * FROM t LIMIT 5"},
      {u"SELECT * FROM t ORDER BY CASE WHEN a = 1 THEN 0 ELSE 1 END, b", u"c", u"SELECT * FROM t ORDER BY c"},
      {u"SELECT * FROM t ORDER BY CASE WHEN a = 1 THEN 0 ELSE 1 END DESC LIMIT 2", u"", u"SELECT * FROM t LIMIT 2"},
      {u"SELECT * FROM t ORDER BY f(x, (SELECT 1)) FOR UPDATE", u"a", u"SELECT * FROM t ORDER BY a FOR UPDATE"},
      {u"SELECT * FROM t ORDER BY x;", u"a", u"SELECT * FROM t ORDER BY a;"},
      {u"SELECT * FROM t;", u"a", u"SELECT * FROM t ORDER BY a;"},
      {u"SELECT * FROM t  ", u"a", u"SELECT * FROM t ORDER BY a  "},
      {u"SELECT *\r\nFROM t", u"a", u"SELECT *\r\nFROM t\n  ORDER BY a"},
      {u"SELECT * FROM (SELECT * FROM u ORDER BY k) x ORDER BY y", u"z",
       u"SELECT * FROM (SELECT * FROM u ORDER BY k) x ORDER BY z"},
      {u"SELECT * FROM (SELECT * FROM u ORDER BY k) x", u"", u"SELECT * FROM (SELECT * FROM u ORDER BY k) x"},
      {u"SELECT * FROM t ORDER /*c*/ BY x", u"a", u"SELECT * FROM t ORDER /*c*/ BY a"},
      {u"SELECT * FROM t ORDER BY x/*c*/LIMIT 1", u"a", u"SELECT * FROM t ORDER BY a/*c*/LIMIT 1"},
      {u"SELECT * FROM t ORDER BY\n  x", u"a", u"SELECT * FROM t ORDER BY\n  a"},
      {u"UPDATE t SET a = 1", u"a", u"UPDATE t SET a = 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    EXPECT_EQ(StringToUtf8(SetOrderBy(c.Text, c.Fields, SQL())), StringToUtf8(c.Expected));
  }
}

// An error of the lexer must reach the caller; an empty clause or an unchanged statement would
// look like a valid answer.
TEST(SqlClauses, LexerErrorsPassThrough) {
  // The bad character stands after WHERE, so the functions have found a clause before they meet
  // it.
  const String bad = String(u"SELECT a FROM t WHERE x = ") + u'\x02';
  EXPECT_THROW(GetWhereClause(bad, SQL(), true, u""), Exception);
  EXPECT_THROW(AddWhere(bad, u"a = 1", SQL(), true, u""), Exception);
  // There is no ORDER BY here, so the search for one has to read through the condition and meets
  // the character too.
  EXPECT_THROW(SetOrderBy(bad, u"a", SQL()), Exception);
}

}  // namespace
}  // namespace jvo
