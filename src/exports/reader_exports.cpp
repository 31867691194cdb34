// The reader's exports and the row getters: a reader's columns and their
// metadata, the next row, and each value through its typed getter; the
// getters on a command handle read its output parameters.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "exports/call_lock.h"
#include "exports/handles.h"
#include "exports/reader_values.h"
#include "rtl/format.h"

using namespace jvo;
using namespace jvo::exports;

namespace {

// ColumnOf: the column (from 1) of a host's ordinal (from 0); 0, which no
// reader has, for INT32_MAX, whose next number an int32 does not hold.
constexpr int32_t ColumnOf(int32_t ordinal) { return ordinal < INT32_MAX ? ordinal + 1 : 0; }

// ReadField: the value of Field (of cursor C) through a scratch buffer of
// the size the cursor may write, then at most Slot bytes to Buffer (a value
// wider than Slot gives 5 and writes nothing; Slot < 0: the caller's buffer
// holds the column's length). A fixed-size value whose every byte the
// cursor writes goes straight into a slot that holds it, and so does a
// text the cursor writes as it stands (its characters and a terminator,
// the bytes the scratch copy would give).
DBXStatus ReadThroughScratch(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull, int32_t slot,
                             int32_t size);

DBXStatus ReadField(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull, int32_t slot) {
  if (TMemSQLCursor::WritesWholeValue(field) && slot >= c->TMemSQLCursor::ValueSize(field)) {
    // No cursor class reads these types otherwise than TMemSQLCursor.
    c->ReadWholeValue(field, buffer, isNull);
    return DBXERR_NONE;
  }
  const int32_t size = c->ValueSize(field);
  if (size <= 0) return DBXERR_NOTSUPPORTED;
  if ((slot < 0 || slot >= size) && c->WritesTextAsIs(field)) {
    c->GetFieldData(field, buffer, isNull);
    return DBXERR_NONE;
  }
  return ReadThroughScratch(c, field, buffer, isNull, slot, size);
}

// ReadThroughScratch: ReadField's general case (Size: the field's
// ValueSize, above 0); out of line, so that the direct cases do not pay for
// its stack buffer.
[[gnu::noinline]] DBXStatus ReadThroughScratch(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull,
                                               int32_t slot, int32_t size) {
  // Called for values that are not read directly: a value that fits (all
  // but long strings) goes through the stack, not a heap block per call.
  const size_t need = size_t(size) + 2;
  uint8_t local[512];
  std::vector<uint8_t> heap;
  uint8_t* scratch = local;
  if (need > sizeof local) {
    heap.assign(need, 0);
    scratch = heap.data();
  } else {
    std::memset(local, 0, need);
  }
  c->GetFieldData(field, scratch, isNull);
  if (*isNull != 0) return DBXERR_NONE;
  int32_t produced = size;
  switch (field->FDataType) {
    case dtDate:
    case dtTime: produced = 4; break;
    case dtString:
    case dtExtString:
    case dtGUID: produced = int32_t(std::strlen(reinterpret_cast<char*>(scratch))) + 1; break;
    case dtWideString:
    case dtExtWideString: {
      const auto* u = reinterpret_cast<const char16_t*>(scratch);
      size_t n = 0;
      while (n < size_t(size) / 2 && u[n] != 0) ++n;
      produced = int32_t(2 * n + 2);
      break;
    }
    default: break;
  }
  if (slot >= 0 && produced > slot) return DBXERR_NOTSUPPORTED;
  std::memcpy(buffer, scratch, size_t(produced));
  return DBXERR_NONE;
}

// RequireCurrentRow: a value is read from the row Next moved to; before
// the first Next, after Next gave 10, and once the command moved to another
// result there is none, and a getter fails instead of passing for a null.
void RequireCurrentRow(const TMemSQLCursor* c) {
  if (c->FRecBuf == nullptr) throw Exception(u"The reader has no current row: Next gives one, until it gives 10");
}

// ReadColumn: ReadField of column Column (from 1; out of range raises).
DBXStatus ReadColumn(TMemSQLCursor* c, int32_t column, void* buffer, int32_t* isNull, int32_t slot) {
  return ReadField(c, c->FieldOf(column), buffer, isNull, slot);
}

// RowGetter: the row functions on a reader (column ColumnOf(ordinal)) or on a
// command (its output parameter ordinal).
template <class F>
DBXStatus RowGetter(TCRSQLObject* o, int32_t ordinal, void* value, int32_t* isNull, uint16_t paramType, int32_t slot,
                    F&& readCursor) {
  if (o == nullptr) return DBXERR_INVALIDHANDLE;
  if (value == nullptr || isNull == nullptr) return DBXERR_FAILURE;
  return Guard(o, [&]() -> DBXStatus {
    if (o->FObjectType == otCommand)
      return GetRowParameter(static_cast<TCRSQLCommandWrapper*>(o), ordinal, value, isNull, paramType, slot);
    if (o->FObjectType != otCursor) return DBXERR_INVALIDHANDLE;
    return readCursor(static_cast<TMemSQLCursor*>(o), ColumnOf(ordinal));
  });
}

// ConvertColumn: column Column (of framework type Type) through Getter,
// the getter of another type (the rule of GetterConverts, PutNumber and
// PutText): the value goes through a local buffer, so that a refusal
// writes nothing.
[[gnu::noinline]] DBXStatus ConvertColumn(TMemSQLCursor* c, TFieldDesc* field, int32_t column, uint16_t type,
                                          uint16_t getter, void* value, int32_t* isNull) {
  if (!GetterConverts(type, getter)) RaiseGetterMismatch(getter, type);
  int32_t null = 0;
  if (getter == dtString || getter == dtWideString) {
    std::vector<uint8_t> raw(size_t(std::max(c->ValueSize(field), 0)) + 2, 0);
    const DBXStatus status = ReadField(c, field, raw.data(), &null, -1);
    if (status != DBXERR_NONE) return status;
    if (null == 0) {
      int32_t length = 0;
      c->getColumnLength(column, &length);
      const String text = type == fldWIDESTRING ? String(reinterpret_cast<const char16_t*>(raw.data()))
                                                : Utf8ToString(reinterpret_cast<const char*>(raw.data()));
      if (!PutText(text, getter == dtWideString ? 2 : 1, value, length)) RaiseGetterRange(getter, type);
    }
  } else if (getter == dtSQLTimeStamp) {  // a date, at midnight
    ::TSQLTimeStamp stamp{};
    c->getTimeStamp(column, &stamp, &null);
    if (null == 0) std::memcpy(value, &stamp, sizeof stamp);
  } else {
    alignas(8) uint8_t raw[64] = {};
    const DBXStatus status = ReadField(c, field, raw, &null, int32_t(sizeof raw));
    if (status != DBXERR_NONE) return status;
    if (null == 0 && !PutNumber(NumberOfValue(type, raw), getter, value)) RaiseGetterRange(getter, type);
  }
  *isNull = null;
  return DBXERR_NONE;
}

// ReadKnownColumn: a value of the current row whose read the cursor has
// worked out for the result (TMemSQLCursor::ColumnRead), read through the
// getter of its own type into a buffer of Slot bytes that holds it: the
// getters' common case, the same bytes as ReadTyped's general way. False,
// and nothing written, for every other case. Raises nothing.
[[gnu::always_inline]] inline bool ReadKnownColumn(TMemSQLCursor* c, int32_t column, void* value, int32_t* isNull, uint16_t getter,
                            int32_t slot) {
  const TMemSQLCursor::TColumnRead* r = c->ColumnRead(column);
  if (r == nullptr || NativeGetterOf(r->Type) != getter) return false;
  switch (r->Kind) {
    case TMemSQLCursor::crPlain:
    case TMemSQLCursor::crBool:
      if (slot < r->Size) return false;
      c->ReadColumnPlain(*r, value, isNull);
      return true;
    case TMemSQLCursor::crStamp:
      if (getter != dtSQLTimeStamp) return false;
      c->ReadColumnStamp(*r, value, isNull);
      return true;
    case TMemSQLCursor::crBcd:
      if (getter != dtFMTBCD || slot < r->Size) return false;
      c->ReadColumnBcd(*r, value, isNull);
      return true;
    case TMemSQLCursor::crInt64Bcd:
      if (getter != dtFMTBCD || slot < r->Size) return false;
      c->ReadColumnInt64Bcd(*r, value, isNull);
      return true;
    default: return false;
  }
}

// ReadTyped: column Column through Getter (into a buffer of Slot bytes, as
// ReadField): a sql_variant by its value, a column of the getter's own type
// as it is, any other through ConvertColumn.
DBXStatus ReadTyped(TMemSQLCursor* c, int32_t column, void* value, int32_t* isNull, uint16_t getter, int32_t slot) {
  TFieldDesc* field = c->FieldOf(column);
  if (field->FDataType == dtVariant) return ReadVariantFixed(c, field, value, isNull, getter);
  const uint16_t type = c->ColumnType(field);
  if (NativeGetterOf(type) != getter) return ConvertColumn(c, field, column, type, getter, value, isNull);
  if (c->ReadPlain(field, slot, value, isNull)) return DBXERR_NONE;
  if (getter == dtSQLTimeStamp) return c->getTimeStamp(column, value, isNull);
  if (getter == dtSQLTimeStampOffset) return c->getTimeStampOffset(column, value, isNull);
  return ReadField(c, field, value, isNull, slot);
}

// ReadText: GetString (Unit 1) and GetWideString (Unit 2). A reader's value
// goes into at most the column length it reported (in Units, with the
// terminator): the host sized its buffer by it, so a longer value gives 5
// and writes nothing.
DBXStatus ReadText(TMemSQLCursor* c, int32_t column, void* value, int32_t* isNull, uint16_t paramType, int32_t unit) {
  if (const TMemSQLCursor::TColumnRead* r = c->ColumnRead(column);
      r != nullptr && r->Kind == TMemSQLCursor::crText && NativeGetterOf(r->Type) == paramType &&
      !c->TextNeedsConversion()) {
    c->ReadColumnText(*r, value, isNull);
    return DBXERR_NONE;
  }
  TFieldDesc* field = c->FieldOf(column);
  if (field->FDataType == dtVariant) return VariantColumnText(c, field, column, value, isNull, unit);
  const uint16_t type = c->ColumnType(field);
  if (NativeGetterOf(type) != paramType) return ConvertColumn(c, field, column, type, paramType, value, isNull);
  int32_t length = 0;
  c->getColumnLength(column, &length);
  const int32_t slot = length > 0 ? length * unit : 0;
  if (c->ReadTextAsIs(field, slot, value, isNull)) return DBXERR_NONE;
  return ReadField(c, field, value, isNull, slot);
}

// A typed getter's read of a column: Read(cursor, column, value, isNull,
// paramType, arg), ReadTyped or ReadText.
using TColumnRead = DBXStatus (*)(TMemSQLCursor*, int32_t, void*, int32_t*, uint16_t, int32_t);

// CursorRead: Read inside Guard, the reader's case of RowRead (a function
// of its own, so that each getter only checks its arguments and passes them
// on).
template <TColumnRead Read>
[[gnu::noinline]] DBXStatus CursorRead(TMemSQLCursor* c, int32_t column, void* value, int32_t* isNull,
                                       uint16_t paramType, int32_t arg) noexcept {
  return Guard(c, [=]() -> DBXStatus {
    RequireCurrentRow(c);
    return Read(c, column, value, isNull, paramType, arg);
  });
}

// RowReadOther: RowRead's every case but a reader's column with both
// arguments given (out of line, so that the getters do not set up its
// state before they know they need it). Slot: RowGetter's, the buffer's
// size for a fixed-size value, -1 for a text.
template <TColumnRead Read>
[[gnu::noinline]] DBXStatus RowReadOther(TCRSQLObject* o, int32_t ordinal, void* value, int32_t* isNull,
                                         uint16_t paramType, int32_t arg, int32_t slot) {
  return RowGetter(o, ordinal, value, isNull, paramType, slot, [&](TMemSQLCursor* c, int32_t column) {
    return Read(c, column, value, isNull, paramType, arg);
  });
}

template <TColumnRead Read>
[[gnu::always_inline]] inline DBXStatus RowRead(TCRSQLObject* o, int32_t ordinal, void* value, int32_t* isNull, uint16_t paramType,
                         int32_t arg, int32_t slot) {
  if (o != nullptr && o->FObjectType == otCursor && value != nullptr && isNull != nullptr) {
    auto* c = static_cast<TMemSQLCursor*>(o);
    if constexpr (Read == &ReadTyped) {
      if (ReadKnownColumn(c, ColumnOf(ordinal), value, isNull, paramType, arg)) return DBXERR_NONE;
    }
    return CursorRead<Read>(c, ColumnOf(ordinal), value, isNull, paramType, arg);
  }
  return RowReadOther<Read>(o, ordinal, value, isNull, paramType, arg, slot);
}

// RowFixed: a getter of a fixed-size value into a buffer of Slot bytes, on
// the object Serial found.
[[gnu::always_inline]] inline DBXStatus RowFixed(const TCallLock& serial, int32_t ordinal, void* value, int32_t* isNull, uint16_t paramType,
                          int32_t slot) {
  TCRSQLObject* o = serial.Object();
  if (o == nullptr) [[unlikely]]
    return serial.Missing();
  return RowRead<ReadTyped>(o, ordinal, value, isNull, paramType, slot, slot);
}

// CopyTextPiece: at most Room bytes of Text from Offset to Value; the count.
size_t CopyTextPiece(const std::string& text, uint64_t offset, uint32_t room, uint8_t* value) {
  if (offset >= text.size()) return 0;
  const size_t n = std::min<size_t>(room, text.size() - size_t(offset));
  std::memcpy(value, text.data() + offset, n);
  return n;
}

// RowText: GetString and GetWideString (see ReadText).
inline DBXStatus RowText(const TCallLock& serial, int32_t ordinal, void* value, int32_t* isNull, uint16_t paramType,
                         int32_t unit) {
  TCRSQLObject* o = serial.Object();
  if (o == nullptr) [[unlikely]]
    return serial.Missing();
  return RowRead<ReadText>(o, ordinal, value, isNull, paramType, unit, -1);
}

// PutTypeName: GetObjectTypeName's Name with its terminator into Value,
// MaxLength (> 0) units; a longer name raises 14 and writes nothing (an
// empty text would read as NULL, a cut one as another type).
void PutTypeName(const String& name, char16_t* value, int32_t maxLength) {
  if (int64_t(name.size()) >= maxLength)
    throw EDBXError(DBXERR_BUFFERTOOSMALL,
                    Format(u"The type name %s needs %d units with the terminator, the buffer holds %d", name,
                           int32_t(name.size() + 1), maxLength));
  std::memcpy(value, name.data(), name.size() * sizeof(char16_t));
  value[name.size()] = 0;
}

}  // namespace

extern "C" {

DBXStatus DBXReader_GetColumnCount(DBXReader reader, int32_t* count) {
  const TCallLock serial(reader);
  TMemSQLCursor* c = serial.Cursor();
  if (c == nullptr) return serial.Missing();
  if (count == nullptr) return DBXERR_FAILURE;
  return Guard(c, [&]() -> DBXStatus {
    return c->getColumnCount(count);
  });
}

DBXStatus DBXReader_GetColumnMetadata(DBXReader reader, int32_t ordinal, char16_t* name, int32_t* type,
                                      int32_t* subType, int64_t* length, int32_t* precision, int32_t* scale,
                                      int32_t* flags) {
  const TCallLock serial(reader);
  TMemSQLCursor* c = serial.Cursor();
  if (c == nullptr) return serial.Missing();
  if (type == nullptr || subType == nullptr || length == nullptr || precision == nullptr || scale == nullptr ||
      flags == nullptr)
    return DBXERR_FAILURE;
  return Guard(c, [&]() -> DBXStatus {
    const int32_t column = ColumnOf(ordinal);
    c->FieldOf(column);  // out of range raises before anything is written
    if (name != nullptr) c->getColumnName(column, name, DBX_MAX_NAME_UNITS);
    uint16_t t = 0, st = 0;
    int32_t len = 0;
    int16_t prec = 0, sc = 0;
    c->getColumnType(column, &t, &st);
    c->getColumnLength(column, &len);
    c->getColumnPrecision(column, &prec);
    c->getColumnScale(column, &sc);
    *type = t;
    *subType = st;
    *length = uint32_t(len);
    *precision = prec;
    *scale = sc;
    *type = ReaderColumnType(c->FIdeVer, uint16_t(*type));
    if (*type == DBX_TYPE_BCD || *type == DBX_TYPE_FMTBCD) *length = int64_t(sizeof(::TBcd));
    if (*type == DBX_TYPE_BCD && (*precision == 38 || *precision == 39) && (*scale == 38 || *scale == 39)) {
      *precision = 32;
      *scale = 8;
    }
    int32_t f = 0, v = 0;
    c->isNullable(column, &v);
    if (v != 0) f |= DBX_COLUMN_NULLABLE;
    c->isSearchable(column, &v);
    if (v != 0) f |= DBX_COLUMN_SEARCHABLE;
    c->isReadOnly(column, &v);
    if (v != 0) f |= DBX_COLUMN_READONLY;
    c->isAutoIncrement(column, &v);
    if (v != 0) f |= DBX_COLUMN_AUTOINCREMENT;
    if (c->FieldOf(column)->FActualName.empty()) f |= DBX_COLUMN_UNNAMED;
    *flags = f;
    return DBXERR_NONE;
  });
}

DBXStatus DBXReader_Next(DBXReader reader) {
  const TCallLock serial(reader);
  TMemSQLCursor* c = serial.Cursor();
  if (c == nullptr) return serial.Missing();
  return Guard(c, [&]() -> DBXStatus { return c->next(); });
}

// ---- row ----

DBXStatus DBXRow_GetString(DBXRow row, int32_t ordinal, char* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowText(serial, ordinal, value, isNull, dtString, 1);
}
DBXStatus DBXRow_GetWideString(DBXRow row, int32_t ordinal, char16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowText(serial, ordinal, value, isNull, dtWideString, 2);
}
DBXStatus DBXRow_GetBoolean(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtBoolean, 2);
}
DBXStatus DBXRow_GetUInt8(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtUInt8, 2);
}
DBXStatus DBXRow_GetInt8(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtInt8, 2);
}
DBXStatus DBXRow_GetInt16(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtInt16, 2);
}
DBXStatus DBXRow_GetInt32(DBXRow row, int32_t ordinal, int32_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtInt32, 4);
}
DBXStatus DBXRow_GetInt64(DBXRow row, int32_t ordinal, int64_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtInt64, 8);
}
DBXStatus DBXRow_GetSingle(DBXRow row, int32_t ordinal, float* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtSingle, 4);
}
DBXStatus DBXRow_GetDouble(DBXRow row, int32_t ordinal, double* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtFloat, 8);
}
DBXStatus DBXRow_GetBcd(DBXRow row, int32_t ordinal, ::TBcd* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtFMTBCD, int32_t(sizeof(::TBcd)));
}
DBXStatus DBXRow_GetTimeStamp(DBXRow row, int32_t ordinal, ::TSQLTimeStamp* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtSQLTimeStamp, int32_t(sizeof(::TSQLTimeStamp)));
}
DBXStatus DBXRow_GetTimeStampOffset(DBXRow row, int32_t ordinal, ::TSQLTimeStampOffset* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtSQLTimeStampOffset,
                  int32_t(sizeof(::TSQLTimeStampOffset)));
}
DBXStatus DBXRow_GetTime(DBXRow row, int32_t ordinal, int32_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtTime, 4);
}
DBXStatus DBXRow_GetDate(DBXRow row, int32_t ordinal, int32_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(serial, ordinal, value, isNull, dtDate, 4);
}

DBXStatus DBXRow_GetBytes(DBXRow row, int32_t ordinal, int64_t offset, uint8_t* value, int64_t lastIndex,
                          int64_t valueOffset, int64_t length, int64_t* returnedLength, int32_t* isNull) {
  const TCallLock serial(row);
  TCRSQLObject* o = serial.Object();
  if (o == nullptr) return serial.Missing();
  if (value == nullptr || isNull == nullptr || returnedLength == nullptr) return DBXERR_FAILURE;
  return Guard(o, [&]() -> DBXStatus {
    *returnedLength = 0;
    if (offset < 0 || valueOffset < 0 || length < 0 || valueOffset > lastIndex || offset > UINT32_MAX)
      return DBXERR_INVALIDPARAM;
    const uint32_t room = uint32_t(std::min<int64_t>(length, std::min<int64_t>(lastIndex - valueOffset, UINT32_MAX)));
    if (o->FObjectType == otCommand) {
      // An output parameter reads as a column of its type does.
      TBytes bytes;
      bool null = false;
      const DBXStatus status = ParameterBytes(static_cast<TCRSQLCommandWrapper*>(o), ordinal, bytes, null);
      if (status != DBXERR_NONE) return status;
      *isNull = null ? 1 : 0;
      if (!null && uint64_t(offset) < bytes.size()) {
        const size_t n = std::min<size_t>(room, bytes.size() - size_t(offset));
        std::memcpy(value + valueOffset, bytes.data() + offset, n);
        *returnedLength = int64_t(n);
      }
      return DBXERR_NONE;
    }
    if (o->FObjectType != otCursor) return DBXERR_INVALIDHANDLE;
    auto* c = static_cast<TMemSQLCursor*>(o);
    RequireCurrentRow(c);
    const int32_t column = ColumnOf(ordinal);
    if (const TMemSQLCursor::TColumnRead* r = c->ColumnRead(column);
        r != nullptr && r->Kind == TMemSQLCursor::crBytes) {
      *returnedLength = c->ReadColumnBytes(*r, value + valueOffset, isNull, uint32_t(offset), room);
      return DBXERR_NONE;
    }
    if (std::string text; c->ReadWholeText(column, text, isNull)) {
      *returnedLength = int64_t(CopyTextPiece(text, uint64_t(offset), room, value + valueOffset));
      return DBXERR_NONE;
    }
    const uint16_t type = c->ColumnType(c->FieldOf(column));  // getColumnType's type, kept per data type
    if (type != fldBLOB && type != fldBYTES && type != fldVARBYTES) return DBXERR_NOTSUPPORTED;
    uint32_t got = 0;
    const DBXStatus status = c->getBlob(column, value + valueOffset, isNull, uint32_t(offset), room, &got);
    *returnedLength = got;
    return status;
  });
}

DBXStatus DBXRow_GetFixedBytes(DBXRow row, int32_t ordinal, uint8_t* value, int64_t lastIndex, int64_t valueOffset,
                               int32_t* isNull) {
  const TCallLock serial(row);
  TCRSQLObject* o = serial.Object();
  if (o == nullptr) return serial.Missing();
  if (value == nullptr || isNull == nullptr) return DBXERR_FAILURE;
  if (valueOffset < 0 || valueOffset > lastIndex) return DBXERR_INVALIDPARAM;
  const int64_t room = std::min<int64_t>(lastIndex - valueOffset, INT32_MAX);
  return Guard(o, [&]() -> DBXStatus {
    if (o->FObjectType == otCommand) {
      TCRSQLCommandWrapper* w = static_cast<TCRSQLCommandWrapper*>(o);
      TCRSQLParameter* p = ParameterOf(w, ordinal);
      if (p == nullptr) return DBXERR_OUTOFRANGE;
      if (p->Size > room) return DBXERR_BUFFERTOOSMALL;
      return GetRowParameter(w, ordinal, value + valueOffset, isNull, fldUNKNOWN, int32_t(room));
    }
    if (o->FObjectType != otCursor) return DBXERR_INVALIDHANDLE;
    auto* c = static_cast<TMemSQLCursor*>(o);
    RequireCurrentRow(c);
    const int32_t column = ColumnOf(ordinal);
    uint16_t type = 0, sub = 0;
    c->getColumnType(column, &type, &sub);
    if (type == fldDATETIME) {
      if (room < int64_t(sizeof(::TSQLTimeStamp))) return DBXERR_BUFFERTOOSMALL;
      return c->getTimeStamp(column, value + valueOffset, isNull);
    }
    if (type == fldDATETIMEOFFSET) {
      if (room < int64_t(sizeof(::TSQLTimeStampOffset))) return DBXERR_BUFFERTOOSMALL;
      return c->getTimeStampOffset(column, value + valueOffset, isNull);
    }
    const DBXStatus status = ReadColumn(c, column, value + valueOffset, isNull, int32_t(room));
    return status == DBXERR_NOTSUPPORTED ? DBXERR_BUFFERTOOSMALL : status;
  });
}

DBXStatus DBXRow_GetByteLength(DBXRow row, int32_t ordinal, int64_t* length, int32_t* isNull) {
  const TCallLock serial(row);
  TCRSQLObject* o = serial.Object();
  if (o == nullptr) return serial.Missing();
  if (o->FObjectType != otCommand && o->FObjectType != otCursor) return DBXERR_INVALIDHANDLE;
  if (length == nullptr || isNull == nullptr) return DBXERR_FAILURE;
  return Guard(o, [&]() -> DBXStatus {
    if (o->FObjectType == otCommand) {
      TBytes bytes;
      bool null = false;
      const DBXStatus status = ParameterBytes(static_cast<TCRSQLCommandWrapper*>(o), ordinal, bytes, null);
      if (status != DBXERR_NONE) return status;
      *length = int64_t(bytes.size());
      *isNull = null ? 1 : 0;
      return DBXERR_NONE;
    }
    auto* c = static_cast<TMemSQLCursor*>(o);
    RequireCurrentRow(c);
    const int32_t column = ColumnOf(ordinal);
    uint16_t type = 0, sub = 0;
    c->getColumnType(column, &type, &sub);
    if (type == fldBLOB || type == fldBYTES || type == fldVARBYTES) {
      // The bytes of the current value (GetBytes copies that many).
      uint32_t size = 0;
      const DBXStatus status = c->getBlobSize(column, &size, isNull);
      *length = size;
      return status;
    }
    if (std::string text; c->ReadWholeText(column, text, isNull)) {
      *length = int64_t(text.size());
      return DBXERR_NONE;
    }
    return DBXERR_NOTSUPPORTED;
  });
}

DBXStatus DBXRow_GetObjectTypeName(DBXRow row, int32_t ordinal, char16_t* value, int32_t maxLength) {
  const TCallLock serial(row);
  if (TCRSQLCommandWrapper* w = serial.Wrapper()) {
    // An output parameter: as a column of its type.
    if (value == nullptr) return DBXERR_FAILURE;
    if (maxLength <= 0) return DBXERR_NONE;
    return Guard(w, [&]() -> DBXStatus {
      String name;
      const DBXStatus status = ParameterTypeName(w, ordinal, name);
      if (status != DBXERR_NONE) return status;
      PutTypeName(name, value, maxLength);
      return DBXERR_NONE;
    });
  }
  TMemSQLCursor* c = serial.Cursor();
  if (c == nullptr) return serial.Missing();
  if (value == nullptr) return DBXERR_FAILURE;
  if (maxLength <= 0) return DBXERR_NONE;
  return Guard(c, [&]() -> DBXStatus {
    PutTypeName(c->ObjectTypeName(c->FieldOf(ColumnOf(ordinal))), value, maxLength);
    return DBXERR_NONE;
  });
}

}  // extern "C"
