#include "zud/zud_command.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <exception>
#include <typeinfo>

#include "rtl/format.h"
#include "zud/mssql_connection.h"
#include "zud/mssql_parser.h"
#include "zud/mssql_support.h"
#include "zud/statement_reach.h"
#include "zud/type_mapping.h"
#include "zud/zud_link.h"
#include "zud/zud_params.h"
#include "zud/zud_procedure_call.h"
#include "zud/zud_receive_controller.h"
#include "zud/zud_record_set.h"
#include "zud/zud_server_cursor.h"
#include "zud/zud_sql_rewrite.h"
#include "zud/zud_table_type_record_set.h"
#include "zud/zud_tvp.h"

namespace jvo {

const char16_t* const SConnectionIsBusy = u"Connection is busy with results for another command";
const char16_t* const SObjectWasOpen =
    u"Object was open.\r\nCannot execute command in current transaction context until previous opened DataSet is "
    u"fetched to end";
const char16_t* const SCannotCreateNewConnectionInTransaction =
    u"Cannot create new connection because in manual or distributed transaction mode";

namespace {

// TdsVersionText: "7.1", "7.2", ... of a protocol version.
String TdsVersionText(uint32_t Version) {
  return Format(u"%d.%d", int32_t(Version >> 28), int32_t((Version >> 24) & 0xF));
}

// LongValueAsTextType: before 7.2 (no MAX types) an input value longer than
// a VARCHAR's 8,000 bytes, an NVARCHAR's 4,000 characters or a VARBINARY's
// 8,000 bytes goes as TEXT, NTEXT or IMAGE, whole. TextBytes: an 8-bit
// text's bytes in the database's code page (TextBytesInCodePage: a
// double-byte or UTF-8 database gives more bytes than characters), -1 for
// any other value.
void LongValueAsTextType(const Variant& Value, int64_t TextBytes, uint8_t& TdsFieldType) {
  const Variant& V = Value.Deref();
  if (V.IsNull() || V.IsEmpty()) return;
  switch (TdsFieldType) {
    case TDS_BIGVARBINTYPE: {
      int64_t size = -1;
      if (V.VType() == varByteArray) size = int64_t(V.ByteItems().size());
      else if (TBlob* blob = ValueAsBlob(V)) size = int64_t(blob->GetSize());
      if (size > 8000) TdsFieldType = TDS_IMAGETYPE;
      return;
    }
    case TDS_BIGVARCHRTYPE:
      if (V.VType() != varByteArray && ValueAsBlob(V) == nullptr &&
          (TextBytes >= 0 ? TextBytes : int64_t(V.AsString().size())) > 8000)
        TdsFieldType = TDS_TEXTTYPE;
      return;
    case TDS_NVARCHARTYPE:
      if (V.VType() != varByteArray && ValueAsBlob(V) == nullptr && V.AsString().size() > 4000)
        TdsFieldType = TDS_NTEXTTYPE;
      return;
    default:
      return;
  }
}

// A byte array of the integer, most significant byte first.
Variant IntegerBytes(uint64_t v, size_t width) {
  TBytes b(width);
  for (size_t i = 0; i < width; ++i) b[width - 1 - i] = uint8_t(v >> (8 * i));
  return Variant::FromBytes(b);
}

struct TLinkUnlock {
  TTDSConnection* Link;
  ~TLinkUnlock() {
    if (Link != nullptr) Link->Unlock();
  }
};

// TRecordReader: one record buffer of a record set (freed on scope exit)
// and the values of its fields: Null, 0 or an empty text for a missing field
// or a null value.
class TRecordReader {
 public:
  explicit TRecordReader(TTDS7RecordSet& Rs) : FRs(Rs), FRec(Rs.AllocRecBuf()) {}
  ~TRecordReader() { FRs.FreeRecBuf(FRec); }
  TRecordReader(const TRecordReader&) = delete;
  TRecordReader& operator=(const TRecordReader&) = delete;
  void* Rec() const { return FRec; }
  Variant Value(TFieldDesc* f) const {
    Variant v;
    if (f != nullptr && !FRs.GetNull(f, FRec)) FRs.GetFieldAsVariant(f, FRec, v);
    return v;
  }
  int32_t Integer(TFieldDesc* f) const {
    const Variant v = Value(f);
    return v.IsNull() || v.IsEmpty() ? int32_t(0) : v.AsInteger();
  }
  String Text(TFieldDesc* f) const {
    const Variant v = Value(f);
    return v.IsNull() || v.IsEmpty() ? String() : v.AsString();
  }

 private:
  TTDS7RecordSet& FRs;
  void* FRec;
};

}  // namespace

// ---- TMSParamDesc ----

void TMSParamDesc::SetValue(const Variant& value) {
  // Arrays (array DML), Null and Empty are kept as they are.
  if (value.VType() == varVariantArray || value.IsNull() || value.IsEmpty()) {
    TParamDesc::SetValue(value);
    return;
  }
  const uint16_t dt = GetDataType();
  if (dt == dtDate) {
    // The day: the time of day is cut off (not rounded into the next day).
    const double day = std::trunc(double(value.AsDateTime()));
    if (!(day >= double(INT32_MIN) && day <= double(INT32_MAX)))
      throw Exception(Format(u"Date value %s is out of range", value.AsString()));
    TParamDesc::SetValue(Variant(int32_t(day)));
    return;
  }
  if (dt == dtBytes || dt == dtVarBytes) {
    if (value.VType() != varByteArray) {
      switch (value.VType()) {
        case varShortInt:
        case varByte: TParamDesc::SetValue(IntegerBytes(uint64_t(value.AsInt64()), 1)); return;
        case varSmallint:
        case varWord: TParamDesc::SetValue(IntegerBytes(uint64_t(value.AsInt64()), 2)); return;
        case varInteger:
        case varLongWord: TParamDesc::SetValue(IntegerBytes(uint64_t(value.AsInt64()), 4)); return;
        case varInt64: TParamDesc::SetValue(IntegerBytes(uint64_t(value.AsInt64()), 8)); return;
        case varUInt64: TParamDesc::SetValue(IntegerBytes(value.AsUInt64(), 8)); return;
        case varString:
        case varUString:
        case varOleStr: {
          const std::string s = value.AsAnsiString();
          TParamDesc::SetValue(Variant::FromBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
          return;
        }
        default: break;
      }
    }
    TParamDesc::SetValue(value);
    return;
  }
  // Text and large values: as the text the writers send.
  const bool large = dt == dtBlob || dt == dtMemo || dt == dtWideMemo;
  const bool inputText = GetParamType() == pdInput && (dt == dtString || dt == dtWideString || dt == dtXML);
  if ((large || inputText) && value.VType() != varByteArray && value.VType() != varSharedObject &&
      (value.VType() & varByRef) == 0) {
    if (dt == dtWideString || dt == dtWideMemo || dt == dtXML)
      TParamDesc::SetValue(Variant(value.AsString()));
    else
      TParamDesc::SetValue(Variant(value.AsAnsiString()));
    return;
  }
  TParamDesc::SetValue(value);
}

// ---- TTDSCommandParamWriter ----

int32_t TTDSCommandParamWriter::ParamCount() { return int32_t(FContext.ParamRefs.size()); }

std::vector<String> TTDSCommandParamWriter::ParamNames() {
  std::vector<String> names;
  names.reserve(FContext.ParamRefs.size());
  for (const TTDSParamInfo& p : FContext.ParamRefs) names.push_back(p.Name);
  return names;
}

void TTDSCommandParamWriter::Rename(const std::vector<String>& Names) {
  const size_t n = std::min(Names.size(), FContext.ParamRefs.size());
  for (size_t i = 0; i < n; ++i) FContext.ParamRefs[i].Name = Names[i];
}

void TTDSCommandParamWriter::WriteParamDeclarations(TTDS7CommandContext& Context, const std::vector<String>& Names) {
  Rename(Names);
  jvo::WriteParamDeclarations(Context);
}

void TTDSCommandParamWriter::WriteUserParams(TTDS7CommandContext& Context, const std::vector<String>& Names,
                                             int32_t First, int32_t Count, bool Named) {
  Rename(Names);
  jvo::WriteUserParams(Context, Named, First, First + Count - 1);
}

// ---- TTDSCommand ----

TTDSCommand::TTDSCommand() : FContext(std::make_unique<TTDSCommandContext>()) {}

TTDSCommand::~TTDSCommand() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    StopExecutor();
    Unprepare();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
  try {
    HandOverCancelledRest();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
  try {
    ReleaseConnection();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
  UnbindContext();
}

TTDSConnection* TTDSCommand::CancelledRestLink() {
  // A link of the command's own is closed with it instead (ReleaseConnection).
  if (FSavedConnection != nullptr || !FContext->KeepsCancelledRest()) return nullptr;
  TTDSConnection* link = LiveLink();
  return link != nullptr && link->GetTransport() != nullptr && link->AckDue() ? link : nullptr;
}

void TTDSCommand::HandOverCancelledRest() {
  TTDSConnection* link = CancelledRestLink();
  if (link == nullptr) return;
  link->Lock();
  TLinkUnlock unlock{link};
  // The context goes to the link, which reads the rest with it before its
  // next request (SettleCancel) and frees it then; nothing of the command
  // is reached from it any more. The command keeps a plain context of its
  // own, bound to no link, for the rest of its end.
  if (auto* c7 = dynamic_cast<TTDS7CommandContext*>(FContext.get())) c7->ParamWriter = nullptr;
  FContext->ForgetOwner();
  link->AdoptCancelledRest(std::move(FContext));
  FContext = std::make_unique<TTDSCommandContext>();
  FParamWriter.reset();
}

void TTDSCommand::SettleCancelledRest() {
  TTDSConnection* link = CancelledRestLink();
  if (link == nullptr) return;
  try {
    SettleOwed(link, TOwedWait::ForCancelledRest(true));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A failure closed the link (or the session ended): the next call on
    // it says so.
  }
}

void TTDSCommand::UnbindContext() {
  auto* c7 = dynamic_cast<TTDS7CommandContext*>(FContext.get());
  if (c7 != nullptr && LiveLink() != nullptr) c7->Unbind();
  FContext->SetLink(nullptr);
}

void TTDSCommand::EnsureContext() {
  if (FParamWriter == nullptr) FParamWriter = std::make_unique<TTDSCommandParamWriter>(*FContext);
}

TTDSConnection* TTDSCommand::LiveLink() {
  TTDSConnection* bound = FContext->GetLink();
  if (bound == nullptr) return nullptr;
  // The same link object carrying the same session: a link logged in again
  // (or a later one at the same address) carries another session, whose
  // answers are none of this context's.
  if (bound == GetProtocol() && bound->ServerSessionId() == FContext->ServerSessionOf()) return bound;
  FContext->SetLink(nullptr);
  return nullptr;
}

bool TTDSCommand::IsProcCall() {
  return FProcCall.Get(FSQL, [](const String& sql) { return IsProcCallSQL(sql); });
}

namespace {

// SetStatementLexing: P reads a statement's text as StatementTable reads it:
// blanks and comments passed over, a quoted string one lexem, '.' the
// decimal separator.
void SetStatementLexing(TMSParser& p) {
  p.SetOmitBlank(true);
  p.SetOmitComment(true);
  p.SetQuotedString(true);
  p.SetDecSeparator(u'.');
}

}  // namespace

const TStatementReach& TTDSCommand::Reach() {
  return FReach.Get(FSQL, [](const String& sql) { return StatementReach(sql); });
}

bool TTDSCommand::IsOneSelect() { return Reach().OneSelect; }

bool TTDSCommand::MayRunBeside(const TTDSConnection* Link) {
  if (Link->GetTdsVersion() < kTdsVersion72 || Link->KeepsOwnState) return false;
  // The library's own reading of a procedure's parameters reads the
  // catalog; a procedure the host calls may do anything.
  if (FProcParamsMode) return true;
  return !FIsSProc && Reach().SessionFree;
}

void TTDSCommand::NoteSessionState(TTDSConnection* Link) {
  if (Link == nullptr || Link->KeepsOwnState || Link->SendingLoginSettings || FProcParamsMode) return;
  if (FIsSProc || Reach().LeavesState) Link->KeepsOwnState = true;
}

TTDSConnection* TTDSCommand::GetProtocol() {
  if (FConnection == nullptr) return nullptr;
  TCRConnector* c = FConnection->GetConnector();
  if (c == nullptr) return nullptr;
  // This runs several times a query: the connector SQL Server connections
  // make is taken without searching the class tree.
  TTDSConnector* connector =
      typeid(*c) == typeid(TTDS7Connector) ? static_cast<TTDS7Connector*>(c) : dynamic_cast<TTDSConnector*>(c);
  return connector != nullptr ? connector->GetLink() : nullptr;
}

void TTDSCommand::SetParamItemValue(int32_t index, int32_t item, const Variant& value) {
  if (index >= 0 && index < FParams.Count()) FParams.Items(index)->SetItemValue(item, value);
}

void TTDSCommand::DoParamIsNull(int32_t key1, int32_t key2, bool isNull) {
  SetParamItemNull(FCallbackOwner, key1, key2, isNull);
}

void TTDSCommand::DoParamValue(int32_t key1, int32_t key2, const Variant& value) {
  if (auto* owner = dynamic_cast<TTDSCommand*>(FCallbackOwner); owner != nullptr && owner != this)
    owner->SetParamItemValue(key1, key2, value);
  else
    SetParamItemValue(key1, key2, value);
}

void TTDSCommand::DoParamBaseType(int32_t key1, int32_t, const String& baseType) {
  TCRCommand* owner = FCallbackOwner != nullptr ? FCallbackOwner : this;
  if (key1 < 0 || key1 >= owner->Params().Count()) return;
  if (TParamDesc* p = owner->Params().Items(key1)) p->FVariantBaseType = baseType;
}

const Variant* TTDSCommand::DoGetParamValue(int32_t key1, int32_t key2) {
  return GetParamItemValuePtr(FCallbackOwner, key1, key2);
}

TBlob* TTDSCommand::DoGetParamBlob(int32_t key1, int32_t key2) {
  TCRCommand* owner = FCallbackOwner != nullptr ? FCallbackOwner : this;
  if (key1 < 0 || key1 >= owner->Params().Count()) return nullptr;
  TParamDesc* p = owner->Params().Items(key1);
  if (p == nullptr) return nullptr;
  const Variant* v = p->GetItemPtr(key2);
  if (TBlob* blob = ValueAsBlob(*v)) return blob;
  const uint16_t dt = p->GetDataType();
  if (dt != dtBlob && dt != dtMemo && dt != dtWideMemo) return nullptr;
  auto* blob = new TBlob(dt == dtWideMemo);
  const Variant ref = blob->ToVariant();
  blob->Free();  // the Variant holds the one reference
  p->SetItemValue(key2, ref);
  return ValueAsBlob(*p->GetItemPtr(key2));
}

bool TTDSCommand::HasResultSet() {
  return (FContext->SelectDone() || FContext->RowsSeen()) && !FContext->Columns.empty();
}

void TTDSCommand::ClaimConnection() {
  TCriticalSectionLock guard(FClaimLock);
  if (FCursorState == csExecuted || FSavedConnection != nullptr) return;
  TTDSConnection* link = GetProtocol();
  if (link == nullptr || link->IsConnectionFree()) return;
  auto* connector = dynamic_cast<TTDSConnector*>(FConnection->GetConnector());
  if (connector == nullptr || !connector->MultipleConnectionsSupported()) {
    link->FinishResponse();
    if (link->IsConnectionFree()) return;
    throw Exception(SObjectWasOpen);
  }
  // An additional connection is a session of its own: it serves a command
  // only while another one still reads a result set of the link, and never
  // while the link's session has a transaction open. Otherwise the rest of
  // the answer the link still receives is read for the session (it may
  // begin or end a transaction, change the database or the SET options),
  // and the command runs on the same session. A rest that does not come
  // within the command's limit fails the command with the time-out, and
  // nothing of it is sent anywhere: the rest stays with its reader, still
  // arriving.
  //
  // The additional connection must be the same session for everything
  // the command can see: it serves only beside the reader of one SELECT,
  // whose rest (its rows and its end) cannot change the session, from TDS
  // 7.2 on (below it the server announces no transaction, so none is
  // known to be closed), while the session holds nothing a new login lacks
  // (KeepsOwnState), for a statement that changes nothing of the session
  // and reads nothing of it a new login lacks (MayRunBeside); it logs in to
  // the session's database, in its language. Anywhere else the rest is
  // received first, its rows kept for its reader, up to kReadAheadBound,
  // and the command runs on the same session; past the bound the command
  // fails as busy.
  const bool hostTransaction =
      FConnection->FInternalTransaction != nullptr && FConnection->FInternalTransaction->GetInTransaction();
  const bool sessionOnly = link->TransactionMayBeOpen() || RestMayChangeSession(link) || !MayRunBeside(link);
  bool free = false;
  try {
    free = SettleOwed(link, TOwedWait::ForClaim(FCommandTimeout, !hostTransaction && sessionOnly));
  } catch (const ETDSError& e) {
    if (e.LinkErrorCode != EAGAIN || FCommandTimeout <= 0) throw;
    throw StatementOwedWaitTimedOut(e, FCommandTimeout);
  }
  if (free) return;
  if (hostTransaction) throw Exception(SCannotCreateNewConnectionInTransaction);
  if (sessionOnly || link->TransactionMayBeOpen()) throw Exception(SConnectionIsBusy);
  auto* source = dynamic_cast<TMSSQLConnection*>(FConnection);
  if (source == nullptr) throw Exception(SConnectionIsBusy);
  auto additional = std::make_unique<TMSSQLConnection>();
  additional->Assign(source);
  if (!link->SessionDatabase.empty()) additional->FDatabase = link->SessionDatabase;
  additional->FLoginLanguage = link->SessionLanguage;
  // An error that ends its session ends this connection only: it never
  // logs in again (the Reconnect option is the connection's own session's),
  // and nothing of the connection's session is touched.
  additional->FOnError = TErrorProc();
  additional->Connect(String());
  // The server's informational messages of a command on a connection of
  // its own reach the host as those of the connection's own link do (from
  // the command on: the login's own are no statement's).
  additional->FOnInfoMessage = source->FOnInfoMessage;
  additional->FAdditional = true;
  FSavedConnection = FConnection;
  FAdditionalConnection = std::move(additional);
  TCRCommand::SetConnection(FAdditionalConnection.get());
}

void TTDSCommand::ReleaseConnection() {
  TCriticalSectionLock guard(FClaimLock);
  if (FSavedConnection == nullptr) return;
  UnbindContext();
  std::unique_ptr<TCRConnection> additional = std::move(FAdditionalConnection);
  TCRCommand::SetConnection(FSavedConnection);
  FSavedConnection = nullptr;
  if (additional != nullptr) {
    additional->FAdditional = true;
    try {
      additional->Disconnect();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Best-effort: the extra connection is dropped either way.
    }
  }
}

void TTDSCommand::SetConnection(TCRConnection* value) {
  if (value != FConnection && FSavedConnection == nullptr) {
    // The rest of a cancelled answer kept for the link is read before the
    // context lets go of it: later requests of other commands carry what
    // it says about the session.
    SettleCancelledRest();
    UnbindContext();
  }
  if (value != FConnection && value != FSavedConnection) ReleaseConnection();
  TCRCommand::SetConnection(value);
}

TTDSConnection* TTDSCommand::LockLink() {
  // A connection of the command's own taken before the host began a
  // transaction (a prepare beside a reader) runs nothing inside it: the
  // statement goes on the connection's own session, or fails as busy. So
  // too where the session has since come to hold what that login lacks (a
  // SET, a #temporary table, a transaction begun in SQL).
  if (FSavedConnection != nullptr && FCursorState != csExecuted) {
    auto* saved = dynamic_cast<TMSSQLConnection*>(FSavedConnection);
    TTDSConnection* own = saved != nullptr ? saved->GetLink() : nullptr;
    if ((FSavedConnection->FInternalTransaction != nullptr &&
         FSavedConnection->FInternalTransaction->GetInTransaction()) ||
        (own != nullptr && (own->TransactionMayBeOpen() || !MayRunBeside(own))))
      ReleaseConnection();
  }
  TTDSConnection* l1 = GetProtocol();
  if (l1 == nullptr || FConnection == nullptr || !FConnection->GetConnected())
    throw Exception(u"Connection is not opened");
  l1->Lock();
  TTDSConnection* l2 = nullptr;
  try {
    ClaimConnection();
    l2 = GetProtocol();
    if (l2 == nullptr || !l2->IsConnectionFree()) throw Exception(SConnectionIsBusy);
  } catch (...) {
    l1->Unlock();
    throw;
  }
  if (l2 != l1) {
    l2->Lock();
    l1->Unlock();
  }
  TTDSConnection* bound = FContext->GetLink();
  if (bound != nullptr && bound != l2) {
    // The link the context knew is released only while it still lives (the
    // one this request started on); a link of an earlier login may be gone.
    auto* c7 = dynamic_cast<TTDS7CommandContext*>(FContext.get());
    if (bound == l1 && c7 != nullptr) c7->Unbind();
    FContext->SetLink(nullptr);
  }
  FContext->SetLink(l2);
  return l2;
}

void TTDSCommand::InitCommandContext() {
  EnsureContext();
  auto* connector = FConnection != nullptr ? dynamic_cast<TTDSConnector*>(FConnection->GetConnector()) : nullptr;
  FContext->MultipleConnections = connector != nullptr && connector->MultipleConnectionsSupported();
  FContext->StatementResults = FStatementResults;
}

void TTDSCommand::Prepare() {
  if (FPrepared) return;
  TLinkUnlock unlock{LockLink()};
  BeforeRequest();
  if (FUseDescribeParams) DescribeParams();
  TCRCommand::Prepare();
  FIsProcCall = IsProcCall();
  if (!FIsProcCall) SendPrepare();
  FPrepared = true;
}

namespace {

// HasParamMarkers: the text holds a "?" marker outside strings and comments.
// MarkerCode: the lexeme code of "?" (read while the library loads).
int32_t MarkerCode() {
  TMSParser p(u"?");
  String lexem;
  return p.GetNext(lexem);
}
const int32_t cMarker = MarkerCode();

bool HasParamMarkers(const String& sql) { return ContainsLexemeCode(TMSParser::ClassInfo(), sql, {cMarker}); }

}  // namespace

void TTDSCommand::SendPrepare() {
  auto* c7 = dynamic_cast<TTDS7CommandContext*>(FContext.get());
  if (c7 == nullptr) return;
  FHandle = GetInitialHandle();
  c7->PreparedDeclarations.clear();
  // Markers whose parameters are not known yet (a host describes them after
  // the prepare): the statement is prepared at its first execution, when
  // they can be declared.
  if (FParams.Count() == 0 && HasParamMarkers(FSQL)) return;
  InitCommandContext();
  TTDSConnection* link = c7->GetLink();
  FHandleServerSession = link != nullptr ? link->ServerSessionId() : 0;
  c7->SendRPCByProcId(GetPrepareProcId(), FHandle);
}

void TTDSCommand::Unprepare() {
  TCRCommand::Unprepare();
  if (!FPrepared) return;
  TTDSConnection* link = LiveLink();
  if (link != nullptr) {
    link->Lock();
    TLinkUnlock unlock{link};
    if (!FContext->ResponseDone()) FContext->SkipResponse();
    FContext->Reset();
    FPrepared = false;
    auto* c7 = dynamic_cast<TTDS7CommandContext*>(FContext.get());
    if (c7 != nullptr && link->IsConnectionFree() && !FIsProcCall && FHandle != -1 &&
        FHandleServerSession == link->ServerSessionId() && FConnection != nullptr && FConnection->GetConnected()) {
      InitCommandContext();
      FContext->ParamRefs.clear();
      c7->SQL.clear();
      c7->SendRPCByProcId(GetUnprepareProcId(), FHandle);
      FContext->ProcessUntilComplete();
    }
  }
  FPrepared = false;
  FHandle = -1;
  ReleaseConnection();
}

void TTDSCommand::Execute() {
  if (FTimeoutUntold) {
    FTimeoutUntold = false;
    RaiseTimeout();
  }
  if (FCursorState != csInactive && FCursorState != csPrepared) return;
  TLinkUnlock unlock{LockLink()};
  FCanReadParams = false;
  FExecuting = true;
  FWaitForBreak = false;
  SetCursorState(csExecuting);
  // A failure's cleanup may wait on the server (the acknowledgement of a
  // time-out's attention, the rest of the answer): it runs once the handler
  // is left, so that a cancel of the host's thread there unwinds no frame
  // inside a handler. The exception stays alive in Failure meanwhile.
  std::exception_ptr failure;
  const std::exception* error = nullptr;
  try {
    if (!FPrepared) BeforeRequest();
    FIsProcCall = IsProcCall();
    InitCommandContext();
    ExecuteStoredProc();
  } catch (const abi::__forced_unwind&) {
    AbandonExecute();
    throw;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    error = &e;
  }
  if (failure != nullptr) {
    // (Nothing else above the handler runs between the catch and here.)
    const bool timedOut = IsTimeout(*error) && CancelAfterTimeout();
    unlock.Link->Unlock();
    unlock.Link = nullptr;
    try {
      EndExecute(error);
    } catch (const abi::__forced_unwind&) {
      AbandonExecute();
      throw;
    } catch (...) {
      // The statement's own error (or its time-out) is the one passed on.
    }
    if (timedOut) RaiseTimeout();
    std::rethrow_exception(failure);
  }
  unlock.Link->Unlock();
  unlock.Link = nullptr;
  // A non-blocking execution without a record set ends on its executor,
  // which reads the response.
  if (!FNonBlocking || FRequestResultSet)
    EndExecute(nullptr);
  else
    StartAsyncExecute();
}

void TTDSCommand::ReadToEnd() {
  TTDSConnection* link = LiveLink();
  if (link == nullptr) return;
  link->Lock();
  TLinkUnlock unlock{link};
  FContext->ReadToEnd();
}

void TTDSCommand::EndExecute(const std::exception* e) {
  FCanReadParams = true;
  const bool r = HasResultSet() && FRequestResultSet;
  FCursorState = r ? csExecuted : (FPrepared ? csPrepared : csInactive);
  // A statement's count or error that another result follows: the rest of
  // the response stays for the next-result calls (the link stays claimed
  // until they read it to its end or the results are dropped).
  const bool pending =
      !r && FContext->StatementResults && FContext->ResultEnded() && LiveLink() != nullptr && !FContext->ResponseDone();
  if (pending) {
    TSqlCommand::EndExecute(e);
    return;
  }
  if (!r || e != nullptr) {
    TTDSConnection* link = LiveLink();
    if (r) {
      if (link != nullptr) {
        link->Lock();
        TLinkUnlock unlock{link};
        FContext->ResetAll();
      }
    } else if (e != nullptr) {
      if (link != nullptr && !FContext->ResponseDone()) {
        link->Lock();
        TLinkUnlock unlock{link};
        FContext->SkipResponse();
      }
    } else {
      // Without a reader of the rows the rest of the response is read here:
      // output parameters, the return status and errors come with it.
      std::exception_ptr failure;
      const std::exception* error = nullptr;
      try {
        ReadToEnd();
      } catch (const abi::__forced_unwind&) {
        AbandonExecute();
        throw;
      } catch (const std::exception& ex) {
        failure = std::current_exception();
        error = &ex;
      }
      if (failure != nullptr) {
        // Out of the handler: the cancel and the release wait on the server.
        const bool timedOut = IsTimeout(*error) && CancelAfterTimeout();
        ReleaseConnection();
        TSqlCommand::EndExecute(error);
        if (timedOut) RaiseTimeout();
        std::rethrow_exception(failure);
      }
    }
    // A connection of the command's own lives as long as the execution it
    // served, a prepared command's too (it prepares again on the
    // connection's session when it next runs).
    ReleaseConnection();
  }
  TSqlCommand::EndExecute(e);
}

void TTDSCommand::Close() { FContext->Reset(); }

void TTDSCommand::AbandonExecute() noexcept {
  // Nothing here waits on the server: the link of the cancelled call is
  // given up (a connection of the command's own here, the connection's link
  // by the exports), so that the command's next execution runs on a new
  // login or fails with the link's failure, never finds the command still
  // executing and sends nothing.
  FCanReadParams = true;
  FExecuting = false;
  FWaitForBreak = false;
  FCursorState = FPrepared ? csPrepared : csInactive;
  try {
    if (FSavedConnection != nullptr)
      if (TTDSConnection* link = GetProtocol()) link->CloseAfter(kCancelledCallText);
  } catch (...) {
    // The thread's unwind goes on whatever the close met.
  }
}

bool TTDSCommand::IsTimeout(const std::exception& e) const {
  const auto* tds = dynamic_cast<const ETDSError*>(&e);
  return FCommandTimeout > 0 && tds != nullptr && (tds->LinkErrorCode == EAGAIN || tds->LinkErrorCode == EWOULDBLOCK);
}

bool TTDSCommand::CancelAfterTimeout() {
  TTDSConnection* link = LiveLink();
  if (link == nullptr) return false;
  // Its callers run it inside a failure's handler: the wait for the
  // acknowledgement is no cancellation point (bounded by the grace below),
  // and a cancel of the host's thread acts at the thread's next one.
  const TNoCancel noCancel;
  link->Lock();
  struct TRestore {
    TTDSConnection* L;
    int32_t Timeout;
    ~TRestore() {
      L->SetReceiveTimeout(Timeout);
      L->Unlock();
    }
  } restore{link, FCommandTimeout};
  bool cancelled = false;
  // A request whose sending ran out of time (the server stopped reading
  // it) has no room behind it for an attention either: the exchange ends
  // here, at the limit, and the link is closed below.
  if (link->SupportsCancel() && !link->RequestCut()) {
    try {
      // The server stops the request and acknowledges the attention; what
      // it sent before that is read and dropped. The acknowledgement gets a
      // short grace of its own: a peer that stays silent through it is
      // taken for dead.
      link->SetReceiveTimeout(kAttentionGraceSeconds);
      link->StartGraceClock(kAttentionGraceSeconds);
      link->SetResponseReceived(false);
      FContext->AbandonResponse();
      cancelled = link->IsConnectionFree();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // No acknowledgement within the grace: handled below by closing.
      cancelled = false;
    }
  }
  // Without the acknowledgement the rest of the answer may still come: the
  // link cannot carry another request and is closed.
  if (!cancelled) {
    // The receive thread lets go of the answer first (its reads fail at
    // once: the time limit is spent).
    if (TTDSReceiveController* rc = link->GetReceiveController()) rc->Detach();
    link->CloseAfter(Format(FCommandTimeout == 1 ? u"%s after %d second" : u"%s after %d seconds",
                            String(kQueryTimeoutExpired), FCommandTimeout));
    link->SetResponseReceived(true);
    // Nothing of the cancelled exchange stays with the command: it may run
    // again on the next link (the connection's own command does, at the
    // next login).
    FContext->LeaveAttention();
  }
  FTimeoutCancelled = cancelled;
  return true;
}

void TTDSCommand::RaiseTimeout() {
  ETDSError e(0, Format(FCommandTimeout == 1 ? u"%s after %d second; %s" : u"%s after %d seconds; %s",
                        String(kQueryTimeoutExpired), FCommandTimeout,
                        String(FTimeoutCancelled ? u"the command was canceled" : u"the connection was closed")));
  e.LinkErrorCode = EAGAIN;
  throw e;
}

void TTDSCommand::ProcessExecError(const std::exception& e, bool& fail) {
  const auto* tds = dynamic_cast<const ETDSError*>(&e);
  if (tds != nullptr && FConnection != nullptr) FConnection->DoError(*tds, fail);
}

void TTDSCommand::WaitAsyncEnd() {
  auto terminated = [this] { return FExecutor != nullptr && FExecutor->Terminated(); };
  try {
    FContext->BeginExecutorRead();
    while (!terminated() && !FContext->GetResponseComplete()) FContext->GetReader()->ReceiveNext();
    if (!terminated()) FContext->ProcessTokens();
  } catch (const std::exception& ex) {
    // As on the caller's thread: a time-out cancels the request, so the
    // rest of its response is not left on the link for the next one.
    if (IsTimeout(ex) && CancelAfterTimeout()) RaiseTimeout();
    throw;
  }
}

void TTDSCommand::SendAttention() {
  TTDSCommandContext::TWaitLock guard(*FContext);
  TTDSConnection* link = LiveLink();
  if (link != nullptr && link->SupportsCancel()) FContext->SendAttention();
}

bool TTDSCommand::CancelResponse() {
  // Under the context lock: a row being read ends first, and a response
  // whose last packet is already in sees no attention (its acknowledgement
  // would be left on the link for the next request).
  TTDSCommandContext::TWaitLock guard(*FContext);
  TTDSConnection* link = LiveLink();
  if (link == nullptr || !link->SupportsCancel() || FContext->GetResponseComplete()) return false;
  FContext->SendAttention();
  return true;
}

// ---- TTDS7Command ----

const TSQLParserClass* TTDS7CommandClass::GetParserClass() const { return TMSParser::ClassInfo(); }

TTDS7Command::TTDS7Command() { FContext = std::make_unique<TTDS7CommandContext>(); }

TTDS7Command::~TTDS7Command() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    StopExecutor();
    Unprepare();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
}

void TTDS7Command::InitCommandContext() {
  TTDSCommand::InitCommandContext();
  TTDS7CommandContext* c = Context7();
  c->SQL = FSQL;
  // Only an execution is read by the executor; a prepare or unprepare
  // reads its own response.
  c->NonBlocking = FNonBlocking && FExecuting;
  c->RequestResultSet = FRequestResultSet;
  c->SentAsBatch = false;
  auto* ms = dynamic_cast<TMSSQLConnection*>(FConnection);
  c->CharConversion = ms == nullptr || ms->Options.AutoTranslate;
  TTDSConnection* link = c->GetLink();
  if (link != nullptr) {
    link->SetReceiveTimeout(FCommandTimeout);
    link->StartRequestClock(FCommandTimeout);
  }
  c->QueryNotification = FNotification && !FNoNotification;
  if (c->QueryNotification) {
    c->NotificationMessage = FNotificationMessage;
    c->NotificationService = u"service=" + FNotificationService;
    c->NotificationTimeout = FNotificationTimeout;
  }

  // The parameters.
  const uint32_t version = c->TdsVersion();
  TCRCommand* owner = GetBatchOwner();
  TCRCommand* source = owner != nullptr ? owner : this;
  c->ParamRefs.clear();
  c->EncodedTexts.clear();  // the values may have changed since the last request
  auto add = [&](TParamDesc* p, int32_t key1, int32_t key2) {
    TTDSParamInfo info;
    info.Name = p->GetName();
    info.Key1 = key1;
    info.Key2 = key2;
    info.Direction = p->GetParamType();
    info.Size = p->GetSize();
    const uint16_t dt = p->GetDataType();
    // Time values, described by the server or not (a description never
    // narrows a value the host set): time stamps carry nanoseconds and go
    // out with seven fraction digits (the server's finest); TIME values
    // carry milliseconds and go out with three (a TIME of scale 0 would
    // drop them, and so would a described time(0)); a TIME the host gave
    // a scale of its own keeps it.
    const bool output = info.Direction == pdOutput || info.Direction == pdInputOutput || info.Direction == pdResult;
    if (dt == dtSQLTimeStamp || dt == dtSQLTimeStampOffset)
      info.Scale = 7;
    else if (dt == dtTime && output)
      // An output's TIME holds any time the statement sets: of a narrower
      // scale the server would round 23:59:59.9999999 up to midnight; the
      // value read is cut to the millisecond, as a time(7) column's is.
      info.Scale = 7;
    else if (dt == dtTime && (p->GetScale() <= 0 || FUseDescribeParams))
      info.Scale = std::max(p->GetScale(), 3);  // (a described scale may be the column's, narrower)
    else
      info.Scale = p->GetScale();
    info.Bound = p->GetIsBound();
    info.TdsFieldType = DataTypeToTdsType(dt, version);
    if (info.TdsFieldType == 0 && dt == dtSQLTimeStampOffset)
      throw Exception(Format(u"A DATETIMEOFFSET parameter (%s) needs TDS 7.2 or later; this connection speaks TDS %s",
                             p->GetName().empty() ? Format(u"ordinal %d", key1) : u"@" + p->GetName(),
                             TdsVersionText(version)));
    // 8-bit text the database's code page cannot hold goes as Unicode, as
    // it is (an output declared for as many characters as it had bytes).
    // The value is looked at where it is: a copy of a long one would cost.
    if ((info.TdsFieldType == TDS_BIGVARCHRTYPE || info.TdsFieldType == TDS_TEXTTYPE) && key1 >= 0) {
      const uint8_t textType = TypeForText(*c, info.TdsFieldType, *GetParamItemValuePtr(source, key1, key2));
      if (textType != info.TdsFieldType) {
        info.TdsFieldType = textType;
        if (output) info.Size = int32_t(std::min<int64_t>(int64_t(info.Size) * 2, INT32_MAX));
      }
    }
    if (version < kTdsVersion72 && info.Direction == pdInput) {
      const int64_t textBytes = info.TdsFieldType == TDS_BIGVARCHRTYPE && key1 >= 0
                                    ? TextBytesInCodePage(*c, *GetParamItemValuePtr(source, key1, key2))
                                    : -1;
      LongValueAsTextType(p->GetValue(), textBytes, info.TdsFieldType);
    }
    if (version >= kTdsVersion73 && dt == dtDateTime) {
      info.TdsFieldType = TDS_DATETIME2NTYPE;
      info.Scale = 7;
    }
    info.UserType = dt < kDataTypeMapSize ? DataTypeToUserType[dt] : 0;
    if (info.TdsFieldType == TDS_DATETIMNTYPE) {
      auto* p7 = dynamic_cast<TTDS7ParamDesc*>(p);
      info.UserType = p7 != nullptr && p7->FIsSmallDateTime ? kUserTypeSmallDateTime
                      : dt == dtTime                          ? kUserTypeTime
                                                              : 0;
    }
    if (info.TdsFieldType == TDS_TABLETYPE) BindTableTypeParam(this, p, info, FTableRowWriter);
    c->ParamRefs.push_back(std::move(info));
  };
  if (owner == nullptr) {
    for (int32_t i = 0; i < FParams.Count(); ++i) {
      TParamDesc* p = FParams.Items(i);
      int32_t index = i;
      if (i < FParamsInfo.Count() && FParamsInfo.Items(i)->ParamRef != nullptr) {
        p = FParamsInfo.Items(i)->ParamRef;
        index = FParams.IndexOf(p);
      }
      add(p, index, 0);
    }
  } else {
    const int32_t n = owner->FParamsInfo.Count();
    for (int32_t i = 0; i < n * FBatchIters; ++i) {
      TParamDesc* p = owner->FParamsInfo.Items(i % n)->ParamRef;
      if (p == nullptr) continue;
      add(p, owner->FParams.IndexOf(p), FBatchOffset + i / n);
    }
  }
  FCallbackOwner = source;
  c->OnParamIsNull = TTDSParamIsNullEvent::Bind<&TTDSCommand::DoParamIsNull>(this);
  c->OnParamValue = TTDSParamValueEvent::Bind<&TTDSCommand::DoParamValue>(this);
  c->OnParamBaseType = TTDSParamBaseTypeEvent::Bind<&TTDSCommand::DoParamBaseType>(this);
  c->OnGetParamValue = TTDSGetParamValueEvent::Bind<&TTDSCommand::DoGetParamValue>(this);
  c->OnGetParamBlob = TTDSGetParamBlobEvent::Bind<&TTDSCommand::DoGetParamBlob>(this);
  c->ParamWriter = FParamWriter.get();
}

void TTDS7Command::ExecuteStoredProc() {
  TTDS7CommandContext* c = Context7();
  NoteSessionState(c->GetLink());
  c->HostStatements = false;
  c->NextRequestKeepsSession = false;
  if (FProcParamsMode) {
    c->SendProcParamsRPC(FProcParamsSchema, FProcParamsName, FProcParamsOverload);
  } else if (FIsSProc && !FProcName.empty()) {
    // An input parameter the host described but never set (not bound) is
    // left out, so that the procedure's default applies; the parameters
    // after it go by name, which each of them must have.
    int32_t namedFrom = -1;
    for (size_t i = 0; i < c->ParamRefs.size(); ++i) {
      TTDSParamInfo& p = c->ParamRefs[i];
      if (p.Direction == pdInput && !p.Bound) {
        p.Skip = true;
        if (namedFrom < 0) namedFrom = int32_t(i);
      } else if (namedFrom >= 0 && p.Direction != pdResult && !IsValidParamName(p.Name)) {
        const String unset = c->ParamRefs[size_t(namedFrom)].Name;
        throw Exception(Format(u"The value of parameter %d%s of procedure %s was not set, and parameter %d after it "
                               u"has no name to go by: set the value (SetNull for NULL) or name the parameters, so "
                               u"that the procedure's default applies",
                               namedFrom, unset.empty() ? String() : u" (@" + unset + u")", FProcName, int32_t(i)));
      }
    }
    c->SendRPC(FProcName, namedFrom);
  } else if (FParams.Count() > 0 && FIsProcCall) {
    String name;
    bool isCall = false;
    ParseProcCallSQL(FSQL, name, isCall, c->ParamRefs);
    if (isCall) {
      if (name.empty()) throw Exception(u"spName is empty");
      c->SentAsBatch = false;
      // The host's EXEC text, sent as the procedure's call: the procedure's
      // counts are results as when the text runs as a batch.
      c->HostStatements = true;
      c->SendRPC(name);
    } else {
      c->SentAsBatch = true;
      c->SendSQLBatch(FMetadataOnly);
    }
  } else if (FPrepared && !FIsProcCall) {
    // A handle is the session's that made it: after a new login (Disconnect
    // and Connect, the Reconnect option's) the statement is prepared again,
    // and the old number is never sent.
    TTDSConnection* link = c->GetLink();
    const uint64_t session = link != nullptr ? link->ServerSessionId() : 0;
    if (FHandle != GetInitialHandle() && FHandleServerSession != session) {
      FHandle = GetInitialHandle();
      c->PreparedDeclarations.clear();
    }
    // A handle keeps the declarations it was prepared with. Not prepared yet
    // (the parameters came after the prepare), or declared otherwise now (a
    // longer text needs a wider type), the statement is prepared again
    // first: no value is cut to an older declaration.
    if (FHandle == GetInitialHandle() || c->DeclarationsNow() != c->PreparedDeclarations) {
      if (FHandle != GetInitialHandle()) {
        c->SendRPCByProcId(GetUnprepareProcId(), FHandle);
        c->ProcessUntilComplete();
      }
      FHandle = GetInitialHandle();
      FHandleServerSession = session;
      c->SendRPCByProcId(GetPrepareProcId(), FHandle);
    }
    c->HostStatements = true;
    c->NextRequestKeepsSession = IsOneSelect();
    c->SendRPCByProcId(TDS_PROC_EXECUTE, FHandle);
  } else {
    if (FCursorType != ctDefaultResultSet) {
      TTDSServerCursor::Open(*this);
      if (FCursorOpen) TTDSServerCursor::Option(*this, 3, 0);
      return;
    }
    c->SQL = FSQL;
    bool untyped = false;
    for (int32_t i = 0; i < FParams.Count(); ++i) untyped = untyped || FParams.Items(i)->GetDataType() == dtUnknown;
    if (untyped) {
      DescribeParams();
      InitCommandContext();
    }
    c->NextRequestKeepsSession = !FMetadataOnly && IsOneSelect();
    c->SendSQLBatch(FMetadataOnly);
  }
}

namespace {

// StatementTable: the table a statement names after INSERT INTO, FROM or
// UPDATE (dotted and bracketed parts kept), empty when there is none.
String StatementTable(const String& sql) {
  TMSParser p(sql);
  SetStatementLexing(p);
  String lexem;
  int32_t code = p.GetNext(lexem);
  bool afterInsert = false;
  while (code != lcEnd) {
    const bool start = code == lxFROM || code == lxUPDATE || (afterInsert && code == lxINTO);
    afterInsert = code == lxINSERT;
    if (start) {
      String name;
      code = p.GetNext(lexem);
      while (code == lcIdent || (code == lxDot && !name.empty())) {
        name += lexem;
        code = p.GetNext(lexem);
      }
      if (!name.empty() && name.back() != u'.') return name;
      continue;
    }
    code = p.GetNext(lexem);
  }
  return String();
}

}  // namespace

void TTDS7Command::DescribeParams() {
  if (FParams.Count() == 0 || FConnection == nullptr) return;
  auto* ms = dynamic_cast<TMSSQLConnection*>(FConnection);
  TTDSConnection* link = GetProtocol();
  const uint32_t version = link != nullptr ? link->GetTdsVersion() : kTdsVersion74;
  if (version < kTdsVersion74 && (ms == nullptr || !ms->IsSQLAzureEdition())) {
    // Servers before 7.4: the columns the parameters are named after, as the
    // table describes them.
    std::vector<String> names;
    for (int32_t i = 0; i < FParams.Count(); ++i) names.push_back(FParams.Items(i)->GetName());
    auto probe = std::make_unique<TTDS7Command>();
    probe->SetConnection(FConnection);
    probe->SetSQL(FmtOnlyDescribeSQL(names, StatementTable(FSQL)));
    probe->Execute();
    const std::vector<TTDSFieldInfo>& columns = probe->Context()->Columns;
    if (int32_t(columns.size()) < FParams.Count())
      throw Exception(Format(u"Params.Count %d <> Fields.Count %d", FParams.Count(), int32_t(columns.size())));
    for (int32_t i = 0; i < FParams.Count(); ++i) {
      TParamDesc* p = FParams.Items(i);
      uint16_t dt = 0;
      int32_t size = p->GetSize(), scale = p->GetScale();
      DescribedParamType(columns[size_t(i)], dt, size, scale);
      p->SetDataType(dt);
      p->SetSize(size);
      p->SetScale(scale);
      if (p->GetParamType() == pdUnknown) p->SetParamType(pdInput);
    }
    return;
  }
  // From 7.4: sp_describe_undeclared_parameters over the statement with its
  // markers as @names.
  InitCommandContext();
  std::vector<String> names;
  for (const TTDSParamInfo& p : FContext->ParamRefs) names.push_back(p.Name);
  const String text = DescribeUndeclaredParamsText(FSQL, names);
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(FConnection);
  rs->FFetchAll = true;
  rs->SetSQL(String(u"EXEC ") + kDescribeUndeclaredParamsProc + u" :tsql");
  TParamDesc* tsql = rs->GetCommand()->Params().FindParam(u"tsql");
  JVO_ASSERT(tsql != nullptr, u"SqlServer\\Source\\TdsClasses");
  tsql->SetDataType(dtWideString);
  tsql->SetParamType(pdInput);
  tsql->SetSize(int32_t(std::max<size_t>(text.size(), 1)));
  tsql->SetValue(text);
  rs->Open();
  TFieldDesc* fType = rs->Fields().FieldByName(u"suggested_tds_type_id");
  TFieldDesc* fLength = rs->Fields().FieldByName(u"suggested_tds_length");
  TFieldDesc* fScale = rs->Fields().FieldByName(u"suggested_scale");
  TFieldDesc* fIn = rs->Fields().FieldByName(u"suggested_is_input");
  TFieldDesc* fOut = rs->Fields().FieldByName(u"suggested_is_output");
  TFieldDesc* fTypeName = rs->Fields().FindField(u"suggested_system_type_name");
  TRecordReader reader(*rs);
  void* rec = reader.Rec();
  auto value = [&](TFieldDesc* f) { return reader.Value(f); };
  auto integer = [&](TFieldDesc* f) { return reader.Integer(f); };
  const bool oldServer = ms != nullptr && ms->ServerMajorVer() <= 8;
  rs->SetToBegin();
  int32_t row = 0;
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->Eof()) break;
    if (row >= FParams.Count())
      throw Exception(Format(u"Params.Count %d <> Fields.Count %d", FParams.Count(), row + 1));
    TParamDesc* p = FParams.Items(row++);
    if (p->GetDataType() != dtUnknown) continue;
    const int32_t tdsType = integer(fType);
    uint16_t dt = tdsType >= 0 && tdsType < 256 ? TdsTypeToDataType[size_t(tdsType)] : dtUnknown;
    if (dt == dtUnknown) throw Exception(Format(u"Unknown Sql type %X", tdsType));
    const int32_t length = integer(fLength);
    // A nullable type's length names the type it stands for.
    if (tdsType == TDS_INTNTYPE)
      dt = length == 1 ? dtUInt8 : length == 2 ? dtInt16 : length == 4 ? dtInt32 : dtInt64;
    else if (tdsType == TDS_FLTNTYPE && length == 4)
      dt = dtSingle;
    p->SetDataType(dt);
    const TParamDirection direction =
        integer(fOut) != 0 ? pdInputOutput : (integer(fIn) != 0 ? pdInput : pdUnknown);
    p->SetParamType(direction);
    p->SetScale(integer(fScale));
    if (tdsType == TDS_DATETIMNTYPE && length == 4) {
      if (auto* p7 = dynamic_cast<TTDS7ParamDesc*>(p)) p7->FIsSmallDateTime = true;
    }
    if (dt == dtTable) {
      if (auto* pm = dynamic_cast<TMSParamDesc*>(p)) pm->FTableTypeName = value(fTypeName).AsString();
    }
    const bool blob = dt == dtBlob || dt == dtMemo || dt == dtWideMemo;
    if (blob && oldServer && direction != pdInput) p->SetParamType(pdInput);
    else p->SetSize(length);
  }
  rs->Close();
}

void TTDS7Command::Close() {
  if (FCursorOpen && GetProtocol() != nullptr && FConnection->GetConnected()) TTDSServerCursor::Close(*this);
  FCursorOpen = false;
  TTDSCommand::Close();
}

String TTDS7Command::BuildBatchSQL(const String& sql, TParsedSQLType parsedType, TDAParamsInfo& paramsInfo,
                                   int32_t iters) {
  return TMSSQLCommandHelper::GetBatchSQL(sql, parsedType, paramsInfo, iters);
}

namespace {

// A name between brackets, a closing bracket inside doubled.
String Bracketed(const String& name) {
  String r(u"[");
  for (char16_t ch : name) {
    r += ch;
    if (ch == u']') r += u']';
  }
  return r + u"]";
}

}  // namespace

String TTDS7Command::ReadProcParams(bool useMaster) {
  auto* ms = dynamic_cast<TMSSQLConnection*>(FConnection);
  const TProcNameParts parts = ParseProcName(FProcName, useMaster, FConnection->FDatabase);
  const String database = parts.Name.size() > 1 && parts.Name[0] == u'#' ? String(u"tempdb") : parts.Database;
  TTDSConnection* link = GetProtocol();
  const uint32_t version = link != nullptr ? link->GetTdsVersion() : kTdsVersion74;
  String proc;
  if (ms != nullptr && ms->IsSQLAzureEdition())
    proc = u"sys.sp_procedure_params_managed";
  else if (version < kTdsVersion72)
    proc = Bracketed(database) + u"..sp_procedure_params_rowset";
  else
    proc = Bracketed(database) + u".[sys].[sp_procedure_params_rowset]";

  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(FConnection);
  rs->FFetchAll = true;
  rs->SetSQL(proc);
  TTDS7Command* cmd = rs->FTDS7Command;
  JVO_ASSERT(cmd != nullptr, u"SqlServer\\Source\\TdsClasses");
  cmd->FProcParamsSchema = parts.Schema;
  cmd->FProcParamsName = parts.Name;
  cmd->FProcParamsOverload = parts.Overload;
  cmd->FProcParamsMode = true;
  struct TModeOff {
    TTDS7Command* C;
    ~TModeOff() { C->FProcParamsMode = false; }
  } modeOff{cmd};
  rs->Open();
  TFieldDesc* fName = rs->Fields().FieldByName(u"PARAMETER_NAME");
  TFieldDesc* fKind = rs->Fields().FieldByName(u"PARAMETER_TYPE");
  TFieldDesc* fType = rs->Fields().FieldByName(u"DATA_TYPE");
  TFieldDesc* fTypeName = rs->Fields().FieldByName(u"TYPE_NAME");
  TFieldDesc* fOctets = rs->Fields().FieldByName(u"CHARACTER_OCTET_LENGTH");
  TFieldDesc* fMaxLength = rs->Fields().FieldByName(u"CHARACTER_MAXIMUM_LENGTH");
  TRecordReader row(*rs);
  void* rec = row.Rec();
  auto integer = [&](TFieldDesc* f) { return row.Integer(f); };
  auto text = [&](TFieldDesc* f) { return row.Text(f); };
  const bool oldServer = ms != nullptr && ms->ServerMajorVer() <= 8;
  const int32_t bcdPrecision = ms != nullptr ? ms->Options.BCDPrecision : 0;
  const int32_t bcdScale = ms != nullptr ? ms->Options.BCDScale : 0;
  const bool wideMemos = ms == nullptr || ms->Options.WideMemos;
  FParams.Clear();
  rs->SetToBegin();
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->Eof()) break;
    const int32_t octets = integer(fOctets);
    const bool isLong = octets == 0 || octets > 7998;
    const String typeName = text(fTypeName);
    const int32_t oledb = integer(fType);
    uint16_t dt = dtUnknown;
    if (oledb < 0 || oledb > 0xFFFF ||
        !ConvertOLEDBTypeToInternalType(uint16_t(oledb), isLong, !SameText(typeName, u"varbinary"), CalcEnableBCD(),
                                        CalcEnableFMTBCD(), bcdPrecision, bcdScale, 0, 0, true, wideMemos, prDirect,
                                        dt))
      throw Exception(Format(u"Unknown field type \"%s\" (OLE DB code = %Xh)", typeName, oledb));
    TParamDesc* p = AddParam();
    p->SetDataType(dt);
    const TParamDirection direction = ParamDirectionFromOLEDB(integer(fKind));
    p->SetParamType(direction);
    if (dt == dtTable) {
      if (auto* pm = dynamic_cast<TMSParamDesc*>(p)) pm->FTableTypeName = typeName;
    }
    p->SetName(StripParamPrefix(text(fName)));
    const bool blob = dt == dtBlob || dt == dtMemo || dt == dtWideMemo;
    if (blob && oldServer && direction != pdInput) p->SetParamType(pdInput);
    p->SetSize(integer(fMaxLength));
  }
  rs->Close();
  return parts.Catalog;
}

String TTDS7Command::CreateProcCall(const String& name, bool needDescribe, bool) {
  if (FConnection == nullptr) throw Exception(u"Connection is not defined");
  FProcName = name;
  if (!FConnection->GetConnected()) FConnection->Connect(String());
  if (needDescribe) {
    const String catalog = ReadProcParams(false);
    const String lower = LowerCase(name.substr(0, 3));
    if (FParams.Count() == 0 && catalog.empty() && (lower == u"sp_" || lower == u"xp_")) ReadProcParams(true);
  }
  std::vector<TProcCallParam> params;
  params.reserve(size_t(FParams.Count()));
  for (int32_t i = 0; i < FParams.Count(); ++i)
    params.push_back({FParams.Items(i)->GetName(), FParams.Items(i)->GetParamType()});
  TProcCallTexts& kept = FProcCallTexts;
  if (!kept.Kept || !SameUnits(kept.Name, name) || kept.Params != params) {
    // (A text that cannot be made keeps nothing.)
    kept.Kept = false;
    // The overload number stays with the normalised name.
    String proc = name;
    String overload;
    const size_t semi = proc.rfind(u';');
    if (semi != String::npos && semi + 1 < proc.size() &&
        std::all_of(proc.begin() + long(semi) + 1, proc.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
      overload = proc.substr(semi + 1);
      proc.resize(semi);
    }
    CreateProcCallText(overload.empty() ? proc : proc + u";" + overload, params, kept.ServerSQL, kept.UserSQL);
    kept.Name = name;
    kept.Params = std::move(params);
    kept.Kept = true;
  }
  FContext->Columns.clear();
  FSQL = kept.ServerSQL;
  FUserSQL = kept.UserSQL;
  return kept.UserSQL;
}

bool TTDS7Command::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prMSNotification: FNotification = value.AsBoolean(); return true;
    case prMSNotificationMessage: FNotificationMessage = value.AsString(); return true;
    case prMSNotificationService: FNotificationService = value.AsString(); return true;
    case prMSNotificationTimeout: FNotificationTimeout = value.AsInteger(); return true;
    case prMSOutputStream: throw Exception(Format(u"Property %s is not implemented", String(u"OutputStream")));
    default: return TSqlCommand::SetProp(prop, value);
  }
}

bool TTDS7Command::GetProp(int32_t prop, Variant& value) {
  switch (prop) {
    case prMSNotification: value = FNotification; return true;
    case prMSNotificationMessage: value = FNotificationMessage; return true;
    case prMSNotificationService: value = FNotificationService; return true;
    case prMSNotificationTimeout: value = FNotificationTimeout; return true;
    case prMSNoNotification: value = FNoNotification; return true;
    default: return TSqlCommand::GetProp(prop, value);
  }
}

ETDSError StatementOwedWaitTimedOut(const ETDSError& e, int32_t Seconds) {
  ETDSError told(e);
  told.SetMessage(Format(Seconds == 1 ? u"%s after %d second" : u"%s after %d seconds", String(kQueryTimeoutExpired),
                         Seconds) +
                  u" waiting for the rest of another command's answer on the connection; the statement was not "
                  u"sent (that answer stays with its command)");
  return told;
}

}  // namespace jvo
