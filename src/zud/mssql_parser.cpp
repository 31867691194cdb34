/*
 * Sets up the SQL lexer for Transact-SQL: one static object holds the keyword table and the clause
 * list, and each TMSParser is pointed at them rather than building its own. Both constructors end
 * in InitParser, which runs the base set-up and then puts the dialect's tables and comment marks
 * in place. IsMSStatementWord stands apart, with a sorted word list of its own and no lexer.
 */
#include "zud/mssql_parser.h"

#include <algorithm>
#include <iterator>

#include "lexer/parser_tables.h"

namespace jvo {

namespace {

struct TMSTables {
  TLexemList Keywords;
  TClauseList Clauses;

  TMSTables() {
    // The generic SQL words come first and the Transact-SQL words are added to them, so one lookup
    // covers both.
    Keywords.Assign(SQLKeywordLexems());
    static const struct {
      const char16_t* Word;
      int32_t Code;
    } cWords[] = {
        {u"ALTER", lxMSAlter},     {u"COMPUTE", lxMSCompute},     {u"CROSS", lxMSCross},
        {u"DEFAULT", lxMSDefault}, {u"FUNCTION", lxMSFunction},   {u"GO", lxMSGo},
        {u"OPTION", lxMSOption},   {u"PROC", lxMSProc},           {u"PROCEDURE", lxMSProcedure},
        {u"REPLACE", lxMSReplace}, {u"RULE", lxMSRule},           {u"TABLE", lxMSTable},
        {u"TOP", lxMSTop},         {u"TRIGGER", lxMSTrigger},     {u"VIEW", lxMSView},
        {u"DECLARE", lxMSDeclare}, {u"CALL", lxMSCall},           {u"CREATE", lxMSCreate},
        {u"EXEC", lxMSExec},
    };
    for (const auto& w : cWords) Keywords.Add(w.Word, w.Code);
    Keywords.Sort();
    Keywords.BuildIndex();
    for (const int32_t code : {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxMSCompute, lxFOR, lxMSOption}) Clauses.Add(code);
  }
};

const TMSTables& Tables() {
  static const TMSTables tables;
  return tables;
}

// Builds the tables while the library loads.
[[maybe_unused]] const TMSTables& gLoadTables = Tables();

}  // namespace

const TLexemList& MSKeywordLexems() { return Tables().Keywords; }

bool IsMSStatementWord(StringView Word) {
  // The first words of the statements of the Transact-SQL grammar: data
  // manipulation and definition, control of flow, cursors, transactions,
  // permissions, Service Broker, backup and the administrative statements.
  // In order, so that a word is looked up by halves: the first word of
  // every command's text is (a connection's set-up batch's too).
  static constexpr StringView cWords[] = {
      u"ADD", u"ALTER", u"BACKUP", u"BEGIN", u"BREAK", u"BULK", u"CHECKPOINT", u"CLOSE", u"COMMIT", u"CONTINUE",
      u"CREATE", u"DBCC", u"DEALLOCATE", u"DECLARE", u"DELETE", u"DENY", u"DISABLE", u"DROP", u"ELSE",
      u"ENABLE", u"END", u"EXEC", u"EXECUTE", u"FETCH", u"GET", u"GOTO", u"GRANT", u"IF", u"INSERT", u"KILL",
      u"MERGE", u"MOVE", u"OPEN", u"PRINT", u"RAISERROR", u"READTEXT", u"RECEIVE", u"RECONFIGURE", u"RESTORE",
      u"RETURN", u"REVERT", u"REVOKE", u"ROLLBACK", u"SAVE", u"SELECT", u"SEND", u"SET", u"SETUSER",
      u"SHUTDOWN", u"THROW", u"TRUNCATE", u"UPDATE", u"UPDATETEXT", u"USE", u"WAITFOR", u"WHILE", u"WITH",
      u"WRITETEXT",
  };
  // binary_search below relies on this order; a word put in the wrong place stops the compilation
  // instead of being missed at run time.
  static_assert(std::is_sorted(std::begin(cWords), std::end(cWords)));
  // RECONFIGURE, the longest entry, has 11 letters, so a longer word cannot match, and the test
  // also keeps the copy within upper. A longer entry would need both numbers raised.
  if (Word.empty() || Word.size() > 11) return false;
  char16_t upper[12];
  for (size_t i = 0; i < Word.size(); ++i) {
    const char16_t c = Word[i];
    upper[i] = c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
  }
  return std::binary_search(std::begin(cWords), std::end(cWords), StringView(upper, Word.size()));
}
const TClauseList& MSClauses() { return Tables().Clauses; }

TMSParser::TMSParser(const String& Text) : TSQLParser(Text) { InitParser(); }

TMSParser::TMSParser(TStream* Stream, int64_t ASize, const Encoding* AEncoding) : TSQLParser(Stream, ASize, AEncoding) {
  InitParser();
}

void TMSParser::InitParser() {
  TSQLParser::InitParser();
  FKeywordLexems = &MSKeywordLexems();
  FClauses = &MSClauses();
  FCommentBegin = u"/*";
  FCommentEnd = u"*/";
  FNestedComments = true;
  ClaimPlainHooks(typeid(TMSParser), u'-');
}

void TMSParser::ToRightQuote(char16_t Quote) { TSQLParser::ToRightQuote(Quote == u'[' ? u']' : Quote); }

bool TMSParser::IsSelectModifier(int32_t Code) {
  if (Code != lxMSTop) return TSQLParser::IsSelectModifier(Code);
  // In TOP 10 a the number is consumed with the modifier; in TOP (10) a the bracket is not a
  // number, so Back leaves it for the caller's next read.
  if (GetNextToken() != lcNumber) Back();
  return true;
}

}  // namespace jvo
