/*
 * Runs a SQL command as the source of an in-memory record set and works out which of its fields
 * can be updated. Opening goes from InternalOpen to ExecFetch, which executes the command,
 * describes the fields if needed and then fetches one block or everything. The command and the
 * table list are created on first use, so most methods go through GetCommand and TablesInfo rather
 * than the raw pointers. The updating table index drives identity, key and data field detection,
 * and the resulting lists are cached until the fields, the key names or the updating table change.
 */
#include "access/cr_record_set.h"

#include <cstdlib>

#include "access/sql_generator.h"
#include "rtl/format.h"

namespace jvo {

TCRRecordSet* TCRRecordSetClass::Create() const { RaiseAbstractError(); }

// The first non-empty result is kept for each quoteNames value, so a later call ignores sqlInfo,
// and FActualName has to be settled before the first call. With quoteNames false, a name that
// needs no quotes is cached unchanged.
String TCRFieldDesc::ActualNameQuoted(TSQLInfo* sqlInfo, bool quoteNames) {
  String& cached = FActualNameQuoted[quoteNames ? 1 : 0];
  if (!cached.empty()) return cached;
  if (quoteNames || sqlInfo->QuotesNeeded(FActualName)) cached = sqlInfo->Quote(FActualName);
  else cached = FActualName;
  return cached;
}

// Clones the generator, so this object owns its copy and deletes it without touching the caller's.
TSmartFetchInfo::TSmartFetchInfo(TSQLGenerator* sqlGenerator)
    : FSQLGenerator(sqlGenerator->CloneGenerator()), FParamsInfo(new TDAParamsInfo()) {}

TSmartFetchInfo::~TSmartFetchInfo() {
  delete FSQLGenerator;
  delete FParamsInfo;
}

TCRRecordSet::TCRRecordSet() {
  FLongStrings = true;
  FFlatBuffers = true;
}

TCRRecordSet::~TCRRecordSet() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    Close();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
  // Close may still need the command, so the command and the table list are deleted only after it.
  // Both are owned here, including a command handed over through SetCommand.
  FreeFetchBuffer();
  delete FCommand;
  FCommand = nullptr;
  delete FTablesInfo;
  FTablesInfo = nullptr;
}

TCRCommand* TCRRecordSet::GetCommand() {
  if (FCommand == nullptr) {
    CreateCommand();
    JVO_ASSERT(FCommand != nullptr, kCRAccessUnit);
    // Catches up with a SetTrimFixedChar call made before the command existed; that method updates
    // only a command already present.
    FCommand->FTrimFixedChar = FTrimFixedChar;
  }
  return FCommand;
}

TCRTablesInfo* TCRRecordSet::TablesInfo() {
  // The item class comes from the command's class, so the first call also creates the command if
  // there is none.
  if (FTablesInfo == nullptr) FTablesInfo = new TCRTablesInfo(GetCommand()->CommandClass()->GetTableInfoClass());
  return FTablesInfo;
}

TCRConnection* TCRRecordSet::GetConnection() { return GetCommand()->GetConnection(); }

void* TCRRecordSet::Component() { return GetCommand()->FComponent; }
void TCRRecordSet::SetComponent(void* value) { GetCommand()->FComponent = value; }

// Returns null when the index is out of range, for example -1 after ClearCachedFieldDescs, or when
// the query has no tables. Callers treat null as having no updating table.
TCRTableInfo* TCRRecordSet::GetUpdatingTableInfo() {
  TCRTablesInfo* tables = TablesInfo();
  if (tables->GetCount() == 0 || FUpdatingTableInfoIdx < 0 || FUpdatingTableInfoIdx >= tables->GetCount())
    return nullptr;
  return tables->GetItem(FUpdatingTableInfoIdx);
}

void TCRRecordSet::SetTrimFixedChar(bool value) {
  TMemData::SetTrimFixedChar(value);
  if (FCommand != nullptr) FCommand->FTrimFixedChar = value;
}

void TCRRecordSet::InternalPrepare() { GetCommand()->Prepare(); }
void TCRRecordSet::InternalUnPrepare() { GetCommand()->Unprepare(); }

bool TCRRecordSet::NeedConvertEOL() const {
  // GetConnection may create the command on first use and so is not const; hence the cast.
  auto* self = const_cast<TCRRecordSet*>(this);
  TCRConnection* c = self->GetConnection();
  return c != nullptr && c->FConvertEOL;
}

void TCRRecordSet::InitSortColumn(TSortColumn* sortColumn) {
  TMemData::InitSortColumn(sortColumn);
  if (TCRConnection* c = GetConnection()) sortColumn->SortType = c->FDefaultSortType;
}

bool TCRRecordSet::IsCursorCommand() { return GetCommand()->FCommandType == ctCursor; }
bool TCRRecordSet::RowsReturn() { return GetCommand()->FCommandType == ctCursor; }

// Does nothing when already prepared. For a cursor command the field descriptors are built here,
// before execution; if that fails, the command is unprepared again and the error passes on.
void TCRRecordSet::Prepare() {
  if (FPrepared) return;
  TMemData::Prepare();
  if (IsCursorCommand()) {
    try {
      InitFields();
    } catch (...) {
      FPrepared = false;
      InternalUnPrepare();
      throw;
    }
    FPrepared = true;
  }
}

void TCRRecordSet::UnPrepare() {
  try {
    TMemData::UnPrepare();
  } catch (...) {
    // The table list is emptied on the failure path too, so no table of the old statement outlives
    // it.
    TablesInfo()->Clear();
    throw;
  }
  TablesInfo()->Clear();
}

// Calls InternalUnPrepare directly instead of UnPrepare, so the table list is kept.
void TCRRecordSet::Disconnect() {
  InternalUnPrepare();
  FPrepared = false;
}

void TCRRecordSet::CloseCommand() {
  TCRCommand* c = GetCommand();
  c->Close();
  c->SetCursorState(csInactive);
  // With the type unknown, IsCursorCommand and RowsReturn answer false until the command type is
  // set again.
  c->FCommandType = ctUnknown;
}

void TCRRecordSet::InternalOpen(bool disableInitFields) {
  FWaitForFetchBreak = false;
  FNoCountData = false;
  try {
    // The base always gets true here; the caller's own disableInitFields goes to ExecFetch, which
    // decides about the fields once the command has run.
    TMemData::InternalOpen(true);
    FEOF = false;
    ExecFetch(disableInitFields);
  } catch (...) {
    // A command prepared only for this open is unprepared again, while one prepared beforehand
    // stays so. The cursor state is then lowered to match, so that a failed open does not leave
    // the command looking executed.
    if (!FPrepared) InternalUnPrepare();
    TCRCommand* c = GetCommand();
    if (c->GetCursorState() >= csExecuted) c->SetCursorState(FPrepared ? csPrepared : csInactive);
    throw;
  }
}

void TCRRecordSet::InternalClose() {
  FNoCountData = false;
  FExtFieldsInfoInited = false;
  FreeFetchBuffer();
}

// The array size of the first parameter sets the number of iterations: a size of 3 leads to
// ExecCommand(3, 0) and from there to ExecuteBatch(3, 0).
void TCRRecordSet::ExecFetch(bool disableInitFields) {
  TCRCommand* c = GetCommand();
  if (c->FParams.Count() > 0 && c->FParams.Items(0) != nullptr) ExecCommand(c->FParams.Items(0)->GetArraySize(), 0);
  else ExecCommand(1, 0);
  if (!disableInitFields || NeedInitFieldsAfterExec()) {
    // A prepared record set normally has its fields from Prepare, so they are rebuilt only if
    // NeedInitFieldsOnFetch asks for it, by default when the field list is empty.
    if (!FPrepared || NeedInitFieldsOnFetch()) CheckFieldDescs();
  }
  try {
    if (FFetchAll) FetchAll();
    else Fetch(false);
  } catch (...) {
    // The handler hears false only when the fetch fails; an error from the execution or the field
    // setup above leaves without calling it.
    if (FAfterExecFetch) {
      try {
        FAfterExecFetch(false);
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // The handler's failure must not hide the fetch's error.
      }
    }
    throw;
  }
  if (FAfterExecFetch) FAfterExecFetch(true);
}

void TCRRecordSet::ExecCommand(int32_t iters, int32_t offset) {
  TCRCommand* c = GetCommand();
  // One iteration at offset 0 is a plain execution unless the first parameter holds an array of
  // two or more values. The batch properties are then set back to 1 and 0, so that values from an
  // earlier batch do not linger.
  if (iters == 1 && offset == 0 &&
      (c->FParams.Count() == 0 || c->FParams.Items(0) == nullptr || c->FParams.Items(0)->GetArraySize() < 2)) {
    c->SetProp(prBatchIters, int32_t(1));
    c->SetProp(prBatchOffset, int32_t(0));
    c->Execute();
  } else {
    c->ExecuteBatch(iters, offset);
  }
  // A break requested before or during the execution is dropped here; only one that arrives later
  // can stop the fetch.
  FWaitForFetchBreak = false;
}

void TCRRecordSet::Reopen() {
  TCRCommand* c = GetCommand();
  // A bound or executed cursor goes back to prepared so that the statement can run again without a
  // new prepare.
  if (c->GetCursorState() >= csBound) c->SetCursorState(csPrepared);
  FreeData();
  InitData();
  if (FOnReopen) FOnReopen();
  // True keeps the existing field descriptors, unless NeedInitFieldsAfterExec asks for them to be
  // described again.
  InternalOpen(true);
  if (IsFiltered()) FilterUpdated();
}

bool TCRRecordSet::CanDisconnect() {
  // Tests the pointer itself, since GetCommand would create a command just to answer the question.
  // Only an inactive or fully fetched cursor lets the connection go.
  JVO_ASSERT(FCommand != nullptr, kCRAccessUnit);
  const TCursorState state = FCommand->GetCursorState();
  return state == csInactive || state == csFetched;
}

void TCRRecordSet::SetConnection(TCRConnection* value) { GetCommand()->SetConnection(value); }
void TCRRecordSet::SetTransaction(TCRTransaction* value) { GetCommand()->SetTransaction(value); }
void TCRRecordSet::SetSQL(const String& value) { GetCommand()->SetSQL(value); }

// ---- field buffers ----

void* TCRRecordSet::GetMappedFieldBuf(void* recBuf, TFieldDesc* fieldDesc, uint16_t& dataType, int& fieldLength,
                                      bool& hasParent, bool& isFixed, bool& isBlank, bool& nativeBuffer) {
  dataType = fieldDesc->FDataType;
  fieldLength = fieldDesc->FLength;
  hasParent = fieldDesc->FHasParent;
  isFixed = fieldDesc->FFixed;
  // A field inside an object has no slot of its own in the record, so GetChildField supplies the
  // buffer and sets isBlank and nativeBuffer.
  if (hasParent) {
    void* buf = nullptr;
    GetChildField(fieldDesc, recBuf, buf, isBlank, nativeBuffer);
    return buf;
  }
  nativeBuffer = true;
  isBlank = GetNull(fieldDesc, recBuf);
  // A null value gives no buffer, except for complex types other than the three listed: their slot
  // address is returned even when isBlank is true.
  if (isBlank && (!fieldDesc->FIsComplex || dataType == dtExtString || dataType == dtExtWideString ||
                  dataType == dtExtVarBytes))
    return nullptr;
  return static_cast<uint8_t*>(recBuf) + fieldDesc->FOffset;
}

// Only date and time types get a new buffer; for example, dtDateTime takes 8 bytes. Other types
// return source itself, so the caller must free the result with std::free only when it differs
// from source. Without needConvert the new buffer is left unfilled, ready for a converter to write
// to.
void* TCRRecordSet::GetBufForDataMappingConverter(void* source, uint16_t dataType, bool hasParent, bool needConvert) {
  int size;
  TDateFormat format;
  switch (dataType) {
    case dtDate: size = 4, format = dfDate; break;
    case dtTime: size = 4, format = dfTime; break;
    case dtDateTime: size = 8, format = dfMSecs; break;
    default: return source;
  }
  void* buf = std::malloc(static_cast<size_t>(size));
  if (buf == nullptr) throw EOutOfMemory(u"Out of memory");
  if (needConvert) {
    try {
      RecordSetClass()->GetDateFromBuf(source, buf, hasParent, format);
    } catch (...) {
      std::free(buf);
      throw;
    }
  }
  return buf;
}

// The reverse of GetBufForDataMappingConverter: writes the converted date or time from source into
// the record's dest. Other types were converted in place and need nothing. It does not free
// source.
void TCRRecordSet::PutBufAfterDataMappingConverter(void* source, void* dest, uint16_t dataType, bool hasParent) {
  switch (dataType) {
    case dtDate: RecordSetClass()->PutDateToBuf(dest, source, hasParent, dfDate); break;
    case dtTime: RecordSetClass()->PutDateToBuf(dest, source, hasParent, dfTime); break;
    case dtDateTime: RecordSetClass()->PutDateToBuf(dest, source, hasParent, dfMSecs); break;
    default: break;
  }
}

// ---- updating table, key and identity fields ----

void TCRRecordSet::InitUpdatingTableIdx() {
  const String name = GetCommand()->GetSQLInfo()->NormalizeName(FUpdatingTable, false, false);
  FUpdTableIsArtificial = false;
  TCRTablesInfo* tables = TablesInfo();
  if (tables->GetCount() > 0) {
    if (name.empty()) {
      FUpdatingTableInfoIdx = 0;
      return;
    }
    int idx = tables->IndexByName(name);
    if (idx < 0) idx = tables->IndexByAlias(name);
    if (idx < 0) idx = FindTableInfoIdx(name);
    if (idx < 0) throw Exception(Format(u"Wrong UpdatingTable value - table %s is unknown", name));
    FUpdatingTableInfoIdx = idx;
  } else if (!name.empty()) {
    // The query reported no tables, so the named one is added as the only entry and marked
    // artificial.
    TCRTableInfo* item = tables->Add();
    item->SetTableName(name);
    FUpdatingTableInfoIdx = 0;
    FUpdTableIsArtificial = true;
  } else {
    FUpdatingTableInfoIdx = -1;
  }
}

// Resets everything that depends on the updating table, including its index. The key generator
// field depends on FKeyFields instead and is kept.
void TCRRecordSet::ClearCachedFieldDescs() {
  FExtFieldsInfoInited = false;
  for (int i = 0; i < 2; ++i) {
    FCachedKeyFieldDescs[i].clear();
    FKeyFieldDescsIsCached[i] = false;
    FCachedDataFieldDescs[i].clear();
    FDataFieldDescsIsCached[i] = false;
  }
  FUpdatingTableInfoIdx = -1;
  FIdentityField = nullptr;
  FIdentityIsPartOfComplexPK = false;
}

// Drops the pointers to descriptors before the base clears the fields. Unlike
// ClearCachedFieldDescs, it leaves the updating table index as it is.
void TCRRecordSet::ClearFields() {
  for (int i = 0; i < 2; ++i) {
    FCachedKeyFieldDescs[i].clear();
    FKeyFieldDescsIsCached[i] = false;
    FCachedDataFieldDescs[i].clear();
    FDataFieldDescsIsCached[i] = false;
  }
  FIdentityField = nullptr;
  FKeyGeneratorField = nullptr;
  TMemData::ClearFields();
}

// Takes the first auto-increment data field that belongs to the updating table; auto-increment
// fields of joined tables are passed over.
void TCRRecordSet::DetectIdentityField() {
  FIdentityField = nullptr;
  FIdentityIsPartOfComplexPK = false;
  TCRTableInfo* table = GetUpdatingTableInfo();
  if (table == nullptr) return;
  for (TFieldDesc* f : FFields) {
    // The kind test comes before the cast below, which relies on data fields being TCRFieldDesc
    // objects.
    if (f == nullptr || f->FFieldDescKind != fdkData || !f->FIsAutoIncrement) continue;
    auto* cf = static_cast<TCRFieldDesc*>(f);
    if (cf->FTableInfo == table) {
      FIdentityField = cf;
      return;
    }
  }
}

void TCRRecordSet::DetectKeyGeneratorField() {
  if (FKeyFields.empty()) {
    ClearKeyGeneratorField();
    return;
  }
  const size_t sep = FKeyFields.find(u';');
  // Only the first key name counts: "ID;Name" gives "ID". Without a semicolon, find returns npos
  // and substr takes the whole string.
  const String first = Trim(StringView(FKeyFields).substr(0, sep));
  const String name = GetCommand()->GetSQLInfo()->NormalizeName(first, false, true);
  FKeyGeneratorField = static_cast<TCRFieldDesc*>(FindField(name));
}

// Appends to list without clearing it. For "A;;B" the pieces are "A", an empty one that is
// skipped, and "B"; a trailing semicolon is likewise harmless.
void TCRRecordSet::ParseKeyFieldList(TFieldDescArray& list, const String& names, bool raiseOnUnknown) {
  TSQLInfo* info = GetCommand()->GetSQLInfo();
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(u';', start);
    if (end == String::npos) end = names.size();
    const String piece = Trim(StringView(names).substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    const String name = info->NormalizeName(piece, false, true);
    TFieldDesc* f = FindField(name);
    if (f != nullptr) list.push_back(f);
    else if (raiseOnUnknown) throw Exception(Format(u"Field %s not found", name));
  }
}

// Slot 1 of the cache is used only when the caller asks for all fields and UseAllKeyFields agrees.
// Explicit key names win, then an identity field that is the whole key, then detection. If a name
// is unknown, the exception leaves the slot unmarked, so the next call tries again.
void TCRRecordSet::GetKeyFieldDescs(TFieldDescArray& list, bool forceUseAllFields) {
  const bool useAll = forceUseAllFields && UseAllKeyFields();
  const int k = useAll ? 1 : 0;
  if (FKeyFieldDescsIsCached[k]) {
    list = FCachedKeyFieldDescs[k];
    return;
  }
  list.clear();
  if (!FKeyFields.empty()) ParseKeyFieldList(list, FKeyFields, true);
  else if (FIdentityField == nullptr || FIdentityIsPartOfComplexPK) DetectKeyFieldDescs(list, useAll);
  else list.push_back(FIdentityField);
  FCachedKeyFieldDescs[k] = list;
  FKeyFieldDescsIsCached[k] = true;
}

void TCRRecordSet::DetectKeyFieldDescs(TFieldDescArray& list, bool) {
  list.clear();
  TCRTableInfo* table = GetUpdatingTableInfo();
  if (table == nullptr) return;
  JVO_ASSERT(static_cast<bool>(FGetDBKeyList), kCRAccessUnit);
  // Key columns that the query does not return are skipped instead of raising, because the names
  // come from the database and not from the user.
  ParseKeyFieldList(list, FGetDBKeyList(table->FTableName, String()), false);
}

void TCRRecordSet::GetDataFieldDescs(TFieldDescArray& list, bool forceUseAllFields) {
  const int k = forceUseAllFields ? 1 : 0;
  if (!FDataFieldDescsIsCached[k]) {
    // Cleared first because a detection that raised earlier may have left a partial list behind
    // without setting the flag.
    FCachedDataFieldDescs[k].clear();
    DetectDataFieldDescs(FCachedDataFieldDescs[k], forceUseAllFields);
    FDataFieldDescsIsCached[k] = true;
  }
  list = FCachedDataFieldDescs[k];
}

void TCRRecordSet::GetKeyAndDataFields(TKeyAndDataFields& fields, bool forceUseAllFields) {
  GetKeyFieldDescs(fields.KeyFieldDescs, forceUseAllFields);
  GetDataFieldDescs(fields.DataFieldDescs, forceUseAllFields);
}

// Accepts only top-level data fields that are not read-only. Unless forceUseAllFields is set, the
// field must also belong to the updating table, so an expression column without a table is
// refused.
bool TCRRecordSet::IsUpdatableField(TFieldDesc* field, bool forceUseAllFields) {
  if (field->FParentField != nullptr || field->FFieldDescKind != fdkData) return false;
  auto* cf = static_cast<TCRFieldDesc*>(field);
  if (!forceUseAllFields) {
    TCRTableInfo* table = GetUpdatingTableInfo();
    if (cf->FTableInfo == nullptr || cf->FTableInfo != table) return false;
  }
  if (cf == FIdentityField && !CanUpdateIdentityField()) return false;
  return !field->FReadOnly;
}

void TCRRecordSet::DetectDataFieldDescs(TFieldDescArray& list, bool forceUseAllFields) {
  for (TFieldDesc* f : FFields) {
    if (f == nullptr) continue;
    if (f->FParentField == nullptr) {
      if ((f->FUpdateable || f->FDataType == dtTable) && IsUpdatableField(f, forceUseAllFields)) list.push_back(f);
    } else if (f->FUpdateable) {
      TFieldDesc* top = f;
      while (top->FParentField != nullptr) top = top->FParentField;
      // An object is updated as a whole, so an updateable child adds its topmost parent. Comparing
      // with the last entry keeps children that follow one another from adding that parent
      // repeatedly.
      if (IsUpdatableField(top, forceUseAllFields) && (list.empty() || list.back() != top)) list.push_back(top);
    }
  }
}

// With the flag set, data fields outside the updating table become read-only and the others keep
// their state. Without it, every data field becomes writable, and those outside the table also
// stop being required. When there is no updating table, all data fields count as outside.
void TCRRecordSet::SetFieldsReadOnly() {
  TCRTableInfo* table = GetUpdatingTableInfo();
  for (TFieldDesc* f : FFields) {
    if (f == nullptr || f->FFieldDescKind != fdkData) continue;
    auto* cf = static_cast<TCRFieldDesc*>(f);
    const bool other = cf->FTableInfo == nullptr || cf->FTableInfo != table;
    if (FSetFieldsReadOnly) {
      if (other) f->FReadOnly = true;
    } else {
      f->FReadOnly = false;
      if (other) f->FRequired = false;
    }
  }
}

// ---- properties ----

bool TCRRecordSet::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prUniDirectional:
      FUniDirectional = value.AsBoolean();
      // A forward-only record set cannot hold the whole result, so fetching everything is switched
      // off, even when FLockFetchAll is set.
      if (FUniDirectional) FFetchAll = false;
      return true;
    case prFetchRows: {
      const int32_t v = value.AsInteger();
      if (v < 1 || v > kMaxFetchRows) throw Exception(u"Invalid FetchRows value");
      if (v != FFetchRows) {
        // The fetch buffer is released because the number of rows per block changes; setting the
        // same value again keeps it.
        FreeFetchBuffer();
        FFetchRows = v;
      }
      return true;
    }
    case prFetchAll: {
      const bool v = value.AsBoolean();
      // A locked setting ignores the new value and still reports success; the value is converted
      // first, so a bad one raises either way.
      if (!FLockFetchAll) FFetchAll = v && !FUniDirectional;
      return true;
    }
    case prLongStrings: FLongStrings = value.AsBoolean(); return true;
    case prFlatBuffers: FFlatBuffers = value.AsBoolean(); return true;
    case prIndexFieldNames: SetIndexFieldNames(value.AsString()); return true;
    case prReadOnly: FReadOnly = value.AsBoolean(); return true;
    case prLockFetchAll: FLockFetchAll = value.AsBoolean(); return true;
    case prExtendedFieldsInfo: FExtendedFieldsInfo = value.AsBoolean(); return true;
    case prDefaultValues: FDefaultValues = value.AsBoolean(); return true;
    case prFieldOrigins: FFieldOrigins = static_cast<TFieldOrigins>(value.AsInteger()); return true;
    case prRecordSetIgnored41: return true;
    case prFullRefresh: FFullRefresh = value.AsBoolean(); return true;
    case prSetFieldsReadOnly: FSetFieldsReadOnly = value.AsBoolean(); return true;
    case prKeyFields:
      FKeyFields = value.AsString();
      for (int i = 0; i < 2; ++i) {
        // Only the key lists depend on these names; the data lists and the identity field stay
        // valid.
        FCachedKeyFieldDescs[i].clear();
        FKeyFieldDescsIsCached[i] = false;
      }
      return true;
    case prUpdatingTable:
      FUpdatingTable = value.AsString();
      // An open record set finds its table and identity field again at once. An unknown name
      // raises after FUpdatingTable has been stored and the caches cleared.
      ClearCachedFieldDescs();
      if (FActive) {
        InitUpdatingTableIdx();
        DetectIdentityField();
      }
      return true;
    default: RaisePropError(prop);
  }
}

bool TCRRecordSet::GetProp(int32_t prop, Variant& value) {
  // Cleared before the id is checked, so a rejected id leaves the caller's value empty. Fewer ids
  // can be read than set: prFetchRows, for one, is rejected here.
  value.Clear();
  switch (prop) {
    case prFetchAll: value = FFetchAll; return true;
    case prReadOnly: value = FReadOnly; return true;
    case prExtendedFieldsInfo: value = FExtendedFieldsInfo; return true;
    case prDefaultValues: value = FDefaultValues; return true;
    case prFieldOrigins: value = static_cast<int32_t>(FFieldOrigins); return true;
    case prFullRefresh: value = FFullRefresh; return true;
    case prSetFieldsReadOnly: value = FSetFieldsReadOnly; return true;
    case prKeyFields: value = FKeyFields; return true;
    default: RaisePropError(prop);
  }
}

}  // namespace jvo
