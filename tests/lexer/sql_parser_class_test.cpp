// Class references of the lexer family and a dialect built the way a
// database dialect derives from TSQLParser: own keyword table and clause
// list, bracket quoting, a select modifier that reads ahead, and its own
// class functions, all reached through the class reference.
#include <gtest/gtest.h>

#include <memory>

#include "foundation/encoding.h"
#include "foundation/stream.h"
#include "lexer/lexer_fixture.h"
#include "lexer/parser_tables.h"
#include "lexer/sql_clauses.h"

namespace jvo {
namespace {

using test::Lexemes;
using test::Show;
using test::TLexeme;

// Checks that code holding nothing but a class reference gets the behaviour of the dialect behind
// it. ClassInfo gives a TDialectClass object; its Create makes a TDialectParser, and questions
// that need no text are answered by the class object itself. The lexer's constructors install the
// dialect's keyword and clause tables, which are built once and shared. The last test passes the
// same reference to the clause functions and compares the result with that of plain SQL. The code
// below belongs to the added keyword TOP.
constexpr int32_t cTop = 1012;

class TDialectClass : public TSQLParserClass {
 public:
  using TSQLParserClass::TSQLParserClass;
  // Compares letter by letter, so the caller must pass the name in upper case.
  bool IsQuasiColumn(const String& UpperedName) const override { return UpperedName == u"ROWID"; }
};

// Changes tables, quoting and the modifier check; the scanning itself stays with TSQLParser.
class TDialectParser : public TSQLParser {
  using TMeta = TParserMeta<TDialectParser, TDialectClass>;
  // Ties the lexer to its parent and to TDialectClass, so that ClassName, InheritsFrom and
  // ClassInfo answer for this class.
  JVO_CLASS_META(TDialectParser, TSQLParser, TMeta)

 public:
  // A virtual call made while the base constructor runs does not reach this class, so InitParser
  // must be called here for the dialect's tables to take effect.
  explicit TDialectParser(const String& text) : TSQLParser(text) { InitParser(); }
  TDialectParser(TStream* stream, int64_t size, const Encoding* encoding) : TSQLParser(stream, size, encoding) {
    InitParser();
  }

  // May move the lexer on: a number after TOP is taken as part of the modifier, and another lexeme
  // is given back. After "TOP 10 a" the next read gives a.
  bool IsSelectModifier(int32_t Code) override {
    if (Code != cTop) return TSQLParser::IsSelectModifier(Code);
    // Back resets the position but not Token, so after this call Token may describe the lexeme
    // that was given back.
    if (GetNextToken() != lcNumber) Back();
    return true;
  }

 protected:
  void InitParser() override {
    // Comes first, so that the assignments below have the last word over whatever the base sets.
    TSQLParser::InitParser();
    // Points to a shared static table, which the lexer must not free.
    FKeywordLexems = &Keywords();
    FClauses = &Clauses();
  }
  // An opening "[" is closed by "]"; other quotes close with the same character.
  void ToRightQuote(char16_t Quote) override { TSQLParser::ToRightQuote(Quote == u'[' ? u']' : Quote); }
  bool IsIdentQuote(char16_t Ch) const override { return Ch == u'"' || Ch == u'[' || Ch == u']'; }

 private:
  // Keeps both tables together, so that one static object builds them in a single step.
  struct TTables {
    TLexemList Keywords;
    TClauseList Clauses;
    TTables() {
      // Starts from the SQL keywords, so that SELECT keeps 147 and FROM keeps 116 in the dialect.
      Keywords.Assign(SQLKeywordLexems());
      Keywords.Add(u"TOP", cTop);
      Keywords.Add(u"OPTION", 1006);
      Keywords.Add(u"COMPUTE", 1001);
      // Sorting and indexing come after the last Add, so that the three new words are covered too.
      Keywords.Sort();
      Keywords.BuildIndex();
      // These codes end a clause. With 1006 in the list, a WHERE condition stops before OPTION.
      for (const int32_t code : {155, 118, 119, 135, 1001, 115, 1006}) Clauses.Add(code);
    }
  };
  static const TTables& Tables() {
    // Built on the first call and then shared by the lexers of this class; C++ makes the
    // initialisation of a local static happen once, even with several threads.
    static const TTables tables;
    return tables;
  }
  static const TLexemList& Keywords() { return Tables().Keywords; }
  static const TClauseList& Clauses() { return Tables().Clauses; }
};

TEST(SqlParserClass, VirtualConstructorMakesTheReferencedClass) {
  const TParserClass* generic = TParser::ClassInfo();
  // Create hands over a raw pointer that the caller owns, so it goes straight into a unique_ptr.
  std::unique_ptr<TParser> p(generic->Create(u"a <= b"));
  EXPECT_EQ(p->ClassName(), u"TParser");
  EXPECT_EQ(p->GetNextToken(), -103);
  EXPECT_EQ(p->GetNextToken(), 18);  // the generic table has "<"

  const TSQLParserClass* sql = TSQLParser::ClassInfo();
  std::unique_ptr<TSQLParser> s(sql->Create(u"select"));
  EXPECT_EQ(s->ClassName(), u"TSQLParser");
  EXPECT_EQ(s->GetNextToken(), 147);

  const TSQLParserClass* dialect = TDialectParser::ClassInfo();
  // The pointer type is TSQLParser, so the brackets and TOP are recognised only if Create made the
  // dialect's lexer.
  std::unique_ptr<TSQLParser> d(dialect->Create(u"SELECT TOP 10 [Order Details].[x] FROM t"));
  EXPECT_EQ(d->ClassName(), u"TDialectParser");
  EXPECT_TRUE(d->InheritsFrom(TSQLParser::ClassInfo()));
  EXPECT_TRUE(IsClass(d.get(), TParser::ClassInfo()));
  const std::vector<TLexeme> expected = {{147, u"SELECT"}, {cTop, u"TOP"}, {-105, u"10"}, {-103, u"[Order Details]"},
                                         {14, u"."},       {-103, u"[x]"}, {116, u"FROM"}, {-103, u"t"},
                                         {0, u""}};
  const auto actual = Lexemes(*d);
  EXPECT_EQ(actual, expected) << Show(actual);

  // The stream constructor is virtual too.
  const std::string text = "select [a b]";
  // Declared before the lexer that reads from it, and therefore destroyed after it.
  TBytesStream stream(TBytes(text.begin(), text.end()));
  std::unique_ptr<TSQLParser> fromStream(dialect->Create(&stream, Encoding::UTF8()));
  EXPECT_EQ(fromStream->ClassName(), u"TDialectParser");
  EXPECT_EQ(fromStream->GetNextToken(), 147);
  EXPECT_EQ(fromStream->GetNextToken(), -103);
  EXPECT_EQ(fromStream->Lexem(), u"[a b]");
}

TEST(SqlParserClass, ClassFunctions) {
  const TSQLParserClass* sql = TSQLParser::ClassInfo();
  EXPECT_TRUE(sql->IsFunctionOrConst(u"NULL"));
  // The whole name must match; starting with NULL is not enough.
  EXPECT_FALSE(sql->IsFunctionOrConst(u"NULLIF"));
  EXPECT_FALSE(sql->IsNumericMacroNameAllowed());
  EXPECT_FALSE(sql->IsQuasiColumn(u"ROWID"));
  const TSQLParserClass* dialect = TDialectParser::ClassInfo();
  EXPECT_TRUE(dialect->IsQuasiColumn(u"ROWID"));
  EXPECT_TRUE(dialect->IsFunctionOrConst(u"NULL"));

  TSQLParser parser(u"");
  EXPECT_TRUE(parser.IsMacroAllowed(-103));
  // A macro may stand for an identifier, but not inside a string.
  EXPECT_FALSE(parser.IsMacroAllowed(-106));
  EXPECT_TRUE(parser.IsSelectModifier(100));
  EXPECT_TRUE(parser.IsSelectModifier(110));
  EXPECT_FALSE(parser.IsSelectModifier(147));
}

// Shows both ways through the look-ahead: the number is consumed, the bracket is not.
TEST(SqlParserClass, SelectModifierReadsAheadAndBacks) {
  {
    TDialectParser p(u"TOP 10 a");
    EXPECT_EQ(p.GetNextToken(), cTop);
    EXPECT_TRUE(p.IsSelectModifier(cTop));
    EXPECT_EQ(p.GetNextToken(), -103);  // the 10 belongs to TOP
  }
  {
    TDialectParser p(u"TOP (10) a");
    EXPECT_EQ(p.GetNextToken(), cTop);
    EXPECT_TRUE(p.IsSelectModifier(cTop));
    // 3 is the end of TOP, so the blank and the bracket are scanned again.
    EXPECT_EQ(p.CurrPos(), 3);
    EXPECT_EQ(p.GetNextToken(), 8);  // stepped back before "("
  }
}

TEST(SqlParserClass, ClauseEditingUsesTheDialect) {
  const TSQLParserClass* dialect = TDialectParser::ClassInfo();
  // The condition ends at OPTION, which is a clause keyword in the dialect alone.
  EXPECT_EQ(GetWhereClause(u"SELECT [a b] FROM [t] WHERE [x y] = 1 OPTION (RECOMPILE)", dialect, true, u""),
            u"[x y] = 1");
  EXPECT_EQ(GetFromClause(u"SELECT a FROM [from where] WHERE b = 1", dialect, true, u""), u"[from where]");
  // With the generic SQL lexer the brackets are no quotes.
  EXPECT_EQ(GetFromClause(u"SELECT a FROM [from where] WHERE b = 1", TSQLParser::ClassInfo(), true, u""), u"");
  // The new WHERE goes in before ORDER BY, and OPTION stays at the end.
  EXPECT_EQ(AddWhere(u"SELECT * FROM t ORDER BY a OPTION (FAST 1)", u"b = 1", dialect, true, u""),
            u"SELECT * FROM t\nWHERE b = 1  ORDER BY a OPTION (FAST 1)");
  EXPECT_EQ(SetOrderBy(u"SELECT * FROM t ORDER BY a OPTION (FAST 1)", u"b", dialect),
            u"SELECT * FROM t ORDER BY b OPTION (FAST 1)");
  // Removing the order stops at COMPUTE, because its code 1001 is in the dialect's clause list.
  EXPECT_EQ(SetOrderBy(u"SELECT * FROM t ORDER BY a COMPUTE SUM(x)", u"", dialect),
            u"SELECT * FROM t COMPUTE SUM(x)");
}

}  // namespace
}  // namespace jvo
