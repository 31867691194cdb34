/*
 * Turns a user's SQL text into the text to execute, and runs it singly or as a batch over
 * parameter arrays. SetSQL rewrites each :name parameter as a '?' marker, recording its position
 * and descriptor, and notes the statement kind on the way when it can. ExecuteBatch checks that
 * kind, then hands generated SQL to a second command, created on first use and owned by this one.
 * Around that run it locks the connection's internal transaction and, where needed, opens a
 * transaction or savepoint that is undone on failure.
 */
#include "access/cr_command.h"

#include <cstdint>
#include <memory>

#include "access/cr_connection.h"
#include "access/cr_transaction.h"

namespace jvo {

TCRCommand* TCRCommandClass::Create() const {
  RaiseAbstractError();
}

const TSQLParserClass* TCRCommandClass::GetParserClass() const {
  RaiseAssertion(SMustBeOverrided, kCRAccessUnit, __LINE__);
}

TCRCommand::TCRCommand() = default;

TCRCommand::~TCRCommand() {
  delete FBatchCommand;
  FBatchCommand = nullptr;
  FParams.Clear();
  FParamsInfo.Clear();
  delete FSQLInfo;
}

TSQLInfo* TCRCommand::CreateSQLInfo() { return CommandClass()->GetSQLInfoClass()->Create(GetParserClass()); }

// The connection's SQL info is preferred and stays the connection's. FSQLInfo is made only for a
// command without one, which is why the destructor may delete it.
TSQLInfo* TCRCommand::GetSQLInfo() {
  if (FConnection != nullptr) return FConnection->GetSQLInfo();
  if (FSQLInfo == nullptr) FSQLInfo = CreateSQLInfo();
  return FSQLInfo;
}

// The object's address makes the name differ between commands alive at the same time, while one
// command gets the same name on each call.
String TCRCommand::GetSavepointName() const {
  return u"SAVEPOINT_BU_" + IntToHex(reinterpret_cast<uintptr_t>(this), 16);
}

void TCRCommand::Unprepare() {
  SetCursorState(csInactive);
  if (FBatchCommand != nullptr && FBatchCommand->GetPrepared()) FBatchCommand->Unprepare();
}

void TCRCommand::SetCursor(TCRCursor*) { throw Exception(SOperationNotSupported); }

TParamDesc* TCRCommand::AddParam() {
  TParamDesc* p = CommandClass()->GetParamDescClass()->Create();
  FParams.Add(p);
  p->SetCommand(this);
  return p;
}

// The kind is reset to qtUnparsed so that a kind left from the previous statement is not reused;
// IsValidBatchSQL classifies on demand if the scan below does not. FUserSQL keeps the text as
// given, so it can be scanned again later.
void TCRCommand::SetSQL(const String& value) {
  FParsedSQLType = qtUnparsed;
  FBatchIters = 1;
  FBatchOffset = 0;
  FUserSQL = value;
  if (FDisableParamScan) FSQL = value;
  else FSQL = ParseSQL(value, &FParams, String());
}

// ---- the parameter scan ----

TDAParamInfo* TCRCommand::AddParamInfo(const String& name, TParamDesc* param, int32_t start, int32_t end) {
  TDAParamInfo* info = FParamsInfo.Add();
  info->ParamName = name;
  info->ParamRef = param;
  info->StartPosition = start;
  info->EndPosition = end;
  info->SB = nullptr;
  return info;
}

// Returns the SQL with its parameters replaced. With FScanParams set the descriptors are rebuilt
// from the text; otherwise the existing ones are kept and matched by name. Text without a ':'
// comes back unchanged and leaves the statement kind untouched.
String TCRCommand::ParseSQL(const String& sql, TParamDescs* params, const String& renamePrefix) {
  FParamsInfo.Clear();
  if (FScanParams && params != nullptr) params->Clear();
  if (sql.find(u':') == String::npos) return sql;

  FParsedSQLType = qtUnknown;
  TSQLInfo* info = GetSQLInfo();
  const char16_t leftQuote = info->LeftQuote();
  const char16_t rightQuote = info->RightQuote();
  WideStringBuilder sb(static_cast<int>(sql.size() + sql.size() / 2));
  std::unique_ptr<TSQLParser> parser(GetParserClass()->Create(sql));
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  parser->SetDecSeparator(u'.');
  parser->SetUppered(false);  // a parameter named like a keyword keeps its case
  // copyPos is the start of the source text not yet copied to sb. Text is copied in slices up to
  // each ':', so blanks and comments between parameters survive as written.
  int64_t copyPos = parser->CurrPos();
  int32_t prevCode = lcEnd;
  String st;
  while (true) {
    const int32_t code = parser->GetNext(st);
    if (code == lcEnd) break;
    if (code == lxColon) {
      const int64_t colonPos = parser->PrevPos();
      sb.Append(StringView(sql).substr(static_cast<size_t>(copyPos), static_cast<size_t>(colonPos - copyPos)));
      // Text that is not a parameter stays as written, from the ':' on.
      if (ParseSQLParam(&sb, parser.get(), params, leftQuote, rightQuote, renamePrefix, prevCode))
        copyPos = parser->CurrPos();
      else
        copyPos = colonPos;
    } else if (FParsedSQLType == qtUnknown) {
      // The first recognised keyword fixes the kind; tokens before it are passed over, and later
      // keywords no longer change it, apart from RETURNING below.
      switch (code) {
        case lxDELETE: FParsedSQLType = qtDelete; break;
        case lxINSERT: FParsedSQLType = qtInsert; break;
        case lxSELECT:
        case lxWITH: FParsedSQLType = qtSelect; break;
        case lxUPDATE: FParsedSQLType = qtUpdate; break;
        default:
          if (info->IsCursorSQLType(code)) FParsedSQLType = qtCursor;
      }
    } else if (code == lxRETURNING && info->DetectReturningSQLType()) {
      if (FParsedSQLType == qtInsert) FParsedSQLType = qtInsertReturning;
      else if (FParsedSQLType == qtUpdate) FParsedSQLType = qtUpdateReturning;
    }
    prevCode = code;
  }
  if (copyPos < static_cast<int64_t>(sql.size())) sb.Append(StringView(sql).substr(static_cast<size_t>(copyPos)));
  return sb.ToString();
}

// Reads the name after a ':' and writes its replacement. A false result means that nothing was
// written to sb, though tokens have been consumed; the caller then copies the source from the ':'
// on.
bool TCRCommand::ParseSQLParam(WideStringBuilder* sb, TSQLParser* parser, TParamDescs* params, char16_t leftQuote,
                               char16_t rightQuote, const String& renamePrefix, int32_t prevCode) {
  String st;
  int32_t code = parser->GetNext(st);
  bool inOut = false;
  if (code == lxAt) {
    inOut = true;
    code = parser->GetNext(st);
  }
  // Keywords are accepted as names too, so :select can be a parameter, unless IsNotParameter rules
  // it out from the token before the ':'.
  const bool names =
      (code == lcIdent || code == lcNumber || code >= lxFirstSQLKeyword) && !IsNotParameter(code, prevCode);
  if (!names) return false;
  String name = inOut ? u"@" + st : st;
  // A name that starts with a digit arrives as two tokens: for :1a the number "1" and the
  // identifier "a" are joined to "1a". Any other following token is put back for the caller's
  // loop.
  if (code == lcNumber) {
    String next;
    const int32_t nextCode = parser->GetNext(next);
    if (nextCode == lcIdent) name += next;
    else parser->Back();
  }
  if (name.size() >= 2 && name.front() == leftQuote && name.back() == rightQuote) name = name.substr(1, name.size() - 2);
  // Without a descriptor list this only renames: with the prefix "p_", :x becomes p_x, and the ':'
  // is dropped.
  if (params == nullptr) {
    sb->Append(renamePrefix);
    sb->Append(name);
    return true;
  }
  TParamDesc* param = nullptr;
  if (FScanParams) {
    param = AddParam();
    param->SetName(name);
  } else if (params->Count() > FParamsInfo.Count()) {
    param = params->ParamByName(name);
  }
  // Positions are 1-based in the rewritten text, with the end just past the '?'. If sb holds "a=",
  // the start is 3 and the end 4. Whatever WriteParamMarker adds comes after that range.
  const int32_t start = sb->Length() + 1;
  sb->Append(u'?');
  AddParamInfo(name, param, start, sb->Length() + 1);
  WriteParamMarker(sb, parser, param);
  return true;
}

// ---- statement classification ----

void TCRCommand::ParseSQLType() { ParseSQLType(FSQL); }

// Classifies by the first token, looking further only where the kind depends on a later word.
void TCRCommand::ParseSQLType(const String& sql) {
  FParsedSQLType = qtUnknown;
  std::unique_ptr<TSQLParser> parser(GetParserClass()->Create(sql));
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  String st;
  const int32_t code = parser->GetNext(st);
  TSQLInfo* info = GetSQLInfo();
  switch (code) {
    case lxSELECT: {
      FParsedSQLType = qtSelect;
      // Whichever of FROM and INTO comes first decides: "SELECT a INTO t FROM s" is qtSelectInto,
      // "SELECT a FROM s" is qtSelect, and a SELECT with neither is qtSelectProc.
      const int32_t found = parser->ToLexem({lxFROM, lxINTO}, false);
      if (found == lxINTO) FParsedSQLType = qtSelectInto;
      else if (found != lxFROM) FParsedSQLType = qtSelectProc;
      break;
    }
    case lxWITH: FParsedSQLType = qtSelect; break;
    case lxINSERT:
      FParsedSQLType = qtInsert;
      if (info->DetectReturningSQLType() && parser->ToLexem(lxRETURNING) == lxRETURNING)
        FParsedSQLType = qtInsertReturning;
      break;
    case lxUPDATE:
      FParsedSQLType = qtUpdate;
      if (info->DetectReturningSQLType() && parser->ToLexem(lxRETURNING) == lxRETURNING)
        FParsedSQLType = qtUpdateReturning;
      break;
    case lxDELETE: FParsedSQLType = qtDelete; break;
    default:
      if (info->IsCursorSQLType(code)) FParsedSQLType = qtCursor;
  }
}

bool TCRCommand::IsValidBatchSQL() {
  if (FParsedSQLType == qtUnparsed) ParseSQLType(FSQL);
  switch (FParsedSQLType) {
    case qtInsert:
    case qtUpdate:
    case qtDelete:
    case qtInsertReturning:
    case qtUpdateReturning: return true;
    default: return false;
  }
}

// ---- batches ----

void TCRCommand::CreateBatchCommand() {
  if (FBatchCommand != nullptr) return;
  JVO_ASSERT(FConnection != nullptr, kCRAccessUnit);
  TCRCommand* batch = FConnection->GetCommandClass()->Create();
  batch->FBatchOwner = this;
  batch->SetConnection(FConnection);
  // With the scan disabled, SetSQL takes the batch text as it is, without looking for parameters.
  batch->SetProp(prDisableParamScan, true);
  batch->FTrimFixedChar = FTrimFixedChar;
  FBatchCommand = batch;
}

void TCRCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
  JVO_ASSERT(FBatchCommand != nullptr, kCRAccessUnit);
  // SetSQL must come first, because it resets FBatchIters to 1 and FBatchOffset to 0.
  FBatchCommand->SetSQL(GetBatchSQL(iters, offset));
  FBatchCommand->FBatchIters = iters;
  FBatchCommand->FBatchOffset = offset;
  FBatchCommand->FParamsProcessed = 0;
  FBatchCommand->Execute();
}

void TCRCommand::ExecuteBatch(int32_t iters, int32_t offset) {
  if (!IsValidBatchSQL()) throw Exception(u"The SQL statement is not allowable for a bulk operation");
  // The range must fit the first parameter's array: with size 10 and offset 5, 5 iterations pass
  // and 6 fail. The sum is taken in 64 bits so that it cannot overflow.
  if (FParams.Count() > 0 && FParams.Items(0) != nullptr &&
      static_cast<int64_t>(iters) + offset > FParams.Items(0)->GetArraySize())
    throw Exception(u"Invalid batch parameters count");
  CreateBatchCommand();
  JVO_ASSERT(FConnection != nullptr, kCRAccessUnit);
  TCRTransaction* transaction = FConnection->GetInternalTransaction();
  // From here each way out must unlock once: the outer catch does it on failure, the line after it
  // on success.
  transaction->LockTransaction();
  bool ownTransaction = false;
  String savepoint;
  try {
    // Inside a transaction that is already open, only a savepoint is set, so a failed batch leaves
    // the caller's earlier work alone. Otherwise the batch starts its own transaction and must end
    // it.
    if (NeedBatchTransaction()) {
      if (transaction->GetInTransaction()) {
        savepoint = GetSavepointName();
        transaction->Savepoint(savepoint);
      } else {
        transaction->StartTransaction();
        ownTransaction = true;
      }
    } else if (NeedBatchSavepoint() && transaction->GetInTransaction()) {
      savepoint = GetSavepointName();
      transaction->Savepoint(savepoint);
    }
    try {
      InternalExecuteBatch(iters, offset);
      // A failing commit also lands in the catch below and is rolled back. After a savepoint
      // nothing is committed here; that is left to whoever began the transaction.
      if (ownTransaction) transaction->Commit();
    } catch (...) {
      // Undo only what this batch began; a failing rollback must not hide
      // the error of the batch.
      try {
        if (!savepoint.empty()) transaction->RollbackToSavepoint(savepoint);
        else if (ownTransaction) transaction->Rollback();
      } catch (const abi::__forced_unwind&) {
        // This exception carries a thread cancellation, which the runtime requires to be rethrown;
        // swallowing it would abort the process.
        throw;
      } catch (...) {
        // Best-effort undo: the batch's own error is the one passed on.
      }
      if (FAfterExecute) {
        try {
          FAfterExecute(false);
        } catch (const abi::__forced_unwind&) {
          throw;
        } catch (...) {
          // The handler's failure must not hide the batch's error.
        }
      }
      throw;
    }
  } catch (...) {
    transaction->UnlockTransaction();
    throw;
  }
  transaction->UnlockTransaction();
  // Runs after the unlock and outside the try, so an exception from the handler reaches the caller
  // without undoing the finished batch.
  if (FAfterExecute) FAfterExecute(true);
}

// ---- properties ----

bool TCRCommand::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prAutoCommit: FAutoCommit = value.AsBoolean(); return true;
    case prScanParams: {
      const bool v = value.AsBoolean();
      if (v != FScanParams) {
        FScanParams = v;
        // Descriptors were not being collected until now, so text that is already set is scanned
        // again.
        if (v && !FUserSQL.empty()) ParseSQL();
      }
      return true;
    }
    case prDisableParamScan: FDisableParamScan = value.AsBoolean(); return true;
    case prQuoteNames: FQuoteNames = value.AsBoolean(); return true;
    case prEnableBCD: FEnableBCD = value.AsBoolean(); return true;
    case prEnableFMTBCD: FEnableFMTBCD = value.AsBoolean(); return true;
    // These ids are accepted but their values are not kept.
    case prCanReadParams:
    case prIsStoredProc:
    case prParamsProcessed:
    case prCommandTimeout:
    case prNonBlocking: return true;
    case prBatchIters: FBatchIters = value.AsInteger(); return true;
    case prBatchOffset: FBatchOffset = value.AsInteger(); return true;
    default: RaisePropError(prop);
  }
}

// Not the mirror of SetProp: prAutoCommit, prBatchIters and prBatchOffset, for example, can be set
// but raise here. The value is cleared first, so it is empty when an id is refused.
bool TCRCommand::GetProp(int32_t prop, Variant& value) {
  value.Clear();
  switch (prop) {
    case prScanParams: value = FScanParams; return true;
    case prDisableParamScan: value = FDisableParamScan; return true;
    case prQuoteNames: value = FQuoteNames; return true;
    case prCanReadParams: value = true; return true;
    case prIsSelectParams: value = false; return true;
    case prUseDescribeParams: value = false; return true;
    case prParamsProcessed: value = FParamsProcessed; return true;
    case prCommandTimeout: value = int32_t(0); return true;
    case prNonBlocking: value = false; return true;
    default: RaisePropError(prop);
  }
}

}  // namespace jvo
