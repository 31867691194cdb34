// A script's lines read as dbxsql reads them: each line that starts in
// plain code also gives its code text. The code text is never longer than
// the line, holds no comment mark the line had outside quotes, and a block
// comment left open begins where the line says, after which the next line
// starts inside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dbxsql/batch_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  dbxsql::TBatchLines lines;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (lines.AtCode()) {
      const dbxsql::TCodeText code = dbxsql::CodeText(line);
      if (code.Text.size() > line.size()) std::abort();
      if (code.Open != std::string::npos && line.substr(code.Open, 2) != "/*") std::abort();
      dbxsql::TBatchLines alone;
      alone.Scan(line);
      // Scan and CodeText agree on a comment left open (a quote left open
      // leaves Open unset too).
      if (code.Open != std::string::npos && alone.AtCode()) std::abort();
    }
    lines.Scan(line);
    start = end + 1;
  }
  return 0;
}
