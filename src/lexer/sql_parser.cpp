/*
 * Sets a TParser up for SQL by pointing it at the shared SQL tables, and ranks clause keywords by
 * their place in the clause list.
 */
#include "lexer/sql_parser.h"

#include "lexer/parser_tables.h"

namespace jvo {

TSQLParser::TSQLParser(const String& Text) : TParser(Text) { InitParser(); }

TSQLParser::TSQLParser(TStream* Stream, int64_t ASize, const Encoding* AEncoding) : TParser(Stream, ASize, AEncoding) {
  InitParser();
}

void TSQLParser::InitParser() {
  TParser::InitParser();
  FKeywordLexems = &SQLKeywordLexems();
  FSymbolLexems = &SQLSymbolLexems();
  FClauses = &SQLClauses();
  FDecSeparator = u'.';
  ClaimPlainHooks(typeid(TSQLParser), u'-');
}

bool TSQLParser::IsAlpha(char16_t Ch) const { return TParser::IsAlpha(Ch) || Ch == u'#' || Ch == u'$'; }

bool TSQLParser::IsInlineComment(char16_t Ch, int32_t APos) {
  // The bound is tested before the second character is fetched, so a final '-' is no comment.
  return Ch == u'-' && APos + 1 <= TextLength && GetChar(APos + 1) == u'-';
}

int TSQLParser::CompareClauseLexems(int32_t Code1, int32_t Code2) const {
  const int i1 = FClauses->IndexOf(Code1);
  const int i2 = FClauses->IndexOf(Code2);
  // FROM is not in the list, so comparing it with WHERE gives -2.
  if (i1 < 0 || i2 < 0) return -2;
  if (i1 > i2) return 1;
  if (i1 < i2) return -1;
  return 0;
}

}  // namespace jvo
