/*
 * Supplies what SQL Server commands and record sets share: name and GUID helpers, parameter
 * access, multi-row batch execution, and the upkeep of a record set's table list.
 * FillTablesInfoFromSQL parses the FROM lists of a statement with TFromListReader, then
 * ApplyFromItems matches the items to the tables, adds absent ones and sets aliases. The parsed
 * list and the last applied state stay on the record set, so a repeated statement can skip both
 * steps. TSqlCommand splits array executions into blocks run by a second command, while
 * TSqlRecordSet keeps a typed pointer to its command and adds the handling of dtLongText fields,
 * key fields and identity fields.
 */
#include "zud/mssql_command_base.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "access/cr_connection.h"
#include "lexer/parser.h"
#include "zud/mssql_parser.h"
#include "rtl/format.h"
#include "zud/zud_values.h"

namespace jvo {

namespace {

constexpr const char16_t* kUnit = u"SqlServer\\Source\\SqlClasses";
// Divided by the parameter count in GetMaxBatchIters; it stays below the 2,100 parameters named
// there.
constexpr int32_t kMaxBatchParams = 2000;
constexpr int32_t kMaxBatchRowValues = 1000;

}  // namespace

// ---- unit procedures -------------------------------------------------------

void DatabaseError(const String& message, const String& componentName) {
  if (!componentName.empty()) throw Exception(Format(u"%s: %s", componentName, message));
  throw Exception(message);
}

// Compares names exactly, case included, and returns the offset of the first match. An absent
// field throws instead of giving an offset that could be mistaken for a real one.
int32_t GetFieldOffsetByName(TData* recordSet, const String& name) {
  for (TFieldDesc* f : recordSet->FFields)
    if (f != nullptr && f->FName == name) return f->FOffset;
  throw Exception(Format(u"GetFieldOffsetByName: field %s not found", name));
}

// Removes one leading @ only, so "@@x" becomes "@x", and keeps at most 1000 characters after it. A
// name without the prefix comes back whole, whatever its length.
String StripParamPrefix(const String& name) {
  if (!name.empty() && name[0] == u'@') return name.substr(1, 1000);
  return name;
}

// Accepts a GUID with or without braces and with blanks around it. Each brace is added on its own,
// so text with just one of them is completed too. Text of zero or one character gets no braces and
// goes to the conversion as it is. The error quotes the text as passed, before trimming.
void ParseGUIDText(const String& text, uint8_t* bytes) {
  String s = Trim(text);
  if (s.size() > 1) {
    if (s.front() != u'{') s.insert(s.begin(), u'{');
    if (s.back() != u'}') s.push_back(u'}');
  }
  if (!StringToGuidBytes(s, bytes)) throw EConvertError(Format(u"'%s' is not a valid GUID value", String(text)));
}

// Cuts a numeric suffix off a procedure name: "dbo.p;2" becomes "dbo.p" with number "2". Only the
// last semicolon counts, and "p;" or "p;a1" stay unchanged. The number is cleared first, so an
// empty one on return means that there was no suffix.
void SplitProcedureNumber(String& name, String& number) {
  number.clear();
  const size_t semi = name.rfind(u';');
  if (semi == String::npos || semi + 1 == name.size()) return;
  for (size_t i = semi + 1; i < name.size(); ++i)
    if (name[i] < u'0' || name[i] > u'9') return;
  number = name.substr(semi + 1);
  name.resize(semi);
}

// Compares the two counts and nothing more: ")(" passes, and parentheses inside quoted text or
// comments are counted like the others.
bool ParenthesesBalanced(const String& text) {
  return std::count(text.begin(), text.end(), u'(') == std::count(text.begin(), text.end(), u')');
}

// IsUnicodeField is asked only for dtWideMemo and dtLongText; other types get a non-Unicode blob.
// The new object is handed to the caller, as in CreateComplexField, which stores its handle in the
// record buffer.
TBlob* CreateBlobForField(TSqlRecordSet* recordSet, TFieldDesc* field) {
  const bool unicode =
      (field->FDataType == dtWideMemo || field->FDataType == dtLongText) && recordSet->IsUnicodeField(field);
  auto* blob = new TBlob(unicode);
  blob->SetRollbackEnabled(true);
  return blob;
}

namespace {

using TFromItem = TSqlRecordSet::TFromItem;

// TFromListReader: the items of the FROM lists of a SELECT and of each
// UNION member, in order: a table's dotted name with its alias, an empty
// name for a derived table, a join group's alias given to the tables inside
// it. The list of a derived table is not the statement's and is skipped.
class TFromListReader {
 public:
  explicit TFromListReader(const String& sql) : FParser(sql) {
    // Blanks must be reported because they end a dotted name: were they dropped, ReadItem would
    // join "dbo.t" and the alias "x" into "dbo.tx".
    FParser.SetOmitBlank(false);
    FParser.SetOmitComment(true);
  }

  // ToFirstList: false when the statement has no SELECT ... FROM.
  bool ToFirstList() {
    // Leaves the parser just past FROM, which is where ReadItems expects to start, so this has to
    // succeed before ReadItems is called.
    return FParser.ToLexem(lxSELECT, true) != lcEnd && FParser.ToLexem(lxFROM, true) != lcEnd;
  }

  // Each round reads one item, moves to what ends it and closes the groups that end there, which
  // leaves FCode on the lexem MoreItems decides by. The result is moved out of FItems, so a reader
  // serves for one call.
  std::vector<TFromItem> ReadItems() {
    do {
      ReadItem();
      ToSeparator();
      CloseGroups();
    } while (MoreItems());
    return std::move(FItems);
  }

 private:
  void NextNonBlank() {
    do FCode = FParser.GetNext(FLexem);
    while (FCode == lcBlank);
  }

  // ReadAlias: after a name or a closing parenthesis, "[AS] alias".
  void ReadAlias(String& alias) {
    // The alias stays as it was when none follows. On return FCode is the first lexem after the
    // alias, or the one that turned out not to be an alias, ready for ToSeparator.
    if (FCode == lcBlank) NextNonBlank();
    if (FCode == lxAS) {
      NextNonBlank();
      if (FCode == lcIdent) {
        alias = FLexem;
        NextNonBlank();
      }
    } else if (FCode == lcIdent) {
      alias = FLexem;
      NextNonBlank();
    }
  }

  bool IsSeparator(int32_t c) const {
    // A closing parenthesis counts here although ToSeparator does not search for one: directly
    // after an item it must stay current so that CloseGroups sees it.
    return c == lcEnd || c == lxComma || c == lxSemicolon || c == lxRightBracket || c == lxJOIN || c == lxWHERE ||
           c == lxHAVING || c == lxGROUP || c == lxORDER || c == lxUNION;
  }

  // ToSeparator: past what follows an item (ON conditions, hints) to what
  // ends it.
  void ToSeparator() {
    if (!IsSeparator(FCode))
      FCode = FParser.ToLexem({lxComma, lxSemicolon, lxJOIN, lxWHERE, lxHAVING, lxGROUP, lxORDER, lxUNION}, true);
  }

  // ReadItem: the join groups opened before the item, then a derived table
  // (skipped, an empty name) or a dotted name, and its alias.
  void ReadItem() {
    NextNonBlank();
    while (FCode == lxLeftBracket) {
      // Stores the index the next item will get. A group opened after one item stores 1, so an
      // alias found at its end goes to items 1 and up and leaves item 0 alone.
      FGroups.push_back(FItems.size());
      NextNonBlank();
    }
    TFromItem item;
    if (FCode == lxSELECT && !FGroups.empty()) {
      // A derived table: its own FROM list is not the statement's.
      FGroups.pop_back();
      // The parenthesis before SELECT was pushed as a join group by the loop above, so it is
      // popped first; otherwise CloseGroups would later pair it with the wrong closing
      // parenthesis. Groups opened further out stay on the stack.
      FCode = FParser.ToLexem({lxRightBracket}, true);
      NextNonBlank();
    } else {
      int32_t prev = 0;
      // A keyword is part of the name only right after a dot: in "dbo.order" the last part is
      // taken, while a bare ORDER ends the loop. Since prev starts at 0, a keyword in first place
      // leaves the name empty. Repeated dots are kept, as in "db..t".
      while (FCode == lcIdent || FCode == lxDot || (FCode >= lxFirstKeyword && prev == lxDot)) {
        item.Name += FLexem;
        prev = FCode;
        FCode = FParser.GetNext(FLexem);
      }
    }
    ReadAlias(item.Alias);
    FItems.push_back(item);
  }

  // CloseGroups: each closing parenthesis of an open join group, with the
  // group's alias given to the items inside it.
  void CloseGroups() {
    while (FCode == lxRightBracket) {
      // A closing parenthesis with no open group belongs to something around the whole list. It
      // stays in FCode, and MoreItems then answers false, which ends the reading.
      if (FGroups.empty()) break;
      const size_t first = FGroups.back();
      FGroups.pop_back();
      NextNonBlank();
      String alias;
      ReadAlias(alias);
      // Groups close from the inside out, so the alias of an outer group replaces those given to
      // the same items earlier. A group without an alias leaves the items' own aliases in place.
      if (!alias.empty())
        for (size_t k = first; k < FItems.size(); ++k) FItems[k].Alias = alias;
      // Passes the ON condition that may follow the group, so that the loop or MoreItems again
      // finds FCode on a separator.
      ToSeparator();
    }
  }

  // MoreItems: after an item, whether another follows: in the same list
  // (a comma or JOIN) or in the list of the next UNION member.
  bool MoreItems() {
    // The clauses after a FROM list hold no items of it, so the search jumps to the next UNION;
    // with none, FCode becomes lcEnd and the answer is false. A semicolon also gives false, so the
    // FROM lists of later statements are not read.
    if (FCode == lxWHERE || FCode == lxHAVING || FCode == lxGROUP || FCode == lxORDER)
      FCode = FParser.ToLexem(lxUNION, true);
    if (FCode == lxUNION) return FParser.ToLexem(lxFROM, true) != lcEnd;
    return FCode == lxComma || FCode == lxJOIN;
  }

  TMSParser FParser;
  // Text of the last lexem that GetNext read. ToLexem changes FCode alone, so after a jump this
  // text is stale until NextNonBlank reads again.
  String FLexem;
  int32_t FCode = 0;
  std::vector<TFromItem> FItems;
  std::vector<size_t> FGroups;  // first item of each open join group
};

// ApplyFromItems: the record set's table list after the FROM items (see
// FillTablesInfoFromSQL).
void ApplyFromItems(TSqlRecordSet* recordSet, const std::vector<TFromItem>& items, const String& defaultCatalog) {
  // Expects the aliases to have been cleared and the list to be in an update, both done by
  // FillTablesInfoFromSQL. An exception leaves the items handled so far applied.
  TSQLInfo* info = recordSet->GetCommand()->GetSQLInfo();
  TCRTablesInfo* tables = recordSet->TablesInfo();
  // The tables by name, each name's in the list's order, as the list's own
  // look-ups compare names (a to z folded unless it is case sensitive): the
  // list is in an update here, where those look-ups walk it whole for each
  // item, the square of a long FROM list.
  const bool exact = tables->CaseSensitive();
  const auto sameName = [exact](const String& a, const String& b) { return exact ? a == b : SameText(a, b); };
  std::unordered_map<String, std::vector<TCRTableInfo*>> byName;
  // Must fold names just as sameName compares them, or a table could sit under a key that its own
  // name does not find.
  const auto key = [exact](const String& name) { return exact ? name : UpperCase(name); };
  for (int i = 0; i < tables->Count(); ++i) byName[key(tables->GetItem(i)->FTableName)].push_back(tables->GetItem(i));
  size_t named = 0;
  // Derived tables are left out of the count, so one real table beside a subquery still reaches
  // the single-table case below.
  for (const TFromItem& it : items) named += it.Name.empty() ? 0 : 1;
  for (const TFromItem& it : items) {
    if (it.Name.empty()) continue;
    const String normalized = info->NormalizeName(it.Name, false, false);
    if (normalized.empty()) DatabaseError(u"TableName cannot be empty");
    TSQLObjectInfo parts;
    info->SplitObjectName(normalized, parts);
    if (info->UnQuote(parts.Name).empty()) DatabaseError(u"TableName cannot be empty");  // "db..", "."
    const String full = recordSet->GenerateTableName(info->UnQuote(parts.Catalog), info->UnQuote(parts.Schema),
                                                     info->UnQuote(parts.Name), defaultCatalog);
    TCRTableInfo* table = nullptr;
    if (named == 1 && tables->Count() == 1 && !SameText(tables->GetItem(0)->FTableName, full)) {
      // One name in the statement and one table in the list, but the names differ: the table is
      // taken to be what stands behind that name. It keeps its own FTableName, is marked as a
      // view, and answers to the statement's alias or, without one, to the name as written.
      table = tables->GetItem(0);
      table->FIsView = true;
      table->SetTableAlias(it.Alias.empty() ? normalized : info->NormalizeName(it.Alias, false, false));
      continue;
    }
    // The first of that name without an alias or of this alias, else the
    // first of that name unless both have aliases that differ.
    const auto same = byName.find(key(full));
    if (same != byName.end()) {
      for (TCRTableInfo* t : same->second)
        if (t->FTableAlias.empty() || sameName(t->FTableAlias, it.Alias)) {
          table = t;
          break;
        }
      if (table == nullptr) {
        // For "t a, t b" with one table t in the list, the first item takes it and sets alias a.
        // The second finds no free or equal alias, lands here, sees that a and b differ and goes
        // on to add a second t with alias b.
        table = same->second.front();
        if (!table->FTableAlias.empty() && !it.Alias.empty() && !SameText(table->FTableAlias, it.Alias))
          table = nullptr;
      }
    }
    if (table == nullptr) {
      table = tables->Add();
      table->SetTableName(full);
      table->FIsView = true;
      // Tells FillTablesInfoFromSQL that the list grew, so this run is not recorded as one that
      // changed nothing.
      recordSet->FTableInfoWasModified = true;
      // Makes the new table visible to later items of the same name, which may share its alias or
      // take it while it has none.
      byName[key(full)].push_back(table);
    }
    if (!it.Alias.empty()) table->SetTableAlias(info->NormalizeName(it.Alias, false, false));
  }
}

using TTableStates = std::vector<TSqlRecordSet::TTableState>;

// Names and aliases are copied, so later changes to the tables can be told apart from this state.
// Item serves for comparison only.
void ReadTableStates(const TCRTablesInfo& tables, TTableStates& states) {
  states.resize(size_t(tables.Count()));
  for (int i = 0; i < tables.Count(); ++i) {
    const TCRTableInfo* t = tables.GetItem(i);
    TSqlRecordSet::TTableState& s = states[size_t(i)];
    s.Item = t;
    s.Name = t->FTableName;
    s.Alias = t->FTableAlias;
    s.IsView = t->FIsView;
  }
}

bool SameTableStates(const TCRTablesInfo& tables, const TTableStates& states) {
  if (size_t(tables.Count()) != states.size()) return false;
  for (int i = 0; i < tables.Count(); ++i) {
    const TCRTableInfo* t = tables.GetItem(i);
    const TSqlRecordSet::TTableState& s = states[size_t(i)];
    // Strings are compared exactly even when the list ignores case, so a change of case alone
    // counts as a change and leads to a new application.
    if (t != s.Item || t->FIsView != s.IsView || t->FTableName != s.Name || t->FTableAlias != s.Alias) return false;
  }
  return true;
}

}  // namespace

// Brings the table list in line with the statement in stages. Run 1 parses the text and applies
// the items. Run 2 applies them again between two looks at the tables, and if nothing changed,
// marks the state valid. From run 3 on, the early return applies as long as the tables, SQL info,
// catalog and case setting are the same.
void FillTablesInfoFromSQL(TSqlRecordSet* recordSet, const String& defaultCatalog) {
  recordSet->FTableInfoWasModified = false;
  bool read = false;
  const TSqlRecordSet::TFromList& list =
      recordSet->FFromList.Get(recordSet->GetCommand()->SQL(), [&read](const String& sql) {
        // Set only when the callback runs, so it tells whether the text was parsed in this call or
        // the stored list was used.
        read = true;
        TSqlRecordSet::TFromList items;
        // A text with a character the lexer does not know (a VT, 0x1F) the
        // server may still run: it names no tables here, and the statement
        // runs on.
        try {
          TFromListReader reader(sql);
          items.Found = reader.ToFirstList();
          if (items.Found) items.Items = reader.ReadItems();
        } catch (const Exception&) {
          // Drops the items read before the failure, so half a FROM list is never applied.
          items = TSqlRecordSet::TFromList();
        }
        return items;
      });
  std::unique_ptr<TSqlRecordSet::TFromApplied>& applied = recordSet->FFromApplied;
  if (!list.Found) {
    // A statement without a FROM list must not leave the state of an earlier one valid.
    if (applied != nullptr) applied->Valid = false;
    return;
  }
  TCRTablesInfo* tables = recordSet->TablesInfo();
  const TSQLInfo* info = read ? nullptr : recordSet->GetCommand()->GetSQLInfo();
  // The same statement run again over the tables its last application left
  // as they were: nothing to do (see FFromApplied).
  if (applied != nullptr && applied->Valid && !read && applied->Info == info &&
      applied->CaseSensitive == tables->CaseSensitive() && applied->Catalog == defaultCatalog &&
      SameTableStates(*tables, applied->Tables))
    return;
  // The tables are looked at from the statement's second run on: a
  // statement run once pays nothing for it.
  if (read) {
    if (applied != nullptr) applied->Valid = false;
  } else {
    if (applied == nullptr) applied = std::make_unique<TSqlRecordSet::TFromApplied>();
    // Invalid until the end of the function, so an exception while the items are applied cannot
    // leave a state that a later run would accept.
    applied->Valid = false;
    ReadTableStates(*tables, applied->Tables);
  }
  // One update: each alias reset and each table added or named would
  // otherwise sort both indexes again (the square of the tables, times
  // their logarithm); looked up meanwhile, the list is searched itself.
  tables->BeginUpdate();
  try {
    // Without this, aliases of the previous application would stand in the way: a table still
    // carrying alias a would not match "t b", and a second entry for t would be added.
    for (int i = 0; i < tables->Count(); ++i) tables->GetItem(i)->SetTableAlias(String());
    ApplyFromItems(recordSet, list.Items, defaultCatalog);
  } catch (...) {
    tables->EndUpdate();
    throw;
  }
  tables->EndUpdate();
  // applied->Tables still holds the state from before this application. Equality therefore shows
  // that applying the items to these tables changes nothing, which is the condition for skipping
  // it next time.
  if (read || recordSet->FTableInfoWasModified || !SameTableStates(*tables, applied->Tables)) return;
  applied->Info = info;
  applied->Catalog = defaultCatalog;
  applied->CaseSensitive = tables->CaseSensitive();
  applied->Valid = true;
}

// One instance for the whole process. GetParamItemValuePtr hands out its address, so it must never
// be modified.
const Variant& SharedNullVariant() {
  static const Variant null = Variant::Null();
  return null;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gMssqlCommandBaseAtLoad = (static_cast<void>(SharedNullVariant()), true);
}  // namespace

// For an array, both the parameter's own null flag and the item's are set; otherwise item is
// ignored.
void SetParamItemNull(TCRCommand* command, int32_t index, int32_t item, bool isNull) {
  TParamDesc* param = command->Params().Items(index);
  param->SetNull(isNull);
  if (param->IsArray()) param->SetItemNull(item, isNull);
}

const Variant* GetParamItemValuePtr(TCRCommand* command, int32_t index, int32_t item) {
  TParamDesc* param = command->Params().Items(index);
  // A null item gives the address of the shared Null, not a null pointer. The caller owns neither
  // this nor the item's pointer and must not free it.
  if (param->GetItemNull(item)) return &SharedNullVariant();
  return param->GetItemPtr(item);
}

TSharedObject* GetParamObject(TCRCommand* command, int32_t index) { return command->Params().Items(index)->GetObject(); }

// The parameter object comes from the command's own class, so its type fits the command, and it is
// filled before it enters the list. The pointer returned is the same object the list now holds.
TParamDesc* InsertParam(TCRCommand* command, int32_t position, const String& name, TParamDirection direction,
                        uint16_t dataType, const Variant& value) {
  TParamDesc* param = command->CommandClass()->GetParamDescClass()->Create();
  param->SetName(name);
  param->SetParamType(direction);
  param->SetDataType(dataType);
  param->SetValue(value);
  command->Params().Insert(position, param);
  return param;
}

void DeleteParams(TCRCommand* command, int32_t position, int32_t count) {
  // The position stays fixed because the following parameters move down after each removal:
  // position 1 with count 2 removes those that were at 1 and 2.
  for (int32_t i = 0; i < count; ++i) command->Params().Delete(position);
}

bool GetCommandFlag(TSqlCommand* command, bool which) {
  return which ? command->FOpenNext : command->FUseDescribeParams;
}

// ---- TSqlCommand -----------------------------------------------------------

TSqlCommand::TSqlCommand() = default;

// The event gets true when no exception was passed in, and runs while FExecuting is still set.
// Both flags are cleared even if the handler throws, or the command would look busy from then on;
// the handler's exception goes on to the caller.
void TSqlCommand::EndExecute(const std::exception* e) {
  try {
    if (FAfterExecute.Assigned()) FAfterExecute(e == nullptr);
  } catch (...) {
    FExecuting = false;
    FWaitForBreak = false;
    throw;
  }
  FExecuting = false;
  FWaitForBreak = false;
}

// There is no general batch text, so reaching this body is an error in the program.
// InternalExecuteBatch needs a real implementation as soon as a block has more than one row.
String TSqlCommand::BuildBatchSQL(const String&, TParsedSQLType, TDAParamsInfo&, int32_t) {
  JVO_ASSERT(false, kUnit);
  return String();
}

int32_t TSqlCommand::GetMaxBatchIters() {
  // A batch is one multi-row statement: servers take at most 1,000 row
  // values and 2,100 parameters in it.
  const int32_t occurrences = FParamsInfo.Count();
  // Three parameters give 2000 / 3 = 666 rows; one gives 2000, cut to 1000. Above 2000 parameters
  // the division gives 0, which InternalExecuteBatch handles by running row by row.
  const int32_t rows = occurrences > 0 ? kMaxBatchParams / occurrences : kMaxBatchRowValues;
  return std::min(rows, kMaxBatchRowValues);
}

// Looks at the lexem after a parameter marker to find OUT, which turns the parameter into an
// input/output one. Blanks passed on the way are copied to the output, since they are not put
// back. The lexem itself is returned to the parser, so the caller still reads it; at the end of
// the text there is nothing to return.
void TSqlCommand::WriteParamMarker(WideStringBuilder* sb, TSQLParser* parser, TParamDesc* param) {
  String lexem;
  int32_t code = parser->GetNext(lexem);
  while (code == lcBlank) {
    sb->Append(lexem);
    code = parser->GetNext(lexem);
  }
  if (code != lcEnd && SameText(lexem, u"out") && param != nullptr) param->SetParamType(pdInputOutput);
  if (code != lcEnd) parser->Back();
}

// Runs the rows in blocks on FBatchCommand. With 2500 rows and 2 parameters the blocks are 1000,
// 1000 and 500 rows, and the SQL is built twice, for 1000 and for 500. When a block could hold
// only one row, the inherited method runs each row by itself; zero rows take that path too and
// execute nothing.
void TSqlCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
  JVO_ASSERT(FBatchCommand != nullptr, kUnit);
  auto* batch = dynamic_cast<TSqlCommand*>(FBatchCommand);
  JVO_ASSERT(batch != nullptr, kUnit);
  int32_t per = std::min(GetMaxBatchIters(), iters);
  SetRowsAffected(0);
  if (per <= 1) {
    for (int32_t i = 0; i < iters; ++i) {
      TCRCommand::InternalExecuteBatch(1, offset + i);
      // Adds one for each row that ran without an exception; a negative count is taken as 0 first.
      SetRowsAffected(std::max<int64_t>(GetRowsAffected(), 0) + 1);
    }
    return;
  }
  int32_t done = 0, last = 0;
  bool rebuilt = false;
  FParamsProcessed = 0;
  try {
    while (done < iters) {
      per = std::min(per, iters - done);
      batch->FBatchIters = per;
      batch->FBatchOffset = offset + done;
      // The text depends only on the number of rows, so blocks of equal size reuse it with a new
      // offset. As last starts at 0, the first block of each call is built anew. A statement
      // prepared for the old size is released before the text changes.
      if (per != last) {
        if (batch->GetCursorState() >= csPrepared) batch->Unprepare();
        batch->SetSQL(BuildBatchSQL(FSQL, FParsedSQLType, FParamsInfo, per));
        batch->FBatchIters = per;
        batch->FBatchOffset = offset + done;
        if (NeedPrepareBatch()) batch->Prepare();
        rebuilt = true;
      }
      batch->Execute();
      SetRowsAffected(GetRowsAffected() + std::max<int64_t>(batch->GetRowsAffected(), 0));
      // Advances only after the block has executed, so after an exception it holds the number of
      // rows in completed blocks.
      FParamsProcessed += per;
      done += per;
      last = per;
    }
  } catch (...) {
    // The batch command is released on failure as well as on success, so no prepared statement of
    // this call outlives it.
    if (rebuilt && batch->GetCursorState() >= csPrepared) batch->Unprepare();
    throw;
  }
  if (rebuilt && batch->GetCursorState() >= csPrepared) batch->Unprepare();
}

bool TSqlCommand::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prCanReadParams: FCanReadParams = value.AsBoolean(); return true;
    case prIsStoredProc: FIsSProc = value.AsBoolean(); return true;
    case prUseDescribeParams: FUseDescribeParams = value.AsBoolean(); return true;
    case prSensibleBCDMapping: FSensibleBCDMapping = value.AsBoolean(); return true;
    case prCommandTimeout: FCommandTimeout = value.AsInteger(); return true;
    case prNonBlocking: FNonBlocking = value.AsBoolean(); return true;
    default: return TCRCommand::SetProp(prop, value);
  }
}

bool TSqlCommand::GetProp(int32_t prop, Variant& value) {
  switch (prop) {
    case prRowsProcessed: {
      const int64_t n = GetRowsAffected();
      // An unknown count of -1 is reported as 0 here, while GetRowsAffected still returns -1.
      value = n == -1 ? int64_t(0) : n;
      return true;
    }
    case prCanReadParams: value = FCanReadParams; return true;
    case prIsStoredProc: value = FIsSProc; return true;
    case prUseDescribeParams: value = FUseDescribeParams; return true;
    case prCommandTimeout: value = FCommandTimeout; return true;
    case prNonBlocking: value = FNonBlocking; return true;
    default: return TCRCommand::GetProp(prop, value);
  }
}

// The connection's setting takes precedence; the command's own counts only while it has no
// connection.
bool TSqlCommand::CalcEnableBCD() { return FConnection != nullptr ? FConnection->FEnableBCD : FEnableBCD; }

bool TSqlCommand::CalcEnableFMTBCD() {
  const bool e = FConnection != nullptr ? FConnection->FEnableFMTBCD : FEnableFMTBCD;
  // Without FSensibleBCDMapping, FMTBCD is on only while the command's own FEnableBCD is off; with
  // it, both can be on together.
  return FSensibleBCDMapping ? e : e && !FEnableBCD;
}

// ---- TSqlRecordSet ---------------------------------------------------------

int TSqlRecordSetClass::GetBufferSize(uint16_t dataType, int lengthInChars) const {
  if (dataType == dtInt8 || dataType == dtUInt8) return 1;
  return TCRRecordSetClass::GetBufferSize(dataType, lengthInChars);
}

bool TSqlRecordSetClass::IsBlobDataType(uint16_t dataType) const {
  return dataType == dtLongText || TCRRecordSetClass::IsBlobDataType(dataType);
}

TSqlRecordSet::TSqlRecordSet() { FFetchRows = 25; }


bool TSqlRecordSet::FieldListDependsOnParams() const { return FSqlCommand != nullptr && FSqlCommand->FIsSProc; }

void TSqlRecordSet::ExplicitInitFields() {
  TSqlCommand* cmd = FSqlCommand;
  // Taken before the inherited call, which may advance the cursor state. Only a command that was
  // not yet bound is set back afterwards; one already bound or further keeps its state.
  const bool reset = cmd != nullptr && cmd->GetCursorState() < csBound;
  try {
    TCRRecordSet::ExplicitInitFields();
  } catch (...) {
    if (reset) {
      cmd->SetCursorState(csInactive);
      cmd->FCommandType = ctUnknown;
    }
    throw;
  }
  // A procedure call whose results wait for the open keeps its state: the
  // open reads them instead of running the procedure again.
  if (reset && cmd->GetCursorState() != csExecuted) {
    cmd->SetCursorState(csInactive);
    cmd->FCommandType = ctUnknown;
  }
}

void TSqlRecordSet::CreateComplexField(void* recBuf, TFieldDesc* field) {
  switch (field->FDataType) {
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtLongText: {
      TBlob* blob = CreateBlobForField(this, field);
      // The record buffer holds only a handle to the blob, at the field's offset; FreeComplexField
      // gives up that reference for dtLongText.
      WritePtr(static_cast<uint8_t*>(recBuf) + field->FOffset, blob->GCHandle());
      break;
    }
    default:
      TCRRecordSet::CreateComplexField(recBuf, field);
  }
}

void TSqlRecordSet::FreeComplexField(void* recBuf, TFieldDesc* field) {
  TCRRecordSet::FreeComplexField(recBuf, field);
  // Other types end with the inherited call; the rest of the method releases the dtLongText
  // object.
  if (field->FDataType != dtLongText) return;
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
  TSharedObject* obj = GetSharedObjectFromBuf(slot);
  if (obj == nullptr) return;
  // Read before Release, after which the object may no longer exist. The slot is cleared only when
  // this was the last reference, so that no handle to a destroyed object stays in the buffer.
  const bool last = obj->RefCount() == 1;
  obj->Release();
  if (last) WritePtr(slot, nullptr);
}

void TSqlRecordSet::SetCommand(TCRCommand* value) {
  TCRRecordSet::SetCommand(value);
  // Null when the command is absent or of another kind, which is why users of FSqlCommand test it
  // first.
  FSqlCommand = dynamic_cast<TSqlCommand*>(value);
}

void TSqlRecordSet::DetectKeyFieldDescs(TFieldDescArray& list, bool forceUseAllFields) {
  list.clear();
  TCRTableInfo* table = GetUpdatingTableInfo();
  TSqlFieldDesc* lastAdded = nullptr;
  for (TFieldDesc* f : FFields) {
    if (f == nullptr || f->FFieldDescKind != fdkData) continue;
    auto* sf = dynamic_cast<TSqlFieldDesc*>(f);
    if (sf == nullptr) continue;
    if (!forceUseAllFields && (table == nullptr || sf->FTableInfo != table)) continue;
    if (!sf->FIsKey && !sf->FIsAutoIncrement) continue;
    // Skips a column selected twice, judged by its actual name and base table against the last
    // field added. With id as the only key, "id, name, id" gives one entry; with another key field
    // between the two, id is listed twice.
    if (lastAdded != nullptr && lastAdded->FActualName == sf->FActualName &&
        lastAdded->FBaseTableName == sf->FBaseTableName)
      continue;
    list.push_back(sf);
    lastAdded = sf;
  }
  // The inherited detection is a fallback, used only when the field descriptions yielded no key at
  // all.
  if (list.empty() && UseDBKeyList()) TCRRecordSet::DetectKeyFieldDescs(list, forceUseAllFields);
}

int TSqlRecordSet::FindTableInfoIdx(const String& tableName) {
  TCRTablesInfo* tables = TablesInfo();
  for (int i = 0; i < tables->Count(); ++i) {
    const String& name = tables->GetItem(i)->FTableName;
    if (IsCaseSensitive() ? name == tableName : SameText(name, tableName)) return i;
  }
  return -1;
}

bool TSqlRecordSet::NeedInitFieldsOnFetch() {
  if (FSqlCommand != nullptr && (FSqlCommand->FIsSProc || FSqlCommand->FOpenNext)) return true;
  return TCRRecordSet::NeedInitFieldsOnFetch();
}

void TSqlRecordSet::DetectIdentityField() {
  FIdentityField = nullptr;
  FTimestampField = nullptr;
  TCRTableInfo* table = GetUpdatingTableInfo();
  // Runs backwards with later assignments replacing earlier ones, so of several matching fields
  // the one with the lowest index is kept.
  for (int i = FFields.Count() - 1; i >= 0; --i) {
    TFieldDesc* f = FFields.Items(i);
    if (f == nullptr || f->FFieldDescKind != fdkData) continue;
    auto* cf = static_cast<TCRFieldDesc*>(f);
    if (cf->FIsAutoIncrement) {
      // Applies to auto-increment fields of all tables, whereas FIdentityField is set only from
      // the table being updated.
      if (FSetFieldsReadOnly) cf->FReadOnly = true;
      if (table != nullptr && cf->FTableInfo == table) FIdentityField = cf;
    }
    auto* sf = dynamic_cast<TSqlFieldDesc*>(f);
    if (sf != nullptr && sf->FIsTimestamp && !sf->FHidden && table != nullptr && sf->FTableInfo == table)
      FTimestampField = sf;
  }
}

void TSqlRecordSet::GetDataAsVariant(void* dataBuf, uint16_t dataType, uint16_t subDataType, int fieldLength,
                                     bool hasParent, bool isFixed, Variant& value, bool useRollback) {
  if (dataType != dtLongText) {
    TCRRecordSet::GetDataAsVariant(dataBuf, dataType, subDataType, fieldLength, hasParent, isFixed, value,
                                   useRollback);
    return;
  }
  // A dtLongText value is read by what its blob holds: a Unicode blob goes through the wide memo
  // path, and others are fetched as bytes and turned into text below.
  auto* blob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(dataBuf));
  if (blob != nullptr && blob->IsUnicode()) {
    TCRRecordSet::GetDataAsVariant(dataBuf, dtWideMemo, subDataType, fieldLength, hasParent, isFixed, value,
                                   useRollback);
    return;
  }
  TCRRecordSet::GetDataAsVariant(dataBuf, dtBlob, subDataType, fieldLength, hasParent, isFixed, value, useRollback);
  if (value.IsNull() || value.IsEmpty()) return;
  const TBytes bytes = value.AsBytes();
  // This bit selects two bytes per character, low byte first: 41 00 42 00 becomes "AB", and an odd
  // last byte is dropped. Without it, the bytes are kept one for one in a narrow string.
  if (subDataType & 0x8000) {
    String text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    value = Variant(text);
  } else {
    value = Variant(std::string(bytes.begin(), bytes.end()));
  }
}

void TSqlRecordSet::SetIndexFieldNames(const String& value) {
  // Checked before the inherited call, so a refused value leaves the current sort order as it was.
  if (IsServerCursor() && !FUniDirectional) DatabaseError(u"Local sorting is not compatible with server cursor types");
  TCRRecordSet::SetIndexFieldNames(value);
}

bool TSqlRecordSet::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prIsStoredProc:
    case prNonBlocking:
      return GetCommand()->SetProp(prop, value);
    case prUseDescribeParams:
    case prOpenNext:
    case prStatementResults:
    case prCommandTimeout: {
      // The command SetCommand saw is the one in use nearly always (these
      // are set on every execution): no type test then.
      TCRCommand* command = GetCommand();
      TSqlCommand* cmd = command == FSqlCommand ? FSqlCommand : dynamic_cast<TSqlCommand*>(command);
      // These properties live in the command, so the record set must already have a TSqlCommand
      // when they are set.
      JVO_ASSERT(cmd != nullptr, kUnit);
      if (prop == prOpenNext)
        cmd->FOpenNext = value.AsBoolean();
      else if (prop == prStatementResults)
        cmd->FStatementResults = value.AsBoolean();
      else if (prop == prUseDescribeParams)
        cmd->FUseDescribeParams = value.AsBoolean();
      else
        cmd->FCommandTimeout = value.AsInteger();
      return true;
    }
    case prCursorUpdate: FCursorUpdate = value.AsBoolean(); return true;
    default: return TCRRecordSet::SetProp(prop, value);
  }
}

bool TSqlRecordSet::GetProp(int32_t prop, Variant& value) {
  switch (prop) {
    case prIsStoredProc:
    case prNonBlocking:
      return GetCommand()->GetProp(prop, value);
    case prUseDescribeParams:
    case prOpenNext:
    case prStatementResults:
    case prCommandTimeout: {
      auto* cmd = dynamic_cast<TSqlCommand*>(GetCommand());
      JVO_ASSERT(cmd != nullptr, kUnit);
      if (prop == prOpenNext)
        value = cmd->FOpenNext;
      else if (prop == prStatementResults)
        value = cmd->FStatementResults;
      else if (prop == prUseDescribeParams)
        value = cmd->FUseDescribeParams;
      else
        value = cmd->FCommandTimeout;
      return true;
    }
    case prCursorUpdate: value = FCursorUpdate; return true;
    default: return TCRRecordSet::GetProp(prop, value);
  }
}

String TSqlRecordSet::GenerateTableName(const String& catalog, const String& schema, const String& table,
                                        const String& defaultCatalog) {
  TSQLInfo* info = GetCommand()->GetSQLInfo();
  // The default catalog is left out, so "db1.dbo.t" and "dbo.t" give the same name when db1 is the
  // default, and ApplyFromItems finds one table for both. Another catalog keeps all three parts;
  // without a schema, a table in the default catalog is named alone.
  if (!catalog.empty() && !SameText(catalog, defaultCatalog))
    return Format(u"%s.%s.%s", info->QuoteIfNeed(catalog), info->QuoteIfNeed(schema), info->QuoteIfNeed(table));
  if (!schema.empty()) return Format(u"%s.%s", info->QuoteIfNeed(schema), info->QuoteIfNeed(table));
  return info->QuoteIfNeed(table);
}

}  // namespace jvo
