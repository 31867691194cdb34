// TMSSQLInfo: names in Transact-SQL: quoted with [ ] (a ] inside doubled) or
// with double quotes (a " inside doubled), read with the Transact-SQL lexer;
// ";" separates a procedure from its number.
#pragma once

#include "access/sql_info.h"

namespace jvo {

class TMSSQLInfo : public TSQLInfo {
  JVO_CLASS_META(TMSSQLInfo, TSQLInfo, TSQLInfoMeta<TMSSQLInfo>)
 public:
  explicit TMSSQLInfo(const TSQLParserClass* parserClass);

  char16_t LeftQuote() const override { return u'['; }
  char16_t RightQuote() const override { return u']'; }
  char16_t ProcedureOverloadSeparator() const override { return u';'; }
  // IsQuoted: a whole bracketed name ("[", characters where every "]" is
  // doubled, "]") or a whole double-quoted one (every inner " doubled).
  // "[a]; DROP x; [b]" is not quoted, so quoting it gives one name.
  bool IsQuoted(const String& value) const override;
  // UnQuote: either form without its quotes, the doubled closing quote
  // collapsed.
  String UnQuote(const String& value) const override;
  // NamesFromList: the names separated by "," whatever delimiter is asked.
  String NamesFromList(const std::vector<String>& list, bool normalizedName, const String& delimiter) const override;
  // SplitObjectName: catalog, schema and object of a dotted name (a dot
  // inside either quote form belongs to the name), quotes kept; parts
  // before the catalog go to DBLink.
  void SplitObjectName(const String& name, TSQLObjectInfo& info) const override;
  void SplitObjectName(const String& name, String& catalog, String& schema, String& object) const;
};

// MSSQLInfo: the shared object (with the Transact-SQL lexer).
TMSSQLInfo* MSSQLInfo();

}  // namespace jvo
