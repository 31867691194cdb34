#include "zud/mssql_sql_info.h"

#include "zud/mssql_parser.h"

namespace jvo {

namespace {

// WhollyQuoted: value is Open, characters where every Close is doubled,
// Close.
bool WhollyQuoted(const String& value, char16_t open, char16_t close) {
  if (value.size() < 2 || value.front() != open || value.back() != close) return false;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] != close) continue;
    if (i + 2 < value.size() && value[i + 1] == close) {
      ++i;
      continue;
    }
    return false;  // a single closing quote before the end: the name ends there
  }
  return true;
}

}  // namespace

TMSSQLInfo::TMSSQLInfo(const TSQLParserClass* parserClass)
    : TSQLInfo(parserClass != nullptr ? parserClass : TMSParser::ClassInfo()) {}

bool TMSSQLInfo::IsQuoted(const String& value) const {
  return WhollyQuoted(value, u'[', u']') || WhollyQuoted(value, u'"', u'"');
}

String TMSSQLInfo::UnQuote(const String& value) const {
  if (!IsQuoted(value)) return value;
  const char16_t close = value.back();
  String r;
  r.reserve(value.size());
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    r += value[i];
    if (value[i] == close && i + 2 < value.size() && value[i + 1] == close) ++i;
  }
  return r;
}

String TMSSQLInfo::NamesFromList(const std::vector<String>& list, bool normalizedName, const String&) const {
  return TSQLInfo::NamesFromList(list, normalizedName, u",");
}

void TMSSQLInfo::SplitObjectName(const String& name, TSQLObjectInfo& info) const {
  info.Name.clear();
  info.Schema.clear();
  info.Catalog.clear();
  info.DBLink.clear();
  std::vector<String> parts;
  size_t start = 0;
  char16_t close = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (close != 0) {
      if (c == close) {
        if (i + 1 < name.size() && name[i + 1] == close) ++i;
        else close = 0;
      }
    } else if (c == u'[') {
      close = u']';
    } else if (c == u'"') {
      close = u'"';
    } else if (c == u'.') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(name.substr(start));
  // The last part is the object, then the schema, then the catalog; what
  // stands before (a linked server) goes to DBLink.
  const size_t n = parts.size();
  info.Name = parts[n - 1];
  if (n >= 2) info.Schema = parts[n - 2];
  if (n >= 3) info.Catalog = parts[n - 3];
  if (n >= 4) {
    String link = parts[0];
    for (size_t k = 1; k + 3 < n; ++k) link += u'.' + parts[k];
    info.DBLink = link;
  }
}

void TMSSQLInfo::SplitObjectName(const String& name, String& catalog, String& schema, String& object) const {
  TSQLObjectInfo info;
  SplitObjectName(name, info);
  catalog = info.Catalog;
  schema = info.Schema;
  object = info.Name;
}

TMSSQLInfo* MSSQLInfo() {
  static TMSSQLInfo info(nullptr);
  return &info;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const TMSSQLInfo* const gMSSQLInfo = MSSQLInfo();
}  // namespace

}  // namespace jvo
