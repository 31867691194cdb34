// Lexers on several threads share the tables: the load-time tables, a
// table whose length index is first built by concurrent readers, and the
// character tables of lexer classes first made on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lexer/lexer_fixture.h"
#include "lexer/sql_clauses.h"

namespace jvo {
namespace {

using test::Lexemes;
using test::TAtLetterParser;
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

// Two lexer classes that no lexer of this program made before the threads
// start (TAtLetterParser of the fixture is one): their character tables are
// first built concurrently.
class TColonLetterParser : public TSQLParser {
 public:
  explicit TColonLetterParser(const String& text) : TSQLParser(text) { InitParser(); }

 protected:
  bool IsAlpha(char16_t Ch) const override { return Ch == u':' || TSQLParser::IsAlpha(Ch); }
};

TEST(LexerThreads, CharacterTablesFirstBuiltConcurrently) {
  const String text = u"a@b c:d";
  const std::vector<TLexeme> at = {{-103, u"a@b"}, {-103, u"c"}, {16, u":"}, {-103, u"d"}, {0, u""}};
  const std::vector<TLexeme> colon = {{-103, u"a"}, {22, u"@"}, {-103, u"b"}, {-103, u"c:d"}, {0, u""}};
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < cThreads) std::this_thread::yield();
      for (int round = 0; round < 3; ++round) {
        if (t % 2 == 0) {
          TAtLetterParser parser(text);
          if (Lexemes(parser) != at) ++mismatches;
        } else {
          TColonLetterParser parser(text);
          if (Lexemes(parser) != colon) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace jvo
