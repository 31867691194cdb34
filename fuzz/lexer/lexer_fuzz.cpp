// The SQL lexer over outside text, with an oracle: the same bytes read from
// a UTF-8 stream (optionally in short reads, optionally behind enough blanks
// that the text straddles a 64 KiB block boundary) give the same lexemes,
// positions, lines and errors as the decoded string. The clause editing
// routines run on the text and must not fail other than with the lexer's
// own error.
//
// Input: byte 0 options (bit 0 blanks returned, bit 1 comments returned,
// bit 2 quoted strings, bit 3 inline comments off, bits 3 and 4 both set:
// pad to a block boundary, bits 5-7 read size), the rest the UTF-8 text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/encoding.h"
#include "foundation/stream.h"
#include "lexer/chunky_stream.h"  // tests/lexer
#include "lexer/sql_clauses.h"

namespace jvo {
namespace {

using test::TChunkyStream;

struct TStep {
  int32_t Code = 0;
  String Text;
  int64_t Curr = 0, Prev = 0, PrevPrev = 0, Line = 0, Col = 0;
  bool Failed = false;
  String Error;
  bool operator==(const TStep& o) const {
    return Code == o.Code && Text == o.Text && Curr == o.Curr && Prev == o.Prev && PrevPrev == o.PrevPrev &&
           Line == o.Line && Col == o.Col && Failed == o.Failed && Error == o.Error;
  }
};

void Configure(TParser& p, uint8_t options) {
  p.SetOmitBlank((options & 1) == 0);
  p.SetOmitComment((options & 2) == 0);
  p.SetQuotedString((options & 4) != 0);
  p.SetOmitInlineComment((options & 8) != 0);
  p.SetAdvancedStringParsing(true);
}

// Next: one lexeme; every third one is scanned twice with Back between.
TStep Next(TParser& p, int index) {
  TStep s;
  try {
    s.Code = p.GetNext(s.Text);
    if (index % 3 == 0) {
      const String first = s.Text;
      const int64_t curr = p.CurrPos();
      p.Back();
      if (p.GetNext(s.Text) != s.Code || s.Text != first || p.CurrPos() != curr) abort();
    }
  } catch (const Exception& e) {
    s.Failed = true;
    s.Error = e.Message();
  }
  s.Curr = p.CurrPos();
  s.Prev = p.PrevPos();
  s.PrevPrev = p.PrevPrevPos();
  s.Line = p.CurrLine();
  s.Col = p.CurrCol();
  return s;
}

void CheckClauses(const String& sql) {
  const TSQLParserClass* cls = TSQLParser::ClassInfo();
  try {
    for (const int32_t clause : {116, 155, 118, 135}) GetClause(sql, cls, true, clause, u"&");
    const String added = AddWhere(sql, u"a = 1", cls, false, u"&");
    if (added.size() < sql.size()) abort();
    SetOrderBy(sql, u"x;y", cls);
    SetOrderBy(sql, u"", cls);
  } catch (const EAssertionFailed&) {
    abort();
  } catch (const Exception&) {
    // The lexer's unknown-symbol error.
  }
}

}  // namespace
}  // namespace jvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jvo;
  if (size < 1 || size > 8192) return 0;
  const uint8_t options = data[0];
  TBytes bytes;
  const bool padded = (options & 0x18) == 0x18;
  if (padded) bytes.assign(65536 - 1 - (size % 7), ' ');
  bytes.insert(bytes.end(), data + 1, data + size);
  static const int64_t chunks[] = {65536, 1, 2, 3, 7, 100, 4096, 65535};
  // Short reads of the whole padding would only slow the run down: blocks
  // are filled all the same.
  const int64_t chunk = padded ? std::max<int64_t>(chunks[options >> 5], 4096) : chunks[options >> 5];

  const String text = Encoding::UTF8()->GetString(bytes);
  TSQLParser fromString(text);
  Configure(fromString, options);
  TChunkyStream stream(bytes, chunk);
  TSQLParser fromStream(&stream, Encoding::UTF8());
  Configure(fromStream, options);
  for (int i = 0; i < 100000; ++i) {
    const TStep a = Next(fromString, i);
    const TStep b = Next(fromStream, i);
    if (!(a == b)) abort();
    if (a.Failed || a.Code == lcEnd) break;
  }
  if (!padded) CheckClauses(text);
  return 0;
}
