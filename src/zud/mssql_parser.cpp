#include "zud/mssql_parser.h"

#include "lexer/parser_tables.h"

namespace jvo {

namespace {

struct TMSTables {
  TLexemList Keywords;
  TClauseList Clauses;

  TMSTables() {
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
  ClaimPlainHooks(typeid(TMSParser), u'-');
}

void TMSParser::ToRightQuote(char16_t Quote) { TSQLParser::ToRightQuote(Quote == u'[' ? u']' : Quote); }

bool TMSParser::IsSelectModifier(int32_t Code) {
  if (Code != lxMSTop) return TSQLParser::IsSelectModifier(Code);
  if (GetNextToken() != lcNumber) Back();
  return true;
}

}  // namespace jvo
