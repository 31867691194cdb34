#include "zud/zud_row_values.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "memdata/blob.h"
#include "memdata/data_types.h"
#include "memdata/memdata_utils.h"
#include "memdata/variant_object.h"
#include "rtl/format.h"
#include "zud/sql_numeric.h"
#include "zud/type_mapping.h"
#include "zud/string_heap_value.h"
#include "zud/zud_datetime.h"
#include "zud/zud_text_blob.h"
#include "zud/zud_values.h"

namespace jvo {

namespace {

[[noreturn]] void RaiseTooLong(int64_t Count, int64_t Length) {
  throw Exception(Format(u"Broken packet, data length %d exceeds field length %d", Count, Length));
}

[[noreturn]] void RaiseWrongLength(int64_t Count, int64_t Length) {
  throw Exception(Format(u"Broken packet, data length %d does not match field length %d", Count, Length));
}

void CheckLength(size_t Count, size_t Expected) {
  if (Count != Expected) RaiseWrongLength(int64_t(Count), int64_t(Expected));
}

bool IsUnicodeColumn(const TTDSFieldInfo& Column) { return Column.Desc != nullptr && Column.Desc->IsUnicode; }

// The column's text as UTF-8 / UTF-16.
std::string Text8(const TTDSRowCopy& Copy, const TTDSFieldInfo& Column, const uint8_t* Data, size_t Count) {
  if (IsUnicodeColumn(Column)) {
    String S(Count / 2, u'\0');
    for (size_t i = 0; i < S.size(); ++i) S[i] = char16_t(Data[2 * i] | (Data[2 * i + 1] << 8));
    return StringToUtf8(S);
  }
  JVO_ASSERT(Column.Desc != nullptr, u"SqlServer\\Source\\TdsClasses");
  return CharDataToVariant(*Column.Desc, Column.Collation, Data, Count, Copy.CharConversion).AsAnsiString();
}

String Text16(const TTDSRowCopy& Copy, const TTDSFieldInfo& Column, const uint8_t* Data, size_t Count) {
  if (IsUnicodeColumn(Column)) {
    String S(Count / 2, u'\0');
    for (size_t i = 0; i < S.size(); ++i) S[i] = char16_t(Data[2 * i] | (Data[2 * i + 1] << 8));
    return S;
  }
  return Utf8ToString(Text8(Copy, Column, Data, Count));
}

bool TrimFor(const TTDSRowCopy& Copy, const TFieldDesc* Field) {
  return Field->FFixed ? Copy.Data->FTrimFixedChar : Copy.Data->FTrimVarChar;
}

template <class S>
void TrimRight(S& Text) {
  size_t n = Text.size();
  while (n > 0 && Text[n - 1] == ' ') --n;
  Text.resize(n);
}

// XML arrives as UTF-16 and is read as wide text: its blob is a wide one.
TBlob* NewFieldBlob(const TFieldDesc* Field) {
  TBlob* Blob = new TBlob(Field->FDataType == dtWideMemo || Field->FDataType == dtXML);
  return Blob;
}

// FillBlob: Blob fields keep the bytes as they came; Memo, WideMemo and XML
// fields take the column's text in the blob's width.
void FillBlob(const TTDSRowCopy& Copy, const TTDSFieldInfo& Column, const TFieldDesc* Field, TBlob* Blob,
              const uint8_t* Data, size_t Count) {
  const bool Text = Field->FDataType == dtMemo || Field->FDataType == dtWideMemo || Field->FDataType == dtXML;
  const TTDSTextKind Kind = Text && Column.Desc != nullptr ? TextKindOf(*Column.Desc) : tkRaw;
  WriteTextBlob(Data, Count, Blob, Column.Collation, Kind, Copy.CharConversion);
}

// SmallNumericToCurrency: a DECIMAL / NUMERIC value of at most 8 magnitude
// bytes and at most 4 decimals as a count of 1/10000; False (nothing
// changed) for any other value, which then takes the general conversion.
bool SmallNumericToCurrency(int32_t Scale, const uint8_t* Data, size_t Count, int64_t& Amount) {
  if ((Count != 5 && Count != 9) || Data[0] > 1 || Scale < 0 || Scale > 4) return false;
  uint64_t Magnitude = 0;
  for (size_t i = Count - 1; i >= 1; --i) Magnitude = (Magnitude << 8) | Data[i];
  static constexpr uint64_t kPow[] = {10000, 1000, 100, 10, 1};
  const uint64_t Factor = kPow[Scale];
  if (Magnitude > uint64_t(INT64_MAX) / Factor) return false;
  const int64_t V = int64_t(Magnitude * Factor);
  Amount = Data[0] == 1 ? V : -V;
  return true;
}

}  // namespace

// EndSlotText: the tail of a text of Count units just written with its
// terminator into a field's slot: its length (see mdutil::EndText).
template <class Unit>
void EndSlotText(uint8_t* Dest, const TFieldDesc* Field, size_t Count) {
  mdutil::EndText<Unit>(Dest, Field->FSize / int32_t(sizeof(Unit)), int32_t(Count));
}

bool IsUnicodeField(const TFieldDesc* Field) {
  return Field->FDataType == dtWideString || Field->FDataType == dtExtWideString || Field->FDataType == dtWideMemo;
}

void ConvertToBytes(int32_t Count, const TFieldDesc* Field, const uint8_t* Source, uint8_t* Dest) {
  if (Count < 0 || Count > Field->FLength) RaiseTooLong(Count, Field->FLength);
  CopyBytes(Dest, Source, size_t(Count));
  if (Field->FFixed) std::memset(Dest + Count, 0, size_t(Field->FLength - Count));
}

void ConvertToVarBytes(int32_t Count, const TFieldDesc* Field, const uint8_t* Source, uint8_t* Dest) {
  if (Count < 0 || Count > Field->FLength) RaiseTooLong(Count, Field->FLength);
  const uint16_t N = uint16_t(Count);
  std::memcpy(Dest, &N, 2);
  CopyBytes(Dest + 2, Source, size_t(Count));
}

void PutColumnValue(const TTDSRowCopy& Copy, TFieldDesc* Field, void* Record, const std::vector<TTDSColumnValue>& Row) {
  const int32_t C = Field->FActualFieldNo;
  if (C < 0 || size_t(C) >= Copy.Columns->size() || size_t(C) >= Row.size())
    throw Exception(u"Field index out of range");
  const TTDSColumnValue& V = Row[size_t(C)];
  PutColumnBytes(Copy, Field, Record, V.IsNull, V.Data.data(), V.Data.size());
}

void PutColumnBytes(const TTDSRowCopy& Copy, TFieldDesc* Field, void* Record, bool IsNull, const uint8_t* Bytes,
                    size_t Size) {
  const int32_t C = Field->FActualFieldNo;
  if (C < 0 || size_t(C) >= Copy.Columns->size()) throw Exception(u"Field index out of range");
  const TTDSFieldInfo& Column = (*Copy.Columns)[size_t(C)];
  const size_t N = IsNull ? 0 : Size;
  const uint8_t* Src = N > 0 ? Bytes : nullptr;
  TData& Data = *Copy.Data;
  uint8_t* Dest = static_cast<uint8_t*>(Record) + Field->FOffset;
  const uint16_t Dt = Field->FDataType;

  if (IsNull) {
    switch (Dt) {
      case dtExtString:
      case dtExtWideString:
      case dtExtVarBytes:
        TData::WritePtr(Dest, nullptr);
        break;
      case dtBlob:
      case dtMemo:
      case dtWideMemo:
      case dtXML: {
        TBlob* Blob = NewFieldBlob(Field);
        Blob->SetRollbackEnabled(true);
        TData::WritePtr(Dest, Blob->GCHandle());
        break;
      }
      case dtVariant:
        TData::WritePtr(Dest, (new TVariantObject())->GCHandle());
        break;
      default:
        break;
    }
    // After the slot holds its object: a NULL blob field's indicator clears
    // the blob the slot refers to.
    Data.SetNull(Field, Record, true);
    return;
  }
  Data.SetNull(Field, Record, false);

  if (Column.IsTimestamp && Copy.MaxTimestamp != nullptr) {
    CheckLength(N, 8);
    uint64_t Stamp = 0;
    for (size_t i = 0; i < 8; ++i) Stamp = (Stamp << 8) | Src[i];
    if (Stamp > *Copy.MaxTimestamp) *Copy.MaxTimestamp = Stamp;
  }

  switch (Dt) {
    case dtString:
      // Text without bytes above 0x7F reads the same in every code page the
      // columns use and in UTF-8: it goes in as it came.
      if (!IsUnicodeColumn(Column) && IsAsciiBytes(Src, N)) {
        size_t Count = N;
        if (TrimFor(Copy, Field)) Count = TrimmedAscii(Src, Count);
        if (int64_t(Count) > Field->FSize - 1) RaiseTooLong(int64_t(Count), Field->FSize - 1);
        CopyBytes(Dest, Src, Count);
        Dest[Count] = 0;
        EndSlotText<uint8_t>(Dest, Field, Count);
        break;
      }
      [[fallthrough]];
    case dtExtString: {
      if (Dt == dtExtString) {
        // Room for 4 bytes per character of the value, as many as any
        // character takes in 8-bit text.
        int64_t Size = int64_t(N);
        const int64_t Chars = IsUnicodeColumn(Column) ? Size / 2 : Size;
        TData::WritePtr(Dest, StoreAnsiCharValue(Column, Src, Size, Chars * 4, TrimFor(Copy, Field), Field->FFixed,
                                                  Copy.CharConversion, *Data.StringHeap()));
        break;
      }
      std::string S = Text8(Copy, Column, Src, N);
      if (TrimFor(Copy, Field)) TrimRight(S);
      // Length + 1 bytes: the text and its terminator.
      if (int64_t(S.size()) > Field->FSize - 1) RaiseTooLong(int64_t(S.size()), Field->FSize - 1);
      CopyBytes(Dest, reinterpret_cast<const uint8_t*>(S.data()), S.size());
      Dest[S.size()] = 0;
      EndSlotText<uint8_t>(Dest, Field, S.size());
      break;
    }
    case dtWideString:
      // UTF-16 from the wire straight into the field (both little-endian).
      if (IsUnicodeColumn(Column)) {
        size_t Count = N / 2;
        if (TrimFor(Copy, Field)) Count = TrimmedUtf16(Src, Count);
        const int64_t Room = (Field->FSize - 2) / 2;
        if (int64_t(Count) > Room) RaiseTooLong(int64_t(Count), Room);
        CopyBytes(Dest, Src, Count * 2);
        Dest[Count * 2] = 0;
        Dest[Count * 2 + 1] = 0;
        EndSlotText<uint16_t>(Dest, Field, Count);
        break;
      }
      [[fallthrough]];
    case dtExtWideString: {
      if (Dt == dtExtWideString) {
        // Room for 2 bytes per byte of 8-bit text (one character each at
        // most) or the UTF-16 value itself.
        int64_t Size = int64_t(N);
        const int64_t Room = IsUnicodeColumn(Column) ? Size : Size * 2;
        TData::WritePtr(Dest, StoreWideCharValue(Column, Src, Size, Room, TrimFor(Copy, Field), Field->FFixed,
                                                  Copy.CharConversion, *Data.StringHeap()));
        break;
      }
      String S = Text16(Copy, Column, Src, N);
      if (TrimFor(Copy, Field)) TrimRight(S);
      const int64_t Room = (Field->FSize - 2) / 2;
      if (int64_t(S.size()) > Room) RaiseTooLong(int64_t(S.size()), Room);
      CopyBytes(Dest, reinterpret_cast<const uint8_t*>(S.data()), S.size() * 2);
      Dest[S.size() * 2] = 0;
      Dest[S.size() * 2 + 1] = 0;
      EndSlotText<uint16_t>(Dest, Field, S.size());
      break;
    }
    case dtInt8:
    case dtUInt8:
      CheckLength(N, 1);
      Dest[0] = Src[0];
      break;
    case dtInt16:
    case dtWord:
      CheckLength(N, 2);
      CopyBytes(Dest, Src, 2);
      break;
    case dtInt32:
    case dtUInt32:
      CheckLength(N, 4);
      CopyBytes(Dest, Src, 4);
      break;
    case dtInt64:
    case dtUInt64:
      CheckLength(N, 8);
      CopyBytes(Dest, Src, 8);
      break;
    case dtSingle:
      CheckLength(N, 4);
      CopyBytes(Dest, Src, 4);
      break;
    case dtFloat: {
      double D;
      if (Field->FSubDataType & 0xCA) {
        D = NumericBytesToDouble(Column.Precision, Column.Scale, Src, N);
      } else if (N == 4) {  // REAL into a double field
        float F;
        std::memcpy(&F, Src, 4);
        D = F;
      } else {
        CheckLength(N, 8);
        std::memcpy(&D, Src, 8);
      }
      std::memcpy(Dest, &D, 8);
      break;
    }
    case dtCurrency: {
      const double D = MoneyToDouble(Src, N);
      std::memcpy(Dest, &D, 8);
      break;
    }
    case dtBCD: {
      int64_t Fast = 0;
      if ((Field->FSubDataType & 0xCA) && SmallNumericToCurrency(Column.Scale, Src, N, Fast)) {
        std::memcpy(Dest, &Fast, 8);
        break;
      }
      const int64_t Amount = (Field->FSubDataType & 0xCA) ? NumericToCurrency(Column.Precision, Column.Scale, Src, N).Value
                                                           : MoneyToInt64(Src, N);
      std::memcpy(Dest, &Amount, 8);
      break;
    }
    case dtFMTBCD: {
      const uint8_t T = Column.TdsFieldType;
      const bool Money = T == TDS_MONEYTYPE || T == TDS_MONEY4TYPE || T == TDS_MONEYNTYPE;
      const TBcd B = Money ? MoneyToBcd(Src, N) : NumericBytesToBcd(Column.Precision, Column.Scale, Src, N);
      mdutil::StoreBcdSlot(Dest, Field->FLength, B, -1);
      break;
    }
    case dtDate:
    case dtTime:
    case dtDateTime: {
      const TDateTime D = DecodeDateTimeFloat(Column.TdsFieldType, Column.Scale, Src, N);
      std::memcpy(Dest, &D, 8);
      break;
    }
    case dtSQLTimeStamp: {
      TSQLTimeStamp Ts{};
      DecodeDateTimeStamp(Column.TdsFieldType, Column.Scale, Src, N, Ts);
      mdutil::StoreStampSlot(Dest, Ts);
      break;
    }
    case dtSQLTimeStampOffset: {
      TSQLTimeStampOffset Ts{};
      DecodeDateTimeOffset(Column.Scale, N, Src, Ts);
      static_assert(sizeof Ts <= 20, "a time stamp with offset fits its field");
      std::memcpy(Dest, &Ts, sizeof Ts);
      break;
    }
    case dtBoolean: {
      if (N < 1) RaiseWrongLength(int64_t(N), 1);
      const uint16_t B = Src[0] != 0 ? 0xFFFF : 0;
      std::memcpy(Dest, &B, 2);
      break;
    }
    case dtBytes:
      ConvertToBytes(int32_t(std::min<size_t>(N, 0x7FFFFFFF)), Field, Src, Dest);
      break;
    case dtVarBytes:
      ConvertToVarBytes(int32_t(std::min<size_t>(N, 0x7FFFFFFF)), Field, Src, Dest);
      break;
    case dtExtVarBytes:
      StoreStringHeapValue(Data, Field, Record, Src, N);
      break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtXML: {
      TBlob* Blob = NewFieldBlob(Field);
      TData::WritePtr(Dest, Blob->GCHandle());
      FillBlob(Copy, Column, Field, Blob, Src, N);
      break;
    }
    case dtVariant: {
      auto* Obj = new TVariantObject();
      TData::WritePtr(Dest, Obj->GCHandle());
      Obj->FValue = DecodeSqlVariant(Src, N, Copy.CharConversion, &Obj->FBaseType);
      if (Obj->FValue.IsEmpty() || Obj->FValue.IsNull()) Data.SetNull(Field, Record, true);
      break;
    }
    case dtGUID: {
      CheckLength(N, 16);
      const std::string S = GuidToString(Src);
      if (int64_t(S.size()) + 1 > Field->FSize) RaiseTooLong(int64_t(S.size()), Field->FSize - 1);
      CopyBytes(Dest, reinterpret_cast<const uint8_t*>(S.data()), S.size());
      Dest[S.size()] = 0;
      break;
    }
    default:
      throw Exception(Format(u"Data type %d of field %s cannot hold a column value", int32_t(Dt), Field->FName));
  }
}

// ---- TTDSFieldStore ----

namespace {

// The direct ways of PutFieldBytes.
enum : uint8_t {
  kStoreGeneral = 0,  // PutColumnBytes
  kStoreByte,         // 1, 2, 4 or 8 bytes as they came
  kStoreWord,
  kStoreLong,
  kStoreQuad,
  kStoreDouble,        // FLOAT into a double field
  kStoreAsciiText,     // 8-bit text into an 8-bit field
  kStoreUnicodeText,   // UTF-16 into a wide field
  kStoreVarBytes,      // a byte string with its length
  kStoreBoolean,       // BIT
  kStoreStamp,         // a date or time into a time stamp field
  kStoreDecimalBcd,    // DECIMAL / NUMERIC into a BCD field
  kStoreDecimalAmount,  // DECIMAL / NUMERIC into a currency (BCD) field
  kStoreAsciiHeapText,  // 8-bit text into a string-heap 8-bit field
  kStoreUnicodeHeapText  // UTF-16 into a string-heap wide field
};

uint8_t StoreKind(const TTDSFieldInfo& Column, const TFieldDesc* Field) {
  const bool Numeric = (Field->FSubDataType & 0xCA) != 0;
  switch (Field->FDataType) {
    case dtInt8:
    case dtUInt8: return kStoreByte;
    case dtInt16:
    case dtWord: return kStoreWord;
    case dtInt32:
    case dtUInt32:
    case dtSingle: return kStoreLong;
    case dtInt64:
    case dtUInt64: return kStoreQuad;
    case dtFloat: return Numeric ? kStoreGeneral : kStoreDouble;
    case dtString: return IsUnicodeColumn(Column) ? kStoreGeneral : kStoreAsciiText;
    case dtWideString: return IsUnicodeColumn(Column) ? kStoreUnicodeText : kStoreGeneral;
    case dtExtString: return IsUnicodeColumn(Column) ? kStoreGeneral : kStoreAsciiHeapText;
    case dtExtWideString: return IsUnicodeColumn(Column) ? kStoreUnicodeHeapText : kStoreGeneral;
    case dtVarBytes: return kStoreVarBytes;
    case dtBoolean: return kStoreBoolean;
    case dtSQLTimeStamp: return kStoreStamp;
    case dtFMTBCD: {
      const uint8_t T = Column.TdsFieldType;
      const bool Money = T == TDS_MONEYTYPE || T == TDS_MONEY4TYPE || T == TDS_MONEYNTYPE;
      return Money ? kStoreGeneral : kStoreDecimalBcd;
    }
    case dtBCD: return Numeric ? kStoreDecimalAmount : kStoreGeneral;
    default: return kStoreGeneral;
  }
}

// PutDirect: the value stored the direct way of Kind; False (nothing
// written) when the value needs the general one. The kinds PutFieldInline
// stores (fixed sizes, BIT, byte strings) are not here: PutFieldBytes tried
// that way first, and what it refuses takes the general way.
bool PutDirect(const TTDSRowCopy& Copy, const TTDSFieldStore& Store, uint8_t* Dest, const uint8_t* Src, size_t N) {
  const TFieldDesc* Field = Store.Field;
  switch (Store.Kind) {
    case kStoreAsciiText: {
      if (!IsAsciiBytes(Src, N)) return false;
      size_t Count = N;
      if (TrimFor(Copy, Field)) Count = TrimmedAscii(Src, Count);
      if (int64_t(Count) > Field->FSize - 1) return false;
      CopyBytes(Dest, Src, Count);
      Dest[Count] = 0;
      EndSlotText<uint8_t>(Dest, Field, Count);
      return true;
    }
    case kStoreUnicodeText: {
      size_t Count = N / 2;
      if (TrimFor(Copy, Field)) Count = TrimmedUtf16(Src, Count);
      if (int64_t(Count) > (Field->FSize - 2) / 2) return false;
      CopyBytes(Dest, Src, Count * 2);
      Dest[Count * 2] = 0;
      Dest[Count * 2 + 1] = 0;
      EndSlotText<uint16_t>(Dest, Field, Count);
      return true;
    }
    case kStoreAsciiHeapText: {
      // StoreAnsiCharValue's case of ASCII text (an empty value takes the
      // general way, which stores an empty text too). Its room of four
      // bytes a character always holds the value.
      bool Zero = false;
      if (N == 0 || !IsAsciiBytes(Src, N, Zero)) return false;
      size_t Count = N;
      if (TrimFor(Copy, Field)) Count = TrimmedAscii(Src, Count);
      TData::WritePtr(Dest, Copy.Data->StringHeap()->AllocCountedStr(reinterpret_cast<const char*>(Src),
                                                                     int32_t(Count), Zero));
      return true;
    }
    case kStoreUnicodeHeapText: {
      // StoreWideCharValue's case of UTF-16 (an odd last byte is no
      // character; the room is the value's own size).
      if (N < 2) return false;
      size_t Count = N / 2;
      if (TrimFor(Copy, Field)) Count = TrimmedUtf16(Src, Count);
      TData::WritePtr(Dest, Copy.Data->StringHeap()->AllocTextLE(Src, int32_t(Count)));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void PrepareFieldStore(const TTDSRowCopy& Copy, TFieldDesc* Field, TTDSFieldStore& Store) {
  Store = TTDSFieldStore{};
  Store.Field = Field;
  const int32_t C = Field->FActualFieldNo;
  if (C < 0 || size_t(C) >= Copy.Columns->size()) return;  // PutColumnBytes raises
  const TTDSFieldInfo& Column = (*Copy.Columns)[size_t(C)];
  // The null flag in place: a top-level data field that holds no object (a
  // blob's flag also clears its blob, a child's lives in its parent).
  if (Field->FHasParent || Field->FIsBlob || Field->FFieldDescKind != fdkData) return;
  // A ROWVERSION column raises the table's largest one.
  if (Column.IsTimestamp && Copy.MaxTimestamp != nullptr) return;
  size_t Byte = 0;
  uint8_t Mask = 0;
  Copy.Data->IndicatorBit(Field, Byte, Mask);
  Store.Offset = uint32_t(Field->FOffset);
  Store.NullByte = uint32_t(Byte);
  Store.NullMask = Mask;
  Store.Kind = StoreKind(Column, Field);
  Store.ClearSlot = Store.Kind == kStoreAsciiHeapText || Store.Kind == kStoreUnicodeHeapText;
  static constexpr uint8_t kFixedBytes[] = {0, 1, 2, 4, 8, 8};  // by kind, kStoreGeneral..kStoreDouble
  if (Store.Kind <= kStoreDouble) Store.Fixed = kFixedBytes[Store.Kind];
  if (Store.Fixed != 0) {
    Store.Inline = kInlineFixed;
  } else if (Store.Kind == kStoreBoolean) {
    Store.Inline = kInlineBoolean;
  } else if (Store.Kind == kStoreVarBytes) {
    Store.Inline = kInlineVarBytes;
    Store.Length = Field->FLength;
  }
}

void PutFieldValue(const TTDSRowCopy& Copy, const TTDSFieldStore& Store, void* Record, bool IsNull,
                   const uint8_t* Bytes, size_t Size) {
  if (Store.Kind == kStoreGeneral) {
    PutColumnBytes(Copy, Store.Field, Record, IsNull, Bytes, Size);
    return;
  }
  uint8_t* R = static_cast<uint8_t*>(Record);
  if (IsNull) {
    R[Store.NullByte] |= Store.NullMask;
    if (Store.ClearSlot) TData::WritePtr(R + Store.Offset, nullptr);
    return;
  }
  uint8_t* Dest = R + Store.Offset;
  const TFieldDesc* Field = Store.Field;
  const TTDSFieldInfo& Column = (*Copy.Columns)[size_t(Field->FActualFieldNo)];
  switch (Store.Kind) {
    case kStoreStamp: {
      R[Store.NullByte] &= uint8_t(~Store.NullMask);
      TSQLTimeStamp Ts{};
      DecodeDateTimeStamp(Column.TdsFieldType, Column.Scale, Bytes, Size, Ts);
      mdutil::StoreStampSlot(Dest, Ts);
      return;
    }
    case kStoreDecimalBcd:
      R[Store.NullByte] &= uint8_t(~Store.NullMask);
      mdutil::StoreBcdSlot(Dest, Field->FLength, NumericBytesToBcd(Column.Precision, Column.Scale, Bytes, Size), -1);
      return;
    case kStoreDecimalAmount: {
      int64_t Amount = 0;
      if (!SmallNumericToCurrency(Column.Scale, Bytes, Size, Amount)) break;
      R[Store.NullByte] &= uint8_t(~Store.NullMask);
      std::memcpy(Dest, &Amount, 8);
      return;
    }
    default:
      if (!PutDirect(Copy, Store, Dest, Bytes, Size)) break;
      R[Store.NullByte] &= uint8_t(~Store.NullMask);
      return;
  }
  PutColumnBytes(Copy, Store.Field, Record, false, Bytes, Size);
}

// ---- TTDSBlobPieces ----

bool TTDSBlobPieces::Accepts(const TTDSFieldInfo& Column, const TFieldDesc* Field) {
  if (Column.IsTimestamp || Column.Desc == nullptr) return false;
  const TTDSTextKind Kind = TextKindOf(*Column.Desc);
  switch (Field->FDataType) {
    case dtBlob:
    case 40: return true;
    case dtMemo: return Kind != tkUnicode;
    case dtWideMemo: return Kind == tkUnicode;
    default: return false;
  }
}

void TTDSBlobPieces::Setup(const TTDSRowCopy& Copy, TFieldDesc* Field, void* Record) {
  FCopy = &Copy;
  FField = Field;
  FRecord = Record;
}

void TTDSBlobPieces::Null() {
  PutColumnBytes(*FCopy, FField, FRecord, true, nullptr, 0);
}

void TTDSBlobPieces::Begin(int64_t Total) {
  const TTDSFieldInfo& Column = (*FCopy->Columns)[size_t(FField->FActualFieldNo)];
  FCheckAscii = FField->FDataType == dtMemo && TextKindOf(*Column.Desc) == tkAnsi && FCopy->CharConversion;
  FConvert = false;
  FTotal = Total;
  FReceived = 0;
  FLast = nullptr;
  FCopy->Data->SetNull(FField, FRecord, false);
  // The slot holds the blob from the start: a failure part way leaves it
  // to the record's release like any other value.
  FBlob = NewFieldBlob(FField);
  TData::WritePtr(static_cast<uint8_t*>(FRecord) + FField->FOffset, FBlob->GCHandle());
  FBlob->GetData()->FIsNull = false;
}

uint8_t* TTDSBlobPieces::Room(size_t Wanted, size_t& Room) {
  if (FLast == nullptr || FLast->Used == FLast->Size) {
    constexpr uint64_t kFirst = 65536 - sizeof(TPieceHeader);
    constexpr uint64_t kMost = 0x7FFFFFFF;  // what one value may hold
    uint64_t size = std::max<uint64_t>(kFirst, FTotal < 0 ? FReceived / 4 : FReceived);
    if (FTotal >= 0) size = std::min<uint64_t>(size, uint64_t(FTotal) - FReceived);
    size = std::min<uint64_t>(size, kMost - std::min(kMost, FReceived));
    size = std::max<uint64_t>(size, Wanted < kFirst ? Wanted : 1);
    TPieceHeader* Piece = nullptr;
    TCRBlobData::AllocPiece(Piece, int32_t(std::min<uint64_t>(size, kMost)));
    FBlob->GetData()->AppendPiece(Piece);
    FLast = Piece;
  }
  Room = std::min<size_t>(Wanted, size_t(FLast->Size - FLast->Used));
  return TCRBlobData::PieceData(FLast) + FLast->Used;
}

void TTDSBlobPieces::Filled(size_t Count) {
  uint8_t* Start = TCRBlobData::PieceData(FLast) + FLast->Used;
  if (FCheckAscii && !FConvert) {
    uint8_t Or = 0;
    for (size_t i = 0; i < Count; ++i) Or |= Start[i];
    FConvert = Or >= 0x80;
  }
  FLast->Used += int32_t(Count);
  FReceived += Count;
}

void TTDSBlobPieces::End() {
  TCRBlobData* Data = FBlob->GetData();
  if (FLast != nullptr && FLast->Used < FLast->Size) {
    // The spare room of the last piece goes back (none is left when the
    // total was announced).
    if (FLast->Used == 0) Data->FreePiece(FLast);
    else Data->ReallocPiece(FLast, FLast->Used);
  }
  FLast = nullptr;
  if (FConvert) {
    // 8-bit text in a code page: converted as a whole, as PutColumnBytes
    // converts it.
    const TBytes Bytes = FBlob->GetAsBytes();
    FillBlob(*FCopy, (*FCopy->Columns)[size_t(FField->FActualFieldNo)], FField, FBlob, Bytes.data(), Bytes.size());
  }
  FBlob->SetRollbackEnabled(true);
  Taken += FReceived;
}

void CopyRowToRecord(const TTDSRowCopy& Copy, void* Record, const std::vector<TTDSColumnValue>& Row) {
  for (TFieldDesc* Field : Copy.Data->FFields) {
    if (Field == nullptr || Field->FFieldDescKind != fdkData || Field->FActualFieldNo == -1) continue;
    PutColumnValue(Copy, Field, Record, Row);
  }
}

}  // namespace jvo
