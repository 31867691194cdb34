#include "zud/mssql_sql_info.h"

#include "zud/mssql_parser.h"

namespace jvo {

TMSSQLInfo::TMSSQLInfo(const TSQLParserClass* parserClass)
    : TSQLInfo(parserClass != nullptr ? parserClass : TMSParser::ClassInfo()) {}

bool TMSSQLInfo::IsQuoted(const String& value) const {
  if (value.size() < 2 || value.front() != u'[' || value.back() != u']') return false;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] != u']') continue;
    if (i + 2 < value.size() && value[i + 1] == u']') {
      ++i;
      continue;
    }
    return false;  // a single ] before the end: the name ends there
  }
  return true;
}

TMSSQLInfo* MSSQLInfo() {
  static TMSSQLInfo info(nullptr);
  return &info;
}

namespace {
[[maybe_unused]] const TMSSQLInfo* const gMSSQLInfo = MSSQLInfo();
}  // namespace

}  // namespace jvo
