/*
 * Applies a dialect's quoting and letter-case rules to SQL names, and reads the tables and columns
 * of a query through a lexer made by the parser class given to TSQLInfo. The readers move forward
 * lexeme by lexeme, handing the current code and text by reference to helpers, and pass the names
 * they find through NormalizeName. Tables go into TCRTablesInfo, which owns its items and keeps
 * two sorted indexes, one by name and one by alias. Changing an item's name or alias makes the
 * owner rebuild that index, unless an update is open; each BeginUpdate therefore needs its
 * EndUpdate before the indexes are current again.
 */
#include "access/sql_info.h"

#include <algorithm>

#include "access/cr_props.h"
#include "lexer/parser_tables.h"
#include "memdata/variant_compare.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// OUTER counts as a join word so that ParseFromList steps over LEFT OUTER JOIN word by word and
// never takes OUTER for an alias.
bool IsJoinWord(int32_t code) {
  return code == lxFULL || code == lxINNER || code == lxJOIN || code == lxLEFT || code == lxOUTER || code == lxRIGHT;
}

// Keyword codes start at lxFirstSQLKeyword and are accepted as names too, so callers must rule out
// clause words before they ask.
bool IsNameCode(int32_t code) { return code == lcIdent || code >= lxFirstSQLKeyword; }

// SkipBrackets: the lexer stands behind a '('; reads to its matching ')'
// (code then ')') or to the end (code 0).
void SkipBrackets(TSQLParser* parser, int32_t& code, String& st) {
  // The '(' already read counts as level one, so in (a(b)c) the first ')' brings the depth from 2
  // to 1 and only the last one ends the loop.
  int depth = 1;
  while (true) {
    code = parser->GetNext(st);
    if (code == lcEnd) return;
    if (code == lxLeftBracket) ++depth;
    if (code == lxRightBracket && --depth == 0) return;
  }
}

// Owns the lexer for the length of a parse, so it is deleted on early returns and when an
// exception passes through.
struct ParserHolder {
  explicit ParserHolder(TSQLParser* p) : P(p) {}
  ~ParserHolder() { delete P; }
  TSQLParser* P;
};

}  // namespace

TSQLInfo* TSQLInfoClass::Create(const TSQLParserClass* parserClass) const { return new TSQLInfo(parserClass); }

TCRTableInfo* TCRTableInfoClass::Create(TCRTablesInfo* owner) const { return new TCRTableInfo(owner); }

// ---- quoting ----

bool TSQLInfo::FirstCharQuotesNeed(char16_t ch, TIdentCase identCase) const {
  // Only ASCII letters can start a bare name; a digit, '_' or '$' in first place asks for quotes.
  // With icUpper or icLower, letters of the other case do too, because folding would change them.
  const bool upper = ch >= u'A' && ch <= u'Z';
  const bool lower = ch >= u'a' && ch <= u'z';
  switch (identCase) {
    case icUpper: return !upper;
    case icLower: return !lower;
    default: return !upper && !lower;
  }
}

bool TSQLInfo::NextCharQuotesNeed(char16_t ch, TIdentCase identCase) const {
  // These are fine after the first character in every case mode: a_1 needs no quotes, while _a
  // does because of FirstCharQuotesNeed.
  if (ch == u'$' || ch == u'_' || (ch >= u'0' && ch <= u'9')) return false;
  const bool upper = ch >= u'A' && ch <= u'Z';
  const bool lower = ch >= u'a' && ch <= u'z';
  switch (identCase) {
    case icUpper: return !upper;
    case icLower: return !lower;
    default: return !upper && !lower;
  }
}

bool TSQLInfo::IsQuoted(const String& value) const {
  // A single quote character must not count as both the opening and the closing quote.
  if (value.size() <= 1) return false;
  return value.front() == LeftQuote() && value.back() == RightQuote();
}

String TSQLInfo::Quote(const String& value, char16_t leftQuote, char16_t rightQuote) const {
  // Makes quoting repeatable: a name that already carries its quotes is not wrapped or doubled
  // again.
  if (IsQuoted(value)) return value;
  String r;
  r.reserve(value.size() + 2);
  r += leftQuote;
  for (char16_t c : value) {
    r += c;
    if (c == rightQuote) r += c;  // a closing quote inside the name is doubled
  }
  r += rightQuote;
  return r;
}

String TSQLInfo::UnQuote(const String& value) const {
  if (!IsQuoted(value)) return value;
  const char16_t rq = RightQuote();
  String r;
  r.reserve(value.size());
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    r += value[i];
    // Skips the second half of a doubled quote, so "a""b" gives a"b. The bound i + 2 < size keeps
    // the closing quote itself from being taken as that second half.
    if (value[i] == rq && i + 2 < value.size() && value[i + 1] == rq) ++i;
  }
  return r;
}

// Judges characters only, not reserved words. A value that still has its quotes yields true, since
// a quote character is no letter; NormalizePart relies on this to leave quoted parts quoted.
bool TSQLInfo::QuotesNeeded(const String& value) const {
  if (value.empty()) return false;
  const TIdentCase ic = IdentCase();
  if (FirstCharQuotesNeed(value[0], ic)) return true;
  for (size_t i = 1; i < value.size(); ++i)
    if (NextCharQuotesNeed(value[i], ic)) return true;
  return false;
}

String TSQLInfo::NormalizeName(const String& value, bool quoteNames, bool unQuoteNames) const {
  return NormalizeName(value, LeftQuote(), RightQuote(), quoteNames, unQuoteNames);
}

String TSQLInfo::NormalizeName(const String& value, char16_t leftQuote, char16_t rightQuote, bool quoteNames,
                               bool unQuoteNames) const {
  // Part by part, left to right: a name of any number of parts costs no
  // stack and one pass.
  String result;
  size_t from = 0;
  for (;;) {
    // npos stands for "last part". It also stays so when a quoted part has no closing quote, and
    // then the whole rest of the value is handled as one part.
    size_t dot = String::npos;
    if (from < value.size() && value[from] == leftQuote) {
      // The part is quoted: find its closing quote (a doubled quote is part
      // of the name), then the dot after it.
      size_t i = from + 1;
      for (; i < value.size(); ++i) {
        if (value[i] != rightQuote) continue;
        if (i + 1 < value.size() && value[i + 1] == rightQuote) {
          ++i;
          continue;
        }
        break;
      }
      // The search starts behind the closing quote, so a dot inside the quotes does not split:
      // "a.b".c has the parts "a.b" and c.
      if (i < value.size()) dot = value.find(u'.', i + 1);
    } else {
      dot = value.find(u'.', from);
    }
    const size_t end = dot == String::npos ? value.size() : dot;
    result += NormalizePart(value.substr(from, end - from), leftQuote, rightQuote, quoteNames, unQuoteNames);
    if (dot == String::npos) return result;
    result += u'.';
    // With a trailing dot, from now equals the size; the next round adds an empty part and
    // returns, so a. stays a.
    from = dot + 1;
  }
}

// With both flags false, a bare part is folded to the dialect's case and quoted only if its
// characters demand it. quoteNames alone always quotes and does not fold; unQuoteNames alone
// strips quotes; both together strip them and put them back only where needed.
String TSQLInfo::NormalizePart(const String& value, char16_t leftQuote, char16_t rightQuote, bool quoteNames,
                               bool unQuoteNames) const {
  if (value.empty()) return String();
  String part = value;
  // A quoted part keeps its letters, since quotes make the case significant. With icUpper, emp
  // becomes EMP and then needs no quotes, whereas "emp" stays as it is.
  if (!quoteNames && !IsQuoted(part)) {
    if (IdentCase() == icUpper) part = FoldUpper(part);
    else if (IdentCase() == icLower) part = FoldLower(part);
  }
  if (unQuoteNames || (!quoteNames && !QuotesNeeded(part))) {
    part = UnQuote(part);
    if (quoteNames && QuotesNeeded(part)) part = Quote(part, leftQuote, rightQuote);
  } else {
    part = Quote(part, leftQuote, rightQuote);
  }
  return part;
}

// Reads from the right, because the last part is always the name and the parts before it are
// optional: a.b.c gives Name c, Schema b and Catalog a. Quotes stay on the parts, and parts beyond
// the third are dropped. DBLink is only cleared here; Synonym and Flag are left alone.
void TSQLInfo::SplitObjectName(const String& name, TSQLObjectInfo& info) const {
  info.Name.clear();
  info.Schema.clear();
  info.Catalog.clear();
  info.DBLink.clear();
  const char16_t lq = LeftQuote(), rq = RightQuote();
  bool inQuote = false;
  size_t end = name.size();  // the part runs up to (not including) end
  int partNo = 0;
  auto take = [&](size_t from) {
    String part = name.substr(from, end - from);
    if (partNo == 0) info.Name = part;
    else if (partNo == 1) info.Schema = part;
    else if (partNo == 2) info.Catalog = part;
    ++partNo;
  };
  for (size_t k = name.size(); k-- > 0;) {
    const char16_t c = name[k];
    // Going backwards, the right quote opens a quoted stretch and the left one closes it. The open
    // state is tested first because both may be the same character; a doubled quote then closes
    // and reopens, leaving the state unchanged.
    if (inQuote) {
      if (c == lq) inQuote = false;
    } else if (c == rq) {
      inQuote = true;
    } else if (c == u'.') {
      take(k + 1);
      end = k;
    }
  }
  take(0);
}

// Doubles each apostrophe inside the value, so it's becomes 'it''s'.
String TSQLInfo::ToStringConst(const String& value) {
  String r = u"'";
  for (char16_t c : value) {
    r += c;
    if (c == u'\'') r += c;
  }
  r += u'\'';
  return r;
}

// ---- table list of a query ----

void TSQLInfo::ParseTablesInfo(const String& sql, TCRTablesInfo* tablesInfo) {
  JVO_ASSERT(FParserClass != nullptr, kCRAccessUnit);
  ParserHolder holder(FParserClass->Create(sql));
  TSQLParser* parser = holder.P;
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  // Each Add and each name or alias set would otherwise re-sort an index; the open update defers
  // this to one rebuild at the end.
  tablesInfo->BeginUpdate();
  try {
    int32_t code = parser->ToLexem({lxWITH, lxSELECT}, false);
    if (code == lxWITH) code = parser->ToLexem(lxSELECT, true);
    if (code == lxSELECT) code = parser->ToLexem(lxFROM, true);
    if (code == lxFROM) {
      String st;
      code = parser->GetNext(st);
      ParseFromList(parser, tablesInfo, code, st, false);
    }
  } catch (...) {
    // The count must go down on failure as well, or RebuildIndex would return early from then on
    // and every lookup would stay a linear scan.
    tablesInfo->EndUpdate();
    throw;
  }
  tablesInfo->EndUpdate();
}

// On entry code and st hold the first lexeme of the list, on return the one that stopped it.
// Inside brackets a clause word does not end the list; only ')' or the end of the text does.
void TSQLInfo::ParseFromList(TSQLParser* parser, TCRTablesInfo* tablesInfo, int32_t& code, String& st,
                             bool inBrackets) {
  auto atStop = [&] {
    return code == lcEnd || code == lxRightBracket || (!inBrackets && parser->IsClauseLexem(code));
  };
  // SkipToNextReference: everything up to the next join word (but OUTER) or
  // ',', bracketed groups whole.
  auto skipToNextReference = [&] {
    while (!atStop()) {
      if ((IsJoinWord(code) && code != lxOUTER) || code == lxComma) return;
      if (code == lxLeftBracket) {
        // Whole groups are passed so that the comma in ON f(a, b) = 1 does not look like the start
        // of a new table. The matching ')' is then stepped over below, as atStop would take it for
        // the end of the list.
        SkipBrackets(parser, code, st);
        if (code == lcEnd) return;
      }
      code = parser->GetNext(st);
    }
  };
  while (!atStop()) {
    if (IsJoinWord(code) || code == lxComma) {
      code = parser->GetNext(st);
      continue;
    }
    if (code == lxLeftBracket) {
      code = parser->GetNext(st);
      // A sub-query is skipped and its tables are not listed, while a bracketed join such as (a
      // JOIN b ON a.x = b.x) is read by recursion. Both ways end on the ')' or at the end of the
      // text.
      if (code == lxSELECT || code == lxWITH) SkipBrackets(parser, code, st);
      else ParseFromList(parser, tablesInfo, code, st, true);
      if (code == lcEnd) return;
      code = parser->GetNext(st);  // over the ')'
      skipToNextReference();
      continue;
    }
    if (TablePrefixLexemAllowed() && code == lxTablePrefix) code = parser->GetNext(st);
    String name;
    while (IsNameCode(code)) {
      name += st;
      code = parser->GetNext(st);
      if (code != lxDot) break;
      name += u'.';
      code = parser->GetNext(st);
    }
    if (!name.empty()) {
      if (TableAliasAsAllowed() && code == lxAS) code = parser->GetNext(st);
      ParseTableNameTail(parser, code, st, name);
      String alias;
      // Clause words, join words and ON are kept out, so in FROM a JOIN b the word JOIN is not
      // read as the alias of a.
      if (code == lcIdent ||
          (code >= lxFirstSQLKeyword && !parser->IsClauseLexem(code) && !IsJoinWord(code) && code != lxON)) {
        alias = st;
        code = parser->GetNext(st);
      }
      // A '(' here, as in f(1), means the name is not recorded; skipToNextReference then passes
      // over the arguments.
      if (code != lxLeftBracket) {
        const String n = NormalizeName(name, false, false);
        const String a = NormalizeName(alias, false, false);
        if (tablesInfo->FindByNameAndAlias(n, a) == nullptr) {
          TCRTableInfo* item = tablesInfo->Add();
          item->SetTableName(n);
          item->SetTableAlias(a);
        }
      }
    } else if (!atStop()) {
      // Neither a name nor a known word: step over it.
      code = parser->GetNext(st);
    }
    skipToNextReference();
  }
}

// Each select item is first read as a dotted name with an optional alias: t.id AS x gives Table t,
// Name id, Alias x. If text remains before the next ',' or FROM, the item is turned into an
// expression, and Expr is filled instead of Name and Table.
void TSQLInfo::ParseColumnsInfo(const String& sql, TCRColumnsInfo* columnsInfo) {
  JVO_ASSERT(FParserClass != nullptr, kCRAccessUnit);
  ParserHolder holder(FParserClass->Create(sql));
  TSQLParser* parser = holder.P;
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  int32_t code = parser->ToLexem({lxWITH, lxSELECT}, false);
  if (code == lxWITH) code = parser->ToLexem(lxSELECT, true);
  if (code != lxSELECT) return;
  String st;
  code = parser->GetNext(st);
  while (code != lcEnd && code != lxFROM) {
    while (parser->IsSelectModifier(code)) code = parser->GetNext(st);
    std::vector<String> parts;
    String alias, expr;
    bool isExpr = false;
    if (code == lcIdent || code == lxAsterisk || (code >= lxFirstSQLKeyword && code != lxFROM)) {
      parts.push_back(st);
      code = parser->GetNext(st);
      while (code == lxDot && parts.size() < 4) {
        code = parser->GetNext(st);
        parts.push_back(st);
        code = parser->GetNext(st);
      }
      AdjustColumnToken(parser, code, st);
      if (code == lxAS) code = parser->GetNext(st);
      if (code == lcIdent || (code >= lxFirstSQLKeyword && code != lxFROM)) {
        alias = st;
        code = parser->GetNext(st);
      }
    }
    String name = parts.empty() ? String() : parts.back();
    String table;
    for (size_t i = 0; i + 1 < parts.size(); ++i) table += (i > 0 ? u"." : u"") + parts[i];
    // Anything further up to ',' or FROM at depth 0 makes an expression.
    int depth = 0;
    int32_t prev = code;
    if (!(code == lcEnd || (depth == 0 && (code == lxComma || code == lxFROM)))) {
      isExpr = true;
      expr = table.empty() ? name : table + u"." + name;
      // More text follows, so the word taken as alias was part of the expression: in CASE WHEN,
      // the first word went to parts and WHEN to alias.
      if (!alias.empty()) {
        expr += u" " + alias;
        alias.clear();
      }
      prev = lcIdent;
      // Commas and FROM count only outside brackets, so f(a, b) stays one column and a sub-query's
      // FROM does not end the list.
      while (code != lcEnd && !(depth == 0 && (code == lxComma || code == lxFROM))) {
        if (code == lxLeftBracket) ++depth;
        if (code == lxRightBracket) --depth;
        // Passed over without touching prev, so the word behind AS still sees the operand before
        // it and is taken as the alias.
        if (code == lxAS && depth == 0) {
          code = parser->GetNext(st);
          continue;
        }
        // A word straight after an operand is held as a possible alias. In a + b c, b follows '+'
        // and joins the expression, while c follows b and becomes the alias.
        if (depth == 0 && (code == lcIdent || code >= lxFirstSQLKeyword) &&
            (prev == lcIdent || prev == lcNumber || prev == lcString || prev >= lxFirstSQLKeyword ||
             prev == lxRightBracket)) {
          alias = st;
        } else {
          // The held word was no alias after all: in a = 1 AND (b), the '(' sends AND back into
          // the expression.
          if (!alias.empty()) {
            expr += u" " + alias;
            alias.clear();
          }
          expr += st;
        }
        prev = code;
        code = parser->GetNext(st);
      }
    }
    // A lone word that the parser class knows as a function or constant is no column of a table,
    // so it is stored as an expression.
    if (!isExpr && table.empty() && !name.empty() && FParserClass->IsFunctionOrConst(UpperCase(name))) {
      isExpr = true;
      expr = name;
    }
    if (!name.empty() || isExpr) {
      auto* column = new TCRColumnInfo();
      if (isExpr) {
        column->Expr = expr;
      } else {
        // Quotes are removed here, whereas ParseFromList keeps those that are needed: "My Tab" is
        // stored as My Tab in a column but with its quotes in the table list.
        column->Name = NormalizeName(name, false, true);
        column->Table = NormalizeName(table, false, true);
      }
      column->TableIndex = -1;
      column->Alias = NormalizeName(alias, false, true);
      columnsInfo->Add(column);
    }
    if (code == lxComma) code = parser->GetNext(st);
    else if (code != lcEnd && code != lxFROM && parts.empty()) code = parser->GetNext(st);
  }
}

String TSQLInfo::NamesFromList(const std::vector<String>& list, bool normalizedName, const String& delimiter) const {
  String r;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) r += delimiter;
    r += normalizedName ? NormalizeName(list[i], false, false) : list[i];
  }
  return r;
}

void TSQLInfo::NamesToList(const String& value, std::vector<String>& list, bool normalizedName) const {
  list.clear();
  const String v = Trim(value);
  size_t start = 0;
  // The round at i == v.size() acts as a last separator and stores the final piece. Empty pieces
  // are dropped, so "a, b;;c" gives a, b and c.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != u',' && v[i] != u';') continue;
    String piece = Trim(StringView(v).substr(start, i - start));
    if (normalizedName) piece = NormalizeName(piece, false, true);
    if (!piece.empty()) list.push_back(piece);
    start = i + 1;
  }
}

TSQLInfo* DefaultSQLInfo() {
  // Has no parser class, so ParseTablesInfo and ParseColumnsInfo fail their assertion on this
  // object; the quoting and name functions need no lexer.
  static TSQLInfo info(nullptr);
  return &info;
}

namespace {
// Created while the library loads, as the other start-up objects are.
[[maybe_unused]] const TSQLInfo* const gDefaultSQLInfo = DefaultSQLInfo();
}  // namespace

// ---- table info ----

void TCRTableInfo::SetTableName(const String& value) {
  FTableName = value;
  if (FOwner != nullptr) FOwner->TableNameChanged();
}

void TCRTableInfo::SetTableAlias(const String& value) {
  FTableAlias = value;
  if (FOwner != nullptr) FOwner->TableAliasChanged();
}

TCRTablesInfo::TCRTablesInfo(const TCRTableInfoClass* tableInfoClass) : FTableInfoClass(tableInfoClass) {}

TCRTablesInfo::~TCRTablesInfo() {
  for (TCRTableInfo* item : FList) delete item;
}

// With nested updates the rebuild calls do nothing until the outermost EndUpdate brings the count
// to zero.
void TCRTablesInfo::EndUpdate() {
  --FUpdateCount;
  RebuildIndex(false);
  RebuildIndex(true);
}

// The new item is owned by this list and starts with an empty name and alias; the setters index it
// properly later.
TCRTableInfo* TCRTablesInfo::Add() {
  TCRTableInfo* item = FTableInfoClass->Create(this);
  FList.push_back(item);
  item->FIndex = static_cast<int32_t>(FList.size()) - 1;
  RebuildIndex(false);
  RebuildIndex(true);
  return item;
}

void TCRTablesInfo::Clear() {
  if (FList.empty()) return;
  for (TCRTableInfo* item : FList) delete item;
  FList.clear();
  // While an update is open these calls return at once and the old entries still point to deleted
  // items. LookUp does not read the indexes until EndUpdate has rebuilt them.
  RebuildIndex(false);
  RebuildIndex(true);
}

bool TCRTablesInfo::SameName(const String& a, const String& b) const {
  return FCaseSensitive ? a == b : SameText(a, b);
}

// Must order names consistently with SameName, because LookUp finds a position with this and then
// confirms it with SameName.
bool TCRTablesInfo::KeyLess(const String& a, const String& b) const {
  return FCaseSensitive ? a < b : CompareText(a, b) < 0;
}

void TCRTablesInfo::RebuildIndex(bool alias) {
  if (FUpdateCount > 0) return;
  std::vector<IndexEntry>& index = alias ? FTableAliasList : FTableNameList;
  index.clear();
  for (TCRTableInfo* item : FList) index.push_back({alias ? item->FTableAlias : item->FTableName, item});
  // The stable sort keeps equal names in list order, so LookUp returns the first of several
  // duplicates, just as its linear scan does.
  std::stable_sort(index.begin(), index.end(),
                   [this](const IndexEntry& a, const IndexEntry& b) { return KeyLess(a.Key, b.Key); });
}

int TCRTablesInfo::LookUp(const String& key, bool alias) const {
  // While an update is open the indexes are stale: search the list itself.
  if (FUpdateCount > 0) {
    for (size_t i = 0; i < FList.size(); ++i)
      if (SameName(alias ? FList[i]->FTableAlias : FList[i]->FTableName, key)) return static_cast<int>(i);
    return -1;
  }
  const std::vector<IndexEntry>& index = alias ? FTableAliasList : FTableNameList;
  auto it = std::lower_bound(index.begin(), index.end(), key,
                             [this](const IndexEntry& e, const String& k) { return KeyLess(e.Key, k); });
  // lower_bound gives the first entry not less than the key, which may be a different, greater
  // name; hence the equality test.
  if (it == index.end() || !SameName(it->Key, key)) return -1;
  return it->Item->FIndex;
}

int TCRTablesInfo::IndexByName(const String& name) const { return LookUp(name, false); }
int TCRTablesInfo::IndexByAlias(const String& alias) const { return LookUp(alias, true); }

TCRTableInfo* TCRTablesInfo::FindByName(const String& name) const {
  const int i = IndexByName(name);
  return i >= 0 && i < GetCount() ? FList[static_cast<size_t>(i)] : nullptr;
}

// An entry without an alias matches any alias asked for. After FROM t, a later t x is therefore
// found as that entry and not added, while t x followed by a bare t gives two entries.
TCRTableInfo* TCRTablesInfo::FindByNameAndAlias(const String& name, const String& alias) const {
  for (TCRTableInfo* item : FList)
    if (SameName(item->FTableName, name) && (item->FTableAlias.empty() || SameName(item->FTableAlias, alias)))
      return item;
  return nullptr;
}

int TCRTablesInfo::IndexOf(const TCRTableInfo* item) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i] == item) return static_cast<int>(i);
  return -1;
}

TCRTableInfo* TCRTablesInfo::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) RaiseListIndexError(index);
  return FList[static_cast<size_t>(index)];
}

void TCRTablesInfo::SetItem(int index, TCRTableInfo* item) {
  // An index outside the list is ignored here, whereas GetItem raises an error.
  if (index < 0 || index >= GetCount()) return;
  if (FList[static_cast<size_t>(index)] != item) FList[static_cast<size_t>(index)] = item;
}

void TCRTablesInfo::SetCaseSensitive(bool value) {
  // Both indexes are sorted with KeyLess, which depends on this flag; without a new sort the
  // binary search would run over entries in the wrong order.
  FCaseSensitive = value;
  RebuildIndex(false);
  RebuildIndex(true);
}

}  // namespace jvo
