// The server-cursor side of the ZUD 7 record set. A record set whose cursor
// type is static, keyset or dynamic opens a server cursor (sp_cursoropen,
// through its command) and holds one row at a time: every move is one
// sp_cursorfetch of one row into the record set's single reused block.
//
// Static and keyset cursors move by absolute row number (fetch ABSOLUTE);
// the row number is the bookmark of the row, so a bookmark fetches its row
// again. The last row is found by asking the cursor for its row count
// (fetch INFO). Dynamic cursors have no row numbers: they move with NEXT and
// PREV (RELATIVE 1 for the first fetch), and at either end the cursor is
// stepped back onto the edge row, which the record set still holds.
//
// A row that the server reports missing (ROWSTAT 2: deleted since the
// cursor was opened, by this cursor or another connection) is stepped over
// in the direction of the move. The ROWSTAT column itself gets no field.
//
// Inserts, updates and deletes go to the server through sp_cursor against
// row 1 of the last fetched block, which is always the current row.
#include <cstring>

#include "memdata/block_manager.h"
#include "rtl/format.h"
#include "zud/zud_link.h"
#include "zud/zud_record_set.h"
#include "zud/zud_server_cursor.h"

namespace jvo {

namespace {

constexpr const char16_t* kUnit = u"SqlServer\\Source\\TdsClasses";
// ROWSTAT of sp_cursorfetch rows: the row is missing on the server.
constexpr int32_t kRowStatMissing = 2;

// TDiscardRows: a sink that drops the rows of a fetch made only to move the
// cursor or to learn its row count.
class TDiscardRows final : public TTDSRowSink {
 public:
  void PutValue(size_t, bool, const uint8_t*, size_t) override {}
};

bool IsServerCursorType(TMSCursorType t) { return t == ctStatic || t == ctKeyset || t == ctDynamic; }

// ParamDataType: the parameter type of a field's value (values held
// outside the record travel as their plain type).
uint16_t ParamDataType(uint16_t dataType) {
  switch (dataType) {
    case dtExtString: return dtString;
    case dtExtWideString: return dtWideString;
    case dtExtVarBytes: return dtVarBytes;
    default: return dataType;
  }
}

bool NameIsRowStat(const String& name) {
  static const char16_t kName[] = u"ROWSTAT";
  if (name.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i) {
    char16_t ch = name[i];
    if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - 32);
    if (ch != kName[i]) return false;
  }
  return true;
}

}  // namespace

TMSCursorType TTDS7RecordSet::GetEffectiveCursorType() {
  if (FCursorType == ctBaseTable && !FReadOnly && FCursorUpdate) return ctDynamic;
  return FTDS7Command != nullptr ? FTDS7Command->FCursorType : FCursorType;
}

bool TTDS7RecordSet::IsServerCursor() { return IsServerCursorType(GetEffectiveCursorType()); }

bool TTDS7RecordSet::IsStaticCursor() {
  const TMSCursorType t = GetEffectiveCursorType();
  return t == ctStatic || t == ctKeyset;
}

bool TTDS7RecordSet::IsDynamicCursor() { return GetEffectiveCursorType() == ctDynamic; }

bool TTDS7RecordSet::CheckCursorFetch() {
  if (IsServerCursor() && (FTDS7Command == nullptr || !FTDS7Command->FCursorOpen)) return true;
  return FCursorType == ctKeyset && !FCursorUpdate && FBookmarkValue == -1;
}

void TTDS7RecordSet::ExecCommand(int32_t iters, int32_t offset) {
  // The command has run and its results wait (an open after the driver's
  // execute, or after a procedure ran to describe its fields): the open
  // reads them; neither the statement nor its cursor is touched again.
  if (FExecuteCommand && FTDS7Command->GetCursorState() == csExecuted) return;
  // A new execution of the statement replaces the cursor of the last one.
  TCRConnection* connection = GetConnection();
  if (FTDS7Command->FCursorOpen && FTDS7Command->GetProtocol() != nullptr && connection != nullptr &&
      connection->GetConnected())
    TTDSServerCursor::Close(*FTDS7Command);
  FTDS7Command->FCursorOpen = false;
  TTDSRecordSet::ExecCommand(iters, offset);
  if (!FTDS7Command->FCursorOpen) {
    // No cursor was opened (a prepared statement or a procedure call goes
    // out as it is): its rows are a default result set and are read so.
    if (IsServerCursorType(FTDS7Command->FCursorType) && FTDS7Command->HasResultSet())
      FTDS7Command->FCursorType = ctDefaultResultSet;
    return;
  }
  // The open cursor is the result: its rows are fetched one by one.
  FTDS7Command->FCommandType = ctCursor;
  FTDS7Command->SetCursorState(csExecuted);
  FFetchRows = 1;
  FFetchAll = false;
  FFetchStarted = false;
  FDynamicFetchStarted = false;
  FCursorRowNo = 0;
  FCursorRow.clear();
}

bool TTDS7RecordSet::InitFetch(bool backwards) {
  if (!FFetchStarted && IsServerCursor()) {
    FNoCountData = true;
    if (IsDynamicCursor()) {
      FRecordCount = -1;
      FRowsFetched = -1;
    } else {
      FRecordCount = FTDS7Command->FCursorRowCount;
      FFetchFromBookmark = true;
    }
    FCursorRowNo = 0;
  }
  return TTDSRecordSet::InitFetch(backwards);
}

int32_t TTDS7RecordSet::FetchCursorRow(int32_t fetchType, int32_t rowNo, int32_t count, bool& rowSeen) {
  // The first row of the answer is kept (a step asks for one row).
  struct TCapture final : TTDSRowSink {
    std::vector<TCursorValue>* Row = nullptr;
    int32_t Rows = 0;
    void PutValue(size_t column, bool isNull, const uint8_t* data, size_t size) override {
      if (column == 0) ++Rows;
      if (Rows != 1) return;
      if (column >= Row->size()) Row->resize(column + 1);
      TCursorValue& v = (*Row)[column];
      v.IsNull = isNull;
      if (isNull || size == 0) v.Bytes.clear();
      else v.Bytes.assign(data, data + size);
    }
  } capture;
  FCursorRow.clear();
  capture.Row = &FCursorRow;
  int32_t seen = 0;
  int32_t rows = count;
  const int32_t status = TTDSServerCursor::FetchTo(*FTDS7Command, fetchType, rowNo, rows, capture, seen);
  rowSeen = seen > 0 && !FCursorRow.empty();
  return status;
}

bool TTDS7RecordSet::IsCursorRowStatColumn(int32_t index) {
  const std::vector<TTDSFieldInfo>& columns = FTDSCommand->Context()->Columns;
  return FTDS7Command != nullptr && FTDS7Command->FCursorOpen && index >= 0 &&
         size_t(index) + 1 == columns.size() && NameIsRowStat(columns[size_t(index)].Name);
}

bool TTDS7RecordSet::CursorRowDeleted() {
  const std::vector<TTDSFieldInfo>& columns = FTDSCommand->Context()->Columns;
  if (columns.empty() || !NameIsRowStat(columns.back().Name)) return false;
  const size_t last = columns.size() - 1;
  if (last >= FCursorRow.size() || FCursorRow[last].IsNull) return false;
  const std::vector<uint8_t>& bytes = FCursorRow[last].Bytes;
  if (bytes.size() < 4)
    throw Exception(Format(u"Broken packet, data length %d does not match field length %d", int64_t(bytes.size()), 4));
  const int32_t status = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                                 uint32_t(bytes[3]) << 24);
  return status == kRowStatMissing;
}

int32_t TTDS7RecordSet::FetchRows(int32_t count, bool backwards) {
  if (!IsServerCursor()) return TTDSRecordSet::FetchRows(count, backwards);
  const TMSCursorType t = GetEffectiveCursorType();
  // The row the record set holds now: a step that finds no row leaves it
  // the current one, so the next step goes on from it.
  const int32_t heldRowNo = FCursorRowNo;
  for (;;) {
    int32_t status = 0;
    bool seen = false;
    if (t == ctStatic || t == ctKeyset) {
      if (!FFetchFromBookmark) {
        FCursorRowNo += backwards ? -1 : 1;
      } else if (FBookmarkSize == 1) {
        if (FBookmarkValue == 1) {
          FCursorRowNo = 1;
        } else if (FBookmarkValue == 2) {
          TDiscardRows none;
          int32_t position = 0, rows = FCursorRowNo, seenRows = 0;
          if (TTDSServerCursor::FetchTo(*FTDS7Command, kCursorFetchInfo, position, rows, none, seenRows) == 0)
            FCursorRowNo = rows;
        }
      } else {
        FCursorRowNo = int32_t(FBookmarkValue);
      }
      if (FCursorRowNo <= 0) status = 1;  // before the first row: nothing to ask
      else status = FetchCursorRow(kCursorFetchAbsolute, FCursorRowNo, count, seen);
    } else if (t == ctDynamic) {
      int32_t type = 0;
      int32_t rowNo = 0;
      if (!FDynamicFetchStarted) {
        type = kCursorFetchRelative;
        rowNo = 1;
        FDynamicFetchStarted = true;
      } else if (FFetchFromBookmark) {
        type = kCursorFetchRefresh;
      } else {
        type = backwards ? kCursorFetchPrev : kCursorFetchNext;
      }
      status = FetchCursorRow(type, rowNo, count, seen);
    } else {
      throw Exception(Format(u"Not allowed cursor type %d", int32_t(FTDS7Command->FCursorType)));
    }
    FFetchFromBookmark = false;
    FLastFetchBack = backwards;
    if (status == 0 && seen && FTDSCommand->LiveLink() != nullptr) {
      if (CursorRowDeleted()) {
        count = 1;
        continue;  // the row is gone on the server: step over it
      }
      return count;
    }
    break;
  }
  FCursorRow.clear();
  if (t == ctDynamic) {
    if (backwards) FBOF = true;
    else FEOF = true;
    // Past the end the cursor stands outside the rows: one step back puts
    // it on the edge row again, the one the record set holds.
    TDiscardRows none;
    int32_t rowNo = 0, rows = count, seenRows = 0;
    TTDSServerCursor::FetchTo(*FTDS7Command, backwards ? kCursorFetchNext : kCursorFetchPrev, rowNo, rows, none,
                              seenRows);
    FLastFetchBack = false;
  } else {
    FCursorRowNo = heldRowNo;
    FetchEnd(backwards);
  }
  return 0;
}

void TTDS7RecordSet::FetchBlock(TBlockHeader* block, bool backwards, int& rowsObtained) {
  if (!IsServerCursor()) {
    TTDSRecordSet::FetchBlock(block, backwards, rowsObtained);
    return;
  }
  // The row FetchRows read goes into the block's one item; the fetch run
  // goes on (a cursor has no end of rows).
  rowsObtained = 0;
  if (FCursorRow.empty()) return;
  static const uint8_t kEmpty = 0;
  {
    TRowFill fill(FSink, TakeItemRecord(block, 0));
    for (size_t i = 0; i < FCursorRow.size(); ++i) {
      const TCursorValue& v = FCursorRow[i];
      FSink.PutValue(i, v.IsNull, v.Bytes.empty() ? &kEmpty : v.Bytes.data(), v.Bytes.size());
    }
  }
  rowsObtained = 1;
}

void TTDS7RecordSet::ProcessFetchedBlock(TBlockHeader* block, int count, bool backwards) {
  const TMSCursorType t = FTDS7Command->FCursorType;
  if (count > 0 && FCursorType != ctBaseTable && (t == ctStatic || t == ctKeyset)) {
    // The bookmark of a static or keyset row is its row number.
    FBookmarkSize = 4;
    FBookmarkValue = FCursorRowNo;
    BlockMan.ItemAt(block, count - 1)->Order = FCursorRowNo;
  } else if (count > 0 && FCursorType != ctBaseTable && t == ctDynamic) {
    BlockMan.ItemAt(block, count - 1)->Order = 0;
  } else {
    TTDSRecordSet::ProcessFetchedBlock(block, count, backwards);
  }
}

// ---- changes through the cursor ----

String TTDS7RecordSet::CursorTableName() {
  for (TFieldDesc* f : FFields) {
    if (f == nullptr || f->FFieldDescKind != fdkData) continue;
    auto* cf = dynamic_cast<TCRFieldDesc*>(f);
    if (cf != nullptr && cf->FTableInfo != nullptr) return cf->FTableInfo->TableName();
    break;
  }
  // Without a table name from the server: the table the statement updates.
  TCRTableInfo* updating = GetUpdatingTableInfo();
  return updating != nullptr ? updating->TableName() : String();
}

void TTDS7RecordSet::CursorValues(void* newRec, void* oldRec, std::vector<TCursorColumnValue>& values) {
  for (TFieldDesc* f : FFields) {
    if (f == nullptr || f->FFieldDescKind != fdkData || f->FParentField != nullptr) continue;
    Variant value;
    GetFieldAsVariant(f, newRec, value);
    bool send;
    if (oldRec == nullptr) send = !(value.IsEmpty() || value.IsNull()) || f->FIsBlob;
    else send = f->FIsBlob || CompareFields(oldRec, newRec, f, CompareOptionBit(coOrdinalCompare)) != 0;
    if (send) values.push_back(TCursorColumnValue{f->FName, ParamDataType(f->FDataType), value});
  }
}

void TTDS7RecordSet::InternalAppend(void* recBuf) {
  const TMSCursorType t = FTDS7Command->FCursorType;
  if (!IsServerCursorType(t) || !FCursorUpdate) {
    TTDSRecordSet::InternalAppend(recBuf);
    return;
  }
  JVO_ASSERT(FFields.Count() > 0, kUnit);
  std::vector<TCursorColumnValue> values;
  CursorValues(recBuf, nullptr, values);
  TTDSServerCursor::Insert(*FTDS7Command, CursorTableName(), values);
  if (t == ctKeyset) ++FRecordCount;
}

void TTDS7RecordSet::InternalUpdate(void* recBuf) {
  const TMSCursorType t = FTDS7Command->FCursorType;
  if (!IsServerCursorType(t) || !FCursorUpdate) {
    TTDSRecordSet::InternalUpdate(recBuf);
    return;
  }
  void* old = AllocRecBuf();
  try {
    GetRecord(old);
    if (FTDSCommand->Context()->TdsVersion() < kTdsVersion72 && (t == ctDynamic || t == ctBaseTable))
      TTDSServerCursor::Refresh(*FTDS7Command, 1);
    std::vector<TCursorColumnValue> values;
    CursorValues(recBuf, old, values);
    TTDSServerCursor::Update(*FTDS7Command, CursorTableName(), 1, values);
  } catch (...) {
    FreeRecBuf(old);
    throw;
  }
  FreeRecBuf(old);
}

void TTDS7RecordSet::InternalDelete() {
  const TMSCursorType t = FTDS7Command->FCursorType;
  if (!IsServerCursorType(t) || !FCursorUpdate) {
    TTDSRecordSet::InternalDelete();
    return;
  }
  if (FTDSCommand->Context()->TdsVersion() < kTdsVersion72 && (t == ctDynamic || t == ctBaseTable))
    TTDSServerCursor::Refresh(*FTDS7Command, 1);
  TTDSServerCursor::Delete(*FTDS7Command, 1);
}

void TTDS7RecordSet::DropCachedItems() {
  FirstItem = nullptr;
  LastItem = nullptr;
  CurrentItem = nullptr;
}

void TTDS7RecordSet::InsertRecord(void* recBuf) {
  if (!IsServerCursor() || FCachedUpdates || !FCursorUpdate) {
    TTDSRecordSet::InsertRecord(recBuf);
    return;
  }
  // The new row lives on the server: the cursor is read again from there
  // (the held row is dropped) and the position goes to the end.
  InternalAppend(recBuf);
  if (FHasComplexFields) FreeComplexFields(recBuf, true);
  DropCachedItems();
  if (IsDynamicCursor()) FLastFetchBack = false;
  SetToEnd();
}

void TTDS7RecordSet::DeleteRecord() {
  if (!IsServerCursor() || FCachedUpdates) {
    TTDSRecordSet::DeleteRecord();
    return;
  }
  TItemHeader* c = CurrentItem;
  if (c == nullptr) return;
  BeforeRecordChange(ItemRecord(c));
  InternalDelete();
  RemoveRecord();
  if (IsDynamicCursor()) {
    FRecordCount = -1;
    FLastFetchBack = false;
  }
  // The row after the deleted one becomes current, or the one before it at
  // the end.
  if (!Fetch(false)) Fetch(true);
  CurrentItem = FirstItem;
  if (CurrentItem != nullptr) FBOF = FEOF = false;
}

// ---- moving ----

void TTDS7RecordSet::FetchFromBookmarkValue(intptr_t value, int32_t size) {
  FBookmarkValue = value;
  FBookmarkSize = size;
  FFetchFromBookmark = true;
  try {
    Fetch(false);
  } catch (...) {
    FFetchFromBookmark = false;
    FBookmarkSize = 8;
    throw;
  }
  FFetchFromBookmark = false;
  FBookmarkSize = 8;
}

void TTDS7RecordSet::SetToBegin() {
  if (FActive && FTDS7Command != nullptr && FTDS7Command->FCursorOpen) {
    if (IsStaticCursor()) FetchFromBookmarkValue(1, 1);
    else if (IsDynamicCursor())
      while (Fetch(true)) {
      }
  }
  TTDSRecordSet::SetToBegin();
}

void TTDS7RecordSet::SetToEnd() {
  if (FActive && FTDS7Command != nullptr && FTDS7Command->FCursorOpen) {
    if (IsStaticCursor()) FetchFromBookmarkValue(2, 1);
    else if (IsDynamicCursor()) FetchAll();
  }
  TTDSRecordSet::SetToEnd();
}

void TTDS7RecordSet::SetToBookmark(TRecBookmark* bookmark) {
  if (FActive && IsStaticCursor() && FTDS7Command->FCursorOpen && bookmark != nullptr && bookmark->Order > 0)
    FetchFromBookmarkValue(bookmark->Order, 4);
  TTDSRecordSet::SetToBookmark(bookmark);
}

int TTDS7RecordSet::CompareBookmarks(TRecBookmark* bookmark1, TRecBookmark* bookmark2) {
  if (!IsStaticCursor()) return TTDSRecordSet::CompareBookmarks(bookmark1, bookmark2);
  const bool has1 = bookmark1 != nullptr && bookmark1->Order > 0;
  const bool has2 = bookmark2 != nullptr && bookmark2->Order > 0;
  if (!has1 && !has2) return 0;
  if (!has2) return -1;
  if (!has1) return 1;
  if (bookmark1->Order < bookmark2->Order) return -1;
  return bookmark1->Order > bookmark2->Order ? 1 : 0;
}

}  // namespace jvo
