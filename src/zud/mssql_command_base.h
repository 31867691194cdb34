// TSqlCommand and TSqlRecordSet: the SQL-text command and record-set bases
// of the ZUD command and record set, on the access layer's TCRCommand and
// TCRRecordSet; TSqlFieldDesc and TSqlTableInfo, the field and table
// descriptors of the family; and the small procedures the ZUD classes share
// (error raising, parameter-name, GUID and procedure-number helpers, the
// blob of a field).
//
// The command keeps its cursor state and the settings the ZUD command reads
// (stored-procedure flag, parameter description, time-out), marks a
// parameter followed by the word OUT as input-output while the SQL is
// scanned, and runs array DML in batches of at most 2000 / (parameter
// occurrences) rows, and never more than 1000, through its batch command.
//
// Non-blocking execution and background fetching (property 92) are not
// built: the driver interface never switches them on, so the setting is
// stored and every operation runs on the caller's thread.
#pragma once

#include <cstdint>

#include "access/cr_command.h"
#include "access/cr_props.h"
#include "access/cr_record_set.h"
#include "access/sql_info.h"
#include "memdata/blob.h"
#include "rtl/sync.h"
#include "zud/mssql_sql_info.h"

namespace jvo {

// Property ids of this family beyond the access layer's.
constexpr int32_t prOpenNext = 43;
constexpr int32_t prSensibleBCDMapping = 44;
constexpr int32_t prCursorUpdate = 45;

// dtLongText: large text values held in blobs (read as text).
constexpr uint16_t dtLongText = 40;

class TSqlFieldDesc : public TCRFieldDesc {
  JVO_CLASS_META(TSqlFieldDesc, TCRFieldDesc, TFieldDescClassOf<TSqlFieldDesc>)
 public:
  explicit TSqlFieldDesc(TRecordSetClass recordSetClass) : TCRFieldDesc(recordSetClass) {}

  String FBaseCatalogName;
  String FBaseSchemaName;
  String FBaseTableName;
  bool FIsTimestamp = false;
  bool FIsLong = false;
  String FXMLSchemaCollectionCatalogName;
  String FXMLSchemaCollectionSchemaName;
  String FXMLSchemaCollectionName;
  bool FXMLTyped = false;
};

class TSqlTableInfo : public TCRTableInfo {
  JVO_CLASS_META(TSqlTableInfo, TCRTableInfo, TCRTableInfoMeta<TSqlTableInfo>)
 public:
  explicit TSqlTableInfo(TCRTablesInfo* owner) : TCRTableInfo(owner) {}

  String FBaseTableName;
  uint64_t FMaxTimestamp = 0;
};

class TSqlCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  const TCRTableInfoClass* GetTableInfoClass() const override { return TSqlTableInfo::ClassInfo(); }
  // Names of this family are Transact-SQL names ([ ] quotes).
  const TSQLInfoClass* GetSQLInfoClass() const override { return TMSSQLInfo::ClassInfo(); }
};

class TSqlCommand : public TCRCommand {
  JVO_CLASS_META(TSqlCommand, TCRCommand, TSqlCommandClass)
 public:
  TSqlCommand();
  ~TSqlCommand() override;

  // ---- own virtual operations ----
  virtual void ProcessExecError(const std::exception& e, bool& fail) = 0;
  virtual void WaitAsyncEnd() = 0;
  virtual void SendAttention() = 0;
  // EndExecute: the after-execute event (True without an exception), then
  // the executing and break flags are cleared.
  virtual void EndExecute(const std::exception* e);
  virtual int64_t GetRowsAffected() = 0;
  virtual void SetRowsAffected(int64_t value) = 0;
  // BuildBatchSQL: the SQL of iters rows; the base fails an assertion.
  virtual String BuildBatchSQL(const String& sql, TParsedSQLType parsedType, TDAParamsInfo& paramsInfo,
                               int32_t iters);
  virtual bool NeedPrepareBatch() { return true; }
  // GetMaxBatchIters: 2000 div the parameter occurrences, at most 1000 (the
  // row values one statement may hold).
  virtual int32_t GetMaxBatchIters();

  // ---- overrides ----
  // WriteParamMarker: blanks after the marker are copied; a following word
  // OUT (any case) makes the parameter input-output and is left to the scan.
  void WriteParamMarker(WideStringBuilder* sb, TSQLParser* parser, TParamDesc* param) override;
  void InternalExecuteBatch(int32_t iters, int32_t offset) override;
  TCursorState GetCursorState() override { return FCursorState; }
  void SetCursorState(TCursorState value) override { FCursorState = value; }
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) override;
  // BreakExec: while executing, SendAttention once per request (serialised).
  void BreakExec() override;

  bool CalcEnableBCD();
  bool CalcEnableFMTBCD();

  bool FIsSProc = false;
  bool FOpenNext = false;
  bool FUseDescribeParams = false;
  bool FCanReadParams = false;
  bool FSensibleBCDMapping = false;
  TCursorState FCursorState = csInactive;
  int32_t FCommandTimeout = 0;
  bool FRequestResultSet = false;
  bool FNonBlocking = false;
  TCriticalSection FLock;
  TCriticalSection FBreakExecCS;
  bool FWaitForBreak = false;
};

class TSqlRecordSetClass : public TCRRecordSetClass {
 public:
  using TCRRecordSetClass::TCRRecordSetClass;
  // GetBufferSize: Int8 and UInt8 take one byte.
  int GetBufferSize(uint16_t dataType, int lengthInChars) const override;
  bool IsBlobDataType(uint16_t dataType) const override;
};

class TSqlRecordSet : public TCRRecordSet {
  JVO_CLASS_META(TSqlRecordSet, TCRRecordSet, TSqlRecordSetClass)
 public:
  TSqlRecordSet();
  ~TSqlRecordSet() override;

  // ---- own virtual operations ----
  virtual bool IgnoreBackgroundFetchError(const std::exception& e) {
    (void)e;
    return false;
  }
  virtual bool IsServerCursor() { return false; }
  virtual bool IsStaticCursor() { return false; }
  virtual bool IsDynamicCursor() { return false; }
  virtual bool UseDBKeyList() { return false; }
  virtual bool IsUnicodeField(const TFieldDesc* field) = 0;
  virtual bool IsMetaInfo() { return false; }

  // ---- overrides ----
  const TFieldDescClass* GetFieldDescType() const override { return TSqlFieldDesc::ClassInfo(); }
  bool FieldListDependsOnParams() const override;
  void ExplicitInitFields() override;
  void CreateComplexField(void* recBuf, TFieldDesc* field) override;
  void FreeComplexField(void* recBuf, TFieldDesc* field) override;
  void SetCommand(TCRCommand* value) override;
  bool UseAllKeyFields() override { return true; }
  bool CanUpdateIdentityField() override { return true; }
  void DetectKeyFieldDescs(TFieldDescArray& list, bool forceUseAllFields) override;
  int FindTableInfoIdx(const String& tableName) override;
  bool ReuseFetchBlock() override { return IsServerCursor(); }
  bool NeedInitFieldsOnFetch() override;
  void DetectIdentityField() override;
  bool IsCaseSensitive() override { return false; }
  // FetchAll: once per result (a dynamic cursor may fetch again): the
  // command goes to csFetchingAll and blocks are fetched until none is left.
  void FetchAll() override;
  // SetIndexFieldNames: local sorting of a scrollable server cursor raises
  // "Local sorting is not compatible with server cursor types".
  void SetIndexFieldNames(const String& value) override;
  // SortItems: the rows are all fetched, then sorted (the base). In
  // non-blocking mode, while the command still fetches, FetchAll first; when
  // that leaves a background fetch running, the sort is left to its end.
  void SortItems() override;
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) override;
  // GetDataAsVariant: a long-text (XML) field gives its blob's text (UTF-16
  // bytes from the server when the field is marked 0x8000); others as the
  // base.
  void GetDataAsVariant(void* dataBuf, uint16_t dataType, uint16_t subDataType, int fieldLength, bool hasParent,
                        bool isFixed, Variant& value, bool useRollback) override;

  // GenerateTableName: catalog.schema.table (the catalog only when it
  // differs from the default, ignoring case), each part quoted when needed.
  String GenerateTableName(const String& catalog, const String& schema, const String& table,
                           const String& defaultCatalog);
  TSqlCommand* SqlCommand() const { return FSqlCommand; }

  bool FTableInfoWasModified = false;
  bool FDisconnectedMode = false;
  TSqlFieldDesc* FTimestampField = nullptr;
  bool FLastFetchBack = false;
  bool FCursorUpdate = true;
  bool FFetchFromBookmark = false;
  int32_t FBookmarkSize = 0;
  intptr_t FBookmarkValue = 0;

 private:
  TSqlCommand* FSqlCommand = nullptr;
};

// DatabaseError: raises Exception(message), "%s: %s" with the component's
// name when one is given.
[[noreturn]] void DatabaseError(const String& message, const String& componentName = String());
// GetFieldOffsetByName: the record offset of the field of that exact name;
// "GetFieldOffsetByName: field %s not found" otherwise.
int32_t GetFieldOffsetByName(TData* recordSet, const String& name);
// StripParamPrefix: the name without a leading "@" (at most 1000
// characters of the rest); other names unchanged.
String StripParamPrefix(const String& name);
// ParseGUIDText: the 16 wire bytes (first three groups little-endian) of a
// GUID text, trimmed, braces optional. Raises EConvertError for other text.
void ParseGUIDText(const String& text, uint8_t* bytes);
// SplitProcedureNumber: "name;12" becomes "name" and "12"; other names stay
// and give an empty number.
void SplitProcedureNumber(String& name, String& number);
// ParenthesesBalanced: as many "(" as ")".
bool ParenthesesBalanced(const String& text);
// CreateBlobForField: a new blob with rollback enabled; Unicode for WideMemo
// and long-text fields of a record set whose IsUnicodeField says so.
TBlob* CreateBlobForField(TSqlRecordSet* recordSet, TFieldDesc* field);

// FillTablesInfoFromSQL: the record set's table list from the FROM lists
// of its command's SELECT (and of each UNION member): every table with its
// alias (a join group's alias goes to the tables inside it), full names
// built by GenerateTableName with defaultCatalog (the connection's
// database). A name the statement gives that the list lacks is added as a
// view and sets FTableInfoWasModified; the one table of a statement whose
// list holds one other table (the base table behind a view) marks that
// entry as a view with the written name as its alias. An empty normalised
// name raises "TableName cannot be empty".
void FillTablesInfoFromSQL(TSqlRecordSet* recordSet, const String& defaultCatalog);

// Parameter helpers of the command's parameter list (Index 0-based, Item
// the array item): the null flags of a parameter and its item; the address
// of an item's value, or of a shared Null Variant for a null item (never
// nil, what OnGetParamValue answers); the parameter's object value; a new
// parameter of the command's parameter class inserted at Position; Count
// parameters removed at Position; FOpenNext (Which) or FUseDescribeParams.
void SetParamItemNull(TCRCommand* command, int32_t index, int32_t item, bool isNull);
const Variant* GetParamItemValuePtr(TCRCommand* command, int32_t index, int32_t item);
TSharedObject* GetParamObject(TCRCommand* command, int32_t index);
TParamDesc* InsertParam(TCRCommand* command, int32_t position, const String& name, TParamDirection direction,
                        uint16_t dataType, const Variant& value);
void DeleteParams(TCRCommand* command, int32_t position, int32_t count);
bool GetCommandFlag(TSqlCommand* command, bool which);
// SharedNullVariant: the Null Variant the parameter helpers hand out.
const Variant& SharedNullVariant();

}  // namespace jvo
