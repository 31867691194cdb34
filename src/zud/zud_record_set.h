// TTDSRecordSet / TTDS7RecordSet: the result sets of a ZUD command read into
// the in-memory record store. The record set executes its command, builds
// one field per column of the result (RequestFieldsInfo), and fills record
// blocks row by row: each value goes from the packet reader straight into
// its field of the record (the context's row sink; one copy). When a result
// set ends its output parameters and return status are readable; the next
// result set of the same response is reached with CheckNextResult; rows
// nobody reads are skipped (an attention stops a response that is still
// arriving) when the record set closes.
//
// TMSFieldDesc: the field descriptor of SQL Server record sets (the CLR type
// names of a user-defined-type column).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zud/mssql_command_base.h"
#include "zud/zud_command.h"
#include "zud/zud_row_values.h"
#include "zud/zud_server_cursor.h"

namespace jvo {

// Record-set property ids of SQL Server.
constexpr int32_t prMSCursorType = 1009;
constexpr int32_t prMSUseUnicode = 1023;

class TMSFieldDesc : public TSqlFieldDesc {
  JVO_CLASS_META(TMSFieldDesc, TSqlFieldDesc, TFieldDescClassOf<TMSFieldDesc>)
 public:
  explicit TMSFieldDesc(TRecordSetClass recordSetClass) : TSqlFieldDesc(recordSetClass) {}

  String FAssemblyTypename;
  String FUDTSchemaname;
  String FUDTName;
  String FUDTCatalogname;
};

class TTDSRecordSet : public TSqlRecordSet {
  JVO_CLASS_META(TTDSRecordSet, TSqlRecordSet, TSqlRecordSetClass)
 public:
  TTDSRecordSet();
  ~TTDSRecordSet() override;

  // ---- own virtual operations ----
  virtual void InitCommandCursor() {}
  virtual bool CheckCursorFetch() { return false; }
  // FetchRows: whether a row of the current result waits (0 or 1); at the
  // end of the result FetchEnd has run.
  virtual int32_t FetchRows(int32_t count, bool backwards);
  // RequestFieldsInfo: fills field from column index of the result; sets
  // field to nil (and frees it) for a column that gets no field.
  virtual void RequestFieldsInfo(TFieldDesc*& field, int32_t index) = 0;

  // ---- overrides ----
  void SetCommand(TCRCommand* value) override;
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  void InternalOpen(bool disableInitFields) override;
  void InternalClose() override;
  void CreateFieldDescs() override;
  // ClearFields: the fields made from a result are parked (see TKeptFields)
  // rather than destroyed.
  void ClearFields() override;
  void Reopen() override;
  void FetchBlock(TBlockHeader* block, bool fetchBack, int& rowsObtained) override;
  void FetchEnd(bool fetchBack) override;
  bool InitFetch(bool fetchBack) override;
  void Disconnect() override;
  void ExecCommand(int32_t iters = 1, int32_t offset = 0) override;
  bool CanDisconnect() override;
  bool RowsReturn() override;

  // HasNextResult: another result of the response follows the current one.
  bool HasNextResult();
  // CheckNextResult: moves to the next result; True when it has rows to
  // describe.
  bool CheckNextResult();
  void AssignToNextResult();

  // RaiseHeldFailure: the failure of the current result's statement that
  // the context holds for the next result (TTDSCommandContext::FailureHeld)
  // is raised now, under the link's lock; nothing when none is held.
  void RaiseHeldFailure();

  void SkipResult(bool quiet);
  void SkipResults();
  // SkipRestOfResult: the rows of the current result that were not read
  // are read past (no attention: the results after it stay in place), and
  // the result ends as when its last row is fetched (FetchEnd). Nothing
  // happens when no row of it waits.
  void SkipRestOfResult();
  // SkipToAttentionAnswer: under the link lock, reads up to the server's
  // acknowledgement of an attention.
  void SkipToAttentionAnswer();
  // LeaveTimedOutResponse: after e, raised while the rest of a response was
  // dropped: when it is the command's time-out, the response is let go and
  // True. With an attention out its acknowledgement stays due on the link
  // (the link's next request reads up to it); without one the request is
  // cancelled as after any time-out (an attention, or the link closed).
  bool LeaveTimedOutResponse(const std::exception& e);
  // InitFieldDescsFromResult: one field per column of the current result
  // (RequestFieldsInfo); "SQL statement doesn't return rows" when none.
  // Fields parked from the last result come back instead when this result's
  // columns and the mapping options are the same as theirs.
  void InitFieldDescsFromResult();
  // InternalInitFieldDescs: as TData's; the names the check gave fields
  // made from a result are kept with them, so that the same fields taken
  // back for the same columns come with those names and are not checked
  // again.
  void InternalInitFieldDescs() override;

  TTDSCommand* TDSCommand() const { return FTDSCommand; }

  TTDSCommand* FTDSCommand = nullptr;
  bool FExecuteCommand = true;
  bool FFetchStarted = false;
  bool FDynamicFetchStarted = false;
  // FMadeTimestampField: a field of this record set was ever marked as a
  // row-version (timestamp) column; until then no field needs the look at
  // its table's highest row version that the fetch otherwise makes per field.
  bool FMadeTimestampField = false;

 protected:
  // FieldMapping: the options of the record set and its command that decide
  // a field beside its column (parked fields are only taken back under the
  // same ones).
  virtual uint32_t FieldMapping() { return 0; }
  // RefreshKeptField: a parked field taken back for column gets again what
  // is changed on a field after it was made (its name before the renaming
  // of repeated names, its read-only and required flags).
  virtual void RefreshKeptField(TFieldDesc* /*field*/, const TTDSFieldInfo& /*column*/) {}

  // The sink that puts each value of a row into the fields of the record
  // being filled.
  //
  // Each record is written once: its complex slots (string-heap texts,
  // blobs, Variant objects) are not nulled in a pass of their own ahead of
  // the values. BeginRow nulls only the slots of fields no column feeds; the
  // slots of a column's fields are nulled right before its value is put,
  // beside the value in the record, with those of any column the row skipped
  // before it (ClearSlotsTo); FinishRow nulls those of the columns the row
  // did not reach. So a row given up at any point, or a record that got no
  // row, holds only null slots or objects of its own when it is released.
  // TRowFill pairs BeginRow and FinishRow.
  class TRecordSink final : public TTDSRowSink {
   public:
    // PutValue: inline, for the row reader that calls it directly
    // (FetchHeldRowTo) once for each value of a fetch.
    [[gnu::always_inline]] void PutValue(size_t Column, bool IsNull, const uint8_t* Data, size_t Size) override {
      if (StoresFor != Copy.Columns->data()) Prepare();
      if (Column >= Stores.size()) return;
      const TColumnStore& s = Stores[Column];
      if (s.Direct) {
        // PutFieldBytes's ways in line, decided ahead: a NULL (the null
        // flag in place) and the values PutFieldInline takes.
        if (IsNull) {
          static_cast<uint8_t*>(Record)[s.First.NullByte] |= s.First.NullMask;
          return;
        }
        if (PutFieldInline(s.First, Record, Data, Size)) return;
      }
      if (Size > kShortValue) LongBytes += Size;
      if (s.Slow) {
        // The column's slots are nulled before anything of its value is put.
        ClearSlotsTo(s.SlotEnd);
        if (s.More) {
          PutFieldsValue(Column, IsNull, Data, Size);
          return;
        }
      }
      if (s.First.Field == nullptr) return;
      PutFieldBytes(Copy, s.First, Record, IsNull, Data, Size);
    }
    // PieceTarget: a long value that feeds one blob field goes straight
    // into the field's blob (TTDSBlobPieces).
    TTDSPieceTarget* PieceTarget(size_t Column) override;
    // Prepare: the stores of the fields of the result's columns (after
    // ColumnFields and ColumnSlotEnd are filled).
    void Prepare();
    TTDSRowCopy Copy;
    void* Record = nullptr;
    // Fields of each column (a column may feed several fields, or none).
    std::vector<std::vector<TFieldDesc*>> ColumnFields;
    // The store of each column's first field (Field nullptr: none), whether
    // the column feeds more fields (those go through PutColumnBytes), the
    // end of its complex slots in ColumnSlots, whether it has more fields or
    // slots to null first (Slow), and whether its values go in line
    // (Direct);
    // StoresFor: the columns they were prepared for.
    struct TColumnStore {
      TTDSFieldStore First;
      bool More = false;
      bool Slow = false;
      // Direct: the column feeds that one field, with no slot to null first,
      // and its values have a way in line (First.Inline).
      bool Direct = false;
      uint32_t SlotEnd = 0;
    };
    std::vector<TColumnStore> Stores;
    const TTDSFieldInfo* StoresFor = nullptr;
    // Whether each column's long values go to TTDSBlobPieces.
    std::vector<bool> InPieces;
    TTDSBlobPieces Pieces;
    // Bytes of the values longer than kShortValue put since FetchBlock
    // began (those in pieces: Pieces.Taken).
    uint64_t LongBytes = 0;

    // The complex slots (record offsets) of the fields no column feeds, and
    // of the fields of the columns in column order: column i's end at
    // ColumnSlotEnd[i] (and begin at the end of column i - 1's). Made by
    // PrepareSink.
    std::vector<int32_t> UnfedSlots;
    std::vector<int32_t> ColumnSlots;
    std::vector<uint32_t> ColumnSlotEnd;
    // ColumnSlots[0 .. Cleared) are null or hold their values in Record.
    uint32_t Cleared = 0;

    // BeginRow: Record is the next record to fill, fresh or released.
    void BeginRow(void* record) {
      Record = record;
      Cleared = 0;
      for (int32_t offset : UnfedSlots) TData::WritePtr(static_cast<uint8_t*>(record) + offset, nullptr);
    }
    // ClearSlotsTo: ColumnSlots[Cleared .. end) are nulled (those of a
    // column already reached are never again: they may hold its value).
    void ClearSlotsTo(uint32_t end) {
      auto* rec = static_cast<uint8_t*>(Record);
      for (; Cleared < end; ++Cleared) TData::WritePtr(rec + ColumnSlots[Cleared], nullptr);
    }
    // FinishRow: the slots of the columns not reached are nulled.
    void FinishRow() { ClearSlotsTo(uint32_t(ColumnSlots.size())); }

   private:
    // PutFieldsValue: the value into each field of a column that feeds
    // more than one.
    void PutFieldsValue(size_t Column, bool IsNull, const uint8_t* Data, size_t Size);
  };
  // TRowFill: one record's fill by the sink, from BeginRow to FinishRow
  // (also when the row raises part way).
  struct TRowFill {
    TRowFill(TRecordSink& sink, void* record) : Sink(sink) { sink.BeginRow(record); }
    ~TRowFill() { Sink.FinishRow(); }
    TRowFill(const TRowFill&) = delete;
    TRowFill& operator=(const TRowFill&) = delete;
    TRecordSink& Sink;
  };
  static constexpr size_t kShortValue = 8000;
  static constexpr uint64_t kLongBytesPerBlock = uint64_t{1} << 20;
  void PrepareSink();
  // RowWaiting: reads on to the next row of the current result; False at its
  // end.
  bool RowWaiting();

  TRecordSink FSink;

 private:
  // TKeptFields: the fields InitFieldDescsFromResult made, with what they
  // were made from. A command that runs the same query again gets a result
  // described the same way, and taking its fields back saves making,
  // naming and freeing them each time. Columns is the column metadata as the
  // server sent it (types, lengths, precision, scale, collation, flags,
  // names, ...): any difference makes new fields. Fields of a result that
  // names base tables are not kept (they point into the table list).
  struct TKeptFields {
    std::vector<TTDSFieldInfo> Columns;
    uint32_t Mapping = 0;
    std::vector<int32_t> ColumnOf;   // the column of each field
    std::vector<TFieldDesc*> Made;   // the fields as made, while in FFields
    std::vector<std::unique_ptr<TFieldDesc>> Parked;  // the fields after ClearFields
    // The names (and FReserved) CheckFieldNames gave the fields, one per
    // field, kept when the check ran on fields taken back (from their
    // second run on); empty until then.
    struct TCheckedName {
      String Name;
      bool Reserved = false;
    };
    std::vector<TCheckedName> Names;
    bool Taken = false;  // this run's fields were taken back
  };
  // TakeKeptFields: the parked fields into FFields when they fit the
  // current result; False (nothing changed) when they do not.
  bool TakeKeptFields(const TTDSCommandContext& c);
  void KeepMadeFields(const TTDSCommandContext& c, std::vector<int32_t>&& columnOf);

  TKeptFields FKept;
};

class TTDS7RecordSetClass : public TCRRecordSetMeta<class TTDS7RecordSet, TSqlRecordSetClass> {
 public:
  using TCRRecordSetMeta::TCRRecordSetMeta;
};

class TTDS7RecordSet : public TTDSRecordSet {
  JVO_CLASS_META(TTDS7RecordSet, TTDSRecordSet, TTDS7RecordSetClass)
 public:
  TTDS7RecordSet();
  ~TTDS7RecordSet() override;

  void CreateCommand() override;
  void InternalOpen(bool disableInitFields) override;
  const TFieldDescClass* GetFieldDescType() const override { return TMSFieldDesc::ClassInfo(); }
  void SetCommand(TCRCommand* value) override;
  void FetchEnd(bool fetchBack) override;
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) override;
  bool IsUnicodeField(const TFieldDesc* field) override { return (field->FSubDataType & 0x8000) != 0; }
  void InitCommandCursor() override;
  void RequestFieldsInfo(TFieldDesc*& field, int32_t index) override;
  uint32_t FieldMapping() override;
  void RefreshKeptField(TFieldDesc* field, const TTDSFieldInfo& column) override;

  // ---- server cursors (zud_record_set_cursor.cpp) ----
  // GetEffectiveCursorType: dynamic for an updatable base-table record set,
  // otherwise the type the command holds (the one the server granted).
  TMSCursorType GetEffectiveCursorType();
  bool IsServerCursor() override;
  bool IsStaticCursor() override;
  bool IsDynamicCursor() override;
  bool NeedGetRecordAfterGotoBookmark() override { return IsServerCursor(); }
  // CheckCursorFetch: True when nothing is to be fetched (a server cursor
  // type without an open cursor).
  bool CheckCursorFetch() override;
  // FetchRows: for a server cursor one sp_cursorfetch step (absolute row
  // numbers for static and keyset cursors, next / prior for dynamic ones);
  // rows the server reports deleted are stepped over.
  int32_t FetchRows(int32_t count, bool backwards) override;
  bool InitFetch(bool backwards) override;
  void FetchBlock(TBlockHeader* block, bool backwards, int& rowsObtained) override;
  void ProcessFetchedBlock(TBlockHeader* block, int count, bool backwards) override;
  void ExecCommand(int32_t iters = 1, int32_t offset = 0) override;
  void InternalAppend(void* recBuf) override;
  void InternalUpdate(void* recBuf) override;
  void InternalDelete() override;
  void InsertRecord(void* recBuf) override;
  void DeleteRecord() override;
  void SetToBegin() override;
  void SetToEnd() override;
  void SetToBookmark(TRecBookmark* bookmark) override;
  int CompareBookmarks(TRecBookmark* bookmark1, TRecBookmark* bookmark2) override;

  TTDS7Command* FTDS7Command = nullptr;
  bool FUseUnicode = true;
  bool FWideMemos = true;
  TMSCursorType FCursorType = ctDefaultResultSet;
  int32_t FCursorRowNo = 0;

 private:
  // One value of a row a cursor fetch brought, copied out of the reader.
  struct TCursorValue {
    bool IsNull = true;
    std::vector<uint8_t> Bytes;
  };
  // FetchCursorRow: one sp_cursorfetch; its first row goes to FCursorRow.
  // Answers the return status; rowSeen tells whether a row came.
  int32_t FetchCursorRow(int32_t fetchType, int32_t rowNo, int32_t count, bool& rowSeen);
  // CursorRowDeleted: the row's ROWSTAT says the server lost it.
  bool CursorRowDeleted();
  // CursorValues: a value parameter per field (all fields with a value for
  // an insert; changed and blob fields for an update).
  void CursorValues(void* newRec, void* oldRec, std::vector<TCursorColumnValue>& values);
  String CursorTableName();
  // IsCursorRowStatColumn: the trailing ROWSTAT column of an open cursor.
  bool IsCursorRowStatColumn(int32_t index);
  void DropCachedItems();
  void FetchFromBookmarkValue(intptr_t value, int32_t size);

  // ---- the steps of RequestFieldsInfo ----
  // TFieldShape: a field's data type, length and scale while they are made.
  struct TFieldShape {
    uint16_t DataType = 0;
    int64_t Length = 0;
    int64_t Scale = 0;
  };
  // IsDataColumn: False for the cursor's row status and hidden columns.
  bool IsDataColumn(const TTDSFieldInfo& c, int32_t index, bool v72);
  // ColumnShape: the data type of the column's type, its length (in
  // characters of the field's text) and scale; raises "Unknown field type".
  static TFieldShape ColumnShape(const TTDSFieldInfo& c);
  void SetFieldNames(TMSFieldDesc* f, const TTDSFieldInfo& c);
  // AttachBaseTable: the base table's name parts and its table info.
  void AttachBaseTable(TMSFieldDesc* f, const TTDSFieldInfo& c, const std::vector<String>& tableNames);
  static void SetFieldAttributes(TMSFieldDesc* f, const TTDSFieldInfo& c, bool v72);
  // MapFieldType: the (MAX) types as long values, the text and decimal
  // options, the Ext types of long strings.
  void MapFieldType(const TTDSFieldInfo& c, bool v72, TFieldShape& shape);
  // SetTypeDetails: sub-type, UDT and XML information; the final decimal
  // mapping and the fixed lengths of time stamps and GUIDs.
  void SetTypeDetails(TMSFieldDesc* f, const TTDSFieldInfo& c, TFieldShape& shape);
  void StoreFieldShape(TMSFieldDesc* f, const TFieldShape& shape);

  std::vector<TCursorValue> FCursorRow;
};

}  // namespace jvo
