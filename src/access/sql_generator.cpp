/*
 * Turns a record set's fields and row state into SQL text plus parameter descriptions. GenerateSQL
 * takes the updating table and its fields from the record set and passes them to
 * GenerateSQLforUpdTable, which clears the shared state, lets one Generate routine fill the six
 * builders and joins them through AssembleSQL. A routine may fill its builders out of text order,
 * since AssembleSQL alone fixes the order of the text, and AddParam records each marker relative
 * to its own builder. Row buffers are fetched from the service on first use and kept until the
 * next Clear, so one generator handles one statement at a time.
 */
#include "access/sql_generator.h"

#include <cstdlib>
#include <memory>

#include "lexer/sql_clauses.h"
#include "memdata/blob.h"

namespace jvo {

namespace {
constexpr char16_t LF = u'\n';
}  // namespace

TSQLGeneratorService* TSQLGeneratorServiceClass::Create() const { return new TSQLGeneratorService(); }

// With this service nothing after a RaiseError call runs. An override may come back instead, and
// GenerateConditions returns after its first call for that case.
void TSQLGeneratorService::RaiseError(const String& message) { throw Exception(message); }

TDASQLGenerator* TSQLGeneratorClass::Create(const TSQLGeneratorServiceClass* serviceClass) const {
  return new TDASQLGenerator(serviceClass);
}

// serviceClass is dereferenced at once, so it must not be null; the service it creates is owned by
// the generator. FIRecordSet and FICommand stay null until SetIRecordSet.
TDASQLGenerator::TDASQLGenerator(const TSQLGeneratorServiceClass* serviceClass)
    : FService(serviceClass->Create()),
      FHeaderSB(std::make_unique<WideStringBuilder>(100)),
      FFldSB(std::make_unique<WideStringBuilder>(100)),
      FMiddleSB(std::make_unique<WideStringBuilder>(100)),
      FFldParamSB(std::make_unique<WideStringBuilder>(100)),
      FCondSB(std::make_unique<WideStringBuilder>(100)),
      FFooterSB(std::make_unique<WideStringBuilder>(100)) {}

TDASQLGenerator::~TDASQLGenerator() = default;

// Goes through both metaclasses, so a derived generator or service yields a clone of its own
// class. The record set, and through it the command, is all that is carried over: settings such as
// FDesignMode start again at what the constructor gives. The caller owns the result.
TSQLGenerator* TDASQLGenerator::CloneGenerator() {
  TDASQLGenerator* g = static_cast<const TSQLGeneratorClass*>(ClassType())
                           ->Create(static_cast<const TSQLGeneratorServiceClass*>(FService->ClassType()));
  g->SetIRecordSet(FIRecordSet);
  return g;
}

// Null drops the record set but leaves FICommand as it was, so the dialect, parser and quoting
// lookups still go to the last command.
void TDASQLGenerator::SetIRecordSet(TCRRecordSet* value) {
  FIRecordSet = value;
  if (value != nullptr) FICommand = value->GetCommand();
}

// The row buffers are dropped too, so the next statement asks the service again and does not read
// the row of the previous one. FTableInfo and FIsUsedIndexNameForFields are left alone;
// GenerateSQLforUpdTable and GenerateSQL set those.
void TDASQLGenerator::Clear() {
  FHeaderSB->SetLength(0);
  FFldSB->SetLength(0);
  FMiddleSB->SetLength(0);
  FFldParamSB->SetLength(0);
  FCondSB->SetLength(0);
  FFooterSB->SetLength(0);
  FRefreshSQLFields.clear();
  FOldRecBuf = nullptr;
  FNewRecBuf = nullptr;
}

// The order here must match the sums in GetParamOffset. FFldParamSB comes after FMiddleSB because
// the VALUES keyword of an INSERT stands between the column list and the markers.
String TDASQLGenerator::AssembleSQL() {
  WideStringBuilder sb(FHeaderSB->Length() + FFldSB->Length() + FMiddleSB->Length() + FFldParamSB->Length() +
                       FCondSB->Length() + FFooterSB->Length());
  sb.Append(FHeaderSB.get());
  sb.Append(FFldSB.get());
  sb.Append(FMiddleSB.get());
  sb.Append(FFldParamSB.get());
  sb.Append(FCondSB.get());
  sb.Append(FFooterSB.get());
  return sb.ToString();
}

// Returns how many characters precede the marker's builder, to be added to the 1-based
// StartPosition. For "DELETE FROM T", "WHERE" and two spaces, with a line feed after each of the
// two lines, the header is 22 long; a marker at 6 in the condition builder is then at 28 in the
// whole text. Call it before the next Clear, while the builder lengths still belong to the
// statement. Markers in the header or middle builder end in the assertion.
int32_t TDASQLGenerator::GetParamOffset(const TDAParamInfo* paramInfo) {
  const WideStringBuilder* sb = paramInfo->SB;
  int32_t offset = FHeaderSB->Length();
  if (sb == FFldSB.get()) return offset;
  offset += FFldSB->Length() + FMiddleSB->Length();
  if (sb == FFldParamSB.get()) return offset;
  offset += FFldParamSB->Length();
  if (sb == FCondSB.get()) return offset;
  offset += FCondSB->Length();
  if (sb == FFooterSB.get()) return offset;
  RaiseAssertion(u"Assertion failure", kDASQLGeneratorUnit, __LINE__);
}

// ---- context ----

TCRConnection* TDASQLGenerator::GetConnection() { return FICommand != nullptr ? FICommand->GetConnection() : nullptr; }

// Without a command the default dialect is used, so names can still be quoted and normalised
// before a record set is attached.
TSQLInfo* TDASQLGenerator::GetSQLInfo() { return FICommand != nullptr ? FICommand->GetSQLInfo() : DefaultSQLInfo(); }

const TSQLParserClass* TDASQLGenerator::GetParserClass() {
  return FICommand != nullptr ? FICommand->GetParserClass() : TSQLParser::ClassInfo();
}

bool TDASQLGenerator::GetQuoteNames() {
  if (FICommand == nullptr) return false;
  Variant v;
  FICommand->GetProp(prQuoteNames, v);
  return v.AsBoolean();
}

// Either property is enough: a read-only record set is refreshed through its own query even when
// prFullRefresh is off.
bool TDASQLGenerator::IsFullRefresh() {
  if (FIRecordSet == nullptr) return false;
  Variant v;
  FIRecordSet->GetProp(prFullRefresh, v);
  if (v.AsBoolean()) return true;
  FIRecordSet->GetProp(prReadOnly, v);
  return v.AsBoolean();
}

// A name stays bare only if the quoting option is off and the dialect also sees no need for
// quotes.
String TDASQLGenerator::QuoteName(const String& name) {
  TSQLInfo* info = GetSQLInfo();
  if (!GetQuoteNames() && !info->QuotesNeeded(name)) return name;
  return info->Quote(name);
}

bool TDASQLGenerator::GetCachedUpdates() { return FIRecordSet != nullptr && FIRecordSet->FCachedUpdates; }
bool TDASQLGenerator::GetInCacheProcessing() { return FIRecordSet != nullptr && FIRecordSet->FInCacheProcessing; }

// A null answer is not remembered, so the service is asked again on the next call; any other
// pointer is reused until Clear.
void* TDASQLGenerator::GetOldRecBuf() {
  if (FOldRecBuf == nullptr) FOldRecBuf = FService->GetOldRecBuf();
  return FOldRecBuf;
}

void* TDASQLGenerator::GetNewRecBuf() {
  if (FNewRecBuf == nullptr) FNewRecBuf = FService->GetNewRecBuf();
  return FNewRecBuf;
}

// Reads FTableInfo without a check, so GenerateSQLforUpdTable must have set it first.
String TDASQLGenerator::TableName() {
  return GetSQLInfo()->NormalizeName(FTableInfo->GetTableNameFull(), GetQuoteNames(), false);
}

// The prefix is added only when the query's table count is not 1 and the field knows its table.
// The alias wins over the table name: with two tables, field ID of a table aliased o becomes o.ID.
String TDASQLGenerator::GetActualFieldName(TFieldDesc* fieldDesc, bool useTablePrefix) {
  auto* cf = static_cast<TCRFieldDesc*>(fieldDesc);
  String name = cf->ActualNameQuoted(GetSQLInfo(), GetQuoteNames());
  if (useTablePrefix && FIRecordSet != nullptr && FIRecordSet->TablesInfo()->GetCount() != 1 &&
      cf->FTableInfo != nullptr) {
    const String& t = cf->FTableInfo->FTableAlias.empty() ? cf->FTableInfo->FTableName : cf->FTableInfo->FTableAlias;
    name = GetSQLInfo()->NormalizeName(t, GetQuoteNames(), false) + u"." + name;
  }
  return name;
}

String TDASQLGenerator::GetFieldTableName(TCRFieldDesc* fieldDesc) {
  return fieldDesc->FTableInfo != nullptr ? fieldDesc->FTableInfo->GetTableNameFull() : String();
}

// Reverses EncodeFieldIndex: "_12" gives 12, while "_", "12" and "_1a" give -1.
int32_t TDASQLGenerator::DecodeFieldIndex(const String& fieldName) {
  if (fieldName.size() < 2 || fieldName[0] != u'_') return -1;
  int64_t v = 0;
  for (size_t i = 1; i < fieldName.size(); ++i) {
    const char16_t c = fieldName[i];
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + (c - u'0');
    // Tested after each digit, so v never exceeds INT32_MAX before the next multiplication and
    // cannot overflow 64 bits. "_2147483648" gives -1.
    if (v > INT32_MAX) return -1;
  }
  return static_cast<int32_t>(v);
}

// The jvo:: qualifier is needed here and in the next three methods: unqualified, the name would
// find the member itself, whose parameter list does not fit, and the call would not compile.
String TDASQLGenerator::GetFromClause(const String& sql) { return jvo::GetFromClause(sql, GetParserClass(), false, u"&"); }
String TDASQLGenerator::GetWhereClause(const String& sql) {
  return jvo::GetWhereClause(sql, GetParserClass(), false, u"&");
}
String TDASQLGenerator::AddWhere(const String& sql, const String& condition) {
  return jvo::AddWhere(sql, condition, GetParserClass(), false, u"&");
}
String TDASQLGenerator::SetOrderBy(const String& sql, const String& fields) {
  return jvo::SetOrderBy(sql, fields, GetParserClass());
}

// ---- field tests ----

bool TDASQLGenerator::FieldIsNull(TFieldDesc* fieldDesc, bool oldValue, TData* data, void* oldRecBuf,
                                  void* newRecBuf) {
  // An object field has no null flag read for itself: it counts as null when all its direct
  // children do, and nested objects are resolved by recursion. The scan starts just after the
  // parent, so children must follow their parent in the field list. An object without children is
  // null.
  if (data->IsObjectDataType(fieldDesc->FDataType)) {
    TFieldDescs& fields = data->Fields();
    const int start = fields.IndexOf(fieldDesc);
    for (int i = start + 1; i < fields.Count(); ++i) {
      TFieldDesc* f = fields.Items(i);
      if (f == nullptr || f->FParentField != fieldDesc) continue;
      if (!FieldIsNull(f, oldValue)) return false;
    }
    return true;
  }
  return data->GetNull(fieldDesc, oldValue ? oldRecBuf : newRecBuf);
}

// Only the buffer that is needed is requested. An INSERT therefore never asks the service for an
// old row, which the base service would answer with an abstract error.
bool TDASQLGenerator::FieldIsNull(TFieldDesc* fieldDesc, bool oldValue) {
  return FieldIsNull(fieldDesc, oldValue, FIRecordSet, oldValue ? GetOldRecBuf() : nullptr,
                     oldValue ? nullptr : GetNewRecBuf());
}

bool TDASQLGenerator::BlobFieldModified(TFieldDesc* fieldDesc, TData* data, void* oldRecBuf, void* newRecBuf) {
  // During cache processing the two rows are compared by blob pointer, not by content: two
  // distinct blob objects count as a change even if their bytes match.
  if (GetInCacheProcessing()) return data->GetBlob(fieldDesc, oldRecBuf) != data->GetBlob(fieldDesc, newRecBuf);
  // Outside cache processing a blob that can roll back has been edited. Otherwise, also when there
  // is no blob, the service decides.
  TBlob* blob = data->GetBlob(fieldDesc, newRecBuf);
  if (blob != nullptr && blob->CanRollback()) return true;
  return FService->BlobFieldModified(static_cast<TCRFieldDesc*>(fieldDesc));
}

bool TDASQLGenerator::FieldModified(TFieldDesc* fieldDesc, TData* data, void* oldRecBuf, void* newRecBuf) {
  if (fieldDesc->FIsBlob) return BlobFieldModified(fieldDesc, data, oldRecBuf, newRecBuf);
  // An object field is modified as soon as one direct child is; as in FieldIsNull, the children
  // are looked for after their parent.
  if (data->IsObjectDataType(fieldDesc->FDataType)) {
    TFieldDescs& fields = data->Fields();
    for (int i = fields.IndexOf(fieldDesc) + 1; i < fields.Count(); ++i) {
      TFieldDesc* f = fields.Items(i);
      if (f != nullptr && f->FParentField == fieldDesc && FieldModified(f)) return true;
    }
    return false;
  }
  void* oldBuf = nullptr;
  bool oldNull = false;
  bool native = true;
  // A child field's old value has no fixed offset in the record, so GetChildField supplies it.
  // When it reports native as false the buffer is a separate allocation that must be freed here.
  if (fieldDesc->FHasParent) {
    data->GetChildField(fieldDesc, oldRecBuf, oldBuf, oldNull, native);
  } else {
    oldNull = data->GetNull(fieldDesc, oldRecBuf);
    oldBuf = static_cast<uint8_t*>(oldRecBuf) + fieldDesc->FOffset;
  }
  // Frees the buffer on every way out, including the early return for nulls and an exception from
  // the comparison. For an ordinary field native stays true and the pointer into the record is
  // left alone.
  struct Guard {
    void* p;
    bool own;
    ~Guard() {
      if (own) std::free(p);
    }
  } guard{oldBuf, !native};
  const bool newNull = data->GetNull(fieldDesc, newRecBuf);
  // Values are compared only when both sides hold one: null against null is unchanged, null
  // against a value is changed.
  if (oldNull || newNull) return oldNull != newNull;
  return data->CompareFieldValue(oldBuf, fieldDesc->FDataType, fieldDesc, newRecBuf,
                                 CompareOptionBit(coOrdinalCompare)) != 0;
}

bool TDASQLGenerator::FieldModified(TFieldDesc* fieldDesc) {
  return FieldModified(fieldDesc, FIRecordSet, GetOldRecBuf(), GetNewRecBuf());
}

// Reads the changed mark of the new row only, so GenerateInsertSQL can use it without an old row.
bool TDASQLGenerator::IsFieldChanged(TFieldDesc* fieldDesc) { return FIRecordSet->GetChanged(fieldDesc, GetNewRecBuf()); }

// ---- parameters ----

void TDASQLGenerator::AddParam(TDAParamsInfo* paramsInfo, WideStringBuilder* sb, TFieldDesc* fieldDesc,
                               _TStatementType statementType, TParamDirection paramType, int32_t index, bool old,
                               bool alwaysAdd) {
  TSQLInfo* info = GetSQLInfo();
  String name = fieldDesc->FName;
  // A space would end the name after a ":" marker, so it becomes an underscore where the dialect
  // cannot quote parameters. With substitute markers the name never reaches the text and is kept.
  if (!info->ParamQuoteAllowed() && !UseSubstituteParamName())
    for (char16_t& c : name)
      if (c == u' ') c = u'_';
  String prefix = old ? u"Old_" : u"";
  // If the service already has a parameter of this name, the refresh parameter takes index 1 to
  // stay distinct: ID becomes P_1_ID.
  if (statementType == _stRefresh && FService->ParamExists(name)) index = 1;
  // The index goes in front of the old mark: field ID with index 2 and old set is named
  // P_2_Old_ID.
  if (index >= 0) prefix = IndexedPrefix() + IntToStr(index) + u"_" + prefix;
  bool shortened = false;
  // The prefix survives and the field number replaces the name when the limit is passed. With a
  // limit of 10, "Old_" and "CustomerName" make 16 characters, so field number 7 becomes Old_7.
  // Quotes are added later and are not counted.
  if (static_cast<int64_t>(prefix.size() + name.size()) <= MaxParamNameLength()) {
    name = prefix + name;
  } else {
    name = prefix + IntToStr(fieldDesc->FFieldNo);
    shortened = true;
  }
  // A shortened name no longer contains the field name, so the need for quotes in that name is not
  // tested; only the quoting option can still quote it.
  if (info->ParamQuoteAllowed() && (GetQuoteNames() || (!shortened && info->QuotesNeeded(fieldDesc->FName))))
    name = info->Quote(name);
  // Positions are 1-based and relative to sb. If sb holds "ID = " (5 characters), a "?" gets start
  // 6 and end 7.
  const int32_t start = sb->Length() + 1;
  if (UseSubstituteParamName()) {
    sb->Append(SubstituteParamMarker(paramsInfo));
  } else {
    sb->Append(ParamMarker());
    sb->Append(name);
  }
  // The marker is already in the text at this point. A repeated field and name then shares the
  // earlier entry, which can only be widened to input-output; no positions are recorded for the
  // repeat.
  if (!alwaysAdd) {
    for (TDAParamInfo* p : *paramsInfo) {
      if (p->FieldDesc == fieldDesc && p->ParamName == name) {
        if (paramType == pdInputOutput) p->ParamType = pdInputOutput;
        return;
      }
    }
  }
  TDAParamInfo* p = paramsInfo->Add();
  p->FieldDesc = static_cast<TCRFieldDesc*>(fieldDesc);
  p->Old = old;
  p->ParamName = name;
  p->ParamType = paramType;
  p->SB = sb;
  p->StartPosition = start;
  p->EndPosition = sb->Length() + 1;
}

// The column and marker lists grow in step, so the length of the first decides the comma for both,
// and the n-th marker belongs to the n-th column.
void TDASQLGenerator::AddFieldToInsertSQL(TDAParamsInfo* paramsInfo, TFieldDesc* fieldDesc, int32_t index) {
  if (FFldSB->Length() > 0) {
    FFldSB->Append(u", ");
    FFldParamSB->Append(u", ");
  }
  FFldSB->Append(static_cast<TCRFieldDesc*>(fieldDesc)->ActualNameQuoted(GetSQLInfo(), GetQuoteNames()));
  AddParam(paramsInfo, FFldParamSB.get(), fieldDesc, _stInsert, pdInput, index, false, true);
}

void TDASQLGenerator::AddFieldToUpdateSQL(TDAParamsInfo* paramsInfo, TFieldDesc* fieldDesc, int32_t index) {
  if (FFldSB->Length() > 0) FFldSB->Append(u", ");
  FFldSB->Append(static_cast<TCRFieldDesc*>(fieldDesc)->ActualNameQuoted(GetSQLInfo(), GetQuoteNames()));
  FFldSB->Append(u" = ");
  AddParam(paramsInfo, FFldSB.get(), fieldDesc, _stUpdate, pdInput, index, false, true);
}

// The alias carries the field's position in the record set: the field at index 3 is selected AS
// _3, which DecodeFieldIndex turns back into 3 whatever the column is called. In design mode the
// plain column name is kept.
void TDASQLGenerator::AddFieldToRefreshSQL(TFieldDesc* fieldDesc) {
  if (FFldSB->Length() > 0) FFldSB->Append(u", ");
  FFldSB->Append(static_cast<TCRFieldDesc*>(fieldDesc)->ActualNameQuoted(GetSQLInfo(), GetQuoteNames()));
  if (!FDesignMode) {
    FFldSB->Append(u" AS ");
    FFldSB->Append(EncodeFieldIndex(IntToStr(FIRecordSet->Fields().IndexOf(fieldDesc))));
  }
}

void TDASQLGenerator::AddFieldToCondition(TDAParamsInfo* paramsInfo, WideStringBuilder* sb, TFieldDesc* fieldDesc,
                                          _TStatementType statementType, int32_t index) {
  if (sb->Length() > 0) sb->Append(u" AND ");
  JVO_ASSERT(fieldDesc != nullptr, kDASQLGeneratorUnit);
  sb->Append(GetActualFieldName(fieldDesc, statementType == _stRefresh && IsFullRefresh()));
  // In SQL "= NULL" matches no row, so a null key value is written as IS NULL and adds no
  // parameter. The text thus depends on the row's nulls and cannot be reused for a row that
  // differs in them. Design mode skips the test and needs no row buffer.
  if (!FDesignMode && FieldIsNull(fieldDesc, statementType != _stRefresh)) {
    sb->Append(u" IS NULL");
    return;
  }
  sb->Append(u" = ");
  // Only a refresh can bind the current value; with cached updates on and no cache processing
  // under way it binds the old one as well.
  const bool old = statementType != _stRefresh || (GetCachedUpdates() && !GetInCacheProcessing());
  AddParam(paramsInfo, sb, fieldDesc, statementType, pdInput, index, old, true);
}

// Identifies the row by the first source available: key fields, then the identity field, then the
// data fields that are not blobs.
void TDASQLGenerator::GenerateConditions(TDAParamsInfo* paramsInfo, WideStringBuilder* sb,
                                         _TStatementType statementType, const TKeyAndDataFields& fields,
                                         int32_t index) {
  if (!fields.KeyFieldDescs.empty()) {
    for (TFieldDesc* f : fields.KeyFieldDescs) AddFieldToCondition(paramsInfo, sb, f, statementType, index);
  } else if (FIRecordSet->IdentityField() != nullptr) {
    AddFieldToCondition(paramsInfo, sb, FIRecordSet->IdentityField(), statementType, index);
  } else {
    if (fields.DataFieldDescs.empty()) {
      FService->RaiseError(u"Key fields not found");
      return;
    }
    for (TFieldDesc* f : fields.DataFieldDescs)
      if (!f->FIsBlob) AddFieldToCondition(paramsInfo, sb, f, statementType, index);
    // Reached with an empty builder when all the data fields are blobs; without this error the
    // statement would end in a bare WHERE.
    if (sb->Length() == 0) FService->RaiseError(u"Key fields not found");
  }
}

// ---- statements ----

void TDASQLGenerator::GenerateInsertSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields,
                                        bool modifiedFieldsOnly, int32_t index) {
  // For columns A and B the result is "INSERT INTO T", "(A, B)", "VALUES", "(?, ?)" on four lines,
  // with the closing brackets coming from the middle and footer builders.
  FHeaderSB->Append(u"INSERT INTO ");
  FHeaderSB->Append(TableName());
  FHeaderSB->Append(LF);
  FHeaderSB->Append(u"  (");
  for (TFieldDesc* f : fields.DataFieldDescs) {
    // A null field nobody touched is left out, so the server applies the column's default. A field
    // explicitly set to null is marked changed and stays in.
    if (modifiedFieldsOnly && FieldIsNull(f, false) && !IsFieldChanged(f)) continue;
    AddFieldToInsertSQL(paramsInfo, f, index);
  }
  FMiddleSB->Append(u")");
  FMiddleSB->Append(LF);
  FMiddleSB->Append(u"VALUES");
  FMiddleSB->Append(LF);
  FMiddleSB->Append(u"  (");
  FFooterSB->Append(u")");
}

void TDASQLGenerator::GenerateUpdateSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields,
                                        bool modifiedFieldsOnly, int32_t index) {
  for (TFieldDesc* f : fields.DataFieldDescs) {
    if (modifiedFieldsOnly && !FieldModified(f)) continue;
    AddFieldToUpdateSQL(paramsInfo, f, index);
  }
  // The SET list is built first so that an unmodified row leaves all builders empty; the caller
  // then gets an empty string, which means there is nothing to execute.
  if (FFldSB->Length() == 0) return;
  FHeaderSB->Append(u"UPDATE ");
  FHeaderSB->Append(TableName());
  FHeaderSB->Append(LF);
  FHeaderSB->Append(u"SET");
  FHeaderSB->Append(LF);
  FHeaderSB->Append(u"  ");
  FMiddleSB->Append(LF);
  FMiddleSB->Append(u"WHERE");
  FMiddleSB->Append(LF);
  FMiddleSB->Append(u"  ");
  // Runs after the SET list, so paramsInfo lists the parameters in the order of their markers in
  // the text.
  GenerateConditions(paramsInfo, FCondSB.get(), _stUpdate, fields, index);
}

void TDASQLGenerator::GenerateDeleteSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields, bool,
                                        int32_t index) {
  FHeaderSB->Append(u"DELETE FROM ");
  FHeaderSB->Append(TableName());
  FHeaderSB->Append(LF);
  FHeaderSB->Append(u"WHERE");
  FHeaderSB->Append(LF);
  FHeaderSB->Append(u"  ");
  GenerateConditions(paramsInfo, FCondSB.get(), _stDelete, fields, index);
}

void TDASQLGenerator::GenerateRefreshSQLSelectPart(const TKeyAndDataFields& fields) {
  FHeaderSB->Append(u"SELECT ");
  // With no data fields the key fields are selected, so the column list is not left empty.
  const TFieldDescArray& list = fields.DataFieldDescs.empty() ? fields.KeyFieldDescs : fields.DataFieldDescs;
  for (TFieldDesc* f : list) AddFieldToRefreshSQL(f);
  FIsUsedIndexNameForFields = true;
}

void TDASQLGenerator::GenerateRefreshSQLFromPart() {
  FMiddleSB->Append(TableName());
  if (!FTableInfo->FTableAlias.empty()) {
    FMiddleSB->Append(u' ');
    FMiddleSB->Append(GetSQLInfo()->NormalizeName(FTableInfo->FTableAlias, GetQuoteNames(), false));
  }
}

void TDASQLGenerator::GenerateRefreshSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields) {
  // Conditions come first because a full refresh has to merge them into an existing query, while
  // the short form leaves them in FCondSB for AssembleSQL.
  GenerateConditions(paramsInfo, FCondSB.get(), _stRefresh, fields, -1);
  if (IsFullRefresh()) {
    if (FCondSB->Length() == 0) {
      FHeaderSB->Append(FService->FinalSQL());
    } else {
      // String(1, LF) makes a string before the addition; LF plus a literal would be pointer
      // arithmetic.
      FHeaderSB->Append(AddWhere(FService->BaseSQL(), String(1, LF) + u"  " + FCondSB->ToString()));
      // The condition is now inside the header text, and AssembleSQL would append it a second time
      // if the builder kept it.
      FCondSB->SetLength(0);
    }
    return;
  }
  GenerateRefreshSQLSelectPart(fields);
  FMiddleSB->Append(u" FROM ");
  GenerateRefreshSQLFromPart();
  FMiddleSB->Append(LF);
  FMiddleSB->Append(u"WHERE");
  FMiddleSB->Append(LF);
  FMiddleSB->Append(u"  ");
}

// Merges the condition into the final query and, as in GenerateRefreshSQL, empties FCondSB
// afterwards.
void TDASQLGenerator::GenerateChangedRowsSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields) {
  GenerateConditions(paramsInfo, FCondSB.get(), _stRefreshQuick, fields, -1);
  FHeaderSB->Append(AddWhere(FService->FinalSQL(), FCondSB->ToString()));
  FCondSB->SetLength(0);
}

// The key list is written twice: to the field builder with aliases and to the footer as the ORDER
// BY list without them. For column CUST_ID shown as ID the result is "SELECT CUST_ID AS ID FROM T
// ORDER BY CUST_ID". The FROM and WHERE parts are taken from the final query.
void TDASQLGenerator::GenerateSelectKeysSQL(const TKeyAndDataFields& fields) {
  FHeaderSB->Append(u"SELECT ");
  bool first = true;
  for (TFieldDesc* f : fields.KeyFieldDescs) {
    const String k = GetActualFieldName(f, true);
    if (!first) {
      FFldSB->Append(u", ");
      FFooterSB->Append(u", ");
    }
    first = false;
    FFldSB->Append(k);
    FFooterSB->Append(k);
    if (!SameText(f->FActualName, f->FName)) {
      FFldSB->Append(u" AS ");
      FFldSB->Append(QuoteName(f->FName));
    }
  }
  const String sql = FService->FinalSQL();
  FMiddleSB->Append(u" FROM ");
  FMiddleSB->Append(GetFromClause(sql));
  const String where = GetWhereClause(sql);
  if (!where.empty()) {
    FMiddleSB->Append(u" WHERE ");
    FMiddleSB->Append(where);
  }
  FMiddleSB->Append(u" ORDER BY ");
}

void TDASQLGenerator::GenerateRefreshSQLFromFieldTables() {
  FHeaderSB->Append(u"SELECT ");
  std::vector<String> tables;
  bool first = true;
  TFieldDescs& fields = FIRecordSet->Fields();
  for (int i = 0; i < fields.Count(); ++i) {
    auto* f = static_cast<TCRFieldDesc*>(fields.Items(i));
    if (f == nullptr || f->FFieldDescKind != fdkData || f->FTableInfo == nullptr) continue;
    if (!first) FFldSB->Append(u", ");
    first = false;
    FFldSB->Append(GetActualFieldName(f, true));
    if (!FDesignMode) {
      FFldSB->Append(u" AS ");
      FFldSB->Append(EncodeFieldIndex(IntToStr(i)));
    }
    const String t = GetFieldTableName(f);
    bool seen = false;
    // Keeps each table once, in order of first appearance, so two fields of one table do not list
    // it twice in FROM.
    for (const String& s : tables) seen = seen || s == t;
    if (!seen) tables.push_back(t);
  }
  FMiddleSB->Append(u" FROM ");
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i > 0) FMiddleSB->Append(u", ");
    FMiddleSB->Append(GetSQLInfo()->NormalizeName(tables[i], true, false));
  }
  // Only the keyword is added here; the condition itself follows from FCondSB, which the caller
  // must fill beforehand.
  if (FCondSB->Length() > 0) FMiddleSB->Append(u" WHERE ");
  FIsUsedIndexNameForFields = true;
}

String TDASQLGenerator::GenerateSQLforUpdTable(TDAParamsInfo* paramsInfo, TCRTableInfo* updatingTableInfo,
                                               const TKeyAndDataFields& fields, _TStatementType statementType,
                                               bool modifiedFieldsOnly, int32_t index) {
  if (updatingTableInfo->FTableName.empty()) FService->RaiseError(u"TableInfo name must be provided");
  // Clearing comes before FTableInfo is set and before any marker is added, so neither text nor
  // parameters of the previous statement remain.
  Clear();
  paramsInfo->Clear();
  FTableInfo = updatingTableInfo;
  switch (statementType) {
    case _stInsert: GenerateInsertSQL(paramsInfo, fields, modifiedFieldsOnly, index); break;
    case _stUpdate: GenerateUpdateSQL(paramsInfo, fields, modifiedFieldsOnly, index); break;
    case _stDelete: GenerateDeleteSQL(paramsInfo, fields, modifiedFieldsOnly, index); break;
    case _stLock: GenerateLockSQL(paramsInfo, fields, index); break;
    case _stRefresh: GenerateRefreshSQL(paramsInfo, fields); break;
    case _stRefreshQuick: GenerateChangedRowsSQL(paramsInfo, fields); break;
    case _stRefreshCheckDeleted: GenerateSelectKeysSQL(fields); break;
    // GenerateRecCountSQL clears, fills and assembles by itself, so its text is returned directly.
    case _stRecCount: return GenerateRecCountSQL(true);
    default: FService->RaiseError(u"Bad statement type"); break;
  }
  return AssembleSQL();
}

String TDASQLGenerator::GenerateSQL(TDAParamsInfo* paramsInfo, _TStatementType statementType,
                                    bool modifiedFieldsOnly, int32_t index) {
  // Reset before the early returns, so a call that yields no SQL does not leave the flag of an
  // earlier refresh standing.
  FIsUsedIndexNameForFields = false;
  JVO_ASSERT(FIRecordSet != nullptr, kDASQLGeneratorUnit);
  if (FIRecordSet->UpdatingTableInfoIdx() < 0) return String();
  // True only for a refresh that reuses the record set's query when that query's table count is
  // not 1.
  const bool forceUseAll =
      statementType == _stRefresh && IsFullRefresh() && FIRecordSet->TablesInfo()->GetCount() != 1;
  TKeyAndDataFields fields;
  FIRecordSet->GetKeyAndDataFields(fields, forceUseAll);
  TCRTableInfo* table = FIRecordSet->GetUpdatingTableInfo();
  if (table == nullptr) return String();
  return GenerateSQLforUpdTable(paramsInfo, table, fields, statementType, modifiedFieldsOnly, index);
}

// ---- utility statements ----

String TDASQLGenerator::GenerateTableSQL(const String& tableName, const String& orderFields) {
  String r = u"SELECT * FROM " + GetSQLInfo()->NormalizeName(tableName, GetQuoteNames(), false) + LF;
  // A list of blanks counts as no ordering. Otherwise the list enters the text as passed, so its
  // names must already be quoted where the dialect needs it.
  const String order = Trim(orderFields);
  if (!order.empty()) r += u"ORDER BY " + order + LF;
  return r;
}

// Needs no updating table and leaves the parameter list alone. The whole query becomes a subquery,
// so its own conditions and grouping still shape the count.
String TDASQLGenerator::GenerateRecCountSQL(bool useBaseSQL) {
  const String sql = useBaseSQL ? FService->BaseSQL() : FService->FinalSQL();
  if (sql.empty()) FService->RaiseError(u"No SQL statement provided");
  Clear();
  FHeaderSB->Append(u"SELECT COUNT(*) FROM (");
  FMiddleSB->Append(sql);
  FFooterSB->Append(u")");
  return AssembleSQL();
}

// There is no WHERE clause: the statement deletes every row of the table.
String TDASQLGenerator::GenerateEmptyTableSQL(const String& tableName) {
  return u"DELETE FROM " + GetSQLInfo()->NormalizeName(tableName, GetQuoteNames(), false);
}

}  // namespace jvo
