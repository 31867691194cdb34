// Lexers on several threads share the tables: the load-time tables and a
// table whose length index is first built by concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lexer/lexer_fixture.h"
#include "lexer/sql_clauses.h"

namespace jvo {
namespace {

using test::Lexemes;
using test::TLexeme;

constexpr int cThreads = 8;

String Script() {
  String s;
  for (int i = 0; i < 200; ++i)
    s += u"SELECT a, \"b c\", 'x''y' FROM t -- note\r\nWHERE (x >= 1.5) ORDER BY CASE WHEN a = 1 THEN 0 END;\n";
  return s;
}

TEST(LexerThreads, SharedSqlTables) {
  const String script = Script();
  TSQLParser reference(script);
  const std::vector<TLexeme> expected = Lexemes(reference);
  const String where = GetWhereClause(u"SELECT a FROM t WHERE x = 1 ORDER BY a", TSQLParser::ClassInfo(), true, u"");

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        TSQLParser parser(script);
        if (Lexemes(parser) != expected) ++mismatches;
        if (GetWhereClause(u"SELECT a FROM t WHERE x = 1 ORDER BY a", TSQLParser::ClassInfo(), true, u"") != where)
          ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(where, u"x = 1");
}

// A lexer over a keyword table that nobody indexed before the threads start.
class TLateTableParser : public TParser {
 public:
  TLateTableParser(const String& text, const TLexemList* keywords) : TParser(text) { FKeywordLexems = keywords; }
};

TEST(LexerThreads, IndexBuiltByConcurrentReaders) {
  TLexemList keywords;
  for (const char16_t* w : {u"ALPHA", u"BETA", u"GAMMA", u"PI", u"RHO", u"OMEGA"})
    keywords.Add(w, 1000 + static_cast<int32_t>(keywords.Count()));
  keywords.Sort();
  const String text = u"alpha x pi omega rho beta y gamma";

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    threads.emplace_back([&] {
      TLateTableParser parser(text, &keywords);
      int keywordsSeen = 0;
      for (int32_t code = parser.GetNextToken(); code != lcEnd; code = parser.GetNextToken())
        if (code >= 1000) ++keywordsSeen;
      if (keywordsSeen != 6 || keywords.MaxLength() != 5) ++mismatches;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace jvo
