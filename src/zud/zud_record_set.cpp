#include "zud/zud_record_set.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "memdata/block_manager.h"
#include "rtl/format.h"
#include "zud/mssql_connection.h"
#include "zud/mssql_errors.h"
#include "zud/type_mapping.h"
#include "zud/zud_link.h"
#include "zud/zud_procedure_call.h"
#include "zud/zud_row_reader.h"

namespace jvo {

namespace {

// Column flags as servers send them.
constexpr uint16_t kColNullable = 0x0001;
constexpr uint16_t kColUpdatable = 0x000C;
constexpr uint16_t kColIdentity = 0x0010;
constexpr uint16_t kColHidden = 0x2000;
constexpr uint16_t kColKey = 0x4000;

struct TLinkUnlock {
  TTDSConnection* Link;
  ~TLinkUnlock() { Link->Unlock(); }
};

}  // namespace

// ---- TTDSRecordSet ----

TTDSRecordSet::TTDSRecordSet() { FFetchAll = true; }

TTDSRecordSet::~TTDSRecordSet() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    Close();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
}

void TTDSRecordSet::SetCommand(TCRCommand* value) {
  TSqlRecordSet::SetCommand(value);
  FTDSCommand = dynamic_cast<TTDSCommand*>(value);
}

void TTDSRecordSet::InternalPrepare() {
  InitCommandCursor();
  TSqlRecordSet::InternalPrepare();
  if (FExecuteCommand)
    FTDSCommand->FCommandType = FTDSCommand->Context()->Columns.empty() ? ctStatement : ctCursor;
}

void TTDSRecordSet::InternalUnPrepare() {
  TSqlRecordSet::InternalUnPrepare();
  FTDSCommand->SetCursorState(csInactive);
  FTDSCommand->FCommandType = ctUnknown;
}

void TTDSRecordSet::InternalOpen(bool disableInitFields) { TSqlRecordSet::InternalOpen(disableInitFields); }

void TTDSRecordSet::ExecCommand(int32_t iters, int32_t offset) {
  if (!FExecuteCommand) return;
  if (!FPrepared && !FTDSCommand->HasResultSet()) InitCommandCursor();
  TSqlRecordSet::ExecCommand(iters, offset);
  FTDSCommand->FCommandType = FTDSCommand->HasResultSet() ? ctCursor : ctStatement;
  if (FTDSCommand->FCommandType == ctStatement) FTDSCommand->SetCursorState(csInactive);
}

void TTDSRecordSet::InitFieldDescsFromResult() {
  TTDSCommandContext& c = *FTDSCommand->Context();
  if (!TakeKeptFields(c)) {
    FKept.Parked.clear();
    FKept.Made.clear();
    FKept.Names.clear();
    std::vector<int32_t> columnOf;
    TCRTablesInfo* tables = TablesInfo();
    tables->BeginUpdate();
    try {
      FFields.Reserve(int(c.Columns.size()));
      for (size_t i = 0; i < c.Columns.size(); ++i) {
        TFieldDesc* field = GetFieldDescType()->Create(RecordSetClass());
        try {
          RequestFieldsInfo(field, int32_t(i));
        } catch (...) {
          delete field;
          throw;
        }
        if (field != nullptr) {
          FFields.Add(field);
          columnOf.push_back(int32_t(i));
        }
      }
    } catch (...) {
      tables->EndUpdate();
      throw;
    }
    tables->EndUpdate();
    if (FFields.Count() == 0) {
      SkipResults();
      DatabaseError(u"SQL statement doesn't return rows");
    }
    KeepMadeFields(c, std::move(columnOf));
  }
  TCRConnection* connection = GetConnection();
  FillTablesInfoFromSQL(this, connection != nullptr ? connection->FDatabase : String());
}

void TTDSRecordSet::KeepMadeFields(const TTDSCommandContext& c, std::vector<int32_t>&& columnOf) {
  if (!c.TableNames.empty()) return;
  for (const TTDSFieldInfo& column : c.Columns)
    if (column.TableNumber != 0) return;
  FKept.Columns = c.Columns;
  FKept.Mapping = FieldMapping();
  FKept.ColumnOf = std::move(columnOf);
  FKept.Made.assign(FFields.begin(), FFields.end());
}

bool TTDSRecordSet::TakeKeptFields(const TTDSCommandContext& c) {
  if (FKept.Parked.empty() || FFields.Count() != 0 || FKept.Columns != c.Columns || FKept.Mapping != FieldMapping())
    return false;
  FFields.Reserve(int(FKept.Parked.size()));
  // The same columns give the same names: those the check gave the fields
  // last time stand.
  const bool named = !FOnGetCachedFields && FKept.Names.size() == FKept.Parked.size();
  for (size_t i = 0; i < FKept.Parked.size(); ++i) {
    TFieldDesc* f = FKept.Parked[i].get();
    const TTDSFieldInfo& column = c.Columns[size_t(FKept.ColumnOf[i])];
    RefreshKeptField(f, column);
    if (named) {
      f->FName = FKept.Names[i].Name;
      f->FReserved = FKept.Names[i].Reserved;
    }
    if (column.IsTimestamp) FMadeTimestampField = true;
    FFields.Add(f);
    FKept.Parked[i].release();
  }
  FKept.Parked.clear();
  FKept.Made.assign(FFields.begin(), FFields.end());
  FKept.Taken = true;
  FFieldNamesChecked = named;
  return true;
}

void TTDSRecordSet::InternalInitFieldDescs() {
  FKept.Taken = false;
  TSqlRecordSet::InternalInitFieldDescs();
  // Kept from the second run on: a command run once pays nothing for it
  // (fields made anew leave no names kept, see InitFieldDescsFromResult).
  if (!FKept.Taken || FFieldNamesChecked || !FAutoInitFields) return;
  FKept.Names.clear();
  if (size_t(FFields.Count()) != FKept.Made.size() || !std::equal(FFields.begin(), FFields.end(), FKept.Made.begin()))
    return;
  FKept.Names.reserve(FKept.Made.size());
  for (TFieldDesc* f : FKept.Made) FKept.Names.push_back({f->FName, f->FReserved});
}

void TTDSRecordSet::ClearFields() {
  // Park the fields only when they are still exactly the ones made from
  // the result (nothing added, removed or replaced since).
  const bool park = !FKept.Made.empty() && FKept.Parked.empty() && size_t(FFields.Count()) == FKept.Made.size() &&
                    std::equal(FFields.begin(), FFields.end(), FKept.Made.begin());
  FKept.Made.clear();
  if (park) {
    // All at once: taking them one at a time from the front moved the rest
    // of the list each time, the square of the columns of a wide result.
    FKept.Parked.reserve(size_t(FFields.Count()));
    for (TFieldDesc* f : FFields.ExtractAll()) FKept.Parked.emplace_back(f);
  }
  TSqlRecordSet::ClearFields();
}

void TTDSRecordSet::CreateFieldDescs() {
  TTDSCommand* cmd = FTDSCommand;
  if (!FExecuteCommand) cmd->FCommandType = ctCursor;
  if (cmd->FCommandType == ctUnknown) {
    // Fields before an execution: a plain statement runs with TOP 0; a
    // procedure call runs once, and its results wait for the open that
    // follows, so that it is never executed a second time.
    const bool procedure = cmd->FIsSProc || IsProcCallSQL(cmd->SQL());
    cmd->FMetadataOnly = true;
    try {
      ExecCommand(1, 0);
    } catch (...) {
      cmd->FMetadataOnly = false;
      throw;
    }
    cmd->FMetadataOnly = false;
    InitFieldDescsFromResult();
    if (procedure && cmd->GetCursorState() == csExecuted) return;
    SkipResults();
    if (!FPrepared) cmd->SetCursorState(csInactive);
  } else if (FExecuteCommand) {
    InitFieldDescsFromResult();
  }
}

void TTDSRecordSet::Reopen() {
  StopBackgroundFetch();
  SkipResults();
  FFetchStarted = false;
  TSqlRecordSet::Reopen();
}

void TTDSRecordSet::InternalClose() {
  // A background fetch ends before its rows are skipped.
  StopBackgroundFetch();
  TTDSCommand* cmd = FTDSCommand;
  if (cmd != nullptr) {
    try {
      if (cmd->FOpenNext)
        SkipResult(true);
      else
        SkipResults();
    } catch (const abi::__forced_unwind&) {
      // A host thread cancelled while the rest is passed over: the link is
      // given up, and the command is left closed, so that its next
      // execution runs (or fails with the link's failure), never finds it
      // still fetching and sends nothing.
      cmd->SetCursorState(csInactive);
      if (!FPrepared) cmd->FCommandType = ctUnknown;
      cmd->Close();
      throw;
    } catch (const std::exception& e) {
      if (!LeaveTimedOutResponse(e)) throw;
    }
    cmd->SetCursorState(csInactive);
    if (!FPrepared) cmd->FCommandType = ctUnknown;
    cmd->Close();
  }
  FFetchStarted = false;
  TSqlRecordSet::InternalClose();
}

void TTDSRecordSet::Disconnect() {
  StopBackgroundFetch();
  SkipResults();
  TSqlRecordSet::Disconnect();
  const TCursorState s = FTDSCommand->GetCursorState();
  if (s == csFetching || s == csFetchingAll) FTDSCommand->SetCursorState(csFetched);
}

bool TTDSRecordSet::CanDisconnect() {
  return TSqlRecordSet::CanDisconnect() && !FTDSCommand->Context()->ResultEnded();
}

bool TTDSRecordSet::RowsReturn() {
  if (FTDSCommand->FCommandType == ctUnknown) return FTDSCommand->HasResultSet();
  return TSqlRecordSet::RowsReturn();
}

bool TTDSRecordSet::HasNextResult() { return FTDSCommand->Context()->ResultEnded(); }

bool TTDSRecordSet::CheckNextResult() {
  TTDSCommandContext& c = *FTDSCommand->Context();
  TTDSConnection* link = FTDSCommand->LiveLink();
  if (link == nullptr) {
    c.ForgetNextResult();  // the link is gone: nothing more can be read
    return false;
  }
  link->Lock();
  TLinkUnlock unlock{link};
  c.Reset();
  try {
    c.ProcessTokens();
  } catch (const std::exception& e) {
    // The next result did not start within the time-out: the request is
    // cancelled (or the link closed) before the time-out is reported, so
    // that nothing of this answer is left for the next request.
    if (FTDSCommand->IsTimeout(e) && FTDSCommand->CancelAfterTimeout()) {
      FTDSCommand->SetCursorState(csFetched);
      FTDSCommand->RaiseTimeout();
    }
    throw;
  }
  const bool result = FTDSCommand->HasResultSet();
  if (result) FTDSCommand->SetCursorState(csExecuted);
  return result;
}

void TTDSRecordSet::RaiseHeldFailure() {
  TTDSCommandContext& c = *FTDSCommand->Context();
  if (!c.FailureHeld()) return;
  TTDSConnection* link = FTDSCommand->LiveLink();
  if (link == nullptr) {
    c.ForgetNextResult();  // the link is gone: its messages go nowhere
    return;
  }
  link->Lock();
  TLinkUnlock unlock{link};
  c.RaiseHeldFailure();
}

void TTDSRecordSet::AssignToNextResult() { throw Exception(u"Not implemented yet"); }

void TTDSRecordSet::SkipResult(bool quiet) {
  TTDSCommand* cmd = FTDSCommand;
  if (cmd == nullptr) return;
  TTDSCommandContext& c = *cmd->Context();
  TTDSConnection* link = FTDSCommand->LiveLink();
  if (link == nullptr) return;
  bool readToEnd = false;
  {
    link->Lock();
    TLinkUnlock unlock{link};
    if (!quiet) {
      // The rest of the response: one still arriving is cancelled first,
      // inside a result set or between two (the server stops producing the
      // later results); whatever came is read through to the
      // acknowledgement (SkipResponse, then SkipResults' token loop), so
      // that the session's tokens of the rest are applied.
      if (!c.ResponseDone() && !c.GetResponseComplete() && link->SupportsCancel()) c.SendAttention();
      if (!c.ResponseDone()) c.SkipResponse();
    } else if (c.RowAvailable()) {
      c.PassOverRows();
    }
    readToEnd = c.ResponseDone();
  }
  // A connection of the command's own goes once its response is read to the
  // end, not once it has all arrived: what arrived may still hold results
  // (a failed statement, the return status, output parameters), and a
  // failure held for the next result is raised through it.
  // A prepared command gives it back too: it prepares again on the
  // connection's own session when it next runs.
  if (readToEnd && !c.FailureHeld() && link->IsConnectionFree()) cmd->ReleaseConnection();
}

void TTDSRecordSet::SkipRestOfResult() {
  TTDSCommandContext& c = *FTDSCommand->Context();
  if (FTDSCommand->LiveLink() == nullptr || !c.RowAvailable()) return;
  try {
    SkipResult(true);
  } catch (const std::exception& e) {
    if (FTDSCommand->IsTimeout(e) && FTDSCommand->CancelAfterTimeout()) {
      FTDSCommand->SetCursorState(csFetched);
      FTDSCommand->RaiseTimeout();
    }
    throw;
  }
  FetchEnd(false);
}

void TTDSRecordSet::SkipResults() {
  TTDSCommand* cmd = FTDSCommand;
  if (cmd == nullptr) return;
  TTDSCommandContext& c = *cmd->Context();
  bool timedOut = false;
  try {
    while (cmd->LiveLink() != nullptr && (!c.ResponseDone() || c.AttentionSent())) {
      if (!c.AttentionSent()) SkipResult(false);
      TTDSConnection* link = cmd->LiveLink();
      if (link == nullptr || (c.ResponseDone() && !c.AttentionSent())) break;
      link->Lock();
      TLinkUnlock unlock{link};
      if (c.AttentionSent())
        SkipToAttentionAnswer();
      else
        c.SkipResponse();
    }
  } catch (const std::exception& e) {
    if (!LeaveTimedOutResponse(e)) throw;
    timedOut = true;
  }
  c.ResetAll();
  if (cmd->FSavedConnection != nullptr) cmd->ReleaseConnection();
  // The exchange ended with the cancel or the link closed. A close reports
  // nothing: the command's next execute reports the time-out instead of
  // running its statement (see TTDSCommand::FTimeoutUntold).
  if (timedOut) {
    cmd->SetCursorState(cmd->FPrepared ? csPrepared : csInactive);
    cmd->FTimeoutUntold = true;
  }
}

bool TTDSRecordSet::LeaveTimedOutResponse(const std::exception& e) {
  TTDSCommand* cmd = FTDSCommand;
  TTDSConnection* link = cmd->LiveLink();
  if (link == nullptr) return false;
  // Without a command time-out the close waited for the acknowledgement of
  // its cancel as long as the link's grace for it (LimitAckWait).
  const auto* tds = dynamic_cast<const ETDSError*>(&e);
  const bool graceOut = tds != nullptr && tds->LinkErrorCode == EAGAIN && link->ClockExpired();
  if (!cmd->IsTimeout(e) && !graceOut) return false;
  TTDSCommandContext& c = *cmd->Context();
  if (c.AttentionSent() && link->AckDue()) {
    link->Lock();
    TLinkUnlock unlock{link};
    c.LeaveAttention();
    // The link goes on: its next request reads up to the acknowledgement.
    cmd->FTimeoutCancelled = true;
  } else {
    cmd->CancelAfterTimeout();
    c.ResetAll();
  }
  cmd->SetCursorState(csFetched);
  return true;
}

void TTDSRecordSet::SkipToAttentionAnswer() {
  // The answer to an attention is a message of its own after the end of the
  // cancelled response; the token loop follows the stream to it, dropping
  // rows. Server errors of the cancelled rest are dropped with it; a failure
  // of the link ends the close.
  TTDSCommandContext& c = *FTDSCommand->Context();
  while (c.AttentionSent()) {
    try {
      c.ProcessResponse();
    } catch (const ETDSError& e) {
      if (e.LinkErrorCode != 0) throw;
    }
  }
}

// ---- fetching ----

void TTDSRecordSet::TRecordSink::Prepare() {
  Stores.assign(ColumnFields.size(), {});
  for (size_t i = 0; i < ColumnFields.size(); ++i) {
    TColumnStore& s = Stores[i];
    s.SlotEnd = i < ColumnSlotEnd.size() ? ColumnSlotEnd[i] : uint32_t(ColumnSlots.size());
    const uint32_t slotBegin = i == 0 ? 0 : Stores[i - 1].SlotEnd;
    if (ColumnFields[i].empty()) continue;
    PrepareFieldStore(Copy, ColumnFields[i].front(), s.First);
    s.More = ColumnFields[i].size() > 1;
    s.Slow = s.More || s.SlotEnd != slotBegin;
    s.Direct = !s.Slow && s.First.Field != nullptr && s.First.Kind != 0 && s.First.Inline != kInlineNone;
  }
  StoresFor = Copy.Columns->data();
}

void TTDSRecordSet::TRecordSink::PutFieldsValue(size_t Column, bool IsNull, const uint8_t* Data, size_t Size) {
  PutFieldBytes(Copy, Stores[Column].First, Record, IsNull, Data, Size);
  const std::vector<TFieldDesc*>& fields = ColumnFields[Column];
  for (size_t k = 1; k < fields.size(); ++k) PutColumnBytes(Copy, fields[k], Record, IsNull, Data, Size);
}

TTDSPieceTarget* TTDSRecordSet::TRecordSink::PieceTarget(size_t Column) {
  if (Column < Stores.size()) ClearSlotsTo(Stores[Column].SlotEnd);
  if (Column >= InPieces.size() || !InPieces[Column]) return nullptr;
  Pieces.Setup(Copy, ColumnFields[Column].front(), Record);
  return &Pieces;
}

void TTDSRecordSet::PrepareSink() {
  TTDSCommandContext& c = *FTDSCommand->Context();
  FSink.Copy.Data = this;
  FSink.Copy.Columns = &c.Columns;
  FSink.Copy.CharConversion = c.CharConversion;
  FSink.Copy.MaxTimestamp = nullptr;
  FSink.ColumnFields.assign(c.Columns.size(), {});
  FSink.InPieces.assign(c.Columns.size(), false);
  for (TFieldDesc* f : FFields) {
    if (f == nullptr || f->FFieldDescKind != fdkData || f->FActualFieldNo < 0) continue;
    if (size_t(f->FActualFieldNo) >= c.Columns.size()) throw Exception(u"Field index out of range");
    FSink.ColumnFields[size_t(f->FActualFieldNo)].push_back(f);
    if (!FMadeTimestampField) continue;
    auto* sf = dynamic_cast<TSqlFieldDesc*>(f);
    if (sf != nullptr && sf->FIsTimestamp && FSink.Copy.MaxTimestamp == nullptr) {
      if (auto* t = dynamic_cast<TSqlTableInfo*>(sf->FTableInfo)) FSink.Copy.MaxTimestamp = &t->FMaxTimestamp;
    }
  }
  for (size_t i = 0; i < c.Columns.size(); ++i) {
    const std::vector<TFieldDesc*>& fields = FSink.ColumnFields[i];
    FSink.InPieces[i] = fields.size() == 1 && TTDSBlobPieces::Accepts(c.Columns[i], fields.front());
  }
  // The complex slots: by the column that writes them, or nulled as each
  // record is taken (fields no column feeds). Every slot the release reads
  // is in one of the lists.
  FSink.UnfedSlots.clear();
  FSink.ColumnSlots.clear();
  FSink.ColumnSlotEnd.assign(c.Columns.size(), 0);
  bool fed = false;
  for (TFieldDesc* f : FFields) {
    if (!IsFillSlotField(f)) continue;
    const bool byColumn = f->FFieldDescKind == fdkData && f->FActualFieldNo >= 0;
    if (!byColumn) FSink.UnfedSlots.push_back(f->FOffset);
    fed = fed || byColumn;
  }
  for (size_t i = 0; fed && i < c.Columns.size(); ++i) {
    for (TFieldDesc* f : FSink.ColumnFields[i])
      if (IsFillSlotField(f)) FSink.ColumnSlots.push_back(f->FOffset);
    FSink.ColumnSlotEnd[i] = uint32_t(FSink.ColumnSlots.size());
  }
  FSink.Cleared = 0;
  FSink.Prepare();
}

bool TTDSRecordSet::RowWaiting() {
  TTDSCommandContext& c = *FTDSCommand->Context();
  if (FTDSCommand->LiveLink() == nullptr) return false;
  // After a move to the next result the reader stands at its description.
  while (c.Position() == TTDSResponseState::Idle && !c.ResponseDone() && !c.Columns.empty()) {
    const TTDSFieldInfo* before = c.Columns.data();
    c.ProcessTokens();
    if (c.Columns.data() != before && !c.RowAvailable()) break;
  }
  // No row and nothing left to read: the response must have shown its end
  // (its last packet may have come after the token loop stopped).
  if (!c.RowAvailable()) c.CheckResponseEnd();
  return c.RowAvailable();
}

bool TTDSRecordSet::InitFetch(bool backwards) {
  if (!FFetchStarted) {
    FFetchStarted = true;
    FDynamicFetchStarted = false;
    AllocFetchBuffer();
    FLastFetchBack = false;
    FBookmarkValue = 1;
    FBookmarkSize = 8;
    for (TFieldDesc* f : FFields) {
      if (!FMadeTimestampField) break;
      auto* sf = dynamic_cast<TSqlFieldDesc*>(f);
      if (sf != nullptr && sf->FIsTimestamp)
        if (auto* t = dynamic_cast<TSqlTableInfo*>(sf->FTableInfo)) t->FMaxTimestamp = 0;
    }
  }
  PrepareSink();
  if (CheckCursorFetch()) return false;
  return FetchRows(FFetchRows, backwards) != 0;
}

int32_t TTDSRecordSet::FetchRows(int32_t, bool backwards) {
  if (FTDSCommand->LiveLink() != nullptr && RowWaiting()) return 1;
  FetchEnd(backwards);
  // A result without (more) rows ends as one whose last row a block took
  // (FetchBlock): a connection of the command's own goes once the response
  // is read to its end.
  SkipResult(true);
  return 0;
}

void TTDSRecordSet::FetchBlock(TBlockHeader* block, bool backwards, int& rowsObtained) {
  rowsObtained = 0;
  TTDSCommandContext& c = *FTDSCommand->Context();
  // A forward-only record set holds one block: rows with long values end it
  // once they hold kLongBytesPerBlock, so that memory stays within a few
  // rows of the result instead of a block of them.
  FSink.LongBytes = 0;
  FSink.Pieces.Taken = 0;
  const int count = std::min<int>(FFetchRows, block->ItemCount);
  // The context's lock is taken once for the block's rows (a cancel on
  // another thread still gets it between two rows) and left before the end
  // of the result or a failure is handled.
  std::unique_lock<TCriticalSection> held(c.ContextLock);
  for (int i = 0; i < count; ++i) {
    if (i != 0) c.YieldToLockWaiters();
    bool fetched = false;
    try {
      // The record is written once, by the sink (TRecordSink): a row given
      // up part way, or none, leaves its slots null where not written.
      TRowFill fill(FSink, TakeItemRecord(block, i));
      fetched = c.FetchHeldRowTo(FSink);
    } catch (const std::exception& e) {
      held.unlock();
      if (FTDSCommand->IsTimeout(e) && FTDSCommand->CancelAfterTimeout()) {
        FTDSCommand->SetCursorState(csFetched);
        FTDSCommand->RaiseTimeout();
      }
      throw;
    }
    if (!fetched) break;
    ++rowsObtained;
    if (!c.RowAvailable()) {
      held.unlock();
      FetchEnd(backwards);
      SkipResult(true);
      FTDSCommand->SetCursorState(csFetched);
      break;
    }
    if (FUniDirectional && FSink.LongBytes + FSink.Pieces.Taken >= kLongBytesPerBlock && i + 1 < count) {
      FBlockEndedEarly = true;
      break;
    }
  }
}

void TTDSRecordSet::FetchEnd(bool) {
  TTDSCommandContext& c = *FTDSCommand->Context();
  if (c.RowAvailable()) return;
  FTDSCommand->FCanReadParams = true;
  if (FTDSCommand->FReadParams) FTDSCommand->FReadParams();
  // The rows are all read: the count is the one the result set's own DONE
  // gave (-1 when it gave none), for the caller that asks after the rows.
  const int64_t count = c.SelectCount;
  c.Reset();
  c.RowsAffected = count;
  FTDSCommand->SetCursorState(csFetched);
}

// ---- TTDS7RecordSet ----

TTDS7RecordSet::TTDS7RecordSet() = default;

TTDS7RecordSet::~TTDS7RecordSet() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    Close();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
}

void TTDS7RecordSet::CreateCommand() {
  auto* command = new TTDS7Command();
  command->FRequestResultSet = true;
  SetCommand(command);
}

void TTDS7RecordSet::SetCommand(TCRCommand* value) {
  TTDSRecordSet::SetCommand(value);
  FTDS7Command = dynamic_cast<TTDS7Command*>(value);
}

void TTDS7RecordSet::InternalOpen(bool disableInitFields) {
  if (FCursorType == ctBaseTable && !FReadOnly && FCursorUpdate) {
    FFlatBuffers = true;
    FFetchAll = false;
    FFetchRows = 1;
  }
  TTDSRecordSet::InternalOpen(disableInitFields);
}

void TTDS7RecordSet::InitCommandCursor() {
  FTDS7Command->FCursorType = FCursorType;
  FTDS7Command->FNoNotification = FCursorType != ctStatic && FCursorType != ctKeyset && FCursorType != ctDynamic;
  if (!FTDS7Command->FNoNotification) {
    if (FDisconnectedMode) throw Exception(u"DisconnectedMode not allowed for server cursors");
    FFetchRows = 1;
    FFetchAll = false;
  }
}

void TTDS7RecordSet::FetchEnd(bool backwards) {
  if (FCursorType == ctDefaultResultSet) TTDSRecordSet::FetchEnd(backwards);
}

bool TTDS7RecordSet::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case 1008:
    case 1073: return true;
    case prMSCursorType: {
      const auto type = TMSCursorType(value.AsInteger());
      if (type > ctBaseTable) throw Exception(u"Invalid cursor type");
      if (type == ctStatic || type == ctKeyset || type == ctDynamic) {
        if (!FIndexFieldNames.empty() && !FCachedUpdates)
          throw Exception(u"Local sorting is not compatible with server cursor types");
        FFetchAll = false;
      }
      FCursorType = type;
      return true;
    }
    case prMSUseUnicode: FUseUnicode = value.AsBoolean(); return true;
    case prMSWideMemos: FWideMemos = value.AsBoolean(); return true;
    case prMSNotificationMessage:
    case prMSNotificationService:
    case prMSNotificationTimeout: return GetCommand()->SetProp(prop, value);
    default: return TTDSRecordSet::SetProp(prop, value);
  }
}

bool TTDS7RecordSet::GetProp(int32_t prop, Variant& value) {
  switch (prop) {
    case 1008:
    case 1073: value = false; return true;
    case prMSCursorType: value = int32_t(FCursorType); return true;
    case prMSUseUnicode: value = FUseUnicode; return true;
    case prMSWideMemos: value = FWideMemos; return true;
    case prMSNotificationMessage:
    case prMSNotificationService:
    case prMSNotificationTimeout: return GetCommand()->GetProp(prop, value);
    default: return TTDSRecordSet::GetProp(prop, value);
  }
}

// RequestFieldsInfo runs in steps: columns that are no data are dropped,
// the field takes its names, its base table and its attributes, and the
// column's type becomes the field's data type, length and scale (the
// options of the record set and the command decide the last part).
void TTDS7RecordSet::RequestFieldsInfo(TFieldDesc*& field, int32_t index) {
  TTDSCommandContext& ctx = *FTDSCommand->Context();
  JVO_ASSERT(index >= 0 && size_t(index) < ctx.Columns.size(), u"SqlServer\\Source\\TdsClasses");
  const TTDSFieldInfo& c = ctx.Columns[size_t(index)];
  const bool v72 = ctx.TdsVersion() >= kTdsVersion72;
  if (!IsDataColumn(c, index, v72)) {
    delete field;
    field = nullptr;
    return;
  }
  JVO_ASSERT(c.Desc != nullptr, u"SqlServer\\Source\\TdsClasses");
  TFieldShape shape = ColumnShape(c);
  auto* f = static_cast<TMSFieldDesc*>(field);
  f->FSubDataType = 0;
  SetFieldNames(f, c);
  AttachBaseTable(f, c, ctx.TableNames);
  SetFieldAttributes(f, c, v72);
  if (c.IsTimestamp) FMadeTimestampField = true;
  MapFieldType(c, v72, shape);
  SetTypeDetails(f, c, shape);
  StoreFieldShape(f, shape);
}

uint32_t TTDS7RecordSet::FieldMapping() {
  // Every option RequestFieldsInfo and its steps read.
  const TCRConnection* connection = GetConnection();
  const auto* ms = dynamic_cast<const TMSSQLConnection*>(connection);
  uint32_t bits = 0;
  const bool flags[] = {FTDSCommand->Context()->TdsVersion() >= kTdsVersion72,
                        FUseUnicode,
                        FWideMemos,
                        connection == nullptr || ms == nullptr || ms->Options.WideMemos,
                        FTDSCommand->CalcEnableBCD(),
                        FTDSCommand->CalcEnableFMTBCD(),
                        FTDSCommand->FSensibleBCDMapping,
                        FFlatBuffers,
                        FTDS7Command != nullptr && FTDS7Command->FCursorOpen};
  for (size_t i = 0; i < std::size(flags); ++i)
    if (flags[i]) bits |= 1u << i;
  return bits;
}

void TTDS7RecordSet::RefreshKeptField(TFieldDesc* field, const TTDSFieldInfo& column) {
  auto* f = static_cast<TMSFieldDesc*>(field);
  f->FName = column.Name;
  f->FReserved = false;
  SetFieldAttributes(f, column, FTDSCommand->Context()->TdsVersion() >= kTdsVersion72);
}

bool TTDS7RecordSet::IsDataColumn(const TTDSFieldInfo& c, int32_t index, bool v72) {
  // The row status a server cursor adds to its rows is no data, nor is a
  // column the server hides (the key columns of a browse-mode result).
  if (IsCursorRowStatColumn(index)) return false;
  return !(c.IsHidden || (v72 && (c.Flags & kColHidden) != 0));
}

TTDS7RecordSet::TFieldShape TTDS7RecordSet::ColumnShape(const TTDSFieldInfo& c) {
  TFieldShape shape;
  shape.DataType = TdsTypeToDataType[c.TdsFieldType];
  if (shape.DataType == dtUnknown)
    throw Exception(Format(u"Unknown field type %d of column %s", int32_t(c.TdsFieldType), c.Name));
  const uint16_t dt = shape.DataType;
  shape.Length = c.Precision;
  if (shape.Length == 0) {
    const bool keepsZero = (dt >= dtInt8 && dt <= dtUInt64) || dt == dtBoolean || (dt >= dtBlob && dt <= dtWideMemo) ||
                           dt == dtXML;
    shape.Length = keepsZero ? 0 : c.Size;
  }
  shape.Scale = c.Scale;
  if (dt == dtWideString || dt == dtExtWideString) shape.Length /= 2;
  if (dt == dtString || dt == dtExtString) shape.Length *= 4;
  return shape;
}

void TTDS7RecordSet::SetFieldNames(TMSFieldDesc* f, const TTDSFieldInfo& c) {
  f->FFieldNo = uint16_t(FFields.Count() + 1);
  f->FActualFieldNo = c.Ordinal;
  f->FName = c.Name;
  f->FActualName = c.BaseColumnName.empty() ? c.Name : c.BaseColumnName;
}

void TTDS7RecordSet::AttachBaseTable(TMSFieldDesc* f, const TTDSFieldInfo& c, const std::vector<String>& tableNames) {
  if (c.TableNumber == 0 || size_t(c.TableNumber) > tableNames.size()) return;
  const String& t = tableNames[size_t(c.TableNumber) - 1];
  std::vector<String> parts;
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == u'.') {
      parts.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() == 1) {
    f->FBaseTableName = parts[0];
  } else if (parts.size() == 2) {
    f->FBaseSchemaName = parts[0];
    f->FBaseTableName = parts[1];
  } else if (parts.size() == 3) {
    f->FBaseCatalogName = parts[0];
    f->FBaseSchemaName = parts[1];
    f->FBaseTableName = parts[2];
  } else {
    throw Exception(Format(u"Wronf amount of parameters %d in TableName %s", int32_t(parts.size()), t));
  }
  TCRTablesInfo* tables = TablesInfo();
  TCRTableInfo* info = tables->FindByName(t);
  if (info == nullptr) {
    info = tables->Add();
    info->SetTableName(t);
    if (auto* st = dynamic_cast<TSqlTableInfo*>(info)) st->FBaseTableName = f->FBaseTableName;
    info->SetTableAlias(String());
    info->FIsView = true;
  }
  f->FTableInfo = info;
}

void TTDS7RecordSet::SetFieldAttributes(TMSFieldDesc* f, const TTDSFieldInfo& c, bool v72) {
  f->FReadOnly = (c.Flags & kColUpdatable) == 0 || c.IsExpression;
  f->FRequired = (c.Flags & kColNullable) == 0;
  f->FIsAutoIncrement = (c.Flags & kColIdentity) != 0;
  f->FHidden = false;
  f->FIsKey = c.IsKey || (v72 && (c.Flags & kColKey) != 0);
  f->FIsTimestamp = c.IsTimestamp;
  f->FFixed = c.Desc->IsFixedLength;
}

void TTDS7RecordSet::MapFieldType(const TTDSFieldInfo& c, bool v72, TFieldShape& shape) {
  uint16_t& dt = shape.DataType;
  int64_t& length = shape.Length;
  int64_t& scale = shape.Scale;
  if (v72 && c.Desc->CanBePLP && c.Size == 0xFFFF) {
    length = 0;
    if (c.TdsFieldType == TDS_BIGVARBINTYPE) dt = dtBlob;
    else if (c.TdsFieldType == TDS_BIGVARCHRTYPE) dt = dtMemo;
    else if (c.TdsFieldType == TDS_NVARCHARTYPE) dt = dtWideMemo;
  }
  const bool wideMemos = FWideMemos && (GetConnection() == nullptr ||
                                        !dynamic_cast<TMSSQLConnection*>(GetConnection()) ||
                                        static_cast<TMSSQLConnection*>(GetConnection())->Options.WideMemos);
  if (dt == dtWideString && !FUseUnicode) {
    // The text becomes UTF-8: room for its longest form (as for 8-bit text).
    dt = dtString;
    length *= 4;
  }
  if (dt == dtWideMemo && !(FUseUnicode && wideMemos)) dt = dtMemo;

  if (dt == dtFMTBCD) {
    if (length > 38 || length == 0) length = 38;
    if (scale > length) scale = length;
  } else if (dt == dtBCD) {
    if (length < 1 || length > 18) length = 18;
    if (scale > 4) scale = 4;
  }
  if (dt == dtCurrency && FTDSCommand->CalcEnableFMTBCD()) {
    // Where decimals are asked for, money keeps its exact count of
    // ten-thousandths (a double holds only 15 to 17 of its 19 digits).
    dt = dtBCD;
    length = c.Size == 4 ? 10 : 19;
    scale = 4;
  }
  if (!FFlatBuffers && length > 31) {
    if (dt == dtString) dt = dtExtString;
    else if (dt == dtWideString) dt = dtExtWideString;
    else if (dt == dtVarBytes) dt = dtExtVarBytes;
  }
}

void TTDS7RecordSet::SetTypeDetails(TMSFieldDesc* f, const TTDSFieldInfo& c, TFieldShape& shape) {
  const TTDSTypeDesc& desc = *c.Desc;
  uint16_t& dt = shape.DataType;
  int64_t& length = shape.Length;
  int64_t& scale = shape.Scale;
  switch (dt) {
    case dtBlob:
      if (desc.IsUDT) {
        f->FSubDataType = 101;
        f->FUDTCatalogname = c.UdtInfo[0];
        f->FUDTSchemaname = c.UdtInfo[1];
        f->FUDTName = c.UdtInfo[2];
        f->FAssemblyTypename = c.UdtInfo[3];
        length = c.Size;
      }
      break;
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString:
    case dtMemo:
    case dtWideMemo:
      if (desc.IsUnicode) f->FSubDataType = 0x8000;
      if (desc.IsFixedLength) f->FSubDataType |= 5;
      break;
    case dtBCD:
    case dtFMTBCD: {
      const bool numeric = c.TdsFieldType == TDS_DECIMALNTYPE || c.TdsFieldType == TDS_NUMERICNTYPE;
      if (!numeric) break;
      f->FSubDataType = 0xCA;
      const bool bcd = FTDSCommand->CalcEnableBCD();
      const bool fmt = FTDSCommand->CalcEnableFMTBCD();
      if (FTDSCommand->FSensibleBCDMapping && bcd && c.Precision < 16 && c.Scale < 5) {
        dt = dtBCD;
      } else if (fmt) {
        dt = dtFMTBCD;
        length = c.Precision > 0 && c.Precision <= 38 ? c.Precision : 38;
        scale = std::min<int64_t>(c.Scale, length);
      } else if (bcd && !FTDSCommand->FSensibleBCDMapping) {
        dt = dtBCD;
        if (length < 1 || length > 18) length = 18;
        if (scale > 4) scale = 4;
      } else {
        dt = dtFloat;
      }
      break;
    }
    case dtSQLTimeStamp:
      length = desc.Precision;
      if (c.TdsFieldType != TDS_TIMENTYPE && c.TdsFieldType != TDS_DATETIME2NTYPE &&
          c.TdsFieldType != TDS_DATETIMEOFFSETNTYPE)
        scale = desc.Scale;
      break;
    case dtGUID: length = 38; break;
    case dtXML:
      f->FXMLSchemaCollectionCatalogName = c.XmlInfo[0];
      f->FXMLSchemaCollectionSchemaName = c.XmlInfo[1];
      f->FXMLSchemaCollectionName = c.XmlInfo[2];
      f->FXMLTyped = !c.XmlInfo[2].empty();
      f->FSubDataType = 0x8000;
      break;
    default: break;
  }
}

void TTDS7RecordSet::StoreFieldShape(TMSFieldDesc* f, const TFieldShape& shape) {
  int64_t length = shape.Length;
  int64_t scale = shape.Scale;
  if (length < 0) length = 0;
  if (length > 0xFFFF) length = 0xFFFF;
  if (scale < 0) scale = 0;
  f->FLength = uint16_t(length);
  f->FScale = uint16_t(scale);
  f->SetDataType(shape.DataType);
  // An Ext type's record holds the address; the length stays the declared one.
  f->FSize = GetBufferSize(shape.DataType, f->FLength);
}

}  // namespace jvo
