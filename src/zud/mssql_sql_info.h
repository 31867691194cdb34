// TMSSQLInfo: names in Transact-SQL: quoted with [ ], a ] inside doubled,
// read with the Transact-SQL lexer.
#pragma once

#include "access/sql_info.h"

namespace jvo {

class TMSSQLInfo : public TSQLInfo {
  JVO_CLASS_META(TMSSQLInfo, TSQLInfo, TSQLInfoMeta<TMSSQLInfo>)
 public:
  explicit TMSSQLInfo(const TSQLParserClass* parserClass);

  char16_t LeftQuote() const override { return u'['; }
  char16_t RightQuote() const override { return u']'; }
  // IsQuoted: a whole bracketed name: "[", then characters where every "]"
  // is doubled, then "]". "[a]; DROP x; [b]" is not quoted, so quoting it
  // gives one name.
  bool IsQuoted(const String& value) const override;
};

// MSSQLInfo: the shared object (with the Transact-SQL lexer).
TMSSQLInfo* MSSQLInfo();

}  // namespace jvo
