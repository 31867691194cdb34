// TMSParser: the Transact-SQL lexer, a dialect of TSQLParser.
//
// Differences from TSQLParser:
// - keywords: the SQL table plus ALTER 1000, COMPUTE 1001, CROSS 1002,
//   DEFAULT 1003, FUNCTION 1004, GO 1005, OPTION 1006, PROC 1007,
//   PROCEDURE 1008, REPLACE 1009, RULE 1010, TABLE 1011, TOP 1012,
//   TRIGGER 1013, VIEW 1014, DECLARE 107, CALL 158, CREATE 159, EXEC 160;
// - clauses of a SELECT, in order: WHERE, GROUP, HAVING, ORDER, COMPUTE,
//   FOR, OPTION;
// - block comments are /* ... */ and nest as the server reads them: a "/*"
//   inside a comment opens a further level that needs its own "*/", and
//   "/*/" opens a comment without closing it;
// - identifiers are quoted with double quotes or [ ]; a bracketed name runs
//   from "[" to the next "]" (a doubled "]]" inside is not special to the
//   lexer: it ends the name there and the rest comes back as further
//   lexemes, which the callers that split names handle);
// - TOP is a select modifier and takes a following row count with it.
// Strings, "--" line comments, '#' and '$' as letters (temporary names such
// as #t) and '@' as a symbol (variables @x are "@" then the name) are those
// of TSQLParser.
//
// The keyword table and clause list are built while the library loads and
// only read afterwards, from any thread.
#pragma once

#include "lexer/sql_parser.h"

namespace jvo {

// The Transact-SQL keyword codes (lxMS...) are in lexer/lexem_codes.h.

class TMSParser : public TSQLParser {
  using TMeta = TParserMeta<TMSParser, TSQLParserClass>;
  JVO_CLASS_META(TMSParser, TSQLParser, TMeta)

 public:
  explicit TMSParser(const String& Text);
  TMSParser(TStream* Stream, int64_t ASize, const Encoding* AEncoding);
  TMSParser(TStream* Stream, const Encoding* AEncoding) : TMSParser(Stream, -1, AEncoding) {}

  // IsSelectModifier: TOP (consuming a row count that follows it), and the
  // generic ALL and DISTINCT.
  bool IsSelectModifier(int32_t Code) override;

 protected:
  void InitParser() override;
  void ToRightQuote(char16_t Quote) override;
  bool IsIdentQuote(char16_t Ch) const override { return Ch == u'"' || Ch == u'[' || Ch == u']'; }
};

// The shared Transact-SQL tables.
const TLexemList& MSKeywordLexems();
const TClauseList& MSClauses();

// IsMSStatementWord: Word (ASCII letters in any case) is a word that starts
// a Transact-SQL statement (SELECT, IF, PRINT, RETURN, THROW, WHILE, GOTO,
// MERGE, WITH, ...), so a text that begins with it unquoted begins with that
// statement and never with a procedure name. EXEC and EXECUTE are among them.
// The list is apart from the keyword table: most of these words are
// identifiers to the lexer.
bool IsMSStatementWord(StringView Word);

}  // namespace jvo
