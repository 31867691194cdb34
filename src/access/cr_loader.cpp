/*
 * Collects cell values for one table, row by row, and sends them to the database. Prepare checks
 * the table name, resets the counters and lets DoPrepare build the statement; PutColumnData then
 * takes cells in row order, and DoLoad or Finish sends what is still pending. FLastRow is the
 * zero-based index of the row being filled and FLoadedRows the number of rows sent, so a row is
 * pending while FLastRow >= FLoadedRows. The simple loader holds a single row, in its command's
 * parameters, and executes it when a cell of the next row arrives.
 */
#include "access/cr_loader.h"

#include <memory>

#include "access/cr_record_set.h"
#include "memdata/shared_object.h"
#include "memdata/variant_compare.h"

namespace jvo {

TCRLoaderColumn* TCRLoaderColumnClass::Create() const { return new TCRLoaderColumn(); }

int32_t TCRLoaderColumns::GetColumnIndexByName(const String& name) const {
  const String upper = FoldUpper(name);
  for (int i = 0; i < Count(); ++i)
    if (Items(i) != nullptr && FoldUpper(Items(i)->FName) == upper) return i;
  return -1;
}

TCRLoaderColumn* TCRLoaderColumns::FindColumnByName(const String& name) const {
  const int32_t i = GetColumnIndexByName(name);
  return i >= 0 ? Items(i) : nullptr;
}

TCRLoaderColumn* TCRLoaderColumns::GetColumnByName(const String& name) const {
  TCRLoaderColumn* c = FindColumnByName(name);
  if (c == nullptr) throw Exception(u"Invalid column name");
  return c;
}

TCRLoader::TCRLoader() = default;
TCRLoader::~TCRLoader() = default;

void TCRLoader::CheckTableName() {
  if (Trim(FTableName).empty()) throw Exception(u"TableName must be defined");
}

String TCRLoader::NormalizedTableName() {
  TSQLInfo* info = FConnection != nullptr ? FConnection->GetSQLInfo() : DefaultSQLInfo();
  return info->NormalizeName(FTableName, false, false);
}

// The caller owns the returned set and must close it. Until release() the unique_ptr frees it if
// Open throws.
TCRRecordSet* TCRLoader::OpenProbe() {
  JVO_ASSERT(FConnection != nullptr, kCRAccessUnit);
  std::unique_ptr<TCRRecordSet> rs(FConnection->GetRecordSetClass()->Create());
  rs->SetConnection(FConnection);
  rs->SetTransaction(FTransaction);
  rs->SetProp(prFetchAll, true);
  // The name goes through the dialect, so it can only ever name a table.
  rs->SetSQL(u"SELECT * FROM " + NormalizedTableName() + u" WHERE 1=0");
  rs->Open();
  return rs.release();
}

void TCRLoader::CreateColumns() {
  CheckTableName();
  FColumns.Clear();
  std::unique_ptr<TCRRecordSet> rs(OpenProbe());
  try {
    for (TFieldDesc* f : rs->Fields()) {
      if (f == nullptr || (f->FReadOnly && FSkipReadOnlyFieldDescs)) continue;
      TCRLoaderColumn* column = GetColumnClass()->Create();
      FColumns.Add(column);
      FillColumn(column, f);
    }
  } catch (...) {
    rs->Close();
    throw;
  }
  rs->Close();
}

void TCRLoader::CheckColumnsInfo() {
  CheckTableName();
  std::unique_ptr<TCRRecordSet> rs(OpenProbe());
  for (TCRLoaderColumn* c : FColumns) {
    // Only columns still without a field number are looked up; one that the table lacks keeps -1.
    if (c == nullptr || c->FActualFieldNo >= 0) continue;
    if (TFieldDesc* f = rs->FindField(c->FName)) c->FActualFieldNo = f->FActualFieldNo;
  }
  rs->Close();
}

void TCRLoader::FillColumn(TCRLoaderColumn* column, TFieldDesc* fieldDesc) {
  column->FActualFieldNo = fieldDesc->FActualFieldNo;
  column->FName = fieldDesc->FName;
  column->FDataType = fieldDesc->FDataType;
  column->FSubDataType = fieldDesc->FSubDataType;
  const uint16_t dt = fieldDesc->FDataType;
  // These range tests depend on the order of the dt codes. For the numeric types FLength is the
  // precision; for the rest the column's FSize takes FLength and its FDataSize takes FSize. A
  // string field with FLength 50 and FSize 51 gives 50 and 51, and FPrecision stays 0 in a new
  // column.
  if ((dt >= dtInt8 && dt <= dtFloat) || (dt >= dtCurrency && dt <= dtFMTBCD)) {
    column->FPrecision = fieldDesc->FLength;
    column->FScale = fieldDesc->FScale;
  } else {
    column->FSize = fieldDesc->FLength;
    column->FDataSize = fieldDesc->FSize;
  }
}

void TCRLoader::Prepare() {
  FObjectReleaseNeeded = false;
  CheckTableName();
  Reset();
  DoPrepare();
}

void TCRLoader::Reset() {
  FLastRow = -1;
  FLoadedRows = 0;
}

void TCRLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
  if (col < 0 || col >= FColumns.Count()) throw Exception(u"Invalid column number");
  // Accepts the current row again or the next one. After Reset FLastRow is -1 and only row 1
  // passes; while row 3 is being filled FLastRow is 2 and rows 3 and 4 pass.
  if (row < FLastRow + 1 || row <= 0 || row > FLastRow + 2) throw Exception(u"Invalid row number");
  if (!IsPutColumnDataAllowed())
    throw Exception(u"The PutColumnData method must be called from the OnPutData event only");
  FLastRow = row - 1;
  DoPutColumnData(col, row, value);
}

void TCRLoader::DiscardRow() {
  // Steps back only over a row not yet counted as loaded. With FLoadedRows 2 and FLastRow 2 the
  // index drops to 1, and a second call changes nothing.
  if (FLastRow >= FLoadedRows) --FLastRow;
}

void TCRLoader::AddObjectRef(const Variant& value) {
  if (value.VType() != varSharedObject) return;
  if (auto* obj = static_cast<TSharedObject*>(value.AsSharedObject())) {
    obj->AddRef();
    // Lets ExecuteRow skip the release pass when no shared object was ever handed over; Prepare
    // clears it.
    FObjectReleaseNeeded = true;
  }
}

void TCRLoader::ReleaseObjectRef(const Variant& value) {
  if (value.VType() != varSharedObject) return;
  if (auto* obj = static_cast<TSharedObject*>(value.AsSharedObject())) obj->Free();
}

bool TCRLoader::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    // FQuoteNames is read while DoPrepare builds the INSERT, so a change counts from the next
    // Prepare. FUseBlankValues is read after each executed row.
    case prQuoteNames: FQuoteNames = value.AsBoolean(); return true;
    case prUseBlankValues: FUseBlankValues = value.AsBoolean(); return true;
    default: RaisePropError(prop);
  }
}

bool TCRLoader::GetProp(int32_t prop, Variant& value) {
  value.Clear();
  switch (prop) {
    case prQuoteNames: value = FQuoteNames; return true;
    case prUseBlankValues: value = FUseBlankValues; return true;
    default: RaisePropError(prop);
  }
}

// ---- TCRSimpleLoader ----

TCRSimpleLoader::~TCRSimpleLoader() { delete FCommand; }

TCRCommand* TCRSimpleLoader::GetCommand() {
  if (FCommand == nullptr) {
    CreateCommand();
    JVO_ASSERT(FCommand != nullptr, kCRAccessUnit);
    FCommand->SetProp(prDisableParamScan, true);
  }
  return FCommand;
}

void TCRSimpleLoader::DoPrepare() {
  TCRCommand* cmd = GetCommand();
  cmd->Unprepare();
  cmd->SetConnection(FConnection);
  TSQLInfo* info = FConnection != nullptr ? FConnection->GetSQLInfo() : DefaultSQLInfo();
  WideStringBuilder sb(1024);
  sb.Append(u"INSERT INTO ");
  sb.Append(info->NormalizeName(FTableName, false, false));
  sb.Append(u"(");
  for (int i = 0; i < FColumns.Count(); ++i) {
    if (i > 0) sb.Append(u",");
    sb.Append(info->NormalizeName(FColumns[i]->FName, FQuoteNames, false));
  }
  sb.Append(u") VALUES (");
  for (int i = 0; i < FColumns.Count(); ++i) sb.Append(i == 0 ? u"?" : u",?");
  sb.Append(u")");
  // Adds only the descriptors still missing, in column order, so that parameter i belongs to
  // column i; DoPutColumnData relies on that.
  for (int i = cmd->Params().Count(); i < FColumns.Count(); ++i) {
    TParamDesc* p = cmd->CommandClass()->GetParamDescClass()->Create();
    p->SetDataType(FColumns[i]->FDataType);
    p->SetSize(FColumns[i]->FSize);
    p->SetParamType(pdInput);
    p->SetCommand(cmd);
    cmd->Params().Add(p);
  }
  cmd->SetSQL(sb.ToString());
  cmd->Prepare();
}

bool TCRSimpleLoader::IsPutColumnDataAllowed() { return FCommand != nullptr && !FCommand->SQL().empty(); }

void TCRSimpleLoader::DoPutColumnData(int32_t col, int32_t, const Variant& value) {
  GetCommand()->Params()[col]->SetValue(value);
  AddObjectRef(value);
}

void TCRSimpleLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
  // The pending row must go out before the base stores the new cell, because both rows use the
  // same parameters. With FLastRow 0, a cell for row 2 (2 > 1) first executes row 1; -1 means no
  // row was begun.
  if (FLastRow != -1 && row > FLastRow + 1) ExecuteRow();
  TCRLoader::PutColumnData(col, row, value);
}

void TCRSimpleLoader::ExecuteRow() {
  TCRCommand* cmd = GetCommand();
  cmd->Execute();
  FLoadedRows = FLastRow + 1;
  // The references AddObjectRef took: the stored values (a parameter class
  // may read a blob reference as its text through GetValue).
  if (FObjectReleaseNeeded)
    for (TParamDesc* p : cmd->Params()) ReleaseObjectRef(p->FData);
  // Nulling comes after the release pass, which still reads FData. It makes a column that gets no
  // value in the next row go out as null instead of repeating this row's value.
  if (FUseBlankValues)
    for (TParamDesc* p : cmd->Params()) p->SetNull(true);
}

void TCRSimpleLoader::DoLoad() {
  // After Reset (-1 against 0), or once the last row was sent, this does nothing, so an empty load
  // executes no INSERT.
  if (FLastRow >= FLoadedRows) ExecuteRow();
}

void TCRSimpleLoader::Reset() {
  TCRLoader::Reset();
  GetCommand()->ClearParams();
}

void TCRSimpleLoader::Finish() {
  DoLoad();
  GetCommand()->Unprepare();
  // This also sets FLoadedRows to 0, so a caller who wants the row count must read it before
  // Finish.
  Reset();
  TCRLoader::Finish();
}

}  // namespace jvo
