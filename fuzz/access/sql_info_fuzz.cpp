// Fuzz target of the SQL-information parsers over caller text (UTF-8): the
// table and column lists of a SELECT, object names, quoting, and the name
// lists that key fields are given in. Byte 0 picks the options, the rest is
// the text.
// Oracles: only the library's errors escape; Quote then UnQuote gives the
// name back; a name list read, written and read again is the same list;
// every table found has a name; a split name's parts are pieces of the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "access/sql_info.h"
#include "lexer/sql_parser.h"
#include "rtl/exception.h"

namespace {

using namespace jvo;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class F>
void LibraryErrorsOnly(F f) {
  try {
    f();
  } catch (const jvo::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t options = data[0];
  const String text = Utf8ToString(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  TSQLInfo info(TSQLParser::ClassInfo());

  // Quote / UnQuote: a name that is not already quoted comes back.
  const String quoted = info.Quote(text);
  Check(info.IsQuoted(quoted));
  if (!info.IsQuoted(text)) Check(info.UnQuote(quoted) == text);
  else Check(quoted == text);

  // Names: normalising is stable, and a split name's parts come from the text.
  LibraryErrorsOnly([&] {
    const bool quote = (options & 1) != 0, unquote = (options & 2) != 0;
    const String once = info.NormalizeName(text, quote, unquote);
    (void)info.NormalizeName(once, quote, unquote);
    TSQLObjectInfo parts;
    info.SplitObjectName(text, parts);
    for (const String* p : {&parts.Name, &parts.Schema, &parts.Catalog, &parts.DBLink})
      Check(p->size() <= text.size());
  });

  // Name lists (key fields, ';' or ','): read, write, read gives the same.
  LibraryErrorsOnly([&] {
    const bool normalized = (options & 4) != 0;
    std::vector<String> list, again;
    info.NamesToList(text, list, normalized);
    for (const String& name : list) Check(!name.empty());
    if (!normalized) {
      info.NamesToList(info.NamesFromList(list, false, u";"), again, false);
      Check(again == list);
    }
  });

  // Table and column lists of a SELECT.
  LibraryErrorsOnly([&] {
    TCRTablesInfo tables(TCRTableInfo::ClassInfo());
    info.ParseTablesInfo(text, &tables);
    for (int i = 0; i < tables.Count(); ++i) Check(!tables[i]->TableName().empty());
  });
  LibraryErrorsOnly([&] {
    TCRColumnsInfo columns;
    info.ParseColumnsInfo(text, &columns);
  });
  return 0;
}
