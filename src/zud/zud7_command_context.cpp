/*
 * Builds the requests of the TDS 7 protocol and sends them: SQL batches, procedure calls by name
 * or number, cursor calls and transaction requests. Each sender calls BeginRequest, writes the
 * body strictly in wire order and ends with SendPacket. Most then call BeginResponse and leave the
 * results to the caller, while SendCursorRPC, SendTransactionRequest and the preparing calls read
 * the answer to its end themselves. The state kept between calls is the prepared handle, the
 * declarations it was prepared with and the last converted statement.
 */
#include "zud/zud7_command_context.h"

#include <algorithm>

#include "rtl/format.h"
#include "zud/collations.h"
#include "zud/mssql_parser.h"
#include "zud/zud_link.h"
#include "zud/zud_params.h"
#include "zud/zud_receive_controller.h"
#include "zud/zud_sql_rewrite.h"

namespace jvo {

namespace {

constexpr const char16_t* kUnit = u"SqlServer\\Source\\Tds7Protocol";
// Two bytes a character: 127 characters make 254 bytes, while 128 would make 256 and no longer fit
// the byte.
constexpr int32_t kMaxTransactionName = 127;  // a 1-byte count of bytes

// The index is the procedure's number, so the order must not change; slot 0 is empty because the
// numbers start at 1.
const char16_t* const kProcNames[] = {nullptr,           u"sp_cursor",          u"sp_cursoropen",
                                      u"sp_cursorprepare", u"sp_cursorexecute",   u"sp_cursorprepexec",
                                      u"sp_cursorunprepare", u"sp_cursorfetch",   u"sp_cursoroption",
                                      u"sp_cursorclose",   u"sp_executesql",      u"sp_prepare",
                                      u"sp_execute",       u"sp_prepexec",        u"sp_prepexecrpc",
                                      u"sp_unprepare"};

}  // namespace

const char16_t* TdsProcName(uint16_t ProcId) {
  JVO_ASSERT(ProcId >= 1 && ProcId <= 15, kUnit);
  return kProcNames[ProcId];
}

// The byte is the protocol's number for the level, not the enum's value. An unsupported level
// raises before the request is sent; what was already written is dropped by the next BeginRequest.
uint8_t TdsIsolationByte(TCRIsolationLevel Level) {
  switch (Level) {
    case ilReadCommitted: return 2;
    case ilReadUnCommitted: return 1;
    case ilRepeatableRead: return 3;
    case ilIsolated: return 4;
    case ilSnapshot: return 5;
    default: throw Exception(u"Unsupported transaction isolation level");
  }
}

TTDS7CommandContext::TTDS7CommandContext(TTDSConnection* Link) : TTDSCommandContext(Link) {
  // -1 stands for no prepared statement; sp_unprepare sets it again.
  PreparedHandle = -1;
}

// The receive controller has to forget this context's reader while the link can still be reached,
// so SetLink(nullptr) comes last.
void TTDS7CommandContext::Unbind() {
  if (TTDSConnection* link = GetLink()) {
    if (TTDSReceiveController* c = link->GetReceiveController()) c->Forget(GetReader());
  }
  SetLink(nullptr);
}

TTDS7ParamWriter& TTDS7CommandContext::Params() {
  if (ParamWriter == nullptr) throw Exception(u"The request has parameters but no parameter writer");
  return *ParamWriter;
}

// Writes the header block that requests carry from 7.2 on. Its lengths precede the contents, so
// they are computed first and must match the writes below byte for byte.
void TTDS7CommandContext::WriteAllHeaders() {
  if (TdsVersion() < kTdsVersion72) return;
  TTDSPacketWriter* w = GetWriter();
  int32_t notifyLength = 0;
  if (QueryNotification) {
    // The 10 bytes are the header's length (4), its type (2) and the two text lengths (2 each). A
    // message of 5 characters and a service of 3 give 10 + 16 = 26, or 30 with a timeout.
    notifyLength = 10 + 2 * int32_t(NotificationMessage.size() + NotificationService.size());
    if (NotificationTimeout > 0) notifyLength += 4;
    // Each text carries a 2-byte byte count.
    if (NotificationMessage.size() > 0x7FFF || NotificationService.size() > 0x7FFF)
      throw Exception(u"Query notification text is too long");
  }
  // 22 is this length field itself (4) plus the transaction header (18 = 4 length, 2 type, 8
  // descriptor, 4 request count).
  w->WriteLongWord(uint32_t(22 + notifyLength));
  w->WriteLongWord(18);
  w->WriteWord(2);
  const TTDSConnection* link = GetLink();
  w->WriteInt64(int64_t(link != nullptr ? link->CurrentTransactionDescriptor() : 0));
  w->WriteLongWord(1);
  if (QueryNotification) {
    w->WriteLongWord(uint32_t(notifyLength));
    w->WriteWord(1);
    w->WriteWord(uint16_t(NotificationMessage.size() * 2));
    w->WriteWideChars(NotificationMessage);
    w->WriteWord(uint16_t(NotificationService.size() * 2));
    w->WriteWideChars(NotificationService);
    if (NotificationTimeout > 0) w->WriteLongWord(uint32_t(NotificationTimeout));
  }
}

void TTDS7CommandContext::BeginRequest() {
  // What the rest of an earlier answer says about the session is taken
  // before this request is built: its transaction header carries the
  // session's descriptor as the server has it.
  SettleOwed(GetLink(), this);
  TTDSPacketWriter* w = GetWriter();
  w->ResetPositions();
  // Eight bytes, the size of a TDS packet header, stay free ahead of the body.
  w->Reserve(8);
  WriteAllHeaders();
}

// From 7.1 on a marker stands where the name's length would be and the number follows it; older
// servers get the name spelled out.
void TTDS7CommandContext::WriteProc(uint16_t ProcId) {
  TTDSPacketWriter* w = GetWriter();
  if (TdsVersion() >= kTdsVersion71) {
    w->WriteWord(TDS_PROCID_SWITCH);
    w->WriteWord(ProcId);
  } else {
    const String name = TdsProcName(ProcId);
    w->WriteWord(uint16_t(name.size()));
    w->WriteWideChars(name);
  }
}

// Exactly 4000 characters (8000 bytes) still go as NVARCHAR; 4001 characters go as NTEXT.
void TTDS7CommandContext::WriteNTextParam(const String& Text) {
  TTDSPacketWriter* w = GetWriter();
  w->WriteByte(0);  // no name
  w->WriteByte(0);  // status
  const int64_t bytes = int64_t(Text.size()) * 2;
  if (bytes <= 8000) {
    // A statement that fits goes as NVARCHAR, the form every reader of the
    // protocol takes for a parameter value.
    w->WriteByte(TDS_NVARCHARTYPE);
    // This is the declared maximum, which may not be zero for NVARCHAR, so an empty text declares
    // 2. The real length below stays 0, which means an empty string and not NULL.
    w->WriteWord(uint16_t(bytes == 0 ? 2 : bytes));
    if (TdsVersion() >= kTdsVersion71) w->WriteBytes(ClientCollation().Bytes.data(), 5);
    w->WriteWord(uint16_t(bytes));
    w->WriteWideChars(Text);
    return;
  }
  w->WriteByte(TDS_NTEXTTYPE);
  if (bytes > 0x7FFFFFFF) throw Exception(u"Command text is too long");
  // NTEXT also takes two lengths, the declared one here and the value's own after the collation.
  w->WriteLongWord(uint32_t(bytes));
  if (TdsVersion() >= kTdsVersion71) w->WriteBytes(ClientCollation().Bytes.data(), 5);
  w->WriteLongWord(uint32_t(bytes));
  w->WriteWideChars(Text);
}

// The declarations keep their place even when there are none, because the parameters after them
// are matched by position.
void TTDS7CommandContext::WriteDeclarations(const std::vector<String>& Names) {
  if (HasUserParams()) {
    Params().WriteParamDeclarations(*this, Names);
  } else {
    WriteNTextParam(String());  // a statement without parameters declares none
    ++LeadingParamCount;
  }
}

// Status 1 marks an output parameter. The first 4 is the declared width, the second the length of
// this value. The name must stay within 255 characters: ReservedParamName_StatementID writes 29 as
// its length, though 58 bytes follow.
void TTDS7CommandContext::WriteIntParam(const String& Name, uint8_t Status, int32_t Value) {
  TTDSPacketWriter* w = GetWriter();
  w->WriteByte(uint8_t(Name.size()));  // a name's length counts characters
  w->WriteWideChars(Name);
  w->WriteByte(Status);
  w->WriteByte(TDS_INTNTYPE);
  w->WriteByte(4);
  w->WriteByte(4);
  w->WriteLongWord(uint32_t(Value));
}

void TTDS7CommandContext::SendSQLBatch(bool MetadataOnly) {
  if (SQL.empty()) throw Exception(u"Command text was not set for the command object");
  // The host's statements: each count is a result, the counts of the
  // procedures they run too.
  HostStatements = true;
  if (!HasUserParams()) {
    // The text is made before BeginRequest, so a rewrite that raises leaves no half-built request.
    const String text = MetadataOnly ? InsertTopZero(TMSParser::ClassInfo(), SQL) : SQL;
    BeginRequest();
    GetWriter()->WriteWideChars(text);
    SendPacket(TDS_PACKET_SQL_BATCH, 0);
    BeginResponse();
    return;
  }
  // The host's batch runs inside sp_executesql: its statements end with
  // DONEINPROC, and their counts are results as in a batch.
  TTDS7ParamWriter& params = Params();
  std::vector<String> names = params.ParamNames();
  // ConvertedSQL also replaces names with those the converted statement uses, so the declarations
  // and values below must take names after this call. The reference points into the kept
  // conversion and holds until the next one.
  const String& statement = ConvertedSQL(names);
  BeginRequest();
  LeadingParamCount = 0;
  TTDSPacketWriter* w = GetWriter();
  if (TdsVersion() >= kTdsVersion71) {
    w->WriteWord(TDS_PROCID_SWITCH);
    w->WriteWord(TDS_PROC_EXECUTESQL);
  } else {
    const String name = u"sp_executesql";
    w->WriteWord(uint16_t(name.size()));
    w->WriteWideChars(name);
  }
  w->WriteWord(0);
  WriteNTextParam(statement);
  LeadingParamCount = 1;
  params.WriteParamDeclarations(*this, names);
  // Below 7.2 the values are sent by name, from 7.2 on by position.
  params.WriteUserParams(*this, names, 0, params.ParamCount(), TdsVersion() < kTdsVersion72);
  SendPacket(TDS_PACKET_RPC, 0);
  BeginResponse();
}

// Parameters before NamedFrom go by position, the rest by name: with 5 parameters and NamedFrom =
// 2, numbers 0 and 1 are positional and 2 to 4 named. NamedFrom = 0 names all of them; a negative
// value or one past the last parameter names none.
void TTDS7CommandContext::SendRPC(const String& ProcName, int32_t NamedFrom) {
  if (ProcName.empty()) throw Exception(u"Command text was not set for the command object");
  if (ProcName.size() > 0xFFFF) throw Exception(u"Procedure name is too long");
  BeginRequest();
  LeadingParamCount = 0;
  // Reset so that the status of an earlier procedure cannot be taken for this one's.
  ReturnStatus = 0;
  TTDSPacketWriter* w = GetWriter();
  w->WriteWord(uint16_t(ProcName.size()));
  w->WriteWideChars(ProcName);
  w->WriteWord(0);
  if (HasUserParams()) {
    std::vector<String> names = Params().ParamNames();
    const int32_t count = Params().ParamCount();
    if (NamedFrom < 0 || NamedFrom >= count) {
      Params().WriteUserParams(*this, names, 0, count, false);
    } else {
      Params().WriteUserParams(*this, names, 0, NamedFrom, false);
      Params().WriteUserParams(*this, names, NamedFrom, count - NamedFrom, true);
    }
  }
  SendPacket(TDS_PACKET_RPC, 0);
  BeginResponse();
}

void TTDS7CommandContext::SendRPCByProcId(uint16_t ProcId, int32_t& Handle) {
  JVO_ASSERT(ProcId >= 1 && ProcId <= 15, kUnit);
  // Clears ExpectHandle however the function is left, by a raise too, so a later answer's output
  // value is not taken for a handle.
  struct TExpect {
    bool& Flag;
    ~TExpect() { Flag = false; }
  } expect{ExpectHandle};
  BeginRequest();
  LeadingParamCount = 0;
  WriteProc(ProcId);
  GetWriter()->WriteWord(0);
  // The handle is the first parameter of these procedures and is sent as output, so the server can
  // return a new one in the same place.
  WriteIntParam(ProcId == TDS_PROC_EXECUTE ? String() : String(u"ReservedParamName_StatementID"), 1, Handle);
  LeadingParamCount = 1;
  const bool named = TdsVersion() < kTdsVersion72;
  std::vector<String> names;
  if (HasUserParams()) names = Params().ParamNames();
  const String& statement = SQL.empty() || names.empty() ? SQL : ConvertedSQL(names);
  switch (ProcId) {
    case TDS_PROC_PREPARE:
      PreparedHandle = Handle;
      WriteDeclarations(names);
      // Keeps the declarations the statement is prepared with; DeclarationsNow builds the same
      // text from the current parameters.
      PreparedDeclarations = HasUserParams() ? ParamDeclarationText(*this) : String();
      WriteNTextParam(statement);
      ++LeadingParamCount;
      WriteIntParam(String(), 0, 1);
      break;
    case TDS_PROC_PREPEXEC:
    case TDS_PROC_PREPEXECRPC:
      PreparedHandle = Handle;
      WriteDeclarations(names);
      if (HasUserParams()) Params().WriteUserParams(*this, names, 0, Params().ParamCount(), named);
      WriteIntParam(String(), 0, 1);
      break;
    case TDS_PROC_EXECUTE:
      if (HasUserParams()) Params().WriteUserParams(*this, names, 0, Params().ParamCount(), named);
      break;
    case TDS_PROC_UNPREPARE:
      // The old handle is already in the request, so the context can drop it before sending; it
      // stays dropped even if the send fails.
      PreparedHandle = -1;
      PreparedDeclarations.clear();
      break;
    default:
      break;
  }
  ExpectHandle = true;
  SendPacket(TDS_PACKET_RPC, 0);
  BeginResponse();
  if (ProcId == TDS_PROC_PREPARE || ProcId == TDS_PROC_PREPEXEC || ProcId == TDS_PROC_PREPEXECRPC) {
    // The columns found so far are set aside while the rest of the answer is read, and TRestore
    // puts them back on a raise too.
    std::vector<TTDSFieldInfo> saved = std::move(Columns);
    Columns.clear();
    struct TRestore {
      std::vector<TTDSFieldInfo>& Target;
      std::vector<TTDSFieldInfo>& Saved;
      ~TRestore() { Target = std::move(Saved); }
    } restore{Columns, saved};
    ProcessUntilComplete();
    // Output parameters follow the results in the answer, so the handle is known only after
    // everything has been read. If reading raises, the caller's Handle keeps its value.
    Handle = PreparedHandle;
  }
}

// Without parameters the answer is empty, the same as what sp_prepare keeps in that case.
// Otherwise the call also writes the converted names into ParamRefs.
String TTDS7CommandContext::DeclarationsNow() {
  if (!HasUserParams()) return String();
  std::vector<String> names = Params().ParamNames();
  // Called for its change to names; the statement it returns is not needed here.
  if (!SQL.empty()) ConvertedSQL(names);
  const size_t n = std::min(names.size(), ParamRefs.size());
  for (size_t i = 0; i < n; ++i) ParamRefs[i].Name = names[i];
  return ParamDeclarationText(*this);
}

// Keeps one conversion and reuses it while the statement and all incoming names are unchanged.
// Names goes in as the parameters' own names and comes out renamed, so callers must pass a fresh
// ParamNames() list each time for the comparison to match.
const String& TTDS7CommandContext::ConvertedSQL(std::vector<String>& Names) {
  TConvertedMarkers& m = FConverted;
  // The sizes are compared before std::equal, which would otherwise read past the end of a shorter
  // m.Names.
  if (!m.Kept || !SameUnits(m.SQL, SQL) || m.Names.size() != Names.size() ||
      !std::equal(Names.begin(), Names.end(), m.Names.begin(), SameUnits)) {
    // (A conversion that raises keeps nothing.)
    m.Kept = false;
    // The conversion changes the list it is given, and the original is still needed as the key
    // below.
    std::vector<String> renamed = Names;
    m.Statement = ConvertParamMarkers(TMSParser::ClassInfo(), SQL, renamed);
    m.SQL = SQL;
    m.Names = Names;
    m.Renamed = std::move(renamed);
    m.Kept = true;
  }
  Names = m.Renamed;
  return m.Statement;
}

// SQL holds the name of the procedure to call; ProcName is only its first argument. The arguments
// are unnamed, so their order must match the called procedure's.
void TTDS7CommandContext::SendProcParamsRPC(const String& Schema, const String& ProcName, int32_t GroupNumber) {
  if (SQL.empty()) throw Exception(u"Command text was not set for the command object");
  BeginRequest();
  LeadingParamCount = 0;
  TTDSPacketWriter* w = GetWriter();
  w->WriteWord(uint16_t(SQL.size()));
  w->WriteWideChars(SQL);
  w->WriteWord(0);
  // The declared width is always 8000 bytes, hence the limit of 4000 characters. A null pointer
  // sends the NULL marker in place of a length, while an empty string would send length 0.
  auto nvarchar = [&](const String* value) {
    w->WriteByte(0);
    w->WriteByte(0);
    w->WriteByte(TDS_NVARCHARTYPE);
    w->WriteWord(8000);
    w->WriteBytes(ClientCollation().Bytes.data(), 5);
    if (value == nullptr) {
      w->WriteWord(TDS_CHARBIN_NULL);
    } else {
      if (value->size() > 4000) throw Exception(u"Procedure name is too long");
      w->WriteWord(uint16_t(value->size() * 2));
      w->WriteWideChars(*value);
    }
  };
  nvarchar(&ProcName);
  WriteIntParam(String(), 0, GroupNumber);
  // An empty schema goes as NULL rather than as an empty name.
  nvarchar(Schema.empty() ? nullptr : &Schema);
  nvarchar(nullptr);
  SendPacket(TDS_PACKET_RPC, 0);
  BeginResponse();
}

// Unlike in SendRPC, a split of 0 means no split at all. With 6 parameters and SplitIndex = 4,
// numbers 0 to 3 follow the version's rule and 4 and 5 go by name; SplitIndex = 9 is cut to 6 and
// leaves no second part.
uint32_t TTDS7CommandContext::SendCursorRPC(uint16_t ProcId, uint16_t OptionFlags, int32_t SplitIndex) {
  JVO_ASSERT(ProcId >= 1 && ProcId <= 15, kUnit);
  BeginRequest();
  LeadingParamCount = 0;
  ReturnStatus = 0;
  WriteProc(ProcId);
  GetWriter()->WriteWord(OptionFlags);
  if (HasUserParams()) {
    std::vector<String> names = Params().ParamNames();
    const int32_t count = Params().ParamCount();
    const bool named = TdsVersion() < kTdsVersion72;
    if (SplitIndex < 1) {
      Params().WriteUserParams(*this, names, 0, count, named);
    } else {
      const int32_t k = std::min(SplitIndex, count);
      Params().WriteUserParams(*this, names, 0, k, named);
      if (k < count) Params().WriteUserParams(*this, names, k, count - k, true);
    }
  }
  SendPacket(TDS_PACKET_RPC, 0);
  // The answer is read to its end here, since the status returned below comes from it; without one
  // the result is the 0 set above.
  ReadResponse();
  return ReturnStatus;
}

void TTDS7CommandContext::SendTransactionRequest(TTDSConnection* Link, TTDSTransactionRequest Request,
                                                 TCRIsolationLevel Isolation, const String& Name,
                                                 const TBytes& Propagation) {
  JVO_ASSERT(Link != nullptr, kUnit);
  Link->Lock();
  // The lock is held until the answer has been read and is released on every way out, so no other
  // holder of it can slip a request in between.
  struct TUnlock {
    TTDSConnection* L;
    ~TUnlock() { L->Unlock(); }
  } unlock{Link};
  if (!Link->IsConnectionFree()) throw Exception(u"Connection is busy with results for another command");
  // Bound only after the busy test, so a refused call leaves this context's link as it was.
  SetLink(Link);
  // The request numbers have a gap: 2, 3 and 4 are refused. Those from trBegin on also need 7.2.
  JVO_ASSERT(Request <= trSave && (Request < 2 || Request > 4), kUnit);
  JVO_ASSERT(Request < trBegin || TdsVersion() >= kTdsVersion72, kUnit);
  // The lengths are checked before BeginRequest, so a refused name or propagation block leaves
  // nothing written.
  if (int32_t(Name.size()) > kMaxTransactionName)
    throw Exception(Format(u"Transaction name is too long: %d characters (at most %d)", int32_t(Name.size()),
                           kMaxTransactionName));
  if (Propagation.size() > 0xFFFF) throw Exception(u"Transaction propagation data is too long");
  BeginRequest();
  TTDSPacketWriter* w = GetWriter();
  w->WriteWord(uint16_t(Request));
  switch (Request) {
    case trGetDTCAddress: w->WriteWord(0); break;
    case trPropagate:
      w->WriteWord(uint16_t(Propagation.size()));
      if (!Propagation.empty()) w->WriteBytes(Propagation.data(), int64_t(Propagation.size()));
      break;
    case trBegin:
      w->WriteByte(TdsIsolationByte(Isolation));
      w->WriteBVarWideString(Name);
      break;
    case trPromote: break;
    case trCommit:
      // An empty name, then flags of 0: no new transaction starts after the commit. The rollback
      // below ends with the same flags byte after its name.
      w->WriteByte(0);
      w->WriteByte(0);
      break;
    case trRollback:
      w->WriteBVarWideString(Name);
      w->WriteByte(0);
      break;
    case trSave: w->WriteBVarWideString(Name); break;
  }
  SendPacket(TDS_PACKET_TM_REQUEST, 0);
  ReadResponse(kMaxTransactionAnswer, u"a transaction request");
}

}  // namespace jvo
