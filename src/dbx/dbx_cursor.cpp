#include "dbx/dbx_cursor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "access/cr_command.h"
#include "access/cr_connection.h"
#include "access/cr_record_set.h"
#include "foundation/normalize_bcd.h"
#include "memdata/mem_data.h"
#include "memdata/memdata_utils.h"
#include "memdata/object_type.h"
#include "memdata/string_heap.h"
#include "memdata/variant_object.h"
#include "rtl/bcd.h"
#include "rtl/datetime.h"
#include "rtl/format.h"
#include "rtl/utf8.h"

namespace jvo {

void DbxAssertFailure(const String& message, const char16_t* unit, int line) { RaiseAssertion(message, unit, line); }

namespace {
[[noreturn]] void UnknownDataType(int32_t code, const char16_t* unit, int line) {
  DbxAssertFailure(u"Unknown data type (" + IntToStr(code) + u")", unit, line);
}
}  // namespace

TBcd BcdInColumnForm(const TBcd& in, int precision, int scale) {
  TBcd out;
  if (!BcdInForm(in, precision, scale) && NormalizeBcd(in, out, precision, scale)) return out;
  return in;
}

namespace {
// kPackedPairs[n]: n (0..99) as two BCD digits of a byte.
constexpr auto kPackedPairs = [] {
  std::array<uint8_t, 100> t{};
  for (int n = 0; n < 100; ++n) t[size_t(n)] = uint8_t((n / 10) << 4 | n % 10);
  return t;
}();
// kPowersOfTen[k]: 10 to the k; 10^19 is the first above INT64_MAX.
constexpr auto kPowersOfTen = [] {
  std::array<uint64_t, 20> t{};
  uint64_t p = 1;
  for (size_t k = 0; k < t.size(); ++k, p *= 10) t[k] = p;
  return t;
}();
}  // namespace

TBcd Int64InColumnForm(int64_t value, int precision, int scale) {
  const uint64_t mag = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  const int whole = precision - scale;  // the form's digits before the point
  // A form NormalizeBcd refuses, or one with too few whole digits for the
  // value: BcdInColumnForm leaves Int64ToBcd's record as it is.
  if (scale < 0 || scale > 63 || whole < 0 || precision > MaxFMTBcdFractionSize ||
      (whole < int(kPowersOfTen.size()) && mag >= kPowersOfTen[size_t(whole)]))
    return Int64ToBcd(value);
  TBcd out{};
  out.Precision = uint8_t(precision);
  out.SignSpecialPlaces = uint8_t((value < 0 ? 0x80 : 0) | scale);
  // The units are digit whole - 1 (a high half byte when whole is odd);
  // the digits above them two a byte from there on up, the fraction zeros.
  uint64_t rest = mag;
  int at = (whole - 1) / 2;
  if ((whole & 1) != 0) {
    out.Fraction[at--] = uint8_t((rest % 10) << 4);
    rest /= 10;
  }
  for (; rest != 0; rest /= 100) out.Fraction[at--] = kPackedPairs[size_t(rest % 100)];
  return out;
}

String ConvertParamMarkers(const String& sql) {
  String out;
  out.reserve(sql.size() + sql.size() / 2);
  int k = 0;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char16_t c = sql[i];
    if (c == u'\'' || c == u'"' || c == u'[') {
      const char16_t close = c == u'[' ? u']' : c;
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == close) {
          if (j + 1 < n && sql[j + 1] == close) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      const size_t end = j < n ? j + 1 : n;
      out.append(sql, i, end - i);
      i = end;
    } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
      size_t j = sql.find_first_of(u"\r\n", i);  // a line ends at CR or LF
      if (j == String::npos) j = n;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
      // Block comments nest: each "/*" inside needs its own "*/".
      size_t j = i + 2;
      for (int depth = 1; depth > 0 && j < n;) {
        if (sql[j] == u'/' && j + 1 < n && sql[j + 1] == u'*') {
          ++depth;
          j += 2;
        } else if (sql[j] == u'*' && j + 1 < n && sql[j + 1] == u'/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      out.append(sql, i, j - i);
      i = j;
    } else if (c == u'?') {
      (out += u':') += IntToStr(++k);  // not u":" + ...: GCC 12 at -O3 warns falsely of an overlapping memcpy
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

TBcd CurrencyToBcdRecord(Currency value) { return StrToBcd(CurrToStr(value)); }

TBcd FloatToBcd(double value) {
  // Fixed notation with 15 significant digits, without trailing zeros.
  int decimals = 15;
  if (value != 0 && std::isfinite(value)) {
    const int exponent = int(std::floor(std::log10(std::fabs(value))));
    decimals = std::clamp(14 - exponent, 0, 15);
  }
  String s = FloatToStrFixed(value, decimals);
  if (s.find(u'.') != String::npos) {
    while (!s.empty() && s.back() == u'0') s.pop_back();
    if (!s.empty() && s.back() == u'.') s.pop_back();
  }
  return StrToBcd(s);
}

// ---- TMemSQLCursor ----

TMemSQLCursor::TMemSQLCursor(int32_t ideVer) : TCRSQLObject(otCursor, ideVer) {}

TMemSQLCursor::~TMemSQLCursor() {
  if (FRecordSet != nullptr && FRecBuf != nullptr) FRecordSet->FreeRecBuf(FRecBuf);
  if (FNativeRecordSet) delete FRecordSet;
}

void TMemSQLCursor::Init(TCRConnection* connection) {
  FRecordSet = CreateData(connection);
  FNativeRecordSet = true;
}

TData* TMemSQLCursor::CreateData(TCRConnection*) {
  auto* data = new TMemData();
  data->FAutoInitFields = false;
  return data;
}

uint16_t TMemSQLCursor::GetError(const Exception& e) {
  StoreError(e);
  return DBXERR_FAILURE;
}

uint16_t TMemSQLCursor::close() {
  try {
    FRecordSet->Close();
    DropRowBuffer();
    return DBXERR_NONE;
  } catch (const Exception& e) {
    return GetError(e);
  }
}

void TMemSQLCursor::ColumnOutOfRange(int32_t column) {
  throw EDBXError(DBXERR_OUTOFRANGE, u"Column index out of range (" + IntToStr(column) + u")");
}

uint16_t TMemSQLCursor::next() {
  try {
    if (FEnded != ceNone) throw Exception(EndedText());
    if (FLastingFailure) std::rethrow_exception(FLastingFailure);
    if (FRecBuf == nullptr) FRecBuf = FRecordSet->AllocRecBuf();
    FRecordSet->GetNextRecord(FRecBuf);
    if (!FRecordSet->Eof()) return DBXERR_NONE;
    DropRowBuffer();
    PassedLastRow();
    return DBXERR_EOF;
  } catch (const Exception& e) {
    if (FRecordSet->Eof()) DropRowBuffer();
    if (!FLastingFailure && LinkFailed()) FLastingFailure = std::current_exception();
    return GetError(e);
  }
}

String TMemSQLCursor::EndedText() const {
  switch (FEnded) {
    case ceConnectionGone: return u"The connection of this reader is closed";
    case ceLoggedInAgain:
      return u"The session of this reader ended: the connection logged in again as a new session (Reconnect) after "
             u"an error that ended the old one";
    case ceCancelled:
      return u"The connection was closed by the client after an earlier failure: a thread of the host was cancelled "
             u"inside a call";
    default: return u"The connection was closed by the client (Disconnect)";
  }
}

bool TMemSQLCursor::HoldsResults() { return FRecordSet != nullptr && FRecordSet->Active(); }

void TMemSQLCursor::DropRowBuffer() {
  if (FRecBuf == nullptr) return;
  FRecordSet->FreeRecBuf(FRecBuf);
  FRecBuf = nullptr;
}

void TMemSQLCursor::GetFieldData(TFieldDesc* field, void* buffer, int32_t* isNull) {
  if (WritesWholeValue(field)) {
    ReadWholeValue(field, buffer, isNull);
    return;
  }
  if (FRecBuf == nullptr) {
    *isNull = -1;
    return;
  }
  const uint16_t dt = field->FDataType;
  if (dt == dtBlob || dt == dtMemo || dt == dtWideMemo || dt == dtVariant || dt == dtObject || dt == dtArray ||
      dt == dtTable || dt == dtReference || dt == dtCursor || dt > dtCursor) {
    // A reference type: the record holds an address the caller cannot use;
    // only the null state is reported (blobs are read with getBlob).
    *isNull = FRecordSet->GetNull(field, FRecBuf) ? -1 : 0;
    return;
  }
  bool blank = false;
  FRecordSet->GetField(field, FRecBuf, buffer, false, blank);
  *isNull = blank ? -1 : 0;
  if (!blank) ConvertValue(field, static_cast<uint8_t*>(buffer));
}

void TMemSQLCursor::ReadWholeValue(TFieldDesc* field, void* buffer, int32_t* isNull) {
  // Whole numbers, floats and booleans as ReadPlain reads them; the rest as
  // the record set's GetField copies them, then converted.
  if (ReadPlain(field, INT32_MAX, buffer, isNull)) return;
  if (FRecBuf == nullptr || FRecordSet->GetNull(field, FRecBuf)) {
    *isNull = -1;
    return;
  }
  *isNull = 0;
  const uint8_t* stored = static_cast<const uint8_t*>(FRecBuf) + field->FOffset;
  auto* b = static_cast<uint8_t*>(buffer);
  const uint16_t dt = field->FDataType;
  if (dt == dtUInt32) {
    std::memcpy(b, stored, 4);
    return;
  }
  if (dt == dtFMTBCD) {
    const TBcd value = mdutil::LoadBcdSlot(stored, field->FLength);
    std::memcpy(b, &value, sizeof value);
  } else {
    std::memcpy(b, stored, size_t(field->FSize));
  }
  ConvertValue(field, b);
}

void TMemSQLCursor::ConvertValue(TFieldDesc* field, uint8_t* b) {
  const uint16_t dt = field->FDataType;
  switch (dt) {
    case dtInt8:
    case dtUInt8:
      if (field->FSize == 1) {
        const uint16_t v = dt == dtInt8 ? uint16_t(int16_t(int8_t(b[0]))) : b[0];
        std::memcpy(b, &v, 2);
      }
      break;
    case dtInt64:
      if (!FEnableLargeint) {
        int64_t v;
        std::memcpy(&v, b, 8);
        // In the precision and scale the column describes, as a decimal's.
        const TBcd bcd = Int64InColumnForm(v, GetColPrecision(field), GetColScale(field));
        std::memcpy(b, &bcd, sizeof bcd);
      }
      break;
    case dtSingle:
      if (OldFramework()) {
        float f;
        std::memcpy(&f, b, 4);
        const double d = f;
        std::memcpy(b, &d, 8);
      }
      break;
    case dtFMTBCD: {
      TBcd in;
      std::memcpy(&in, b, sizeof in);
      const TBcd out = BcdInColumnForm(in, GetColPrecision(field), GetColScale(field));
      std::memcpy(b, &out, sizeof out);
      break;
    }
    case dtBoolean: {
      uint16_t v;
      std::memcpy(&v, b, 2);
      v &= 1;
      std::memcpy(b, &v, 2);
      break;
    }
    default: break;
  }
}

bool TMemSQLCursor::ReadTextAsIs(TFieldDesc* field, int32_t slot, void* buffer, int32_t* isNull) {
  if (!WritesTextAsIs(field) || slot < TMemSQLCursor::ValueSize(field)) return false;
  // GetFieldData's case of a text: GetField of a top-level text that is no
  // blob and is not trimmed, whose null state is its indicator.
  if (FRecBuf == nullptr || FRecordSet->IndicatorNull(field, FRecBuf)) {
    *isNull = -1;
    return true;
  }
  *isNull = 0;
  FRecordSet->GetFieldData(field, static_cast<uint8_t*>(FRecBuf) + field->FOffset, buffer, false);
  return true;
}

bool TMemSQLCursor::WritesTextAsIs(const TFieldDesc* field) const {
  return TextAsIsInRecord(field) && !FRecordSet->NeedConvertEOL();
}

bool TMemSQLCursor::TextAsIsInRecord(const TFieldDesc* field) const {
  // A heap string (the whole result buffered) is complex only for its
  // slot, which holds the text's address: it is read like an inline text.
  if (field->FHasParent || field->FIsBlob || (field->FIsComplex && !IsHeapDataType(field->FDataType))) return false;
  switch (field->FDataType) {
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString: break;
    default: return false;
  }
  return !(field->FFixed ? FRecordSet->FTrimFixedChar : FRecordSet->FTrimVarChar);
}

void TMemSQLCursor::MakeColumnReads() {
  FColumnReads.clear();
  FColumnReadsGeneration = FRecordSet->FieldsGeneration();
  FColumnReadsOptions = ColumnReadOptions();
  try {
    TFieldDescs& fields = FRecordSet->Fields();
    FColumnReads.resize(size_t(fields.Count()));
    for (int i = 0; i < fields.Count(); ++i) {
      TColumnRead& r = FColumnReads[size_t(i)];
      TFieldDesc* field = fields.Items(i);
      r.Field = field;
      if (field == nullptr || field->FDataType == dtVariant) continue;
      try {
        r.Type = ColumnType(field);
        const bool topLevel = !field->FHasParent && !field->FIsBlob && field->FFieldDescKind != fdkCalculated;
        if (!topLevel) continue;
        size_t byte = 0;
        FRecordSet->IndicatorBit(field, byte, r.NullMask);
        r.NullByte = uint32_t(byte);
        r.Offset = uint32_t(field->FOffset);
        if (const int32_t n = PlainSize(field); n != 0) {
          r.Kind = field->FDataType == dtBoolean ? crBool : crPlain;
          r.Size = n;
        } else if (field->FDataType == dtSQLTimeStamp) {
          r.Kind = crStamp;
        } else if ((field->FDataType == dtBytes || field->FDataType == dtVarBytes ||
                    field->FDataType == dtExtVarBytes) &&
                   (r.Type == fldBYTES || r.Type == fldVARBYTES)) {
          r.Kind = crBytes;
        } else if (field->FDataType == dtFMTBCD && WritesWholeValue(field)) {
          r.Kind = crBcd;
          r.Size = TMemSQLCursor::ValueSize(field);
          r.Precision = int16_t(GetColPrecision(field));
          r.Scale = int16_t(GetColScale(field));
        } else if (field->FDataType == dtInt64 && !FEnableLargeint && WritesWholeValue(field)) {
          const int32_t precision = GetColPrecision(field), scale = GetColScale(field);
          if (precision == int16_t(precision) && scale == int16_t(scale)) {
            r.Kind = crInt64Bcd;
            r.Size = TMemSQLCursor::ValueSize(field);
            r.Precision = int16_t(precision);
            r.Scale = int16_t(scale);
          }
        } else if ((r.Type == fldZSTRING || r.Type == fldWIDESTRING) && TextAsIsInRecord(field)) {
          // The reader's buffer: the column length it was given, in units
          // of the getter's width.
          const int32_t length = GetColLength(field);
          const int32_t slot = length > 0 ? length * (r.Type == fldWIDESTRING ? 2 : 1) : 0;
          if (slot >= TMemSQLCursor::ValueSize(field)) {
            r.Kind = crText;
            r.Size = slot;
          }
        }
      } catch (const std::exception&) {
        // A field the general way answers for (and raises for) itself.
        r.Kind = crGeneral;
      }
    }
  } catch (const std::exception&) {
    FColumnReads.clear();  // out of memory: every column the general way
  }
}

void TMemSQLCursor::ReadColumnText(const TColumnRead& r, void* buffer, int32_t* isNull) {
  if (ColumnNull(r, isNull)) return;
  const uint8_t* slot = static_cast<const uint8_t*>(FRecBuf) + r.Offset;
  // A text is copied here as the record set's GetFieldData copies it when
  // no line break is converted (the caller asked): its characters, then a
  // terminator; an inline one up to the field's length, a heap one (the
  // result held) from its buffer. A missing buffer, and a heap text longer
  // than the field, which GetFieldData refuses, take that way.
  const int32_t length = r.Field->FLength;
  auto* dest = static_cast<uint8_t*>(buffer);
  if (r.Field->FDataType == dtString && length >= 0) {
    const int n = mdutil::StrLenA(slot, length);
    std::memcpy(dest, slot, size_t(n));
    dest[n] = 0;
    return;
  }
  if (r.Field->FDataType == dtExtString) {
    if (const auto* text = static_cast<const char*>(TData::ReadPtr(slot)); text != nullptr && length >= 0) {
      const size_t n = std::strlen(text);
      if (n <= size_t(length)) {
        std::memcpy(dest, text, n);
        dest[n] = 0;
        return;
      }
    }
  } else if (r.Field->FDataType == dtExtWideString) {
    if (const void* text = TData::ReadPtr(slot); text != nullptr && length >= 0 && length < INT32_MAX) {
      const int32_t n = TStringHeap::TextLength(text, length + 1);
      if (n <= length) {
        TStringHeap::CopyText(text, dest, n);
        dest[2 * size_t(n)] = 0;
        dest[2 * size_t(n) + 1] = 0;
        return;
      }
    }
  }
  FRecordSet->GetFieldData(r.Field, const_cast<uint8_t*>(slot), buffer, false);
}

namespace {

// WholeTextForm: a whole text of Unit-sized characters as the text getters
// give it: without trailing blanks (trim) and with every line feed not
// after a carriage return preceded by one (crlf).
template <class Unit>
void WholeTextForm(std::string& bytes, bool trim, bool crlf) {
  size_t n = bytes.size() / sizeof(Unit);
  const auto at = [&](size_t i) { return mdutil::Load<Unit>(bytes.data() + i * sizeof(Unit)); };
  if (trim)
    while (n > 0 && at(n - 1) == Unit(' ')) --n;
  bytes.resize(n * sizeof(Unit));
  if (!crlf) return;
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < n; ++i) {
    const Unit c = at(i);
    if (c == Unit(10) && (i == 0 || at(i - 1) != Unit(13))) {
      const Unit cr = 13;
      out.append(reinterpret_cast<const char*>(&cr), sizeof(Unit));
    }
    out.append(bytes, i * sizeof(Unit), sizeof(Unit));
  }
  bytes.swap(out);
}

}  // namespace

bool TMemSQLCursor::ReadWholeText(int32_t column, std::string& bytes, int32_t* isNull) {
  TFieldDesc* field = FieldOf(column);
  const uint16_t dt = field->FDataType;
  const bool narrow = dt == dtString || dt == dtExtString || dt == dtGUID;
  if ((!narrow && dt != dtWideString && dt != dtExtWideString) || field->FHasParent || field->FIsBlob) return false;
  const uint16_t type = ColumnType(field);
  if (type != (narrow ? fldZSTRING : fldWIDESTRING)) return false;
  bytes.clear();
  if (FRecBuf == nullptr || FRecordSet->IndicatorNull(field, FRecBuf)) {
    *isNull = -1;
    return true;
  }
  *isNull = 0;
  const uint8_t* slot = static_cast<const uint8_t*>(FRecBuf) + field->FOffset;
  switch (dt) {
    case dtString:
      bytes.assign(reinterpret_cast<const char*>(slot), size_t(mdutil::TextUnits<uint8_t>(slot, field->FSize)));
      break;
    case dtExtString:
      if (const auto* text = static_cast<const char*>(TData::ReadPtr(slot)); text != nullptr)
        bytes.assign(text, size_t(TStringHeap::WholeStrLength(text)));
      break;
    case dtGUID:  // its text in braces
      bytes.assign(reinterpret_cast<const char*>(slot), size_t(mdutil::StrLenA(slot, field->FSize - 1)));
      break;
    case dtWideString:
      bytes.assign(reinterpret_cast<const char*>(slot),
                   2 * size_t(mdutil::TextUnits<uint16_t>(slot, field->FSize / 2)));
      break;
    default:
      if (const void* text = TData::ReadPtr(slot); text != nullptr) {
        const int32_t n = TStringHeap::WholeTextLength(text);
        bytes.resize(2 * size_t(n));
        TStringHeap::CopyText(text, bytes.data(), n);
      }
      break;
  }
  const bool trim = field->FFixed ? FRecordSet->FTrimFixedChar : FRecordSet->FTrimVarChar;
  if (narrow) WholeTextForm<uint8_t>(bytes, trim, FRecordSet->NeedConvertEOL());
  else WholeTextForm<uint16_t>(bytes, trim, FRecordSet->NeedConvertEOL());
  return true;
}

void TMemSQLCursor::ReadColumnStamp(const TColumnRead& r, void* buffer, int32_t* isNull) const {
  if (ColumnNull(r, isNull)) return;
  const TSQLTimeStamp ts = mdutil::LoadStampSlot(static_cast<const uint8_t*>(FRecBuf) + r.Offset);
  std::memcpy(buffer, &ts, sizeof ts);
}

void TMemSQLCursor::ReadColumnBcd(const TColumnRead& r, void* buffer, int32_t* isNull) const {
  if (ColumnNull(r, isNull)) return;
  const uint8_t* slot = static_cast<const uint8_t*>(FRecBuf) + r.Offset;
  const int precision = slot[0];
  if (precision == r.Precision && precision <= mdutil::BcdSlotDigits(r.Field->FLength) &&
      (slot[1] & 0x40) == 0 && (slot[1] & 0x3F) == r.Scale) {
    // Stored in the column's own precision and scale, as a value from the
    // server is: LoadBcdSlot's value is already in the column's form
    // (nothing after its digits), so it is written as it loads.
    TBcd out;
    std::memcpy(&out, slot, 2 + size_t(precision + 1) / 2);
    if ((precision & 1) != 0) out.Fraction[precision / 2] &= 0xF0;
    std::memcpy(buffer, &out, sizeof out);
    return;
  }
  const TBcd in = mdutil::LoadBcdSlot(slot, r.Field->FLength);
  const TBcd out = BcdInColumnForm(in, r.Precision, r.Scale);
  std::memcpy(buffer, &out, sizeof out);
}

void TMemSQLCursor::ReadColumnInt64Bcd(const TColumnRead& r, void* buffer, int32_t* isNull) const {
  if (ColumnNull(r, isNull)) return;
  int64_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(FRecBuf) + r.Offset, 8);
  const TBcd out = Int64InColumnForm(v, r.Precision, r.Scale);
  std::memcpy(buffer, &out, sizeof out);
}

int32_t TMemSQLCursor::ValueSize(TFieldDesc* field) {
  const int32_t len = field->FLength;
  switch (field->FDataType) {
    case dtString:
    case dtExtString:
    case dtGUID: return std::max(len + 1, field->FDataType == dtGUID ? 39 : 0);
    case dtWideString:
    case dtExtWideString: return 2 * len + 2;
    case dtInt8:
    case dtUInt8: return field->FSize == 1 ? 2 : std::max(field->FSize, 2);
    case dtInt16:
    case dtWord:
    case dtBoolean: return 2;
    case dtInt32:
    case dtUInt32: return 4;
    case dtInt64: return FEnableLargeint ? 8 : int32_t(sizeof(TBcd));
    case dtSingle: return OldFramework() ? 8 : 4;
    case dtFloat:
    case dtCurrency:
    case dtBCD:
    case dtUInt64: return 8;
    case dtFMTBCD: return int32_t(sizeof(TBcd));
    case dtDate:
    case dtTime: return 4;      // days from 0001-01-01 (day 1); milliseconds of the day
    case dtDateTime: return 8;  // milliseconds since the start of day 1
    case dtSQLTimeStamp: return 16;
    case dtSQLTimeStampOffset: return 20;
    case dtBytes: return len + 1;
    case dtVarBytes:
    case dtExtVarBytes: return len + 2;
    default: return 0;  // read through getBlob / the variant getters only
  }
}

// The getters below read a top-level field of the types whose stored form
// already is their answer straight from the record buffer: the same bytes
// GetFieldAsVariant would wrap in a Variant (its value buffer of such a
// field is the record at the field's offset, and GetDataAsVariant loads
// these types as they lie), without building and converting one per value.
// Every other field, and a child field (read through its owner object),
// takes the Variant path, with its conversions.
namespace {

const uint8_t* StoredValue(void* recBuf, const TFieldDesc* field) {
  return static_cast<const uint8_t*>(recBuf) + field->FOffset;
}

// StoredStamp: a top-level field held as a TSQLTimeStamp or
// TSQLTimeStampOffset record.
bool StoredStamp(const TFieldDesc* field) {
  return !field->FHasParent && (field->FDataType == dtSQLTimeStamp || field->FDataType == dtSQLTimeStampOffset);
}

// StoredBytes: the bytes of a top-level byte-string field (fixed, var or
// heap var bytes); false for any other field.
// CopyPiece: at most Length bytes of the Size bytes at Data from Offset to
// Buffer; the count copied.
uint32_t CopyPiece(const uint8_t* data, uint32_t size, uint32_t offset, uint32_t length, void* buffer) {
  if (offset >= size) return 0;
  const uint32_t n = std::min<uint32_t>(length, size - offset);
  std::memcpy(buffer, data + offset, n);
  return n;
}

bool StoredBytes(void* recBuf, const TFieldDesc* field, const uint8_t*& data, uint32_t& size) {
  if (field->FHasParent) return false;
  const uint8_t* buf = StoredValue(recBuf, field);
  switch (field->FDataType) {
    case dtBytes:
      data = buf;
      size = field->FLength;
      return true;
    case dtVarBytes:
      data = buf + 2;
      size = mdutil::LoadU16(buf);
      return true;
    case dtExtVarBytes: {
      const auto* p = static_cast<const uint8_t*>(TData::ReadPtr(buf));
      data = p != nullptr ? p + 2 : nullptr;
      size = p != nullptr ? mdutil::LoadU16(p) : 0;
      return true;
    }
    default: return false;
  }
}

}  // namespace

uint32_t TMemSQLCursor::ReadColumnBytes(const TColumnRead& r, void* buffer, int32_t* isNull, uint32_t offset,
                                        uint32_t length) const {
  if (ColumnNull(r, isNull)) return 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  StoredBytes(FRecBuf, r.Field, data, size);
  return CopyPiece(data, size, offset, length, buffer);
}

uint16_t TMemSQLCursor::getTimeStamp(int32_t column, void* buffer, int32_t* isNull) {
  TFieldDesc* field = FieldOf(column);
  *isNull = -1;
  if (FRecBuf == nullptr) return DBXERR_NONE;
  if (StoredStamp(field)) {
    // The date, the time and Fractions: the first 16 bytes of an offset
    // record, or the packed slot of a time stamp.
    if (FRecordSet->GetNull(field, FRecBuf)) return DBXERR_NONE;
    *isNull = 0;
    if (field->FDataType == dtSQLTimeStamp) {
      const TSQLTimeStamp ts = mdutil::LoadStampSlot(StoredValue(FRecBuf, field));
      std::memcpy(buffer, &ts, sizeof ts);
    } else {
      std::memcpy(buffer, StoredValue(FRecBuf, field), sizeof(TSQLTimeStamp));
    }
    return DBXERR_NONE;
  }
  Variant v;
  FRecordSet->GetFieldAsVariant(field, FRecBuf, v);
  if (v.IsNull() || v.IsEmpty()) return DBXERR_NONE;
  *isNull = 0;
  const TSQLTimeStamp ts = v.AsSQLTimeStamp();
  std::memcpy(buffer, &ts, sizeof ts);
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::getTimeStampOffset(int32_t column, void* buffer, int32_t* isNull) {
  TFieldDesc* field = FieldOf(column);
  *isNull = -1;
  if (FRecBuf == nullptr) return DBXERR_NONE;
  if (StoredStamp(field)) {
    if (FRecordSet->GetNull(field, FRecBuf)) return DBXERR_NONE;
    *isNull = 0;
    // A time stamp without an offset has a zero offset.
    TSQLTimeStampOffset ts{};
    if (field->FDataType == dtSQLTimeStampOffset) {
      std::memcpy(&ts, StoredValue(FRecBuf, field), sizeof ts);
    } else {
      AssignStampFields(ts, mdutil::LoadStampSlot(StoredValue(FRecBuf, field)));
    }
    std::memcpy(buffer, &ts, sizeof ts);
    return DBXERR_NONE;
  }
  Variant v;
  FRecordSet->GetFieldAsVariant(field, FRecBuf, v);
  if (v.IsNull() || v.IsEmpty()) return DBXERR_NONE;
  *isNull = 0;
  const TSQLTimeStampOffset ts = v.AsSQLTimeStampOffset();
  std::memcpy(buffer, &ts, sizeof ts);
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::getBlobSize(int32_t column, uint32_t* size, int32_t* isNull) {
  TFieldDesc* field = FieldOf(column);
  *size = 0;
  *isNull = -1;
  if (FRecBuf == nullptr) return DBXERR_NONE;
  if (FRecordSet->GetNull(field, FRecBuf)) return DBXERR_NONE;
  *isNull = 0;
  const uint8_t* data = nullptr;
  uint32_t stored = 0;
  if (field->IsBlob()) {
    *size = FRecordSet->GetBlobSize(field, FRecBuf, false, IsWideMemoType(field->FDataType));
  } else if (StoredBytes(FRecBuf, field, data, stored)) {
    *size = stored;
  } else {
    Variant v;
    FRecordSet->GetFieldAsVariant(field, FRecBuf, v);
    *size = v.IsArray() ? uint32_t(v.AsBytes().size()) : uint32_t(v.AsAnsiString().size());
  }
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::getBlob(int32_t column, void* buffer, int32_t* isNull, uint32_t offset, uint32_t length,
                                uint32_t* returned) {
  TFieldDesc* field = FieldOf(column);
  if (returned != nullptr) *returned = 0;
  *isNull = -1;
  if (FRecBuf == nullptr) return DBXERR_NONE;
  if (FRecordSet->GetNull(field, FRecBuf)) return DBXERR_NONE;
  *isNull = 0;
  uint32_t n = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (field->IsBlob()) {
    // The record set reads a count of 0 as "to the end": no room is no read.
    if (length != 0)
      n = FRecordSet->ReadBlob(field, FRecBuf, offset, length, buffer, false, IsWideMemoType(field->FDataType));
  } else {
    TBytes bytes;
    if (!StoredBytes(FRecBuf, field, data, size)) {
      Variant v;
      FRecordSet->GetFieldAsVariant(field, FRecBuf, v);
      if (v.IsArray()) bytes = v.AsBytes();
      data = bytes.data();
      size = uint32_t(bytes.size());
    }
    n = CopyPiece(data, size, offset, length, buffer);
  }
  if (returned != nullptr) *returned = n;
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::ToDataType(uint16_t fldType, uint16_t subType) {
  switch (fldType) {
    case fldZSTRING: return subType == fldstWIDEMEMO ? dtWideString : dtString;
    case fldDATE: return dtDate;
    case fldBLOB: return subType == fldstMEMO ? dtMemo : subType == fldstWIDEMEMO ? dtWideMemo : dtBlob;
    case fldBOOL: return dtBoolean;
    // The unsigned types go as the next wider signed one: SQL Server has
    // no unsigned type beyond tinyint, and their whole range must fit.
    case fldINT16: return dtInt16;
    case fldUINT16:
    case fldINT32: return dtInt32;
    case fldUINT32: return dtInt64;
    case fldFLOAT: return subType == fldstMONEY ? dtCurrency : dtFloat;
    case fldBCD:
    case fldFMTBCD: return dtFMTBCD;
    case fldBYTES: return dtBytes;
    case fldTIME: return dtTime;
    case fldTIMESTAMP: return dtDateTime;
    case fldVARBYTES: return dtVarBytes;
    case fldCURSOR: return dtCursor;
    case fldINT64: return dtInt64;
    case fldADT: return dtObject;
    case fldARRAY: return dtArray;
    case fldREF: return dtReference;
    case fldTABLE: return dtTable;
    case fldDATETIME: return dtDateTime;
    case fldWIDESTRING: return dtWideString;
    case fldSINGLE: return dtFloat;
    case fldINT8: return dtInt8;
    case fldUINT8: return dtInt16;
    case fldVARIANT: return dtVariant;
    case fldDATETIMEOFFSET: return dtSQLTimeStampOffset;
    default: UnknownDataType(fldType, kDbxCommonUnit, 2383);
  }
}

uint16_t TMemSQLCursor::FromDataType(TFieldDesc* field, uint16_t& subType) {
  const uint16_t t = FromDataType(field->FDataType, subType, field->FLength, field->FScale);
  if ((field->FDataType == dtString || field->FDataType == dtExtString) && field->FFixed) subType = fldstFIXED;
  return t;
}

uint16_t TMemSQLCursor::ColumnTypeOf(TFieldDesc* field) {
  uint16_t sub = 0;
  const uint16_t t = FromDataType(field, sub);
  const uint16_t dt = field->FDataType;
  if (dt < kColumnTypeSlots) {
    const uint64_t options = ColumnTypeOptions();
    if (FColumnTypeOptions != options) {
      std::fill(std::begin(FColumnTypes), std::end(FColumnTypes), fldUNKNOWN);
      FColumnTypeOptions = options;
    }
    FColumnTypes[dt] = t;
  }
  return t;
}

uint16_t TMemSQLCursor::FromDataType(uint16_t dataType, uint16_t& subType, int32_t, int32_t) {
  subType = 0;
  const bool old = OldFramework();
  switch (dataType) {
    case dtString:
    case dtExtString: return fldZSTRING;
    case dtWideString:
    case dtExtWideString: subType = fldstWIDEMEMO; return fldWIDESTRING;
    case dtInt8: return old ? fldINT16 : fldINT8;
    case dtInt16:
    case dtWord: return fldINT16;
    case dtInt32: return fldINT32;
    case dtInt64: return FEnableLargeint ? fldINT64 : fldFMTBCD;
    case dtUInt8: return old ? fldINT16 : fldUINT8;
    case dtUInt32: return fldUINT32;
    case dtSingle: return old ? fldFLOAT : fldSINGLE;
    case dtFloat: return fldFLOAT;
    case dtCurrency: subType = fldstMONEY; return fldFLOAT;
    case dtBCD: return fldFMTBCD;
    case dtFMTBCD: return fldBCD;
    case dtDate: return fldDATE;
    case dtTime: return fldTIME;
    case dtDateTime: return fldDATETIME;
    case dtSQLTimeStamp: return fldDATETIME;
    case dtSQLTimeStampOffset: return fldDATETIMEOFFSET;
    case dtBoolean: return fldBOOL;
    case dtBytes: return fldBYTES;
    case dtVarBytes:
    case dtExtVarBytes: return fldVARBYTES;
    case dtBlob: subType = fldstBINARY; return fldBLOB;
    case dtMemo: subType = fldstMEMO; return fldBLOB;
    case dtWideMemo: subType = fldstWIDEMEMO; return fldBLOB;
    case dtVariant: return fldVARIANT;
    case dtObject: return fldADT;
    case dtReference: return fldREF;
    case dtArray: return fldARRAY;
    case dtTable: return fldTABLE;
    case dtCursor: return fldCURSOR;
    default: UnknownDataType(dataType, kDbxCommonUnit, 2508);
  }
}

int32_t TMemSQLCursor::GetColLength(TFieldDesc* field) {
  const int32_t len = field->FLength;
  switch (field->FDataType) {
    case dtString:
    case dtExtString: return len + 1 > 32766 ? 32767 : len + 1;
    case dtWideString:
    case dtExtWideString: return len > 32763 ? 32765 : len + 1;
    case dtInt8:
    case dtUInt8: return 2;
    case dtSingle: return OldFramework() ? 8 : 4;
    case dtDate:
    case dtTime: return 4;
    case dtDateTime:
    case dtSQLTimeStamp: return 16;
    case dtSQLTimeStampOffset: return 20;
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: return len;
    case dtObject: return 0;
    // A sql_variant is read as text; the longest is a varchar(8000) of an
    // 8-bit code page as UTF-8: 8,000 characters of up to three bytes each
    // (the euro sign: E2 82 AC), with the terminator. (Bytes give "0x" and
    // 16,000 hex digits, an nvarchar(4000) at most 12,000 UTF-8 bytes, and
    // no value more UTF-16 units than bytes.)
    case dtVariant: return kVariantTextLength;
    default: return field->HasParent() ? len : field->FSize;
  }
}

int32_t TMemSQLCursor::GetColPrecision(TFieldDesc* field) {
  const int32_t len = field->FLength;
  switch (field->FDataType) {
    case dtInt64: return len == 0 ? 19 : len;
    case dtFloat: return len == 0 ? 38 : len;
    case dtFMTBCD: return len > 32 ? 32 : len;
    default: return len > 32767 ? 32767 : len;
  }
}

int32_t TMemSQLCursor::GetColScale(TFieldDesc* field) {
  switch (field->FDataType) {
    case dtCurrency: return 4;
    case dtString:
    case dtFloat: return field->FScale > 64 ? 0 : field->FScale;
    default: return field->FScale;
  }
}

uint16_t TMemSQLCursor::GetOption(int32_t code, void* buffer, int32_t capacity) {
  if (code != eCurObjectTypeName || buffer == nullptr || capacity < 4) return DBXERR_NONE;
  int16_t column;
  std::memcpy(&column, buffer, 2);
  const String name = ObjectTypeName(FieldOf(column));
  CopyStringToBuffer(name, reinterpret_cast<char16_t*>(static_cast<uint8_t*>(buffer) + 2), (capacity - 2) / 2);
  return DBXERR_NONE;
}

String TMemSQLCursor::ObjectTypeName(TFieldDesc* field) {
  String name;
  if ((field->FDataType == dtObject || field->FDataType == dtArray) && field->FObjectType != nullptr) {
    name = field->FObjectType->FName;
  } else if (field->FDataType == dtVariant && FRecBuf != nullptr && !FRecordSet->Eof()) {
    // A sql_variant column: the base type of the current row's value,
    // which its value alone does not tell (money reads as a decimal does).
    uint16_t dataType = 0;
    bool isBlank = false, native = true;
    void* buf = FRecordSet->GetFieldBuf(FRecBuf, field, dataType, isBlank, native);
    const mdutil::ValueBufRelease release(buf, native);
    auto* value = buf == nullptr || isBlank
                      ? nullptr
                      : dynamic_cast<TVariantObject*>(FRecordSet->GetSharedObjectFromBuf(buf));
    if (value != nullptr) name = value->FBaseType;
  }
  return name;
}

uint16_t TMemSQLCursor::getColumnCount(int32_t* count) {
  // Every count a description can give (65,534 at most) is read whole.
  *count = static_cast<int32_t>(FRecordSet->Fields().Count());
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::getColumnName(int32_t column, char16_t* buffer, int64_t capacity) {
  CopyStringToBuffer(FieldOf(column)->FName, buffer, capacity < 257 ? capacity : 257);
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::getColumnNameLength(int32_t column, int16_t* length) {
  *length = static_cast<int16_t>(FieldOf(column)->FName.size());
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::getColumnType(int32_t column, uint16_t* type, uint16_t* subType) {
  *type = FromDataType(FieldOf(column), *subType);
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::getColumnLength(int32_t column, int32_t* length) {
  *length = GetColLength(FieldOf(column));
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::getColumnPrecision(int32_t column, int16_t* precision) {
  *precision = static_cast<int16_t>(GetColPrecision(FieldOf(column)));
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::getColumnScale(int32_t column, int16_t* scale) {
  *scale = static_cast<int16_t>(GetColScale(FieldOf(column)));
  return DBXERR_NONE;
}

uint16_t TMemSQLCursor::isNullable(int32_t column, int32_t* nullable) {
  FieldOf(column);
  *nullable = -1;
  return DBXERR_NONE;
}

// ---- TCRSQLCursor ----

void TCRSQLConnection::DetachCursors() {
  while (!FCursors.empty()) {
    TCRSQLCursor* c = FCursors.back();
    FCursors.pop_back();
    auto quietly = [](auto&& f) {
      try {
        f();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Best-effort: the cursors are detached from a connection going away.
      }
    };
    quietly([&] { c->CloseResult(); });
    quietly([&] { c->FRecordSet->UnPrepare(); });
    quietly([&] { c->RecordSet()->SetConnection(nullptr); });
    c->FConnection = nullptr;
    c->FEnded = TMemSQLCursor::ceConnectionGone;
  }
}

void TCRSQLConnection::EndCursorsSession(bool LoggedInAgain) {
  for (TCRSQLCursor* c : FCursors)
    if (c->FEnded == TMemSQLCursor::ceNone && c->HoldsResults())
      c->FEnded = LoggedInAgain ? TMemSQLCursor::ceLoggedInAgain : TMemSQLCursor::ceSessionEnded;
}

TCRSQLCursor::~TCRSQLCursor() {
  TCRSQLConnection* connection = FConnection;
  SetConnection(nullptr);
  if (FRecordSet != nullptr) {
    const TInDestructor inDestructor;  // nothing may leave a destructor
    try {
      FRecordSet->Close();
    } catch (const std::exception& e) {
      // Destructor: nothing may leave it; an error that ended the session
      // reaches the connection's next call.
      if (connection != nullptr) connection->NoteSwallowed(e);
    } catch (...) {
    }
  }
}

void TCRSQLCursor::EndBeforeFree() {
  if (FRecordSet == nullptr) return;
  try {
    FRecordSet->Close();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    if (FConnection != nullptr) FConnection->NoteSwallowed(e);
  }
}

void TCRSQLCursor::Init(TCRConnection* connection) {
  TMemSQLCursor::Init(connection);
  RecordSet()->SetProp(prUniDirectional, true);
}

TCRRecordSet* TCRSQLCursor::RecordSet() const { return static_cast<TCRRecordSet*>(FRecordSet); }

int32_t TCRSQLCursor::GetColPrecision(TFieldDesc* field) {
  switch (field->FDataType) {
    case dtWideString:
    case dtExtWideString: {
      const int32_t len = GetColLength(field);
      return (len > 32767 ? 32767 : len) - 1;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
      if (field->FLength == 0) return 65535;
      return field->FLength >= 32767 ? 32767 : field->FLength;
    default: return TMemSQLCursor::GetColPrecision(field);
  }
}

void TCRSQLCursor::CloseResult() {
  DropRowBuffer();
  if (FRecordSet->Active()) FRecordSet->Close();
  RecordSet()->GetCommand()->FCommandType = ctUnknown;
}

void TCRSQLCursor::SetSQL(const String& text) {
  CloseResult();
  FSQL = NeedConvertParamMarkers() ? ConvertParamMarkers(text) : text;
  if (!FIsStoredProc) RecordSet()->SetSQL(FSQL);
}

void TCRSQLCursor::SetConnection(TCRSQLConnection* connection) {
  if (connection == FConnection) return;
  if (FConnection != nullptr) std::erase(FConnection->FCursors, this);
  FConnection = connection;
  if (connection != nullptr) connection->FCursors.push_back(this);
}

void TCRSQLCursor::ExecuteOrOpen(bool& noResult) {
  TCRRecordSet* rs = RecordSet();
  switch (rs->GetCommand()->FCommandType) {
    case ctUnknown:
      rs->ExecCommand(1, 0);
      if (rs->GetCommand()->FCommandType == ctCursor) rs->Open();
      break;
    case ctStatement: rs->GetCommand()->Execute(); break;
    case ctCursor: rs->Open(); break;
  }
  noResult = !rs->RowsReturn();
}

uint16_t TCRSQLCursor::Execute(bool& noResult) {
  noResult = true;
  TCRConnection* inner = nullptr;
  if (FEnded == ceSessionEnded || FEnded == ceLoggedInAgain || FEnded == ceCancelled) FEnded = ceNone;
  FLastingFailure = nullptr;
  try {
    BeforeExecute();
    // One limit for the statement's whole call, its waits for another
    // command's answer included.
    const std::unique_ptr<TCRSQLConnection::TCallLimit> limit =
        FConnection != nullptr ? FConnection->StatementLimit() : nullptr;
    inner = FConnection != nullptr ? FConnection->GetInternalConnection() : nullptr;
    if (inner != nullptr) inner->FReconnected = false;
    if (FConnection != nullptr) FConnection->CheckTransactionsUsable(TCRSQLConnection::cfStatement);
    DropRowBuffer();
    // A statement that failed is not run a second time after a reconnect:
    // the failure may have come after the server ran it (an INSERT that
    // committed before the link died must not run twice). The reconnect
    // itself stays: the next statement runs on the new link.
    ExecuteOrOpen(noResult);
    AfterExecute(true);
    return DBXERR_NONE;
  } catch (const Exception& e) {
    try {
      AfterExecute(false);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The statement's own error is the one reported.
    }
    KeepLinkFailure(e);
    const uint16_t status = GetError(e);
    // The host must learn that what follows runs on another session (an
    // error the connection raised after its login says so already).
    if (String text = e.Message(); inner != nullptr && inner->FReconnected && AddReconnectedNotice(text)) {
      SetErrorText(text);
      SetServerError(ServerErrorOf(e));
    }
    return status;
  }
}

uint16_t TCRSQLCursor::Prepare() {
  if (!FPrepared) return DBXERR_NONE;
  try {
    RecordSet()->Prepare();
    return DBXERR_NONE;
  } catch (const Exception& e) {
    return GetError(e);
  }
}

}  // namespace jvo
