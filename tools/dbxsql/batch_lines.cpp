#include "batch_lines.h"

namespace dbxsql {

namespace {

// ScanLine: quote and depth carried through line. code, when given,
// receives the text outside comments (a blank for each block comment that
// closes on the line) and open the offset where the block comment still
// open at the line's end began.
void ScanLine(std::string_view line, char& quote, int64_t& depth, std::string* code, size_t* open) {
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    const char c = line[i];
    const char next = i + 1 < n ? line[i + 1] : '\0';
    if (depth > 0) {
      if (c == '/' && next == '*') {
        ++depth;
        i += 2;
      } else if (c == '*' && next == '/') {
        i += 2;
        if (--depth == 0 && code != nullptr) *code += ' ';
      } else {
        ++i;
      }
      continue;
    }
    if (quote != 0) {
      // A doubled closing character stays inside ('it''s', [a]]b]).
      if (c == quote && next == quote) {
        if (code != nullptr) code->append(2, c);
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      if (code != nullptr) *code += c;
      ++i;
      continue;
    }
    if (c == '-' && next == '-') {
      const size_t cr = line.find('\r', i + 2);
      if (cr == std::string_view::npos) break;
      i = cr;
      continue;
    }
    if (c == '/' && next == '*') {
      depth = 1;
      if (open != nullptr) *open = i;
      i += 2;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '[') quote = ']';
    if (code != nullptr) *code += c;
    ++i;
  }
  if (depth == 0 && open != nullptr) *open = std::string::npos;
}

}  // namespace

TCodeText CodeText(std::string_view line) {
  TCodeText out;
  char quote = 0;
  int64_t depth = 0;
  ScanLine(line, quote, depth, &out.Text, &out.Open);
  return out;
}

void TBatchLines::Scan(std::string_view line) { ScanLine(line, FQuote, FDepth, nullptr, nullptr); }

}  // namespace dbxsql
