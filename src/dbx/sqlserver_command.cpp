#include "dbx/sqlserver_command.h"

#include <algorithm>
#include <cstring>

#include "access/cr_props.h"
#include "foundation/normalize_bcd.h"
#include "rtl/bcd.h"
#include "rtl/currency.h"
#include "rtl/format.h"
#include "zud/mssql_command_base.h"
#include "zud/mssql_connection.h"
#include "zud/zud_record_set.h"

namespace jvo {

// ---- cursor ----

TSQLServerSQLCursor::~TSQLServerSQLCursor() {
  // What a close did not end first: in a destructor, where no forced unwind
  // can begin (TInDestructor), and an error that ended the session reaches
  // the connection's next call (EndBeforeFree keeps it there).
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    TSQLServerSQLCursor::EndBeforeFree();
  } catch (...) {
  }
}

void TSQLServerSQLCursor::EndBeforeFree() {
  if (FConnection == nullptr || FRecordSet == nullptr) return;
  try {
    EndResponse();
    FRecordSet->Close();
    FRecordSet->UnPrepare();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    FConnection->NoteSwallowed(e);
  }
}

TTDSRecordSet* TSQLServerSQLCursor::TDSRecordSet() const { return static_cast<TTDSRecordSet*>(FRecordSet); }

TData* TSQLServerSQLCursor::CreateData(TCRConnection* connection) {
  TCRRecordSet* rs = connection != nullptr ? connection->GetRecordSetClass()->Create() : new TTDS7RecordSet();
  if (connection != nullptr) rs->SetConnection(connection);
  rs->SetProp(prReadOnly, true);
  return rs;
}

void TSQLServerSQLCursor::GetFieldData(TFieldDesc* field, void* buffer, int32_t* isNull) {
  TCRSQLCursor::GetFieldData(field, buffer, isNull);
  if (*isNull != 0 || !FEnableBCD) return;
  // Money read as a decimal: in the precision and scale the column
  // describes (money 0.1 as 0.1000), as a decimal column reads.
  if (field->FDataType == dtCurrency) {
    double d;
    std::memcpy(&d, buffer, 8);
    const TBcd b = BcdInColumnForm(FloatToBcd(d), GetColPrecision(field), GetColScale(field));
    std::memcpy(buffer, &b, sizeof b);
  } else if (field->FDataType == dtBCD) {
    int64_t raw;
    std::memcpy(&raw, buffer, 8);
    const TBcd b = BcdInColumnForm(CurrencyToBcdRecord(Currency::FromRaw(raw)), GetColPrecision(field),
                                   GetColScale(field));
    std::memcpy(buffer, &b, sizeof b);
  }
}

int32_t TSQLServerSQLCursor::ValueSize(TFieldDesc* field) {
  if (FEnableBCD && (field->FDataType == dtCurrency || field->FDataType == dtBCD)) return int32_t(sizeof(TBcd));
  return TCRSQLCursor::ValueSize(field);
}

uint16_t TSQLServerSQLCursor::ToDataType(uint16_t fldType, uint16_t subType) {
  if (fldType == fldFMTBCD) return FEnableBCD ? dtFMTBCD : dtBCD;
  if (fldType == fldBCD) return dtFMTBCD;
  return TCRSQLCursor::ToDataType(fldType, subType);
}

uint16_t TSQLServerSQLCursor::FromDataType(uint16_t dataType, uint16_t& subType, int32_t length, int32_t scale) {
  subType = 0;
  uint16_t type;
  switch (dataType) {
    case dtCurrency:
      if (FEnableBCD) return fldFMTBCD;
      subType = fldstMONEY;
      return fldFLOAT;
    case dtBCD: return fldFMTBCD;
    case dtFMTBCD: return fldBCD;
    case dtGUID: subType = fldstFIXED; return fldZSTRING;
    case dtXML: subType = fldstWIDEMEMO; return fldBLOB;
    default: type = TCRSQLCursor::FromDataType(dataType, subType, length, scale);
  }
  if (subType == fldstFIXED)
    DbxAssertFailure(u"Subtype fldstFIXED used to detect GUID NULL Value in SetParameter method", kDbxJvoUnit,
                     1350);
  return type;
}

int32_t TSQLServerSQLCursor::GetColPrecision(TFieldDesc* field) {
  if (field->FDataType == dtXML) {
    if (field->FLength > 32766) return 32767;
    if (field->FLength == 0) return 0xFFFF;
    return field->FLength;
  }
  return TCRSQLCursor::GetColPrecision(field);
}

uint16_t TSQLServerSQLCursor::getColumnName(int32_t column, char16_t* buffer, int64_t capacity) {
  CopyStringToBuffer(FieldOf(column)->FName, buffer, capacity);
  return DBXERR_NONE;
}

uint16_t TSQLServerSQLCursor::getColumnLength(int32_t column, int32_t* length) {
  TFieldDesc* field = FieldOf(column);
  if (field->FDataType == dtInt16 && field->FSubDataType != 0) *length = 4;
  else *length = GetColLength(field);
  return DBXERR_NONE;
}

uint16_t TSQLServerSQLCursor::isNullable(int32_t column, int32_t* nullable) {
  TFieldDesc* field = FieldOf(column);
  bool result = true;
  if (FRequiredFields == rfNonAutoInc) result = field->FIsAutoIncrement || !field->FRequired;
  else if (FRequiredFields == rfRequired) result = !field->FRequired;
  *nullable = result ? -1 : 0;
  return DBXERR_NONE;
}

void TSQLServerSQLCursor::SetSQL(const String& text) {
  CloseResult();
  // A statement prepared for another text is released first: the command
  // would otherwise go on running it (a prepared record set is not
  // prepared again). The same text stays prepared.
  if (text != FSQL) RecordSet()->UnPrepare();
  FSQL = text;
  RecordSet()->SetSQL(text);
}

void TSQLServerSQLCursor::DropPendingResults() {
  TTDSRecordSet* rs = TDSRecordSet();
  if (rs == nullptr || rs->Active()) return;  // closing the record set skips them
  TTDSCommand* command = rs->TDSCommand();
  TTDSCommandContext* context = command != nullptr ? command->Context() : nullptr;
  if (context != nullptr && command->LiveLink() != nullptr &&
      (context->ResultEnded() || !context->ResponseDone()))
    rs->SkipResults();
}

void TSQLServerSQLCursor::EndResponse() {
  // A record set still open closes without keeping the results after its
  // own (the reader's close keeps them for GetNextReader): the rest of the
  // response is dropped, and the connection is free for the next command
  // instead of sending it to a connection of its own.
  TTDSRecordSet* rs = TDSRecordSet();
  if (rs != nullptr && rs->Active()) {
    rs->SetProp(prOpenNext, false);
    rs->Close();
  }
  DropPendingResults();
}

uint16_t TSQLServerSQLCursor::close() {
  // The rows of the result that were not read are passed over, as the move
  // to the next result passes over them: the results after it stay in
  // place for GetNextReader (closing the record set alone would drop the
  // rest of the response).
  try {
    TTDSRecordSet* rs = TDSRecordSet();
    if (FConnection != nullptr && rs->Active()) {
      rs->SkipRestOfResult();
      if (rs->HasNextResult()) rs->SetProp(prOpenNext, true);
    }
  } catch (const Exception& e) {
    StoreError(e);
    KeepLinkFailure(e);
    // (the host's close of a reader reports nothing)
    if (FConnection != nullptr) FConnection->NoteSwallowed(e);
  }
  return TCRSQLCursor::close();
}

void TSQLServerSQLCursor::PassedLastRow() {
  TTDSRecordSet* rs = TDSRecordSet();
  if (rs == nullptr) return;
  rs->RaiseHeldFailure();
  // Rows that a failed link cut (another call lost the rest of the answer
  // on the way) did not end: the reader says why, not 10.
  TTDSCommand* cmd = rs->TDSCommand();
  TTDSConnection* link = cmd != nullptr ? cmd->GetProtocol() : nullptr;
  String text;
  if (link != nullptr && cmd->Context()->GetLink() == link && cmd->Context()->CutInResult() &&
      link->LastingFailure(text))
    throw Exception(text);
}

bool TSQLServerSQLCursor::LinkFailed() {
  TTDSRecordSet* rs = TDSRecordSet();
  TTDSConnection* link = rs != nullptr && rs->TDSCommand() != nullptr ? rs->TDSCommand()->GetProtocol() : nullptr;
  String text;
  int32_t code = 0;
  // (A link the client gave up after a failure, as a response cut short,
  // has failed for good as well.)
  return link != nullptr &&
         (link->Failure(text, code) || (link->GetTransport() == nullptr && !link->ClosedReason().empty()));
}

bool TSQLServerSQLCursor::HoldsResults() {
  if (TMemSQLCursor::HoldsResults()) return true;
  TTDSRecordSet* rs = TDSRecordSet();
  TTDSCommand* cmd = rs != nullptr ? rs->TDSCommand() : nullptr;
  return cmd != nullptr && cmd->LiveLink() != nullptr && (!cmd->Context()->ResponseDone() || rs->HasNextResult());
}

void TSQLServerSQLCursor::LeaveSession() {
  // A connection of the command's own (beside another command's reader)
  // ends with the connection's session: its reader reads nothing more.
  TTDSRecordSet* rs = TDSRecordSet();
  TTDSCommand* cmd = rs != nullptr ? rs->TDSCommand() : nullptr;
  if (cmd != nullptr && cmd->FSavedConnection != nullptr) cmd->ReleaseConnection();
}

bool TSQLServerSQLCursor::ResultsCut(String& Text) {
  TTDSRecordSet* rs = TDSRecordSet();
  TTDSCommand* cmd = rs != nullptr ? rs->TDSCommand() : nullptr;
  TTDSConnection* link = cmd != nullptr ? cmd->GetProtocol() : nullptr;
  // (Whichever call met the failure first: a response lost on the way,
  // whose rest the reading gave up, stays cut as well.)
  return link != nullptr && cmd->Context()->GetLink() == link &&
         (!cmd->Context()->ResponseDone() || cmd->Context()->ResponseCut()) && link->LastingFailure(Text);
}

void TSQLServerSQLCursor::BeforeExecute() {
  DropPendingResults();
  TCRCommand* command = RecordSet()->GetCommand();
  if (command->GetPrepared()) return;
  if (FIsStoredProc) command->CreateProcCall(FSQL, false, false);
  RecordSet()->SetProp(prCommandTimeout, Connection() != nullptr ? Connection()->FCommandTimeout : 0);
}

uint16_t TSQLServerSQLCursor::Execute(bool& noResult) {
  RecordSet()->SetProp(prOpenNext, true);
  const uint16_t status = TCRSQLCursor::Execute(noResult);
  try {
    if (!TDSRecordSet()->HasNextResult()) RecordSet()->SetProp(prOpenNext, false);
  } catch (const Exception& e) {
    if (status == DBXERR_NONE) return GetError(e);
  }
  return status;
}

uint16_t TSQLServerSQLCursor::Prepare() {
  // A procedure is called by its name with its parameters at every execute
  // (BeforeExecute builds the call), Prepared or not: there is no statement
  // to prepare, and preparing the bare name would run it without them.
  if (FIsStoredProc) return DBXERR_NONE;
  try {
    if (FPrepared) RecordSet()->SetProp(prCommandTimeout, Connection() != nullptr ? Connection()->FCommandTimeout : 0);
    if (FDescribeParams) RecordSet()->SetProp(prUseDescribeParams, true);
  } catch (const Exception& e) {
    return GetError(e);
  }
  return TCRSQLCursor::Prepare();
}

// ---- command ----

TCRSQLCursor* TSQLServerSQLCommand::CreateCursor(TCRSQLConnection* connection) {
  auto cursor = std::make_unique<TSQLServerSQLCursor>(connection->FIdeVer);
  cursor->Init(connection->GetInternalConnection());
  cursor->SetConnection(connection);
  return cursor.release();
}

void TSQLServerSQLCommand::Init() {
  TCRSQLCommand::Init();
  TCRRecordSet* rs = FSQLCursor->RecordSet();
  TSQLServerSQLConnection* c = Connection();
  rs->SetProp(prFlatBuffers, !c->FFetchAll);
  rs->SetProp(prMSUseUnicode, c->FUseUnicode);
  rs->SetProp(prMSWideMemos, c->FUseUnicodeMemo);
  // A batch's statement counts and server errors are results of their own,
  // reached one by one through getNextCursor.
  rs->SetProp(prStatementResults, true);
  TSQLServerSQLCursor* cursor = Cursor();
  cursor->FRequiredFields = c->FRequiredFields;
  cursor->FBCDPrecision = c->FBCDPrecision;
  cursor->FBCDScale = c->FBCDScale;
  cursor->FDescribeParams = c->FDescribeParams;
}

int32_t TSQLServerSQLCommand::ServerMajorVersion() const {
  TSQLServerSQLConnection* owner = Cursor()->Connection();  // null once the connection is gone
  TMSSQLConnection* inner = owner != nullptr ? owner->GetMSConnection() : nullptr;
  return inner != nullptr ? inner->ServerMajorVer() : 0;
}

uint16_t TSQLServerSQLCommand::getRowsAffected(int64_t* rows) {
  auto* command = dynamic_cast<TSqlCommand*>(DataCommand());
  if (command == nullptr) return TCRSQLCommand::getRowsAffected(rows);
  *rows = command->GetRowsAffected();
  if (*rows < -1) *rows = -1;
  return DBXERR_NONE;
}

uint16_t TSQLServerSQLCommand::SetOption(int32_t code, int32_t value) {
  if (code == eCommStoredProc) FSQLCursor->RecordSet()->SetProp(prIsStoredProc, value != 0);
  return TCRSQLCommand::SetOption(code, value);
}

uint16_t TSQLServerSQLCommand::setParameter(uint16_t number, uint16_t childPosition, uint8_t direction,
                                            uint16_t fldType, uint16_t subType, int32_t precision, int32_t scale,
                                            int32_t length, const void* buffer, int32_t isNull) {
  const uint16_t status = TCRSQLCommand::setParameter(number, childPosition, direction, fldType, subType, precision,
                                                      scale, length, buffer, isNull);
  if (isNull == 1) {
    // A null decimal is declared of its described precision and scale too
    // (none described: the scale of an earlier value is not kept).
    TParamDesc* p = Params().Items(number - 1);
    if (p->GetDataType() == dtBCD || p->GetDataType() == dtFMTBCD) {
      p->SetDataType(dtFMTBCD);
      const bool described = precision > 0 && precision <= 38;
      if (described) p->SetSize(precision);
      p->SetScale(described ? std::clamp(scale, 0, precision) : 0);
    }
  }
  return status;
}

uint16_t TSQLServerSQLCommand::SetParamValue(TParamDesc* p, uint16_t fldType, uint16_t subType, int32_t precision,
                                             int32_t scale, int32_t length, const void* buffer) {
  switch (p->GetDataType()) {
    case dtInt8:
      // SQL Server's tinyint is unsigned: a signed 8-bit value goes as
      // smallint, so that negative values arrive.
      p->SetDataType(dtInt16);
      p->SetValue(int32_t(*static_cast<const int8_t*>(buffer)));
      return DBXERR_NONE;
    case dtInt64: {
      if (fldType == fldUINT32) {
        // An unsigned 32-bit value (4 bytes) goes as bigint.
        uint32_t u;
        std::memcpy(&u, buffer, 4);
        p->SetValue(static_cast<long long>(u));
        return DBXERR_NONE;
      }
      int64_t v;
      std::memcpy(&v, buffer, 8);
      p->SetValue(static_cast<long long>(v));
      return DBXERR_NONE;
    }
    case dtBCD:
    case dtFMTBCD: {
      // A decimal goes as DECIMAL(p,s) of its described precision and
      // scale (the value's own where none was described), widened to hold
      // the value whole: the server computes with it as a decimal, never
      // in integer or money arithmetic (5 / 2 is 2.5).
      TBcd b;
      if (!ReadParamBcd(p, buffer, precision, scale, b)) return DBXERR_NONE;
      const String text = BcdToStr(b);
      int32_t whole = 0;  // digits before the point, leading zeros left out
      bool leading = true;
      for (const char16_t c : text) {
        if (c == u'.') break;
        if (c < u'0' || c > u'9' || (leading && c == u'0')) continue;
        leading = false;
        ++whole;
      }
      const int32_t s = std::clamp(std::max(scale, BcdScale(b)), 0, 38);
      int32_t pr = precision > 38 ? whole + s : std::max(precision, whole + s);
      pr = std::clamp(pr, std::max(s, 1), 38);
      TBcd out;
      p->SetDataType(dtFMTBCD);
      p->SetSize(pr);
      p->SetScale(s);
      if (whole + s <= 38 && NormalizeBcd(b, out, pr, s)) p->SetValue(Variant(out));
      else p->SetValue(text);  // past 38 digits: the writer refuses it by name
      return DBXERR_NONE;
    }
    case dtString:
    case dtWideString: {
      const uint16_t status = TCRSQLCommand::SetParamValue(p, fldType, subType, precision, scale, length, buffer);
      if (status == DBXERR_NONE && (p->GetParamType() == pdOutput || p->GetParamType() == pdInputOutput))
        p->SetSize(8000);
      return status;
    }
    default: return TCRSQLCommand::SetParamValue(p, fldType, subType, precision, scale, length, buffer);
  }
}

uint16_t TSQLServerSQLCommand::getNextCursor(TCRSQLCursor** cursor) {
  *cursor = nullptr;
  // Results that did not end never say they did: the rest of an answer
  // that a cancelled call gave up, the results of a session that ended (no
  // results of the new one) and results cut by a link that failed (met by
  // a call of the command or its reader, or by another call waiting for the
  // rest) fail every call with their reason, until the command runs again.
  // 100 is the end of results the server sent whole.
  if (FSQLCursor->FEnded != TMemSQLCursor::ceNone) return FSQLCursor->GetError(Exception(FSQLCursor->EndedText()));
  // (A server's error that a row met before the link failed is the
  // reader's: the move to the next result fails with its text alone.)
  if (FSQLCursor->FLastingFailure) {
    try {
      std::rethrow_exception(FSQLCursor->FLastingFailure);
    } catch (const Exception& e) {
      return FSQLCursor->GetError(Exception(e.Message()));
    }
  }
  TTDSRecordSet* rs = Cursor()->TDSRecordSet();
  bool more = false;
  try {
    // Rows of the current result that were not read are passed over: the
    // next result follows them.
    if (rs->Active()) rs->SkipRestOfResult();
    more = rs->HasNextResult();
  } catch (const Exception& e) {
    FSQLCursor->KeepLinkFailure(e);
    return FSQLCursor->GetError(e);
  }
  if (!more) {
    if (String text; Cursor()->ResultsCut(text)) return FSQLCursor->GetError(Exception(text));
    return DBXERR_NORESULTSET;
  }
  try {
    TSQLServerSQLCursor* c = Cursor();
    c->DropRowBuffer();
    // The next result of the same response: a result set, or a statement
    // that gave a count (no cursor; getRowsAffected answers it). Statements
    // without a count (SET) are passed over; a server error of a statement
    // is this call's failure, and the results after it follow. A stored
    // procedure's own statements' counts are no results of their own: after
    // a failure they are passed over as they are without one.
    auto* command = dynamic_cast<TSqlCommand*>(DataCommand());
    const bool counts = !IsStoredProcCall();
    for (int passed = 0; !rs->CheckNextResult(); ++passed) {
      if (passed > 65535) throw Exception(u"The response does not move to its next result");
      const bool last = !rs->HasNextResult();
      if (last) rs->SetProp(prOpenNext, false);
      if (counts && command != nullptr && command->GetRowsAffected() >= 0) return DBXERR_NONE;
      if (last) return DBXERR_NORESULTSET;
    }
    if (rs->Active()) {
      // The rows of the result before go first: their blocks are laid out
      // for its records, and the next result's may be longer.
      rs->FreeData();
      rs->ClearFields();
      rs->InitFields();
      rs->InitData();
      // As an open fetches: every row, or the first block of a forward-only
      // result (whose one block the reader's moves refill).
      if (rs->FFetchAll)
        rs->FetchAll();
      else
        rs->Fetch(false);
      rs->SetToBegin();
    } else {
      // The earlier results had no rows: the record set opens on the
      // result already described.
      rs->GetCommand()->FCommandType = ctCursor;
      rs->Open();
    }
    if (!rs->HasNextResult()) rs->SetProp(prOpenNext, false);
  } catch (const Exception& e) {
    FSQLCursor->KeepLinkFailure(e);
    return FSQLCursor->GetError(e);
  }
  *cursor = FSQLCursor.get();
  return DBXERR_NONE;
}

uint16_t TSQLServerSQLCommand::close() {
  try {
    Cursor()->EndResponse();
  } catch (const Exception& e) {
    return FSQLCursor->GetError(e);
  }
  if (FSQLCursor->FPrepared && !FSQLCursor->FIsStoredProc) {
    try {
      FSQLCursor->RecordSet()->UnPrepare();
    } catch (const Exception& e) {
      return FSQLCursor->GetError(e);
    }
  }
  return TCRSQLCommand::close();
}

void TSQLServerSQLCommand::ParamToString(TParamDesc& param, String& typeName, String& valueText) {
  const uint16_t dataType = param.GetDataType();
  const char16_t* name = nullptr;
  switch (dataType) {
    case dtBCD: name = u"BCD"; break;
    case dtFMTBCD: name = u"FMTBCD"; break;
    case dtBytes: name = u"Bytes"; break;
    case dtVarBytes: name = u"VarBytes"; break;
    case dtGUID: name = u"Guid"; break;
    case dtXML: name = u"XML"; break;
    default: TCRSQLCommand::ParamToString(param, typeName, valueText); return;
  }
  typeName = name;
  const Variant value = param.GetValue();
  if (param.GetNull() || value.IsNull() || value.IsEmpty()) {
    valueText = u"<NULL>";
    return;
  }
  valueText.clear();
  if (dataType == dtBytes || dataType == dtVarBytes) {
    const size_t n = value.IsArray() ? value.AsBytes().size() : value.AsAnsiString().size();
    valueText = u"<" + typeName + u":" + IntToStr(int64_t(n)) + u">";
  } else if (dataType != dtXML) {
    valueText = value.AsString();
  }
}

}  // namespace jvo
