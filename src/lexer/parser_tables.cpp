/*
 * Turns literal arrays of key and code pairs into the lookup lists the lexers share. Fill loads
 * each array into its own member of a single TTables object, and the SQL clause codes are added to
 * a list beside them. Tables() holds that object as a function-local static, so the first caller
 * builds everything and later callers get the finished, constant result. The accessors at the end
 * return references into it, which lets a lexer keep plain pointers to the lists.
 */
#include "lexer/parser_tables.h"

#include <utility>

#include "lexer/lexem_codes.h"

namespace jvo {

namespace {

struct TEntry {
  const char16_t* Key;
  int32_t Code;
};

// Fill: a table filled in the order given, sorted and indexed.
template <size_t N>
void Fill(TLexemList& table, const TEntry (&entries)[N]) {
  for (const TEntry& e : entries) table.Add(e.Key, e.Code);
  // Sorting follows the last Add and the index comes last, over the sorted order. An entry added
  // afterwards would need both steps again.
  table.Sort();
  table.BuildIndex();
}

const TEntry cGenericSymbols[] = {
    {u"!", lxExclamation},    {u"\"", lxDoubleQuote},   {u"#", lxHash},           {u"$", lxDollar},
    {u"%", lxPercent},        {u"&", lxAmpersand},      {u"'", lxApostrophe},     {u"(", lxLeftBracket},
    {u")", lxRightBracket},   {u"*", lxAsterisk},       {u"+", lxPlus},           {u",", lxComma},
    {u"-", lxMinus},          {u".", lxDot},            {u"/", lxSlash},          {u":", lxColon},
    {u";", lxSemicolon},      {u"<", lxLess},           {u"=", lxEqual},          {u">", lxGreater},
    {u"?", lxQuestion},       {u"@", lxAt},             {u"[", lxLeftSqBracket},  {u"\\", lxBackslash},
    {u"]", lxRightSqBracket}, {u"^", lxCaret},          {u"_", lxUnderscore},     {u"`", lxBackquote},
};

// These codes differ from lxAND, lxNOT and lxOR of the SQL table, so a test for one set does not
// match the other.
const TEntry cGenericKeywords[] = {{u"AND", lxGenericAND}, {u"NOT", lxGenericNOT}, {u"OR", lxGenericOR}};

const TEntry cSQLSymbols[] = {
    {u"*", lxAsterisk},     {u",", lxComma},        {u".", lxDot},          {u"/", lxSlash},
    {u":", lxColon},        {u";", lxSemicolon},    {u"=", lxEqual},        {u"(", lxLeftBracket},
    {u")", lxRightBracket}, {u"@", lxAt},           {u"?", lxQuestion},
};

// The rows need not be alphabetical (WITH stands before VALUES), because Fill sorts them.
const TEntry cSQLKeywords[] = {
    {u"ALL", lxALL},                 {u"AND", lxAND},                 {u"AS", lxAS},
    {u"BEGIN", lxBEGIN},             {u"BY", lxBY},                   {u"CASE", lxCASE},
    {u"COMMIT", lxCOMMIT},           {u"DELETE", lxDELETE},           {u"DESC", lxDESC},
    {u"DISTINCT", lxDISTINCT},       {u"ELSE", lxELSE},               {u"END", lxEND},
    {u"EXECUTE", lxEXECUTE},         {u"FETCH", lxFETCH},             {u"FOR", lxFOR},
    {u"FROM", lxFROM},               {u"FULL", lxFULL},               {u"GROUP", lxGROUP},
    {u"HAVING", lxHAVING},           {u"INNER", lxINNER},             {u"INSERT", lxINSERT},
    {u"INTO", lxINTO},               {u"IS", lxIS},                   {u"JOIN", lxJOIN},
    {u"LEFT", lxLEFT},               {u"LIMIT", lxLIMIT},             {u"LOCK", lxLOCK},
    {u"MINUS", lxMINUS},             {u"NOT", lxNOT},                 {u"OFFSET", lxOFFSET},
    {u"ON", lxON},                   {u"OR", lxOR},                   {u"ORDER", lxORDER},
    {u"OUTER", lxOUTER},             {u"RELEASE", lxRELEASE},         {u"RETURNING", lxRETURNING},
    {u"RIGHT", lxRIGHT},             {u"ROLLBACK", lxROLLBACK},       {u"SAVEPOINT", lxSAVEPOINT},
    {u"SELECT", lxSELECT},           {u"SET", lxSET},                 {u"THEN", lxTHEN},
    {u"TO", lxTO},                   {u"TRANSACTION", lxTRANSACTION}, {u"UNION", lxUNION},
    {u"UPDATE", lxUPDATE},           {u"WHEN", lxWHEN},               {u"WHERE", lxWHERE},
    {u"WITH", lxWITH},               {u"VALUES", lxVALUES},
};

// The order carries meaning, so this list is not sorted: CompareClauseLexems compares positions,
// and lxORDER at index 6 against lxWHERE at index 0 gives 1. FROM and LIMIT are absent, so
// GetClause does not stop at them.
const int32_t cSQLClauses[] = {lxWHERE, lxGROUP, lxHAVING, lxUNION, lxReservedClause, lxMINUS, lxORDER};

struct TTables {
  TLexemList GenericSymbols;
  TLexemList GenericKeywords;
  TLexemList SQLSymbols;
  TLexemList SQLKeywords;
  TClauseList SQLClauses;

  TTables() {
    Fill(GenericSymbols, cGenericSymbols);
    Fill(GenericKeywords, cGenericKeywords);
    Fill(SQLSymbols, cSQLSymbols);
    Fill(SQLKeywords, cSQLKeywords);
    for (const int32_t code : cSQLClauses) SQLClauses.Add(code);
  }
};

const TTables& Tables() {
  // Threads that arrive during the first call wait until the constructor has finished, so none
  // sees a half-filled table.
  static const TTables tables;
  return tables;
}

// Builds the tables while the library loads.
[[maybe_unused]] const TTables& gLoadTables = Tables();

}  // namespace

const TLexemList& GenericSymbolLexems() { return Tables().GenericSymbols; }
const TLexemList& GenericKeywordLexems() { return Tables().GenericKeywords; }
const TLexemList& SQLSymbolLexems() { return Tables().SQLSymbols; }
const TLexemList& SQLKeywordLexems() { return Tables().SQLKeywords; }
const TClauseList& SQLClauses() { return Tables().SQLClauses; }

}  // namespace jvo
