#include "lexer/parser_tables.h"

#include <utility>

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
  table.Sort();
  table.BuildIndex();
}

const TEntry cGenericSymbols[] = {
    {u"!", 1},  {u"\"", 2}, {u"#", 3},  {u"$", 4},  {u"%", 5},  {u"&", 6},  {u"'", 7},
    {u"(", 8},  {u")", 9},  {u"*", 10}, {u"+", 11}, {u",", 12}, {u"-", 13}, {u".", 14},
    {u"/", 15}, {u":", 16}, {u";", 17}, {u"<", 18}, {u"=", 19}, {u">", 20}, {u"?", 21},
    {u"@", 22}, {u"[", 23}, {u"\\", 24}, {u"]", 25}, {u"^", 26}, {u"_", 27}, {u"`", 28},
};

const TEntry cGenericKeywords[] = {{u"AND", 29}, {u"NOT", 30}, {u"OR", 31}};

const TEntry cSQLSymbols[] = {
    {u"*", 10}, {u",", 12}, {u".", 14}, {u"/", 15}, {u":", 16}, {u";", 17},
    {u"=", 19}, {u"(", 8},  {u")", 9},  {u"@", 22}, {u"?", 21},
};

const TEntry cSQLKeywords[] = {
    {u"ALL", 100},         {u"AND", 101},         {u"AS", 102},          {u"BEGIN", 103},     {u"BY", 104},
    {u"CASE", 105},        {u"COMMIT", 106},      {u"DELETE", 108},      {u"DESC", 109},      {u"DISTINCT", 110},
    {u"ELSE", 111},        {u"END", 112},         {u"EXECUTE", 113},     {u"FETCH", 114},     {u"FOR", 115},
    {u"FROM", 116},        {u"FULL", 117},        {u"GROUP", 118},       {u"HAVING", 119},    {u"INNER", 120},
    {u"INSERT", 121},      {u"INTO", 123},        {u"IS", 124},          {u"JOIN", 125},      {u"LEFT", 126},
    {u"LIMIT", 127},       {u"LOCK", 128},        {u"MINUS", 129},       {u"NOT", 130},       {u"OFFSET", 131},
    {u"ON", 132},          {u"OR", 134},          {u"ORDER", 135},       {u"OUTER", 137},     {u"RELEASE", 142},
    {u"RETURNING", 143},   {u"RIGHT", 144},       {u"ROLLBACK", 145},    {u"SAVEPOINT", 146}, {u"SELECT", 147},
    {u"SET", 148},         {u"THEN", 149},        {u"TO", 150},          {u"TRANSACTION", 151}, {u"UNION", 152},
    {u"UPDATE", 153},      {u"WHEN", 154},        {u"WHERE", 155},       {u"WITH", 156},      {u"VALUES", 157},
};

const int32_t cSQLClauses[] = {155, 118, 119, 152, 122, 129, 135};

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
