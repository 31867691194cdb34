/*
 * Answers metadata requests with row sets. GetMetaData closes the previous answer, hands the
 * connection to the catalog record set and passes the normalised kind to InternalGetMetaData,
 * which picks the method for it. Answers built here share one in-memory set, FMemData: a
 * Create...Fields method replaces its layout between BeginFields and EndFields, then the set is
 * opened, a record buffer is allocated, and each row is initialised, filled by field number and
 * appended. The returned set stays owned by this object, and the next GetMetaData call closes it,
 * so a caller must finish reading before asking again.
 */
#include "access/cr_metadata.h"

#include <algorithm>

#include "access/cr_connection.h"
#include "access/cr_props.h"

namespace jvo {

namespace {

constexpr const char16_t* SUnsupportedMetaDataKind = u"Unsupported metadata kind";

}  // namespace

// ---- TDataHelper ----

void TDataHelper::FreeBuffer() {
  // The buffer goes back to the set that allocated it, so FData must outlive this helper. Clearing
  // the pointer lets AllocBuffer and the destructor both call this without freeing twice.
  if (FRecBuf != nullptr) FData->FreeRecBuf(FRecBuf);
  FRecBuf = nullptr;
}

void TDataHelper::AllocBuffer() {
  FreeBuffer();
  FRecBuf = FData->AllocRecBuf();
}

// One buffer serves all rows, so this must run before the fields of each new row are set. Complex
// fields are created in the record only when the set has some.
void TDataHelper::InitRecord() {
  FData->InitRecord(FRecBuf);
  if (FData->HasComplexFields()) FData->CreateComplexFields(FRecBuf, true);
}

void TDataHelper::AppendRecord() { FData->AppendRecord(FRecBuf); }

bool TDataHelper::NextRecord() {
  // The end shows only after a fetch, so call this before reading the first row, and read no
  // fields once it returns false.
  FData->GetNextRecord(FRecBuf);
  return !FData->Eof();
}

Variant TDataHelper::GetFieldValue(int fieldNo) {
  Variant value;
  // Field 1 is item 0. The number is not checked here, so it must lie between 1 and the field
  // count.
  FData->GetFieldAsVariant(FData->Fields().Items(fieldNo - 1), FRecBuf, value);
  return value;
}

void TDataHelper::SetFieldValue(int fieldNo, const Variant& value) {
  FData->PutFieldAsVariant(FData->Fields().Items(fieldNo - 1), FRecBuf, value);
}

// ---- TCRMetaData ----

TCRMetaData::TCRMetaData() : FMemData(std::make_unique<TMemData>()) {
  // The layout is made by hand here; EndFields calls InitFields once the fields are in place.
  FMemData->FAutoInitFields = false;
  FMemDataHelper = std::make_unique<TDataHelper>(FMemData.get());
}

TCRMetaData::~TCRMetaData() {
  // Each helper gives its buffer back to its record set, so it must go first. Left to member
  // destruction, FRecordSetHelper would be destroyed after the body, when FRecordSet is already
  // deleted.
  FRecordSetHelper.reset();
  FMemDataHelper.reset();
  delete FRecordSet;
  FMemData.reset();
}

TCRRecordSet* TCRMetaData::RecordSet() {
  if (FRecordSet == nullptr) {
    FRecordSet = CreateRecordSet();
    FRecordSet->SetProp(prFetchAll, true);
    FRecordSet->SetProp(prFlatBuffers, false);
    // The new helper has no buffer yet; a provider must call AllocBuffer on it before reading
    // rows.
    FRecordSetHelper = std::make_unique<TDataHelper>(FRecordSet);
  }
  return FRecordSet;
}

TData* TCRMetaData::GetMetaData(TCRConnection* connection, TCRTransaction* transaction, const String& kind,
                                TRestrictions& restrictions) {
  FMemData->Close();
  TCRRecordSet* rs = RecordSet();
  rs->Close();
  rs->SetConnection(connection);
  rs->SetTransaction(transaction);
  // Kinds are compared as lower-case text, so " Tables " arrives as "tables". An override of
  // InternalGetMetaData can count on that form when called from here.
  return InternalGetMetaData(LowerCase(Trim(kind)), restrictions);
}

TData* TCRMetaData::InternalGetMetaData(const String& kind, TRestrictions& r) {
  if (kind.empty() || kind == u"metadatakinds") return GetMetaDataKinds(r);
  if (kind == u"restrictions") return GetRestrictions(r);
  if (kind == u"tables") return GetTables(r);
  if (kind == u"columns") return GetColumns(r);
  if (kind == u"procedures") return GetProcedures(r);
  if (kind == u"procedureparameters") return GetProcedureParameters(r);
  if (kind == u"indexes") return GetIndexes(r);
  if (kind == u"indexcolumns") return GetIndexColumns(r);
  if (kind == u"constraints") return GetConstraints(r);
  if (kind == u"constraintcolumns") return GetConstraintColumns(r);
  if (kind == u"databases") return GetDatabases(r);
  if (kind == u"datatypes") return GetDataTypes(r);
  if (kind == u"users") return GetUsers(r);
  if (kind == u"roles") return GetRoles(r);
  if (kind == u"userdefinedtypes") return GetUserDefinedTypes(r);
  // Raised before the fallback below, so an override of GetOtherMetaData is not asked for
  // packages; a provider that has them must override this method.
  if (kind == u"packages") throw Exception(SUnsupportedMetaDataKind);
  return GetOtherMetaData(kind, r);
}

// These kinds are optional for a provider and raise until overridden, while tables, columns,
// procedures, indexes and constraints are pure virtual.
TData* TCRMetaData::GetConstraintColumns(TRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TCRMetaData::GetDatabases(TRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TCRMetaData::GetDataTypes(TRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TCRMetaData::GetUsers(TRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TCRMetaData::GetRoles(TRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TCRMetaData::GetUserDefinedTypes(TRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }
TData* TCRMetaData::GetOtherMetaData(const String&, TRestrictions&) { throw Exception(SUnsupportedMetaDataKind); }

void TCRMetaData::AddField(const String& name, uint16_t dataType, int length) {
  TFieldDesc* f = FMemData->CreateFieldDesc();
  f->FName = name;
  f->FActualName = name;
  f->SetDataType(dataType);
  switch (dataType) {
    // The extra byte holds the terminator: length 100 gives FSize 101, and a wide string of 50
    // gives 102. String types need an explicit length, since the default -1 would give size 0.
    case dtString: f->FSize = length + 1; break;
    case dtWideString: f->FSize = 2 * length + 2; break;
    case dtInt8:
    case dtUInt8: f->FSize = 1; break;
    // A Boolean is a 16-bit value in the record: a one-byte slot would let
    // every write spill into the next field.
    case dtBoolean:
    case dtInt16:
    case dtWord: f->FSize = 2; break;
    case dtInt32: f->FSize = 4; break;
    // Any type not listed gets eight bytes, so one that needs another size must have its own case.
    default: f->FSize = 8;
  }
  // FLength is 16 bits wide, so a length must not exceed 65535. With the default -1 the field
  // keeps the FLength it was created with.
  if (length > 0) f->FLength = static_cast<uint16_t>(length);
  // Numbers run from 1 in the order of the AddField calls, matching the numbers TDataHelper takes.
  // Moving an AddField call therefore renumbers the fields that providers fill by position.
  f->FFieldNo = static_cast<uint16_t>(FMemData->Fields().Count() + 1);
  FMemData->Fields().Add(f);
}

// Adds ten fields in a fixed order. Both callers put four fields before them, so the item's name
// is field 5 and its _NULLABLE is field 14.
void TCRMetaData::AddTypedItemFields(const String& prefix) {
  AddField(prefix + u"_NAME", dtString, 100);
  AddField(prefix + u"_POSITION", dtInt32);
  AddField(prefix + u"_TYPE", dtInt32);
  AddField(prefix + u"_DATATYPE", dtInt32);
  AddField(prefix + u"_TYPENAME", dtString, 50);
  for (const char16_t* n : {u"_SUBTYPE", u"_LENGTH", u"_PRECISION", u"_SCALE", u"_NULLABLE"})
    AddField(prefix + n, dtInt32);
}

// Every kind uses the same FMemData, so the layout of the previous answer must be dropped first;
// GetMetaData has closed the set by then.
void TCRMetaData::BeginFields() { FMemData->Fields().Clear(); }
void TCRMetaData::EndFields() { FMemData->InitFields(); }

void TCRMetaData::CreateMetaDataKindsFields() {
  BeginFields();
  AddField(u"METADATA_NAME", dtString, 50);
  EndFields();
}

void TCRMetaData::CreateRestrictionsFields() {
  BeginFields();
  AddField(u"METADATA_NAME", dtString, 50);
  AddField(u"RESTRICTION_NAME", dtString, 50);
  EndFields();
}

void TCRMetaData::CreateTablesFields() {
  BeginFields();
  AddField(u"RECNO", dtInt32);
  AddField(u"CATALOG_NAME", dtString, 100);
  AddField(u"SCHEMA_NAME", dtString, 100);
  AddField(u"TABLE_NAME", dtString, 100);
  AddField(u"TABLE_TYPE", dtInt32);
  EndFields();
}

void TCRMetaData::CreateColumnsFields() {
  BeginFields();
  AddField(u"RECNO", dtInt32);
  AddField(u"CATALOG_NAME", dtString, 100);
  AddField(u"SCHEMA_NAME", dtString, 100);
  AddField(u"TABLE_NAME", dtString, 100);
  AddTypedItemFields(u"COLUMN");
  EndFields();
}

void TCRMetaData::CreateProceduresFields() {
  BeginFields();
  AddField(u"RECNO", dtInt32);
  AddField(u"CATALOG_NAME", dtString, 100);
  AddField(u"SCHEMA_NAME", dtString, 100);
  AddField(u"PROC_NAME", dtString, 100);
  AddField(u"PROC_TYPE", dtInt32);
  AddField(u"IN_PARAMS", dtInt32);
  AddField(u"OUT_PARAMS", dtInt32);
  EndFields();
}

void TCRMetaData::CreateProcedureParametersFields() {
  BeginFields();
  AddField(u"RECNO", dtInt32);
  AddField(u"CATALOG_NAME", dtString, 100);
  AddField(u"SCHEMA_NAME", dtString, 100);
  AddField(u"PROC_NAME", dtString, 100);
  AddTypedItemFields(u"PARAM");
  EndFields();
}

// This layout has no RECNO, so TABLE_CATALOG is field 1 and UNIQUE is field 7.
void TCRMetaData::CreateIndexesFields() {
  BeginFields();
  for (const char16_t* n : {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_CATALOG", u"INDEX_SCHEMA",
                            u"INDEX_NAME"})
    AddField(n, dtString, 100);
  AddField(u"UNIQUE", dtInt32);
  EndFields();
}

// With RECNO first, the five names are fields 2 to 6, COLUMN_POSITION is 7 and FILTER is 11.
void TCRMetaData::CreateIndexColumnsFields() {
  BeginFields();
  AddField(u"RECNO", dtInt32);
  for (const char16_t* n : {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"INDEX_NAME", u"COLUMN_NAME"})
    AddField(n, dtString, 100);
  AddField(u"COLUMN_POSITION", dtInt32);
  AddField(u"PKEY_NAME", dtString, 100);
  AddField(u"INDEX_TYPE", dtInt32);
  AddField(u"SORT_ORDER", dtString, 1);
  AddField(u"FILTER", dtString, 6);
  EndFields();
}

void TCRMetaData::CreateConstraintsFields() {
  BeginFields();
  for (const char16_t* n : {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"CONSTRAINT_TYPE",
                            u"INDEX_CATALOG", u"INDEX_SCHEMA", u"INDEX_NAME"})
    AddField(n, dtString, 100);
  EndFields();
}

void TCRMetaData::CreateConstraintColumnsFields() {
  BeginFields();
  for (const char16_t* n : {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"COLUMN_NAME"})
    AddField(n, dtString, 100);
  AddField(u"COLUMN_POSITION", dtInt32);
  EndFields();
}

void TCRMetaData::CreateDatabasesFields() {
  BeginFields();
  AddField(u"DATABASE_NAME", dtString, 100);
  EndFields();
}

void TCRMetaData::CreateObjectListFields() {
  BeginFields();
  AddField(u"RECNO", dtInt32);
  AddField(u"CATALOG_NAME", dtString, 100);
  AddField(u"SCHEMA_NAME", dtString, 100);
  AddField(u"OBJECT_NAME", dtString, 100);
  EndFields();
}

// The list is fixed and not derived from the dispatch, so a provider that also answers, say,
// databases must add that kind here to have it listed. Sorting ignores letter case and puts
// Columns first and Tables last.
void TCRMetaData::InternalGetMetaDataKindsList(std::vector<String>& list) {
  list = {u"MetaDataKinds", u"Restrictions", u"Tables",  u"Columns",     u"Procedures",
          u"ProcedureParameters", u"Indexes", u"IndexColumns", u"Constraints", u"ConstraintColumns"};
  std::stable_sort(list.begin(), list.end(), [](const String& a, const String& b) { return CompareText(a, b) < 0; });
}

// Expects the kind in lower case; GetRestrictionsList sees to that. An unknown kind, and
// metadatakinds too, leaves the list empty without an error. These are the names a caller passes,
// which may differ from the row set's columns: tables are restricted by TABLE_CATALOG, but the
// column is CATALOG_NAME.
void TCRMetaData::InternalGetRestrictionsList(std::vector<String>& list, const String& kind) {
  list.clear();
  if (kind == u"restrictions") list = {u"METADATA_NAME"};
  else if (kind == u"tables") list = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"TABLE_TYPE"};
  else if (kind == u"columns") list = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"COLUMN_NAME"};
  else if (kind == u"procedures")
    list = {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"};
  else if (kind == u"procedureparameters")
    list = {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PARAMETER_NAME"};
  else if (kind == u"indexes" || kind == u"indexcolumns")
    list = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_NAME"};
  else if (kind == u"constraints")
    list = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"CONSTRAINT_TYPE"};
  else if (kind == u"constraintcolumns")
    list = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"COLUMN_NAME"};
}

void TCRMetaData::GetMetaDataKindsList(std::vector<String>& list) {
  // Filling a temporary keeps the caller's list unchanged if an override throws.
  std::vector<String> tmp;
  InternalGetMetaDataKindsList(tmp);
  list = tmp;
}

void TCRMetaData::GetRestrictionsList(std::vector<String>& list, const String& kind) {
  std::vector<String> tmp;
  InternalGetRestrictionsList(tmp, LowerCase(Trim(kind)));
  list = tmp;
}

TData* TCRMetaData::GetMetaDataKinds(TRestrictions&) {
  std::vector<String> kinds;
  GetMetaDataKindsList(kinds);
  CreateMetaDataKindsFields();
  FMemData->Open();
  // The buffer is allocated only after the new layout is in place and the set is open, since it
  // has to fit the current fields.
  FMemDataHelper->AllocBuffer();
  for (const String& kind : kinds) {
    FMemDataHelper->InitRecord();
    FMemDataHelper->SetFieldValue(1, Variant(kind));
    FMemDataHelper->AppendRecord();
  }
  // Rewinds after the appends, so that the caller reads from the first row.
  FMemData->SetToBegin();
  return FMemData.get();
}

TData* TCRMetaData::GetRestrictions(TRestrictions& restrictions) {
  String kind;
  // METAINFO_NAME wins; METADATA_NAME is looked up only when the first is not found.
  if (!restrictions.TryGetValue(u"METAINFO_NAME", kind)) restrictions.TryGetValue(u"METADATA_NAME", kind);
  kind = LowerCase(Trim(kind));
  CreateRestrictionsFields();
  FMemData->Open();
  FMemDataHelper->AllocBuffer();
  // shownKind is the text put in the row and listKind selects the names. A request for " Tables "
  // gives four rows marked "tables", while the full listing marks them "Tables".
  auto addRows = [this](const String& shownKind, const String& listKind) {
    std::vector<String> names;
    GetRestrictionsList(names, listKind);
    for (const String& name : names) {
      FMemDataHelper->InitRecord();
      FMemDataHelper->SetFieldValue(1, Variant(shownKind));
      FMemDataHelper->SetFieldValue(2, Variant(name));
      FMemDataHelper->AppendRecord();
    }
  };
  if (!kind.empty()) {
    addRows(kind, kind);
  } else {
    std::vector<String> kinds;
    GetMetaDataKindsList(kinds);
    // GetRestrictionsList lower-cases each name itself, so the mixed-case kinds match. With the
    // base lists this makes 35 rows, none of them for MetaDataKinds.
    for (const String& k : kinds) addRows(k, k);
  }
  FMemData->SetToBegin();
  return FMemData.get();
}

}  // namespace jvo
