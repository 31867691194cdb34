// StatementReach over any text (UTF-8 decoded, and the bytes taken as
// UTF-16 units too, so that control characters, lone surrogates and the
// characters that fold to ASCII letters are met). Oracles: it never throws;
// what it calls free of the session leaves nothing; and a statement word on
// a line of its own after the text is always seen (never one SELECT, never
// free of the session; a SET XACT_ABORT or an EXEC leaves state), whatever
// the text left open before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtl/ustring.h"
#include "zud/statement_reach.h"

namespace {

using namespace jvo;

void Check(const String& sql) {
  const TStatementReach r = StatementReach(sql);
  if (r.SessionFree && r.LeavesState) std::abort();
  for (const char16_t* tail : {u"\nUSE db", u"\n;SET XACT_ABORT ON", u"\nEXEC p"}) {
    const TStatementReach t = StatementReach(sql + tail);
    if (t.OneSelect || t.SessionFree) std::abort();
    if (tail[1] != u'U' && !t.LeavesState) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(Utf8ToString(std::string_view(reinterpret_cast<const char*>(data), size)));
  String units;
  for (size_t i = 0; i + 1 < size; i += 2) units += char16_t(data[i] | data[i + 1] << 8);
  Check(units);
  return 0;
}
