// Lexeme tables: the length index, the shared tables and the clause list,
// and symbol matching over a table with longer keys.
#include <gtest/gtest.h>

#include "lexer/lexer_fixture.h"
#include "lexer/parser_tables.h"
#include "lexer/sql_parser.h"

namespace jvo {
namespace {

using test::ExpectLexemes;
using test::Lexemes;
using test::Show;
using test::TLexeme;

// Returns the positions of the keys with the given length. A null bucket becomes {-1}, which no
// real position can equal, so a missing bucket fails the comparison instead of crashing.
std::vector<int32_t> Bucket(const TLexemList& list, int len) {
  const TLexemList::TPositions* p = list.GetIndex(len);
  return p ? *p : std::vector<int32_t>{-1};
}

TEST(LexemList, LengthIndexFollowsChanges) {
  TLexemList list;
  EXPECT_EQ(list.MaxLength(), 0);
  EXPECT_EQ(list.GetIndex(0), nullptr);
  EXPECT_EQ(list.GetIndex(1), nullptr);

  list.Add(u"B", 1);
  list.Add(u"AA", 2);
  list.Add(u"", 9);  // keys of length 0 are not indexed
  list.Add(u"C", 3);
  list.Add(u"ABC", 4);
  EXPECT_EQ(list.MaxLength(), 3);
  EXPECT_EQ(list.GetIndex(0), nullptr);
  // Buckets hold list positions, not codes: "B" is at 0 and "C" at 3, because the unindexed empty
  // key still occupies position 2.
  EXPECT_EQ(Bucket(list, 1), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(Bucket(list, 2), (std::vector<int32_t>{1}));
  EXPECT_EQ(Bucket(list, 3), (std::vector<int32_t>{4}));
  EXPECT_EQ(list.GetIndex(4), nullptr);
  EXPECT_EQ(list.GetIndex(-1), nullptr);

  // Every change drops the index; the next query sees the new keys.
  list.Add(u"DDDDD", 5);
  EXPECT_EQ(list.MaxLength(), 5);
  // A length below the maximum that no key has gives null, not an empty bucket.
  EXPECT_EQ(list.GetIndex(4), nullptr);
  EXPECT_EQ(Bucket(list, 5), (std::vector<int32_t>{5}));
  list.Sort();  // "", "AA", "ABC", "B", "C", "DDDDD"
  EXPECT_EQ(Bucket(list, 1), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(list.GetKey(3), u"B");
  // Position 5 holds "DDDDD" after the sort, so the maximum falls back to 3, the length of "ABC".
  list.Delete(5);
  EXPECT_EQ(list.MaxLength(), 3);
  list.Clear();
  EXPECT_EQ(list.MaxLength(), 0);
  EXPECT_EQ(list.GetIndex(1), nullptr);
}

TEST(LexemList, SharedTables) {
  struct {
    const TLexemList& Table;
    int Count;
    int MaxLength;
  } tables[] = {
      {GenericSymbolLexems(), 28, 1},
      {GenericKeywordLexems(), 3, 3},
      {SQLSymbolLexems(), 11, 1},
      {SQLKeywordLexems(), 50, 11},
  };
  for (const auto& t : tables) {
    EXPECT_EQ(t.Table.Count(), t.Count);
    EXPECT_EQ(t.Table.MaxLength(), t.MaxLength);
    EXPECT_TRUE(t.Table.Sorted());
  }
  // The generic symbols are the ASCII punctuation from '!' to '`' without
  // letters and digits, coded 1 to 28 in ASCII order.
  int32_t code = 0;
  // Codes 33 to 96 are 64 characters; without 10 digits and 26 letters, 28 remain.
  for (char16_t c = 33; c <= 96; ++c) {
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z')) continue;
    int32_t value = 0;
    ASSERT_TRUE(GenericSymbolLexems().TryGetValue(String(1, c), value)) << static_cast<int>(c);
    // The counter rises before the comparison, so '!' must be 1, '"' 2 and so on without gaps.
    EXPECT_EQ(value, ++code);
  }
  EXPECT_EQ(code, 28);
  int32_t value = 0;
  EXPECT_TRUE(SQLSymbolLexems().TryGetValue(u"?", value));
  EXPECT_EQ(value, 21);
  // The loop above found '<' among the generic symbols; the SQL table does not have it.
  EXPECT_FALSE(SQLSymbolLexems().TryGetValue(u"<", value));

  const TClauseList& clauses = SQLClauses();
  // The sequence matters, not just the membership: CompareClauseLexems ranks clauses by it. In the
  // keyword table below, 155 is where, 118 group, 119 having, 152 union, 129 minus and 135 order.
  const int32_t order[] = {155, 118, 119, 152, 122, 129, 135};
  ASSERT_EQ(clauses.Count(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(clauses.Get(i), order[i]);
}

TEST(LexemList, EverySqlKeywordLexesToItsCode) {
  const std::pair<const char16_t*, int32_t> keywords[] = {
      {u"all", 100},      {u"and", 101},      {u"as", 102},        {u"begin", 103},    {u"by", 104},
      {u"case", 105},     {u"commit", 106},   {u"delete", 108},    {u"desc", 109},     {u"distinct", 110},
      {u"else", 111},     {u"end", 112},      {u"execute", 113},   {u"fetch", 114},    {u"for", 115},
      {u"from", 116},     {u"full", 117},     {u"group", 118},     {u"having", 119},   {u"inner", 120},
      {u"insert", 121},   {u"into", 123},     {u"is", 124},        {u"join", 125},     {u"left", 126},
      {u"limit", 127},    {u"lock", 128},     {u"minus", 129},     {u"not", 130},      {u"offset", 131},
      {u"on", 132},       {u"or", 134},       {u"order", 135},     {u"outer", 137},    {u"release", 142},
      {u"returning", 143}, {u"right", 144},   {u"rollback", 145},  {u"savepoint", 146}, {u"select", 147},
      {u"set", 148},      {u"then", 149},     {u"to", 150},        {u"transaction", 151}, {u"union", 152},
      {u"update", 153},   {u"when", 154},     {u"where", 155},     {u"with", 156},     {u"values", 157},
  };
  for (const auto& [word, code] : keywords) {
    TSQLParser parser(word);
    EXPECT_EQ(parser.GetNextToken(), code) << StringToUtf8(word);
    // The source word is lower case, but the keyword's text comes back in upper case.
    EXPECT_EQ(parser.Lexem(), UpperCase(word));
  }
  // Words near the table's keys are identifiers.
  for (const char16_t* word : {u"declare", u"a", u"selectx", u"transactions", u"o", u"exec"}) {
    TSQLParser parser(word);
    EXPECT_EQ(parser.GetNextToken(), -103) << StringToUtf8(word);
  }
}

TEST(LexemList, ClauseOrder) {
  TSQLParser parser(u"");
  EXPECT_TRUE(parser.IsClauseLexem(155));
  EXPECT_TRUE(parser.IsClauseLexem(122));
  EXPECT_FALSE(parser.IsClauseLexem(116));
  // 135 is last in the clause list and 155 first, so the result is 1, and -1 with the arguments
  // swapped. Equal clauses give 0.
  EXPECT_EQ(parser.CompareClauseLexems(135, 155), 1);
  EXPECT_EQ(parser.CompareClauseLexems(155, 135), -1);
  EXPECT_EQ(parser.CompareClauseLexems(118, 118), 0);
  // -2 means that at least one argument is not a clause, whichever side it is on, so callers
  // cannot read every negative result as "earlier".
  EXPECT_EQ(parser.CompareClauseLexems(116, 155), -2);
  EXPECT_EQ(parser.CompareClauseLexems(155, 0), -2);

  TClauseList list;
  EXPECT_EQ(list.Add(7), 0);
  EXPECT_EQ(list.Add(5), 1);
  // Put replaces the code in place, so 9 takes over index 0 and 7 can no longer be found.
  list.Put(0, 9);
  EXPECT_EQ(list.IndexOf(9), 0);
  EXPECT_EQ(list.IndexOf(7), -1);
  EXPECT_THROW(list.Get(2), EListError);
}

// A lexer over a symbol table with keys longer than one character.
class TOperatorParser : public TParser {
 public:
  // The parser holds only a pointer to the table, which therefore has to outlive it; the
  // function-local static does.
  explicit TOperatorParser(const String& text) : TParser(text) { FSymbolLexems = &Table(); }
  static const TLexemList& Table() {
    // The lambda fills the table once, on the first call, and later parsers share the finished
    // result.
    static const TLexemList& table = [] () -> const TLexemList& {
      static TLexemList t;
      t.Add(u"<", 1);
      t.Add(u"<=", 2);
      t.Add(u"<>", 3);
      t.Add(u"<=>", 4);
      t.Add(u"=", 5);
      t.Add(u"!=", 6);
      t.Sort();
      // Comes last because adding or sorting drops the length index.
      t.BuildIndex();
      return t;
    }();
    return table;
  }
};

// The longest key that fits is taken and scanning resumes right after it: "<>=" gives "<>" (3) and
// then "=" (5), as no key covers all three characters. A character that starts no matching key
// comes out alone as -102, like '!' without a following '='.
TEST(LexemList, LongestSymbolWins) {
  struct {
    const char16_t* Text;
    std::vector<TLexeme> Expected;
  } cases[] = {
      {u"<=>", {{4, u"<=>"}}},
      {u"<=x", {{2, u"<="}, {-103, u"x"}}},
      {u"<>=", {{3, u"<>"}, {5, u"="}}},
      {u"<=>=", {{4, u"<=>"}, {5, u"="}}},
      {u"<!", {{1, u"<"}, {-102, u"!"}}},
      {u"!<", {{-102, u"!"}, {1, u"<"}}},
      {u"!=!", {{6, u"!="}, {-102, u"!"}}},
      {u"<<", {{1, u"<"}, {1, u"<"}}},
      {u"%&", {{-102, u"%"}, {-102, u"&"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    TOperatorParser parser(c.Text);
    // The cases leave out the end lexeme because ExpectLexemes appends it to the expected list
    // itself.
    ExpectLexemes(parser, c.Expected);
  }
}

}  // namespace
}  // namespace jvo
