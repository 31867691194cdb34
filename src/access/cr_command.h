// TCRCommand: the abstract SQL command of the access layer.
//
// It keeps the SQL as passed (FUserSQL) and as sent (FSQL), scans the text
// for named parameters (':' and a name) and replaces each by the marker '?',
// recording every occurrence in FParamsInfo with its 1-based positions in
// the sent text, classifies the statement, and runs a statement once per row
// of array-bound parameters (ExecuteBatch) under a savepoint or a
// transaction of its own.
//
// Parameter values never become SQL text: the scan only moves markers, and
// ':' inside quoted strings, quoted identifiers and comments is left alone.
//
// Class operations live on the class reference TCRCommandClass: the
// virtual constructor, the SQL-information, lexer, table-info and parameter
// classes, and IsAllowedArrayType. A derived command declares
// JVO_CLASS_META(TMyCommand, TCRCommand, TMyCommandClass) with a reference
// type derived from TCRCommandClass (TCRCommandMeta<T, Base> supplies the
// constructor).
#pragma once

#include <cstdint>
#include <memory>

#include "access/cr_props.h"
#include "access/param_desc.h"
#include "access/sql_info.h"
#include "foundation/string_builder.h"
#include "lexer/sql_parser.h"
#include "rtl/classinfo.h"
#include "rtl/method.h"

namespace jvo {

class TCRCommand;
class TCRConnection;
class TCRTransaction;
class TCRCursor;

enum TCommandType : uint8_t { ctUnknown, ctStatement, ctCursor };

enum TParsedSQLType : uint8_t {
  qtUnparsed,
  qtUnknown,
  qtSelect,
  qtCursor,
  qtInsert,
  qtUpdate,
  qtDelete,
  qtInsertReturning,
  qtUpdateReturning,
  qtExecuteBlock,
  qtCreate,
  qtDrop,
  qtSelectProc,
  qtSelectInto
};

enum TCursorState : uint8_t {
  csInactive,
  csOpen,
  csParsed,
  csPrepared,
  csBound,
  csExecuteFetchAll,
  csExecuting,
  csExecuted,
  csFetching,
  csFetchingAll,
  csFetched
};

using TBoolProc = TMethod<void(bool value)>;
using TReadParamsProc = TMethod<void()>;

class TCRCommandClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  // Create: the virtual constructor; the abstract base raises.
  virtual TCRCommand* Create() const;
  virtual const TCRTableInfoClass* GetTableInfoClass() const { return TCRTableInfo::ClassInfo(); }
  virtual const TSQLInfoClass* GetSQLInfoClass() const { return TSQLInfo::ClassInfo(); }
  // GetParserClass: the base fails the assertion "Must be overrided".
  virtual const TSQLParserClass* GetParserClass() const;
  virtual const TParamDescClass* GetParamDescClass() const { return TParamDesc::ClassInfo(); }
  // IsAllowedArrayType: data type codes 0 to 32.
  virtual bool IsAllowedArrayType(uint16_t dataType) const { return dataType <= 32; }
};

template <class T, class Base = TCRCommandClass>
class TCRCommandMeta : public Base {
 public:
  using Base::Base;
  TCRCommand* Create() const override { return new T(); }
};

class TCRCommand : public TObject {
  JVO_CLASS_META(TCRCommand, TObject, TCRCommandClass)
 public:
  TCRCommand();
  ~TCRCommand() override;
  TCRCommand(const TCRCommand&) = delete;
  TCRCommand& operator=(const TCRCommand&) = delete;

  const TCRCommandClass* CommandClass() const { return static_cast<const TCRCommandClass*>(ClassType()); }

  virtual TSQLInfo* CreateSQLInfo();
  // WriteParamMarker: called right after the scan wrote a marker; base
  // nothing.
  virtual void WriteParamMarker(WideStringBuilder* sb, TSQLParser* parser, TParamDesc* param) {
    (void)sb, (void)parser, (void)param;
  }
  virtual bool IsNotParameter(int32_t code, int32_t prevCode) {
    (void)code, (void)prevCode;
    return false;
  }
  virtual void CreateBatchCommand();
  virtual String GetBatchSQL(int32_t iters, int32_t offset) {
    (void)iters, (void)offset;
    return FSQL;
  }
  virtual bool NeedBatchTransaction() { return true; }
  virtual bool NeedBatchSavepoint() { return false; }
  virtual void InternalExecuteBatch(int32_t iters, int32_t offset);
  virtual void Prepare() { SetCursorState(csPrepared); }
  virtual void Unprepare();
  virtual bool GetPrepared() = 0;
  virtual void Execute() = 0;
  virtual void ExecuteBatch(int32_t iters, int32_t offset);
  virtual void Close() {}
  virtual void SetConnection(TCRConnection* value) { FConnection = value; }
  virtual void SetTransaction(TCRTransaction* value) { (void)value; }
  virtual TCRTransaction* GetTransaction() { return nullptr; }
  virtual TCursorState GetCursorState() = 0;
  virtual void SetCursorState(TCursorState value) = 0;
  virtual void SetSQL(const String& value);
  // ParseSQL: the parameter scan; returns the text to send.
  virtual String ParseSQL(const String& sql, TParamDescs* params, const String& renamePrefix);
  virtual void ParseSQLType();
  virtual void ParseSQLType(const String& sql);
  virtual bool IsValidBatchSQL();
  virtual String CreateProcCall(const String& name, bool needDescribe, bool isQuery) = 0;
  virtual bool ForceCreateSPParams() { return false; }
  virtual TParamDesc* AddParam();
  virtual TCRCursor* GetCursor() { return nullptr; }
  virtual void SetCursor(TCRCursor* value);
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value);
  virtual void BreakExec() {}

  TCRConnection* GetConnection() const { return FConnection; }
  void ParseSQL() { FSQL = ParseSQL(FUserSQL, &FParams, String()); }
  void ClearParams() { FParams.Clear(); }
  TCRCommand* GetBatchCommand() const { return FBatchCommand; }
  TCRCommand* GetBatchOwner() const { return FBatchOwner; }
  TSQLInfo* GetSQLInfo();
  const TSQLParserClass* GetParserClass() const { return CommandClass()->GetParserClass(); }
  TParamDescs& Params() { return FParams; }
  TDAParamsInfo& ParamsInfo() { return FParamsInfo; }
  const String& SQL() const { return FSQL; }
  const String& UserSQL() const { return FUserSQL; }
  TParsedSQLType ParsedSQLType() const { return FParsedSQLType; }
  // GetSavepointName: "SAVEPOINT_BU_" and the object's identity in 16
  // upper-case hexadecimal digits.
  String GetSavepointName() const;

  TSQLInfo* FSQLInfo = nullptr;
  TCRCommand* FBatchOwner = nullptr;
  TCRCommand* FBatchCommand = nullptr;
  void* FComponent = nullptr;
  TCRConnection* FConnection = nullptr;
  TCommandType FCommandType = ctUnknown;
  String FSQL;
  String FUserSQL;
  TParsedSQLType FParsedSQLType = qtUnparsed;
  TParamDescs FParams;
  TDAParamsInfo FParamsInfo;
  bool FAutoCommit = false;
  TBoolProc FAfterExecute;
  bool FScanParams = true;
  bool FDisableParamScan = false;
  bool FQuoteNames = false;
  bool FTrimFixedChar = false;
  bool FEnableBCD = false;
  bool FEnableFMTBCD = false;
  TReadParamsProc FReadParams;
  int32_t FBatchIters = 1;
  int32_t FBatchOffset = 0;
  int32_t FParamsProcessed = 0;
  bool FExecuting = false;

 protected:
  // ParseSQLParam: one ':' (the lexer stands behind it); False when it
  // starts no parameter and nothing was written.
  bool ParseSQLParam(WideStringBuilder* sb, TSQLParser* parser, TParamDescs* params, char16_t leftQuote,
                     char16_t rightQuote, const String& renamePrefix, int32_t prevCode);
  TDAParamInfo* AddParamInfo(const String& name, TParamDesc* param, int32_t start, int32_t end);
};

}  // namespace jvo
