// Cursors: what the framework reads rows through. TMemSQLCursor exposes an
// in-memory record set column by column (metadata in framework terms, typed
// value getters, row movement) and maps framework type codes to the record
// store's data types and back. TCRSQLCursor adds a statement: its SQL text,
// prepare, execute (run once more when the connection reconnected before
// the statement reached the server), and the parameter hooks of commands.
//
// Columns are numbered from 1; column n is field n - 1 of the record set.
// The value getters write the record store's layout of the field into the
// caller's buffer; the caller sizes it from getColumnLength (text lengths
// count characters with the terminator: bytes for 8-bit text, UTF-16 units
// for wide text).
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "dbx/dbx_object.h"
#include "memdata/data.h"

namespace jvo {

class TCRRecordSet;
class TParamDesc;

// Framework type codes (16-bit).
constexpr uint16_t fldUNKNOWN = 0, fldZSTRING = 1, fldDATE = 2, fldBLOB = 3, fldBOOL = 4, fldINT16 = 5,
                   fldINT32 = 6, fldFLOAT = 7, fldBCD = 8, fldBYTES = 9, fldTIME = 10, fldTIMESTAMP = 11,
                   fldUINT16 = 12, fldUINT32 = 13, fldVARBYTES = 15, fldCURSOR = 17, fldINT64 = 18, fldADT = 20,
                   fldARRAY = 21, fldREF = 22, fldTABLE = 23, fldDATETIME = 24, fldFMTBCD = 25, fldWIDESTRING = 26,
                   fldSINGLE = 27, fldINT8 = 28, fldUINT8 = 29, fldVARIANT = 35, fldDATETIMEOFFSET = 36;
// Subtypes.
constexpr uint16_t fldstMONEY = 21, fldstMEMO = 22, fldstBINARY = 23, fldstFIXED = 31, fldstWIDEMEMO = 32;

// ReaderColumnType: the type a reader reports for a column of type Type:
// the oldest framework (110) knows the decimal type only as fldBCD.
constexpr uint16_t ReaderColumnType(int32_t ideVer, uint16_t type) {
  return ideVer == 110 && type == fldFMTBCD ? fldBCD : type;
}

// Cursor option codes (GetOption).
constexpr int32_t eCurObjectTypeName = 1;
// kVariantTextLength: the column length of a sql_variant column, the buffer
// the text of any value needs in bytes of UTF-8 with the terminator.
constexpr int32_t kVariantTextLength = 24001;

// The source unit named by the common objects' assertion failures.
inline constexpr const char16_t* kDbxCommonUnit = u"Dbx\\Common\\Source\\dbexp";

// DbxAssertFailure: raises the assertion failure "Message (Unit, line N)".
[[noreturn]] void DbxAssertFailure(const String& message, const char16_t* unit, int line);

// ConvertParamMarkers: every ? outside quoted text and comments (block
// comments nest) replaced by :1, :2, ... in order.
String ConvertParamMarkers(const String& sql);

// CurrencyTextToBcd / FloatToBcd: the BCD record of a currency value (ten
// thousandths) and of a double (15 significant digits, no trailing zeros).
TBcd CurrencyToBcdRecord(Currency value);
// BcdInColumnForm: an FMTBCD value as a column's (or an output
// parameter's) precision and scale give it, the form GetBcd writes
// (unchanged when it already is, or when it does not fit them).
TBcd BcdInColumnForm(const TBcd& in, int precision, int scale);
// Int64InColumnForm: BcdInColumnForm(Int64ToBcd(value), precision, scale),
// the digits written straight into the column's form (a BIGINT read as a
// decimal: every value of such a column, so without the detour).
TBcd Int64InColumnForm(int64_t value, int precision, int scale);
TBcd FloatToBcd(double value);

class TMemSQLCursor : public TCRSQLObject {
 public:
  explicit TMemSQLCursor(int32_t ideVer);
  ~TMemSQLCursor() override;

  // Init: the record set (CreateData), owned. Called once after
  // construction (a constructor cannot call the overrides).
  virtual void Init(TCRConnection* connection);
  virtual TData* CreateData(TCRConnection* connection);
  virtual uint16_t close();
  // PassedLastRow: next found no row after the last; a failure it raises is
  // next's (the record set's own failure after its rows). Nothing here.
  virtual void PassedLastRow() {}
  // LinkFailed: the link the rows come over has failed for good (its later
  // reads fail with that first failure); false here.
  virtual bool LinkFailed() { return false; }
  // HoldsResults: the cursor's execution has something still to be read (an
  // open result, or results of its response to come).
  virtual bool HoldsResults();
  // LeaveSession: at a Disconnect, after HoldsResults was asked: what the
  // cursor's command holds of a session of its own is let go of.
  virtual void LeaveSession() {}
  // EndedText: why the cursor reads nothing more (FEnded).
  String EndedText() const;
  // GetFieldData: IsNull receives -1 for null (and at the end of the
  // record set), 0 otherwise. The second form takes the field already
  // looked up (FieldOf); cursors that convert values override that one.
  void GetFieldData(int32_t column, void* buffer, int32_t* isNull) { GetFieldData(FieldOf(column), buffer, isNull); }
  virtual void GetFieldData(TFieldDesc* field, void* buffer, int32_t* isNull);
  // WritesWholeValue: GetFieldData of the field writes exactly ValueSize
  // bytes for a value, nothing for a null (or at the end of the record
  // set), and cannot fail once it has begun writing; such a value may be
  // read straight into a caller's buffer that holds ValueSize bytes.
  // Derived cursors leave these types to this class: its ValueSize and
  // GetFieldData answer for them in every cursor (callers may call them
  // without the virtual dispatch).
  static bool WritesWholeValue(const TFieldDesc* field) {
    // A top-level simple field of these types is copied from the record as
    // FSize bytes (UInt32 as 4, FMTBCD widened from its slot to a whole
    // 34-byte TBcd); the conversions of
    // GetFieldData rewrite it in place to its full ValueSize.
    if (field->FHasParent || field->FIsComplex || field->FIsBlob) return false;
    switch (field->FDataType) {
      case dtInt8:
      case dtUInt8: return field->FSize >= 1;
      case dtInt16:
      case dtWord:
      case dtBoolean: return field->FSize == 2;
      case dtInt32:
      case dtSingle: return field->FSize == 4;
      case dtUInt32:
      case dtFMTBCD: return true;
      case dtInt64:
      case dtFloat:
      case dtUInt64: return field->FSize == 8;
      default: return false;
    }
  }
  virtual bool IsWideMemoType(uint16_t dataType) { return dataType == dtWideMemo; }
  // ValueSize: the bytes GetFieldData may write for the field (0 for a
  // field it does not write: blobs and other reference types).
  virtual int32_t ValueSize(TFieldDesc* field);
  virtual uint16_t GetError(const Exception& e);
  virtual uint16_t ToDataType(uint16_t fldType, uint16_t subType);
  uint16_t FromDataType(TFieldDesc* field, uint16_t& subType);
  // ColumnType: the type FromDataType gives the field (its subtype left
  // out). The type is a function of the field's data type and the options
  // FEnableBCD, FEnableLargeint and FIdeVer, so the cursor keeps the answer
  // per data type for the options of the moment (a change of an option
  // forgets them all); the row getters ask it for every value.
  uint16_t ColumnType(TFieldDesc* field) {
    const uint16_t dt = field->FDataType;
    if (dt < kColumnTypeSlots && FColumnTypeOptions == ColumnTypeOptions()) {
      const uint16_t t = FColumnTypes[dt];
      if (t != fldUNKNOWN) return t;
    }
    return ColumnTypeOf(field);
  }
  virtual uint16_t FromDataType(uint16_t dataType, uint16_t& subType, int32_t length, int32_t scale);
  virtual int32_t GetColLength(TFieldDesc* field);
  virtual int32_t GetColPrecision(TFieldDesc* field);
  virtual int32_t GetColScale(TFieldDesc* field);
  virtual uint16_t SetOption(int32_t, intptr_t) { return DBXERR_NONE; }
  virtual uint16_t GetOption(int32_t code, void* buffer, int32_t capacity);
  // ObjectTypeName: the type name GetOption(eCurObjectTypeName) gives for
  // Field: an object or array column's type, the base type of a sql_variant
  // column's current value as the server named it ("money", "time(7)");
  // empty for a NULL value, past the rows and for other columns.
  String ObjectTypeName(TFieldDesc* field);
  uint16_t getColumnCount(int32_t* count);
  virtual uint16_t getColumnName(int32_t column, char16_t* buffer, int64_t capacity);
  uint16_t getColumnNameLength(int32_t column, int16_t* length);
  uint16_t getColumnType(int32_t column, uint16_t* type, uint16_t* subType);
  virtual uint16_t getColumnLength(int32_t column, int32_t* length);
  uint16_t getColumnPrecision(int32_t column, int16_t* precision);
  uint16_t getColumnScale(int32_t column, int16_t* scale);
  virtual uint16_t isNullable(int32_t column, int32_t* nullable);
  // isAutoIncrement: -1 for a column the server describes as an identity
  // (its values are made by the server), else 0.
  uint16_t isAutoIncrement(int32_t column, int32_t* value) {
    *value = FieldOf(column)->FIsAutoIncrement ? -1 : 0;
    return DBXERR_NONE;
  }
  uint16_t isReadOnly(int32_t, int32_t* value) { *value = 0; return DBXERR_NONE; }
  uint16_t isSearchable(int32_t, int32_t* value) { *value = -1; return DBXERR_NONE; }
  // next: 0, 10 past the last row; a failure once the connection the
  // cursor belonged to is gone or its session ended (FEnded).
  uint16_t next();
  // DropRowBuffer: frees FRecBuf, when there is one, and sets it null.
  void DropRowBuffer();
  uint16_t getValue(int32_t column, void* buffer, int32_t* isNull) {
    GetFieldData(column, buffer, isNull);
    return DBXERR_NONE;
  }
  uint16_t getTimeStamp(int32_t column, void* buffer, int32_t* isNull);
  uint16_t getTimeStampOffset(int32_t column, void* buffer, int32_t* isNull);
  uint16_t getBlobSize(int32_t column, uint32_t* size, int32_t* isNull);
  // ReadWholeText: the whole value of a text column of the current row
  // into Bytes (an ANSISTRING column its UTF-8 bytes, a WIDESTRING column
  // its UTF-16 units), zero characters of its own included, trimmed and
  // with its line breaks as GetString / GetWideString give them; empty for
  // a null. False (nothing read) for any other column.
  bool ReadWholeText(int32_t column, std::string& bytes, int32_t* isNull);
  // getBlob: at most Length bytes from Offset into Buffer; Returned (may be
  // null) receives the count written.
  uint16_t getBlob(int32_t column, void* buffer, int32_t* isNull, uint32_t offset, uint32_t length,
                   uint32_t* returned);

  // WritesTextAsIs: GetFieldData of the field writes a text value as its
  // characters and one terminator, nothing for a null, and fails, if at
  // all, before it writes (no line-break conversion, no trimming).
  bool WritesTextAsIs(const TFieldDesc* field) const;
  // TextAsIsInRecord: WritesTextAsIs but for the connection's line-break
  // conversion (a question of the moment, not of the field).
  bool TextAsIsInRecord(const TFieldDesc* field) const;
  // ReadTextAsIs: GetFieldData of a field of WritesTextAsIs into a buffer
  // of Slot bytes that holds its ValueSize, without the steps between (no
  // cursor class converts such a text, and the record set reads it as
  // GetField would): the row getters' text case. False, and nothing
  // written, for any other field or a smaller buffer.
  bool ReadTextAsIs(TFieldDesc* field, int32_t slot, void* buffer, int32_t* isNull);
  // ReadWholeValue: GetFieldData of a field of WritesWholeValue.
  void ReadWholeValue(TFieldDesc* field, void* buffer, int32_t* isNull);
  // ReadPlain: ReadWholeValue of the fields whose stored bytes are the
  // value as it is read (whole numbers, floats without a conversion,
  // booleans masked to 0 or 1) into a buffer of Slot bytes, inline: the row
  // getters' common case. False, and nothing written, for any other field
  // or a smaller buffer.
  bool ReadPlain(TFieldDesc* field, int32_t slot, void* buffer, int32_t* isNull) {
    const int32_t n = PlainSize(field);
    if (n == 0 || slot < n) return false;
    if (FRecBuf == nullptr || FRecordSet->IndicatorNull(field, FRecBuf)) {
      *isNull = -1;
      return true;
    }
    *isNull = 0;
    const uint8_t* stored = static_cast<const uint8_t*>(FRecBuf) + field->FOffset;
    if (field->FDataType == dtBoolean) {
      uint16_t v;
      std::memcpy(&v, stored, 2);
      v &= 1;
      std::memcpy(buffer, &v, 2);
    } else {
      std::memcpy(buffer, stored, size_t(n));
    }
    return true;
  }
  // TColumnRead: how the row getters read a column of the current result,
  // worked out once per result and set of options (the cursor's and the
  // record set's trimming) instead of per value: the field, its ColumnType,
  // and for the common kinds where the value lies in the record.
  //   crPlain, crBool: ReadPlain's case (Size bytes; a boolean masked).
  //   crText: ReadTextAsIs's case for a reader's buffer of Size bytes (the
  //           column length times the width), as long as the connection
  //           asks for no line-break conversion (asked per value).
  //   crStamp: a TSQLTimeStamp field read by getTimeStamp.
  //   crBcd: an FMTBCD field read whole (ReadWholeValue) into a TBcd.
  //   crInt64Bcd: an Int64 field read as a decimal (no large ints), as
  //               ReadWholeValue writes it: a TBcd in the column's form.
  //   crBytes: a byte string held in the record (Bytes, VarBytes, a heap
  //            VarBytes) read by getBlob.
  //   crGeneral: none of these; the getters take the general way.
  enum TColumnReadKind : uint8_t { crGeneral, crPlain, crBool, crText, crStamp, crBcd, crInt64Bcd, crBytes };
  struct TColumnRead {
    TFieldDesc* Field = nullptr;
    uint16_t Type = fldUNKNOWN;
    TColumnReadKind Kind = crGeneral;
    uint8_t NullMask = 0;  // the field's null flag: NullByte of the record, this bit
    uint32_t NullByte = 0;
    uint32_t Offset = 0;   // the value in the record
    int32_t Size = 0;
    int16_t Precision = 0, Scale = 0;  // crBcd, crInt64Bcd: the column's
  };
  // ColumnRead: the read of column n (from 1) while there is a current row;
  // null without one or for a column the result does not have (the general
  // way answers both). Valid until the next call on the cursor.
  // (In line into each getter: the read of a value is its whole work.)
  [[gnu::always_inline]] const TColumnRead* ColumnRead(int32_t column) {
    if (FRecBuf == nullptr) return nullptr;
    if (FColumnReadsGeneration != FRecordSet->FieldsGeneration() || FColumnReadsOptions != ColumnReadOptions())
      MakeColumnReads();
    const size_t i = size_t(uint32_t(column - 1));
    if (i >= FColumnReads.size()) return nullptr;
    const TColumnRead& r = FColumnReads[i];
    // A field list changed without a new layout (never expected) is read
    // the general way. (The bound is Items' own, so that its check is
    // the same one.)
    const TFieldDescs& fields = FRecordSet->Fields();
    const int k = column - 1;
    if (k < 0 || k >= fields.Count() || fields.Items(k) != r.Field) return nullptr;
    return &r;
  }
  // ColumnNull: the current row's null flag of R into IsNull (-1 null, 0
  // not); true for a null.
  bool ColumnNull(const TColumnRead& r, int32_t* isNull) const {
    const bool null = (static_cast<const uint8_t*>(FRecBuf)[r.NullByte] & r.NullMask) != 0;
    *isNull = null ? -1 : 0;
    return null;
  }
  // ReadColumnPlain: a crPlain or crBool value of the current row.
  [[gnu::always_inline]] void ReadColumnPlain(const TColumnRead& r, void* buffer, int32_t* isNull) const {
    if (ColumnNull(r, isNull)) return;
    const uint8_t* stored = static_cast<const uint8_t*>(FRecBuf) + r.Offset;
    switch (r.Size) {
      case 2: {
        uint16_t v;
        std::memcpy(&v, stored, 2);
        if (r.Kind == crBool) v &= 1;
        std::memcpy(buffer, &v, 2);
        break;
      }
      case 4: std::memcpy(buffer, stored, 4); break;
      default: std::memcpy(buffer, stored, 8); break;
    }
  }
  // ReadColumnText / ReadColumnStamp / ReadColumnBcd / ReadColumnInt64Bcd:
  // a crText, crStamp, crBcd or crInt64Bcd value of the current row, as
  // ReadTextAsIs, getTimeStamp and ReadWholeValue give it.
  void ReadColumnText(const TColumnRead& r, void* buffer, int32_t* isNull);
  // ReadColumnBytes: a crBytes value of the current row as getBlob reads
  // it: at most Length bytes from Offset; the count written.
  uint32_t ReadColumnBytes(const TColumnRead& r, void* buffer, int32_t* isNull, uint32_t offset,
                           uint32_t length) const;
  void ReadColumnStamp(const TColumnRead& r, void* buffer, int32_t* isNull) const;
  void ReadColumnBcd(const TColumnRead& r, void* buffer, int32_t* isNull) const;
  void ReadColumnInt64Bcd(const TColumnRead& r, void* buffer, int32_t* isNull) const;
  // TextNeedsConversion: the connection converts line breaks in texts (a
  // crText read then takes the general way).
  bool TextNeedsConversion() const { return FRecordSet->NeedConvertEOL(); }

  // ConvertValue: a value the record set wrote into B in the framework's
  // form (Int8/UInt8 widened, Int64 as BCD without large ints, Single as
  // Double for old frameworks, FMTBCD normalised, Boolean masked).
  void ConvertValue(TFieldDesc* field, uint8_t* b);

  // FieldOf: the field of column n (from 1); out of range raises.
  TFieldDesc* FieldOf(int32_t column) {
    if (FRecordSet == nullptr || column < 1 || column > FRecordSet->Fields().Count()) ColumnOutOfRange(column);
    return FRecordSet->Fields().Items(column - 1);
  }
  [[noreturn]] static void ColumnOutOfRange(int32_t column);
  // PlainSize: the bytes ReadPlain reads of the field (a top-level field
  // that is no blob, of WritesWholeValue, whose ConvertValue changes
  // nothing but a boolean's upper bits): its ValueSize; 0 for every other.
  int32_t PlainSize(const TFieldDesc* field) const {
    if (field->FHasParent || field->FIsComplex || field->FIsBlob) return 0;
    switch (field->FDataType) {
      case dtInt16:
      case dtWord:
      case dtBoolean: return field->FSize == 2 ? 2 : 0;
      case dtInt32: return field->FSize == 4 ? 4 : 0;
      case dtSingle: return field->FSize == 4 && !OldFramework() ? 4 : 0;
      case dtInt64: return field->FSize == 8 && FEnableLargeint ? 8 : 0;
      case dtFloat:
      case dtUInt64: return field->FSize == 8 ? 8 : 0;
      default: return 0;
    }
  }
  bool OldFramework() const { return FIdeVer == 110 || FIdeVer == 120; }

  const String& GetErrorText() const override { return FErrorMsg; }
  void SetErrorText(const String& message) override {
    FErrorMsg = CutErrorMessage(message);
    FServerError = TServerError();
  }

  String FErrorMsg;
  // FEnded: why no row is read any more, one flag that next() checks:
  // ceSessionEnded, the host disconnected the connection while the result
  // was open (its rows were the ended session's; a new execution clears
  // it); ceLoggedInAgain, the same after the Reconnect option's new login;
  // ceConnectionGone, the connection was freed under the cursor (its result
  // closed with it), which no execution clears; ceCancelled, a host thread
  // was cancelled (pthread_cancel) inside a call reading its rows or
  // results, whose link was given up then: what did not come never will, so
  // its next and its command's next result fail (a new execution clears it).
  enum TCursorEnd : uint8_t { ceNone, ceSessionEnded, ceConnectionGone, ceLoggedInAgain, ceCancelled };
  // NoteCancelledCall: a host thread is being cancelled inside a call on
  // the cursor or its command (ceCancelled, unless the connection is gone).
  void NoteCancelledCall() noexcept {
    if (FEnded == ceNone || FEnded == ceSessionEnded || FEnded == ceLoggedInAgain) FEnded = ceCancelled;
  }
  TCursorEnd FEnded = ceNone;
  // FLastingFailure: the failure of a call that met a link failed for good
  // (a next, the execute, the move to the next result, the reader's close);
  // every later next and move to the next result fails with it (the rows
  // and results after it never came), where a server's error among the rows
  // ends them. A new execution clears it.
  std::exception_ptr FLastingFailure;
  // KeepLinkFailure: inside a handler of E, E becomes FLastingFailure when
  // it is not the server's (a statement's error is followed by what the
  // server sent after it) and the link it met has failed for good.
  void KeepLinkFailure(const Exception& e) {
    if (!FLastingFailure && !ServerErrorOf(e).Present() && LinkFailed()) FLastingFailure = std::current_exception();
  }
  // FRecBuf: the buffer of the row next() moved to; null when there is none
  // (before the first row, past the last, after a close or a new result),
  // so that the getters need not ask the record set.
  void* FRecBuf = nullptr;
  TData* FRecordSet = nullptr;
  bool FEnableBCD = true;
  bool FEnableLargeint = false;
  bool FNativeRecordSet = true;

 private:
  static constexpr uint16_t kColumnTypeSlots = 64;
  uint64_t ColumnTypeOptions() const {
    return uint64_t(uint32_t(FIdeVer)) << 2 | (FEnableBCD ? 1u : 0u) | (FEnableLargeint ? 2u : 0u);
  }
  // ColumnTypeOf: ColumnType through FromDataType, remembered when it
  // answers.
  uint16_t ColumnTypeOf(TFieldDesc* field);
  uint64_t FColumnTypeOptions = UINT64_MAX;        // the options FColumnTypes hold answers for
  uint16_t FColumnTypes[kColumnTypeSlots] = {};  // per data type; fldUNKNOWN: not asked yet
  // The options a TColumnRead depends on besides the fields.
  uint64_t ColumnReadOptions() const {
    return ColumnTypeOptions() | (FRecordSet->FTrimFixedChar ? uint64_t(1) << 40 : 0) |
           (FRecordSet->FTrimVarChar ? uint64_t(1) << 41 : 0);
  }
  // MakeColumnReads: FColumnReads for the fields and options of the moment.
  void MakeColumnReads();
  std::vector<TColumnRead> FColumnReads;
  uint32_t FColumnReadsGeneration = 0;
  uint64_t FColumnReadsOptions = UINT64_MAX;  // never a value of ColumnReadOptions: nothing made yet
};

class TCRSQLCursor : public TMemSQLCursor {
 public:
  explicit TCRSQLCursor(int32_t ideVer) : TMemSQLCursor(ideVer) {}
  ~TCRSQLCursor() override;

  // EndBeforeFree: what freeing the cursor would still do on the server
  // (the rest of the answer read and dropped, the record set closed and
  // its statement unprepared), done by the close that frees it, before the
  // destructor: the messages of that rest reach the host's trace callback
  // (a destructor calls no host code, see TInDestructor), and a thread
  // that the callback ends (pthread_exit) unwinds from here. A failure is
  // the connection's next call's to report, as the destructor's is.
  virtual void EndBeforeFree();

  void Init(TCRConnection* connection) override;
  int32_t GetColPrecision(TFieldDesc* field) override;
  virtual void BeforeSetParam(TParamDesc*) {}
  virtual void AfterSetParam(TParamDesc*) {}
  virtual bool NeedConvertParamMarkers() { return true; }
  virtual void SetSQL(const String& text);
  // CloseResult: the result of the last execution closed (rows nobody read
  // are skipped), so that the statement can run again.
  void CloseResult();
  virtual void BeforeExecute() {}
  virtual void AfterExecute(bool) {}
  virtual void ExecuteOrOpen(bool& noResult);
  void SetConnection(TCRSQLConnection* connection);
  virtual uint16_t Execute(bool& noResult);
  virtual uint16_t Prepare();

  TCRRecordSet* RecordSet() const;

  TCRSQLConnection* FConnection = nullptr;
  bool FIsStoredProc = false;
  String FSQL;
  bool FPrepared = false;
};

}  // namespace jvo
