// TTDSCommand / TTDS7Command: one SQL statement, stored-procedure call or
// prepared statement run over a ZUD link. The command owns a command context
// that builds the requests and reads the responses; it decides which request
// goes out (plain batch, sp_executesql, sp_prepare / sp_execute /
// sp_unprepare by procedure id, RPC by procedure name, the
// procedure-parameter query), claims the link for the time of a request
// (an additional connection when the link is still busy with the results
// of another command), keeps the prepared-statement handle and ends an
// execution: a result set waits for its record set; anything else is read to
// its end so that output parameters, the return status, the row count and
// server errors arrive.
//
// TMSParamDesc / TTDS7ParamDesc: the parameter descriptors of SQL Server
// commands (the table type of a table-valued parameter, the small date-time
// mark of a described parameter).
//
// Threads: a command is used by one thread at a time; SendAttention (cancel)
// may come from another thread while the command executes or its rows are
// read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zud/mssql_command_base.h"
#include "zud/mssql_errors.h"
#include "zud/statement_reach.h"
#include "zud/zud7_command_context.h"
#include "zud/zud_procedure_call.h"

namespace jvo {

class TTDSConnection;
class TTDS7Command;
class TTableTypeRowWriter;
class TTDSServerCursor;

// Messages of the command.
extern const char16_t* const SConnectionIsBusy;
extern const char16_t* const SObjectWasOpen;
extern const char16_t* const SCannotCreateNewConnectionInTransaction;

class TMSParamDesc : public TParamDesc {
  JVO_CLASS_META(TMSParamDesc, TParamDesc, TParamDescMeta<TMSParamDesc>)
 public:
  // SetValue: arrays, Null and Empty as the base; a Date parameter keeps
  // the day as a 32-bit integer (the time of day cut off); for Bytes and
  // VarBytes parameters an integer becomes its bytes (most significant
  // first, as wide as its type) and a string its 8-bit bytes; Blob, Memo and
  // WideMemo parameters, and input String, WideString and XML ones, keep a
  // byte array or a reference as it is and anything else as text (wide for
  // WideString, WideMemo and XML, 8-bit otherwise); other values as the
  // base.
  // A blob or memo value may be given as a blob reference: a Variant
  // carrying a TBlob (TSharedObject::ToVariant). SetValue keeps it as it is
  // for Blob, Memo and WideMemo parameters and for input String, WideString
  // and XML ones.
  void SetValue(const Variant& value) override;
  // GetValue: for a blob reference the blob's value: UTF-16 text for a
  // Unicode blob, the bytes (a byte array) for a Blob parameter, 8-bit text
  // otherwise; any other value as the base.
  Variant GetValue() override;
  // GetNull: a Blob, Memo, WideMemo or XML parameter holding a blob
  // reference is null when the blob is missing or null (an empty value is
  // not null); others as the base.
  bool GetNull() override;
  // SetNull: True on such a parameter clears the referenced blob first.
  void SetNull(bool value) override;
  // GetAsBlobRef: the blob the value refers to, or nil.
  TBlob* GetAsBlobRef();

  String FTableTypeName;
};

class TTDS7ParamDesc : public TMSParamDesc {
  JVO_CLASS_META(TTDS7ParamDesc, TMSParamDesc, TParamDescMeta<TTDS7ParamDesc>)
 public:
  // A described DATETIME parameter that the server declared SMALLDATETIME.
  bool FIsSmallDateTime = false;
};

// TTDSCommandParamWriter: the zud_params writers behind the context's
// TTDS7ParamWriter interface, over the context's ParamRefs.
class TTDSCommandParamWriter : public TTDS7ParamWriter {
 public:
  explicit TTDSCommandParamWriter(TTDSCommandContext& Context) : FContext(Context) {}
  int32_t ParamCount() override;
  std::vector<String> ParamNames() override;
  void WriteParamDeclarations(TTDS7CommandContext& Context, const std::vector<String>& Names) override;
  void WriteUserParams(TTDS7CommandContext& Context, const std::vector<String>& Names, int32_t First, int32_t Count,
                       bool Named) override;

 private:
  void Rename(const std::vector<String>& Names);
  TTDSCommandContext& FContext;
};

class TTDSCommand : public TSqlCommand {
  JVO_CLASS_META(TTDSCommand, TSqlCommand, TSqlCommandClass)
 public:
  TTDSCommand();
  ~TTDSCommand() override;

  // ---- own virtual operations ----
  virtual void SetParamItemValue(int32_t index, int32_t item, const Variant& value);
  virtual void BeforeRequest() {}
  // ExecuteStoredProc: sends the command's request, whatever it is (the
  // name is the interface's): an RPC of a procedure, an sp_execute of the
  // prepared handle, a server cursor's open, or an SQL batch (plain, or
  // sp_executesql with parameters).
  virtual void ExecuteStoredProc() = 0;
  virtual int32_t GetInitialHandle() { return -1; }
  virtual void DescribeParams() {}
  virtual uint16_t GetPrepareProcId() = 0;
  virtual uint16_t GetUnprepareProcId() = 0;
  virtual void InitCommandContext();
  virtual std::unique_ptr<TTDSCommandContext> NewContext() { return std::make_unique<TTDSCommandContext>(); }

  // ---- overrides ----
  void ProcessExecError(const std::exception& e, bool& fail) override;
  void WaitAsyncEnd() override;
  void SendAttention() override;
  bool CancelResponse() override;
  void EndExecute(const std::exception* e) override;
  // AbandonExecute: an execution whose host thread is cancelled inside it
  // leaves the command as a failure does (not executing, its parameters
  // readable), without waiting on the server.
  void AbandonExecute() noexcept;
  int64_t GetRowsAffected() override { return FContext->RowsAffected; }
  void SetRowsAffected(int64_t value) override { FContext->RowsAffected = value; }
  void Prepare() override;
  void Unprepare() override;
  bool GetPrepared() override { return FPrepared; }
  void Execute() override;
  void Close() override;
  void SetConnection(TCRConnection* value) override;

  // LiveLink: the link the context is bound to while it is still the
  // connection's link; otherwise (disconnected, logged in again) the context
  // forgets it and nil is answered.
  TTDSConnection* LiveLink();
  // UnbindContext: the context lets go of its link (released while it lives).
  void UnbindContext();
  // The rest of a cancelled answer that the context keeps for the link
  // (TTDSCommandContext::LeaveAttention), when the command goes or leaves
  // the link: HandOverCancelledRest gives the context to the link (which
  // reads the rest with it before its next request, see SettleCancel) and
  // takes a new one, so that the command's end waits for nothing;
  // SettleCancelledRest reads the rest now (a failure closes the link and
  // is not raised). Neither does anything on a link of the command's own,
  // which goes with it.
  TTDSConnection* CancelledRestLink();
  void HandOverCancelledRest();
  void SettleCancelledRest();
  // GetProtocol: the link of the connection's connector (nil without one).
  TTDSConnection* GetProtocol();
  void ClaimConnection();
  void ReleaseConnection();
  // HasResultSet: a result set was described and its rows wait.
  bool HasResultSet();
  TTDSCommandContext* Context() const { return FContext.get(); }
  // After this command ran out of its time-out: IsTimeout tells it apart
  // from other failures; CancelAfterTimeout sends an attention and reads up
  // to its acknowledgement, within kAttentionGraceSeconds, so the link stays
  // usable; when that fails the link is closed (True either way: the
  // caller then raises the time-out); RaiseTimeout raises "Query timeout
  // expired after N seconds; ..." saying which of the two happened.
  static constexpr int32_t kAttentionGraceSeconds = 5;
  bool IsTimeout(const std::exception& e) const;
  bool CancelAfterTimeout();
  [[noreturn]] void RaiseTimeout();
  bool FTimeoutCancelled = false;
  // FTimeoutUntold: the command's earlier answer ran out of its time-out
  // while it was being passed over (a close, the start of the next
  // execute): the next Execute raises that time-out and runs nothing.
  bool FTimeoutUntold = false;
  // ReadToEnd: the rest of the response read (rows dropped), so that output
  // parameters, the return status and errors arrive; under the link lock.
  void ReadToEnd();

  // The context's parameter callbacks, on the parameters of FCallbackOwner
  // (this command, or the batch owner inside a batch execution).
  void DoParamIsNull(int32_t key1, int32_t key2, bool isNull);
  void DoParamValue(int32_t key1, int32_t key2, const Variant& value);
  void DoParamBaseType(int32_t key1, int32_t key2, const String& baseType);
  const Variant* DoGetParamValue(int32_t key1, int32_t key2);
  // DoGetParamBlob: the blob item key2 of parameter key1 refers to; a
  // parameter of a blob type (Blob, Memo, WideMemo) that holds none gets a
  // new one (UTF-16 for WideMemo); nil for other parameters.
  TBlob* DoGetParamBlob(int32_t key1, int32_t key2);

  TCRCommand* FCallbackOwner = nullptr;
  TCRConnection* FSavedConnection = nullptr;
  TCriticalSection FClaimLock;
  int32_t FHandle = -1;
  // FHandleServerSession: the server session (TTDSConnection::
  // ServerSessionId) that made FHandle. On any other session the number names what that session
  // prepared, or nothing: the statement is prepared again there, and the
  // old handle is neither executed nor unprepared.
  uint64_t FHandleServerSession = 0;
  bool FMetadataOnly = false;
  bool FPrepared = false;
  String FProcName;
  bool FIsProcCall = false;
  bool FProcParamsMode = false;
  // IsProcCall: IsProcCallSQL of FSQL, kept with the text it was read from.
  bool IsProcCall();
  TStatementMemo<bool> FProcCall;
  // Reach: what FSQL can do to and see of the session (StatementReach),
  // kept with the text. IsOneSelect: FSQL is one SELECT statement and
  // nothing else (see TTDSCommandContext::RestKeepsSession).
  const TStatementReach& Reach();
  bool IsOneSelect();
  TStatementMemo<TStatementReach> FReach;
  // MayRunBeside: the request this command makes next may run on an
  // additional connection of Link's login (see ClaimConnection).
  bool MayRunBeside(const TTDSConnection* Link);
  // NoteSessionState: sets Link->KeepsOwnState where the request this
  // command sends on Link may leave there what a new login lacks (a
  // procedure it calls, a text whose StatementReach leaves state), unless
  // the request carries the connection's own login settings.
  void NoteSessionState(TTDSConnection* Link);

 protected:
  friend class TTDSServerCursor;
  // Creates the context on first use (a constructor cannot reach NewContext).
  void EnsureContext();
  // LockLink: steps of every request: the link locked, claimed, checked free
  // and bound to the context; answers the locked link.
  TTDSConnection* LockLink();
  void SendPrepare();

  std::unique_ptr<TTDSCommandContext> FContext;
  std::unique_ptr<TCRConnection> FAdditionalConnection;
  std::unique_ptr<TTDSCommandParamWriter> FParamWriter;
  std::unique_ptr<TTableTypeRowWriter> FTableRowWriter;
};

enum TMSCursorType : uint8_t { ctDefaultResultSet, ctStatic, ctKeyset, ctDynamic, ctBaseTable };

// Command property ids of SQL Server.
constexpr int32_t prMSNotification = 1034;
constexpr int32_t prMSNotificationMessage = 1035;
constexpr int32_t prMSNotificationService = 1036;
constexpr int32_t prMSNotificationTimeout = 1037;
constexpr int32_t prMSNoNotification = 1038;
constexpr int32_t prMSOutputStream = 1043;

class TTDS7CommandClass : public TCRCommandMeta<TTDS7Command, TSqlCommandClass> {
 public:
  using TCRCommandMeta::TCRCommandMeta;
  const TSQLParserClass* GetParserClass() const override;
  const TParamDescClass* GetParamDescClass() const override { return TTDS7ParamDesc::ClassInfo(); }
};

class TTDS7Command : public TTDSCommand {
  JVO_CLASS_META(TTDS7Command, TTDSCommand, TTDS7CommandClass)
 public:
  TTDS7Command();
  ~TTDS7Command() override;

  // ExecuteStoredProc: picks the request (first match): the parameters of
  // a procedure, an RPC by name, a call recognised in the text (else a
  // batch), sp_execute of the prepared handle, a server cursor, a batch.
  void ExecuteStoredProc() override;
  uint16_t GetPrepareProcId() override { return TDS_PROC_PREPARE; }
  uint16_t GetUnprepareProcId() override { return TDS_PROC_UNPREPARE; }
  void InitCommandContext() override;
  void DescribeParams() override;
  std::unique_ptr<TTDSCommandContext> NewContext() override { return std::make_unique<TTDS7CommandContext>(); }
  void Close() override;
  // CreateProcCall: FSQL and FUserSQL become the call of the procedure
  // with the command's parameters (CreateProcCallText); the texts are kept
  // with the name and the parameters' names and directions they were made
  // of, and made again when any of these differs.
  String CreateProcCall(const String& name, bool needDescribe, bool isQuery) override;
  // ReadProcParams: the parameter list replaced by the parameters of
  // FProcName as the server's procedure-parameter rowset describes them;
  // answers the catalog as written in the name.
  String ReadProcParams(bool useMaster);
  // BuildBatchSQL: the statement of iters array rows (one multi-row INSERT,
  // or UPDATE / DELETE repeated), markers as "?".
  String BuildBatchSQL(const String& sql, TParsedSQLType parsedType, TDAParamsInfo& paramsInfo,
                       int32_t iters) override;
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) override;

  TTDS7CommandContext* Context7() const { return static_cast<TTDS7CommandContext*>(FContext.get()); }

  String FProcParamsSchema;
  String FProcParamsName;
  int32_t FProcParamsOverload = 1;
  bool FNoNotification = false;
  bool FNotification = false;
  String FNotificationMessage;
  String FNotificationService;
  int32_t FNotificationTimeout = 0;
  TMSCursorType FCursorType = ctDefaultResultSet;
  int32_t FCursorHandle = 0;
  // FCursorServerSession: the session that opened FCursorHandle (see
  // FHandleServerSession): the cursor is the ended session's on any other.
  uint64_t FCursorServerSession = 0;
  bool FCursorOpen = false;
  // The row count sp_cursoropen reported (-1 when the server cannot tell).
  int32_t FCursorRowCount = 0;

 private:
  // FProcCallTexts: CreateProcCall's last texts and what they were made of.
  struct TProcCallTexts {
    bool Kept = false;
    String Name;
    std::vector<TProcCallParam> Params;
    String ServerSQL;
    String UserSQL;
  } FProcCallTexts;
};

// StatementOwedWaitTimedOut: what a statement whose wait for the rest of
// another command's answer ran out of its limit (Seconds, the time-out e
// raised) fails with: the time-out, nothing sent, that answer left with
// its command to be read later.
ETDSError StatementOwedWaitTimedOut(const ETDSError& e, int32_t Seconds);

}  // namespace jvo
