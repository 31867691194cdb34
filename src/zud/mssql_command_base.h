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
// Non-blocking mode (property 92; the driver interface never switches it
// on): an execution that returns no record set is read on a worker thread
// (TSqlThreadWrapper) while Execute returns at once; the after-execute event
// reports its end on that worker and WaitForExecute waits for it and raises
// its error. A record set's FetchAll reads the rows on a worker while the
// caller reads the rows already there: every fetch step and every move over
// the record list runs under the command's FLock, and WaitForFetch waits for
// the end and raises a fetch error. An error of the background fetch is
// also raised by the caller's next fetch step. BreakExec cancels a response
// that is still arriving with an attention; closing, reopening or
// disconnecting a record set stops its fetch worker first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "access/cr_command.h"
#include "access/cr_props.h"
#include "access/cr_record_set.h"
#include "access/sql_info.h"
#include "foundation/cr_thread_wrapper.h"
#include "memdata/blob.h"
#include "rtl/sync.h"
#include "zud/mssql_sql_info.h"

namespace jvo {

// Property ids of this family beyond the access layer's.
constexpr int32_t prOpenNext = 43;
constexpr int32_t prSensibleBCDMapping = 44;
constexpr int32_t prCursorUpdate = 45;
// prStatementResults: each statement of a batch is a result of its own
// (FStatementResults).
constexpr int32_t prStatementResults = 46;

// dtLongText: large text values held in blobs (read as text).
constexpr uint16_t dtLongText = 40;

// TStatementMemo: a value read from a statement's text, kept with the text
// it came from, so that the same statement run again is not read again.
// Get reads it (Read(sql)) when nothing is kept or the text differs (sizes
// compared first, then the bytes: SameUnits); a Read that raises leaves
// nothing kept.
template <class T>
class TStatementMemo {
 public:
  template <class F>
  const T& Get(const String& sql, F&& read) {
    if (!FKept || !SameUnits(FSQL, sql)) {
      FKept = false;
      FValue = read(sql);
      FSQL = sql;
      FKept = true;
    }
    return FValue;
  }

 private:
  String FSQL;
  bool FKept = false;
  T FValue{};
};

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

// TSqlThreadWrapper: the worker of a non-blocking execution or background
// fetch. Its work runs FRunMethod; an exception of the work is copied by the
// connector of the command's connection (an ETDSError stays one), or as a
// plain exception without one. Free it with Free().
class TSqlThreadWrapper : public TCRThreadWrapper {
  JVO_CLASS(TSqlThreadWrapper, TCRThreadWrapper)
 public:
  TSqlThreadWrapper(TCRCommand* command, std::function<void()> runMethod);
  ~TSqlThreadWrapper() override;

  TCRCommand* FCommand;
  std::function<void()> FRunMethod;

 protected:
  void DoExecute() override;
  Exception* CloneException(const Exception& E) override;
};

// FreeThreadWrapper: frees the wrapper held in slot (cleared first); from
// the wrapper's own thread it only asks the thread to end.
void FreeThreadWrapper(TSqlThreadWrapper*& slot);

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
  // BreakExec: a response of this command that is still arriving is
  // cancelled with an attention (once per request, serialised); a running
  // non-blocking execution is then waited for and its executor freed.
  void BreakExec() override;

  // ---- non-blocking execution ----
  // StartAsyncExecute: after the request went out, a new executor reads the
  // response (WaitAsyncEnd); its error goes to ProcessExecError and is kept;
  // at its end EndExecute runs with the kept error (on the worker).
  void StartAsyncExecute();
  // WaitForExecute: waits until a non-blocking execution has ended, frees
  // its executor and raises its error (once). Nothing without one.
  void WaitForExecute();
  // AsyncExecuting: a non-blocking execution has not ended yet.
  bool AsyncExecuting() const;
  TSqlThreadWrapper* Executor() const { return FExecutor; }

  bool CalcEnableBCD();
  bool CalcEnableFMTBCD();

  bool FIsSProc = false;
  bool FOpenNext = false;
  // FStatementResults: a batch's statement counts and server errors are
  // results of their own; an execution stops at the first, and what
  // follows stays in the response for the next-result calls.
  bool FStatementResults = false;
  bool FUseDescribeParams = false;
  bool FCanReadParams = false;
  bool FSensibleBCDMapping = false;
  // FCursorState is the command's state as the record set and the driver
  // interface see it (inactive, prepared, executing, executed, fetching,
  // fetched), not the state of reading the response: that one is the
  // command context's (TTDSCommandContext::State). The two meet at the end
  // of an execution (executed while a result set waits) and of a fetch.
  // FExecuting (TCRCommand) says that the request on the way is an
  // execution, not a prepare or unprepare: it picks who reads the response
  // in non-blocking mode and whether a break cancels it.
  TCursorState FCursorState = csInactive;
  int32_t FCommandTimeout = 0;
  bool FRequestResultSet = false;
  bool FNonBlocking = false;
  TCriticalSection FLock;
  // Threads other than the fetch worker waiting for FLock (see
  // TFetchReaderLock); the worker lets them in between two fetch steps.
  std::atomic<int32_t> FLockWaiters{0};
  TCriticalSection FBreakExecCS;
  std::atomic<bool> FWaitForBreak{false};

 protected:
  // StopExecutor: cancels a response still arriving, then waits for and
  // frees the executor (destructors run it first).
  void StopExecutor();
  // CancelResponse: the attention of BreakExec; True when one went out.
  virtual bool CancelResponse() {
    SendAttention();
    return true;
  }

  TSqlThreadWrapper* FExecutor = nullptr;
  // The error of the non-blocking execution, kept for EndExecute and (when
  // ProcessExecError left it failed) for WaitForExecute.
  std::unique_ptr<Exception> FAsyncError;
  bool FAsyncFail = false;
  std::atomic<bool> FAsyncRunning{false};

 private:
  void AsyncException(TObject* sender, Exception* e, bool& fail);
  void AsyncTerminate(TObject* sender);
};

// TFetchReaderLock: the command's FLock as the caller's side takes it while a
// background fetch may run. The lock itself is not fair, and the worker takes
// it again at once after each fetch step: a waiting caller is counted, and the
// worker waits for it between two steps, so that the caller reads the rows
// already there (or cancels) while the rest still arrive.
class TFetchReaderLock {
 public:
  explicit TFetchReaderLock(TSqlCommand& command) : FLock(command.FLock) {
    command.FLockWaiters.fetch_add(1);
    FLock.Enter();
    command.FLockWaiters.fetch_sub(1);
  }
  ~TFetchReaderLock() { FLock.Leave(); }
  TFetchReaderLock(const TFetchReaderLock&) = delete;
  TFetchReaderLock& operator=(const TFetchReaderLock&) = delete;

 private:
  TCriticalSection& FLock;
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
  // command goes to csFetchingAll and blocks are fetched until none is left;
  // in non-blocking mode a fetch worker is made for it (started by
  // SortItems, which the open runs).
  void FetchAll() override;
  // SortItems: in non-blocking mode before the last row: FetchAll and the
  // worker is started; the sort runs when it ends.
  void SortItems() override;
  // BreakFetch: the break flag, then the fetch worker is waited for and
  // freed.
  void BreakFetch() override;
  // WaitForFetch: waits until the background fetch has ended and raises its
  // error (once).
  void WaitForFetch() override;
  void Disconnect() override;
  void ExecFetch(bool disableInitFields) override;
  // In non-blocking mode every fetch step and every move over the record
  // list holds the command's FLock; a kept error of the background fetch is
  // raised by the caller's next fetch step.
  bool Fetch(bool fetchBack = false) override;
  bool InternalFetch(bool fetchBack) override;
  void DoAfterFetch() override;
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  int32_t GetRecordCount() const override;
  bool GetEOF() const override;
  bool GetBOF() const override;
  void SetToBegin() override;
  void SetToEnd() override;
  // StopBackgroundFetch: a running fetch worker is stopped and freed, so the
  // caller owns the record set and its command again. Close, reopen and
  // disconnect run it first.
  void StopBackgroundFetch();
  // BackgroundFetching: a fetch worker exists and has not finished.
  bool BackgroundFetching() const;
  // SetIndexFieldNames: local sorting of a scrollable server cursor raises
  // "Local sorting is not compatible with server cursor types".
  void SetIndexFieldNames(const String& value) override;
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
  // The FROM list FillTablesInfoFromSQL read from the command's statement
  // (none: the statement has no FROM list), kept with its text.
  struct TFromItem {
    String Name;
    String Alias;
  };
  struct TFromList {
    bool Found = false;
    std::vector<TFromItem> Items;
  };
  TStatementMemo<TFromList> FFromList;
  // The table list as FillTablesInfoFromSQL left it when applying the kept
  // FROM list to it changed nothing; the same list applied again to the
  // same tables (same items, names, aliases, views and case rule), with
  // the same SQL info and default catalog, would change nothing either,
  // so it is not applied again. Valid is False otherwise.
  struct TTableState {
    const TCRTableInfo* Item = nullptr;
    String Name;
    String Alias;
    bool IsView = false;
  };
  struct TFromApplied {
    bool Valid = false;
    const TSQLInfo* Info = nullptr;
    String Catalog;
    bool CaseSensitive = false;
    std::vector<TTableState> Tables;
  };
  // Made at a statement's second run (a record set run once carries none).
  std::unique_ptr<TFromApplied> FFromApplied;
  bool FDisconnectedMode = false;
  TSqlFieldDesc* FTimestampField = nullptr;
  bool FLastFetchBack = false;
  bool FCursorUpdate = true;
  bool FFetchFromBookmark = false;
  int32_t FBookmarkSize = 0;
  intptr_t FBookmarkValue = 0;

 protected:
  TSqlThreadWrapper* FFetchExecutor = nullptr;
  // The error of the background fetch, under the command's FLock.
  std::unique_ptr<Exception> FFetchError;

 private:
  void BackgroundFetch(TSqlThreadWrapper* worker);
  bool BackgroundFetchStep();
  void FetchException(TObject* sender, Exception* e, bool& fail);
  bool KeepFetchError(const std::exception& e);
  void FetchTerminate(TObject* sender);
  void FetchEvent(TObject* sender, void* event);
  bool UseFetchLock() const;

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
// name raises "TableName cannot be empty". The same statement run again
// over a table list its last application changed nothing in, and that
// nothing has changed since, is not applied again (FFromApplied).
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
