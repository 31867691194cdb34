// The SQL lexer over a 1 MB script: from a string, from a UTF-8 stream and
// with blanks returned as lexemes (the command's parameter scan). Google
// Benchmark reports the throughput in bytes of UTF-8 script per second.
// BM_ClassifyLoop is the yardstick in the same run: a plain loop that only
// classifies each character of the same text through a table and counts the
// runs of one class (no keywords, no lexeme texts). BM_ShortSelect is the
// other end: one short statement through a fresh lexer of a dialect class,
// as a command makes per Execute, where the lexer's set-up is most of the
// cost; it reports statements per second.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/encoding.h"
#include "foundation/stream.h"
#include "lexer/sql_clauses.h"

namespace jvo {
namespace {

// About 1 MB of mixed SQL: keywords, identifiers, strings, numbers,
// comments, parameters and a few non-ASCII names.
const std::string& Script() {
  static const std::string script = [] {
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i) {
      s += "SELECT o.OrderID, o.\"Customer Name\", SUM(d.Price * d.Qty) AS total_" + std::to_string(i) +
           "\r\n  FROM Orders o INNER JOIN Details d ON d.OrderID = o.OrderID -- join\r\n"
           "  WHERE o.Date >= :from AND o.Note <> 'it''s /* not a comment */' AND prix_été > 12.50\r\n"
           "  /* grouped\r\n     by order */ GROUP BY o.OrderID HAVING COUNT(*) > ? ORDER BY total_" +
           std::to_string(i) + " DESC;\r\n";
    }
    return s;
  }();
  return script;
}

int64_t Drain(TParser& parser) {
  int64_t n = 0;
  while (parser.GetNextToken() != lcEnd) ++n;
  return n;
}

void BM_ClassifyLoop(benchmark::State& state) {
  const String text = Utf8ToString(Script());
  uint8_t classes[256] = {};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 128) classes[c] = 1;
    else if (c >= '0' && c <= '9') classes[c] = 2;
    else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') classes[c] = 3;
    else classes[c] = 4;
  }
  for (auto _ : state) {
    int64_t runs = 0;
    uint8_t last = 0;
    for (const char16_t ch : text) {
      const uint8_t k = ch < 256 ? classes[ch] : 1;
      runs += k != last;
      last = k;
    }
    benchmark::DoNotOptimize(runs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Script().size()));
}
BENCHMARK(BM_ClassifyLoop)->Unit(benchmark::kMillisecond);

void BM_LexString(benchmark::State& state) {
  const String text = Utf8ToString(Script());
  for (auto _ : state) {
    TSQLParser parser(text);
    parser.SetOmitComment(true);
    benchmark::DoNotOptimize(Drain(parser));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Script().size()));
}
BENCHMARK(BM_LexString)->Unit(benchmark::kMillisecond);

void BM_LexStringWithBlanks(benchmark::State& state) {
  const String text = Utf8ToString(Script());
  for (auto _ : state) {
    TSQLParser parser(text);
    parser.SetOmitBlank(false);
    parser.SetOmitComment(true);
    parser.SetQuotedString(true);
    benchmark::DoNotOptimize(Drain(parser));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Script().size()));
}
BENCHMARK(BM_LexStringWithBlanks)->Unit(benchmark::kMillisecond);

void BM_LexUtf8Stream(benchmark::State& state) {
  const TBytes bytes(Script().begin(), Script().end());
  for (auto _ : state) {
    TBytesStream stream(bytes);
    TSQLParser parser(&stream, Encoding::UTF8());
    parser.SetOmitComment(true);
    benchmark::DoNotOptimize(Drain(parser));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Script().size()));
}
BENCHMARK(BM_LexUtf8Stream)->Unit(benchmark::kMillisecond);

// A dialect one level below the SQL lexer, as a server's lexer is: its
// constructor runs InitParser a third time.
class TBenchDialectParser : public TSQLParser {
 public:
  explicit TBenchDialectParser(const String& text) : TSQLParser(text) { InitParser(); }

 protected:
  void InitParser() override {
    TSQLParser::InitParser();
    ClaimPlainHooks(typeid(TBenchDialectParser), u'-');
  }
  bool IsIdentQuote(char16_t Ch) const override { return Ch == u'"' || Ch == u'[' || Ch == u']'; }
};

void BM_ShortSelect(benchmark::State& state) {
  const String text = u"SELECT id, name FROM dbo.Items WHERE id = :id";
  for (auto _ : state) {
    TBenchDialectParser parser(text);
    parser.SetOmitComment(true);
    benchmark::DoNotOptimize(Drain(parser));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ShortSelect);

}  // namespace
}  // namespace jvo

BENCHMARK_MAIN();
