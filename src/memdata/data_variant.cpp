// TData: field values as Variants, by data type code.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "memdata/blob.h"
#include "memdata/data.h"
#include "memdata/memdata_consts.h"
#include "memdata/memdata_utils.h"
#include "memdata/variant_compare.h"
#include "memdata/variant_object.h"
#include "rtl/format.h"

namespace jvo {

namespace {

[[noreturn]] void CannotConvertRead(uint16_t dataType) {
  throw EConvertError(u"Cannot convert type " + IntToStr(dataType));
}
// Being [[noreturn]], it can end a branch that yields no value, as in floatValue and the dtBoolean
// case of PutDataAsVariant.
[[noreturn]] void CannotConvertWrite() { throw EConvertError(u"Cannot convert type"); }
[[noreturn]] void ValueTooLong() { throw EConvertError(u"Value is too long for the field"); }

using mdutil::Load;
using mdutil::LoadU16;
using mdutil::ReadWide;
using mdutil::Store;

// ReadWide: count units of possibly unaligned UTF-16 at p.

void TrimRightW(String& s) {
  while (!s.empty() && (s.back() == u' ' || s.back() == 0)) s.pop_back();
}

// A blob shows its rollback copy for the length of one read.
class TRollbackScope {
 public:
  // Switches only when asked to, when the rollback view is not already on and when the blob has
  // something to roll back to. FSwitched records that this scope made the switch, so a view turned
  // on by someone else stays on afterwards.
  TRollbackScope(TBlob* blob, bool useRollback) : FBlob(blob) {
    if (useRollback && !blob->GetUseRollback() && blob->CanRollback()) {
      blob->SetUseRollback(true);
      FSwitched = true;
    }
  }
  // Runs on exceptions too, so a getter that throws cannot leave the blob showing its rollback
  // copy to later readers.
  ~TRollbackScope() {
    if (FSwitched) FBlob->SetUseRollback(false);
  }
  TRollbackScope(const TRollbackScope&) = delete;
  TRollbackScope& operator=(const TRollbackScope&) = delete;

 private:
  TBlob* FBlob;
  bool FSwitched = false;
};

const char16_t kEmptyGuid[] = u"{00000000-0000-0000-0000-000000000000}";

// Text of a Variant that names an integer: StrToInt64 (range errors as
// EConvertError, as the parser raises them).
int64_t TextToInt64(const Variant& v) { return StrToInt64(v.AsString()); }

}  // namespace

// Turns the slot at dataBuf into a Variant, choosing the layout by dataType. Field null flags are
// not consulted here: GetFieldAsVariant and GetMappedFieldAsVariant deal with nulls before
// calling. fieldLength limits the scan of inline text and gives the size of dtBytes; isFixed
// selects which of the two trim settings applies.
void TData::GetDataAsVariant(void* dataBuf, uint16_t dataType, uint16_t subDataType, int fieldLength, bool hasParent,
                             bool isFixed, Variant& value, bool useRollback) {
  (void)subDataType;
  (void)hasParent;
  const bool trim = isFixed ? FTrimFixedChar : FTrimVarChar;
  const uint8_t* buf = static_cast<const uint8_t*>(dataBuf);
  switch (dataType) {
    case dtString:
    case dtExtString: {
      const char* p = reinterpret_cast<const char*>(buf);
      int n;
      if (dataType == dtExtString) {
        // The slot holds an address, not characters. A null address gives n = 0 and reads as empty
        // text.
        p = static_cast<const char*>(ReadPtr(buf));
        n = p != nullptr ? mdutil::StrLenA(p) : 0;
      } else {
        n = mdutil::StrLenA(p, fieldLength > 0 ? fieldLength : -1);
      }
      // The null test is needed even with n = 0, because building a std::string from a null
      // pointer is undefined.
      std::string text(p != nullptr ? p : "", static_cast<size_t>(n));
      if (trim)
        while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
      value = Variant(std::move(text));
      break;
    }
    case dtWideString:
    case dtExtWideString: {
      // The heap form is read through its address; the inline form goes through ReadWide because
      // record slots may be unaligned.
      String s = dataType == dtExtWideString
                     ? TStringHeap::TextOf(ReadPtr(buf))
                     : ReadWide(buf, mdutil::StrLenW(buf, fieldLength > 0 ? fieldLength : -1));
      if (trim) TrimRightW(s);
      value = Variant::FromOleStr(std::move(s));
      break;
    }
    case dtInt8:
      value = Variant(Load<int8_t>(buf));
      break;
    case dtInt16:
      value = Variant(Load<int16_t>(buf));
      break;
    case dtInt32:
      value = Variant(Load<int32_t>(buf));
      break;
    case dtInt64:
      value = Variant(static_cast<long long>(Load<int64_t>(buf)));
      break;
    case dtUInt8:
      value = Variant(Load<uint8_t>(buf));
      break;
    case dtWord:
      value = Variant(Load<uint16_t>(buf));
      break;
    case dtUInt32:
      value = Variant(Load<uint32_t>(buf));
      break;
    case dtUInt64:
      value = Variant(static_cast<unsigned long long>(Load<uint64_t>(buf)));
      break;
    case dtSingle:
      value = Variant(static_cast<double>(Load<float>(buf)));
      break;
    case dtFloat:
    case dtCurrency:
      value = Variant(Load<double>(buf));
      break;
    case dtExtended: {
      // Only 10 bytes are copied, so e starts at zero to give its padding bytes a defined value.
      // The result is narrowed to double and loses the extra x87 precision.
      long double e = 0;
      std::memcpy(&e, buf, 10);
      value = Variant(static_cast<double>(e));
      break;
    }
    case dtBCD:
      // The slot already has Currency's scaling of 10000, so the raw integer is taken over without
      // arithmetic: 125000 reads as 12.5.
      value = Variant(Currency::FromRaw(Load<int64_t>(buf)));
      break;
    case dtFMTBCD:
      value = Variant(mdutil::LoadBcdSlot(buf, fieldLength));
      break;
    case dtDate: {
      // Keeps the day and drops the time. Subtracting DateDelta moves the timestamp's day count
      // back to the date-time base, so 45000.75 reads as 45000.
      const TTimeStamp ts = DateTimeToTimeStamp(Load<double>(buf));
      value = Variant::FromDateTime(static_cast<double>(ts.Date - DateDelta));
      break;
    }
    case dtTime: {
      // Keeps the time of day and drops the date: 45000.75 gives 64800000 milliseconds, and
      // dividing by MSecsPerDay yields 0.75.
      const TTimeStamp ts = DateTimeToTimeStamp(Load<double>(buf));
      value = Variant::FromDateTime(static_cast<double>(ts.Time) / MSecsPerDay);
      break;
    }
    case dtDateTime: {
      // The trip through a millisecond count brings the value to whole milliseconds, discarding
      // finer fractions of the stored double.
      const TTimeStamp ts = DateTimeToTimeStamp(Load<double>(buf));
      value = Variant::FromDateTime(TimeStampToDateTime(MSecsToTimeStamp(TimeStampToMSecs(ts))));
      break;
    }
    case dtSQLTimeStamp:
      value = Variant(mdutil::LoadStampSlot(buf));
      break;
    case dtSQLTimeStampOffset:
      value = Variant(Load<TSQLTimeStampOffset>(buf));
      break;
    case dtBoolean:
      value = Variant(LoadU16(buf) != 0);
      break;
    case dtBytes:
      // dtBytes stores no count, so the full declared length is returned. The guard keeps a
      // negative length from becoming a huge size_t.
      value = Variant::FromBytes(buf, static_cast<size_t>(fieldLength > 0 ? fieldLength : 0));
      break;
    case dtVarBytes:
      value = Variant::FromBytes(buf + 2, LoadU16(buf));
      break;
    case dtExtVarBytes: {
      const auto* p = static_cast<const uint8_t*>(ReadPtr(buf));
      // The heap buffer starts with its 16-bit count, and the data follows at offset 2. A null
      // address gives an empty byte array, not Null.
      value = p != nullptr ? Variant::FromBytes(p + 2, LoadU16(p)) : Variant::FromBytes(nullptr, 0);
      break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      // A slot without an object, or with one that is not a TBlob, reads as Null.
      auto* blob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(buf));
      if (blob == nullptr) {
        value = Variant::Null();
        break;
      }
      // Opened before IsNull so that the null test and the content read below both see the same
      // version of the blob.
      TRollbackScope scope(blob, useRollback);
      if (blob->IsNull()) value = Variant::Null();
      else if (dataType == dtBlob) value = Variant::FromBytes(blob->GetAsBytes());
      else if (dataType == dtMemo) value = Variant(blob->GetAsString());
      else value = Variant::FromOleStr(blob->GetAsWideString());
      break;
    }
    case dtVariant: {
      auto* obj = dynamic_cast<TVariantObject*>(GetSharedObjectFromBuf(buf));
      if (obj != nullptr) value = obj->FValue;
      else value.Clear();
      break;
    }
    case dtGUID: {
      const char* p = reinterpret_cast<const char*>(buf);
      // Braced GUID text has 38 characters, so the scan stops there even without a terminator. A
      // slot with no text reads as kEmptyGuid.
      const int n = mdutil::StrLenA(p, 38);
      if (n == 0) value = Variant(String(kEmptyGuid));
      else value = Variant(std::string(p, static_cast<size_t>(n)));
      break;
    }
    // The reserved codes 5 and 6, dtUnknown, dtObject, dtReference, dtArray, dtTable, dtCursor and
    // codes above 39 end here.
    default:
      CannotConvertRead(dataType);
  }
}

void TData::GetFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useRollback) {
  value.Clear();
  if (GetNull(field, recBuf)) {
    value = Variant::Null();
    return;
  }
  bool isBlank;
  bool native = true;
  void* buf = ValueBuf(field, recBuf, isBlank, native);
  // Declared before the conversion so that its destructor also runs when GetDataAsVariant throws.
  // isBlank is not needed, since GetNull has already settled the null case.
  const mdutil::ValueBufRelease release(buf, native);
  GetDataAsVariant(buf, field->FDataType, field->FSubDataType, field->FLength, field->FHasParent, field->FFixed, value,
                   useRollback);
}

void TData::GetMappedFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useRollback,
                                    bool flatRecBuf) {
  value.Clear();
  uint16_t dataType;
  int fieldLength;
  bool hasParent, isFixed, isBlank, native;
  // Type, length and the parent and fixed flags come from the mapping, not from the descriptor, so
  // the conversion must use these locals.
  void* buf = GetMappedFieldBuf(recBuf, field, dataType, fieldLength, hasParent, isFixed, isBlank, native);
  const mdutil::ValueBufRelease release(buf, native);
  if (isBlank) {
    value = Variant::Null();
    return;
  }
  // A flat buffer holds text and counted bytes in place. Without the switch to the inline codes,
  // the first bytes of the data would be taken for a heap address.
  if (flatRecBuf) {
    if (dataType == dtExtString) dataType = dtString;
    else if (dataType == dtExtWideString) dataType = dtWideString;
    else if (dataType == dtExtVarBytes) dataType = dtVarBytes;
  }
  GetDataAsVariant(buf, dataType, field->FSubDataType, fieldLength, hasParent, isFixed, value, useRollback);
}

// Converts value and writes it into the slot at dataBuf. dataSize is the slot's size in bytes, len
// the declared length. Null flags and changed flags are left to PutFieldAsVariant, which also
// keeps empty and Null values away from here.
void TData::PutDataAsVariant(void* dataBuf, uint16_t dataType, int dataSize, int len, uint16_t scale, bool hasParent,
                             const Variant& value, bool fromServer) {
  (void)hasParent;
  // The kind is taken from the dereferenced Variant, so a reference is handled like the value it
  // points to.
  const Variant& v = value.Deref();
  const TVarType t = v.VType();
  const bool numeric = VarIsNumericKind(t);
  const bool text = VarIsTextKind(t);
  // Floating-point kinds (and BCD, which has a scale) are rounded to the
  // field's scale unless the value comes from the server.
  const bool roundable = t == varSingle || t == varDouble || t == varCurrency || t == varFMTBcd;
  // Text and roundable kinds are rounded to scale unless fromServer is set: with scale 2, 1.239
  // becomes 1.24 from a caller but stays 1.239 from the server. Integer kinds return unrounded,
  // and kinds that are neither text nor numeric raise.
  auto floatValue = [&]() -> double {
    double d;
    if (text) {
      d = StrToFloat(v.AsString());
    } else if (numeric) {
      d = v.AsDouble();
      if (!roundable) return d;
    } else {
      CannotConvertWrite();
    }
    return fromServer ? d : RoundDouble(d, scale);
  };
  uint8_t* buf = static_cast<uint8_t*>(dataBuf);
  switch (dataType) {
    case dtString:
    case dtGUID: {
      const std::string s = v.AsAnsiString();
      // One byte is kept for the terminator: a slot of 11 bytes takes 10. The size counted is that
      // of the converted 8-bit text, and the check precedes any write.
      if (static_cast<int64_t>(s.size()) > dataSize - 1) ValueTooLong();
      std::memcpy(buf, s.data(), s.size());
      buf[s.size()] = 0;
      if (dataType == dtString)
        mdutil::EndText<uint8_t>(buf, dataSize, static_cast<int32_t>(s.size()));
      break;
    }
    case dtExtString: {
      const std::string s = v.AsAnsiString();
      // A len of 0 means no limit for heap strings.
      if (len > 0 && static_cast<int64_t>(s.size()) > len) ValueTooLong();
      // The copy is made before the old buffer is disposed of, so a failed allocation leaves the
      // slot addressing its previous string.
      char* copy = FStringHeap.AllocStr(s.c_str(), false, static_cast<int32_t>(s.size()));
      FStringHeap.DisposeBuf(ReadPtr(buf));
      WritePtr(buf, copy);
      break;
    }
    case dtWideString: {
      const String s = v.AsString();
      // The limit is in UTF-16 units: 22 bytes hold 10 units plus the terminator.
      if (static_cast<int64_t>(s.size()) > dataSize / 2 - 1) ValueTooLong();
      std::memcpy(buf, s.data(), s.size() * 2);
      std::memset(buf + s.size() * 2, 0, 2);
      mdutil::EndText<uint16_t>(buf, dataSize / 2, static_cast<int32_t>(s.size()));
      break;
    }
    case dtExtWideString: {
      const String s = v.AsString();
      if (len > 0 && static_cast<int64_t>(s.size()) > len) ValueTooLong();
      void* copy = FStringHeap.AllocText(s.c_str(), static_cast<int32_t>(s.size()));
      FStringHeap.DisposeBuf(ReadPtr(buf));
      WritePtr(buf, copy);
      break;
    }
    case dtInt8:
    case dtUInt8: {
      JVO_ASSERT(dataSize == 1 || dataSize == 2, kMemDataUnit);
      const int32_t i = dataType == dtInt8 ? static_cast<int32_t>(text ? Variant(TextToInt64(v)).AsShortInt()
                                                                       : v.AsShortInt())
                                           : static_cast<int32_t>(text ? Variant(TextToInt64(v)).AsByte() : v.AsByte());
      // The slot may be one or two bytes wide. In the wide form a dtInt8 value is sign-extended:
      // -5 is stored as 0xFB or as 0xFFFB.
      if (dataSize == 1) Store<uint8_t>(buf, static_cast<uint8_t>(i));
      else Store<int16_t>(buf, static_cast<int16_t>(i));
      break;
    }
    case dtInt16:
    case dtWord: {
      if (!numeric && !text) CannotConvertWrite();
      // Text is parsed as a 64-bit integer first, then narrowed by the same Variant conversion
      // that numeric values use.
      const Variant n = text ? Variant(static_cast<long long>(TextToInt64(v))) : v;
      if (dataType == dtInt16) Store<int16_t>(buf, n.AsSmallint());
      else Store<uint16_t>(buf, n.AsWord());
      break;
    }
    case dtInt32:
    case dtUInt32: {
      if (!numeric && !text) CannotConvertWrite();
      const Variant n = text ? Variant(static_cast<long long>(TextToInt64(v))) : v;
      if (dataType == dtInt32) Store<int32_t>(buf, n.AsInteger());
      else Store<uint32_t>(buf, n.AsLongWord());
      break;
    }
    case dtInt64: {
      if (!numeric && !text) CannotConvertWrite();
      Store<int64_t>(buf, text ? TextToInt64(v) : v.AsInt64());
      break;
    }
    case dtUInt64: {
      if (!numeric && !text) CannotConvertWrite();
      // Text has its own unsigned parser, since values above 9223372036854775807 do not fit the
      // signed one.
      Store<uint64_t>(buf, text ? StrToUInt64(v.AsString()) : v.AsUInt64());
      break;
    }
    case dtSingle: {
      const double d = floatValue();
      // Infinities and NaN pass through. A finite value beyond FLT_MAX must not reach the cast
      // below, whose result would be undefined.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) v.AsSingle();  // raises the range error
      Store<float>(buf, static_cast<float>(d));
      break;
    }
    case dtFloat:
    case dtCurrency:
      Store<double>(buf, floatValue());
      break;
    case dtExtended: {
      long double e;
      if (text) {
        e = v.AsExtended();
        if (!fromServer) e = RoundDouble(static_cast<double>(e), scale);
      } else if (numeric && !roundable) {
        e = v.AsExtended();
      } else {
        e = floatValue();
      }
      // Only 10 bytes carry the value; the zeroed array makes the other six bytes of the slot zero
      // instead of leftover padding.
      uint8_t raw[16] = {};
      std::memcpy(raw, &e, 10);
      std::memcpy(buf, raw, 16);
      break;
    }
    case dtBCD:
      Store<int64_t>(buf, v.AsCurrency().Value);
      break;
    case dtFMTBCD:
      // Passing -1 in place of the scale marks a server value, in line with floatValue, which
      // leaves those unrounded.
      mdutil::StoreBcdSlot(buf, len, v.AsBcd(), fromServer ? -1 : scale);
      break;
    case dtDate:
    case dtTime:
    case dtDateTime:
      // All three codes store the full date-time; the unwanted part is dropped on reading, so a
      // dtDate slot may hold 45000.75.
      Store<double>(buf, v.AsDateTime());
      break;
    case dtSQLTimeStamp:
      mdutil::StoreStampSlot(buf, v.AsSQLTimeStamp());
      break;
    case dtSQLTimeStampOffset:
      Store<TSQLTimeStampOffset>(buf, v.AsSQLTimeStampOffset());
      break;
    case dtBoolean: {
      bool b;
      if (numeric || t == varBoolean) b = v.AsBoolean();
      else if (text) b = StrToBool(v.AsString());
      else CannotConvertWrite();
      Store<uint16_t>(buf, b ? 1 : 0);
      break;
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
      JVO_ASSERT_MSG(t == varByteArray, u"Invalid VType", kMemDataUnit);
      const TBytes& bytes = v.ByteItems();
      const size_t n = bytes.size();
      if (dataType == dtBytes) {
        // The length must match exactly because the slot has no count and readers take the full
        // declared length. dtVarBytes stores its count and may be shorter.
        JVO_ASSERT_MSG(static_cast<int64_t>(n) == len, u"Invalid data size", kMemDataUnit);
        if (n > 0) std::memcpy(buf, bytes.data(), n);
      } else if (dataType == dtVarBytes) {
        JVO_ASSERT_MSG(static_cast<int64_t>(n) <= len, u"Invalid data size", kMemDataUnit);
        Store<uint16_t>(buf, static_cast<uint16_t>(n));
        if (n > 0) std::memcpy(buf + 2, bytes.data(), n);
      } else {
        // The count is 16 bits: a longer value cannot be stored whole.
        if (n > 0xFFFF) ValueTooLong();
        // Two extra bytes hold the count. The new buffer is filled before the old one is disposed
        // of and the slot redirected.
        auto* heap = static_cast<uint8_t*>(FStringHeap.NewBuf(static_cast<int32_t>(n) + 2));
        Store<uint16_t>(heap, static_cast<uint16_t>(n));
        if (n > 0) std::memcpy(heap + 2, bytes.data(), n);
        FStringHeap.DisposeBuf(ReadPtr(buf));
        WritePtr(buf, heap);
      }
      break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      auto* blob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(buf));
      // The slot must already hold a TBlob: content is replaced inside that object, and none is
      // created here.
      JVO_ASSERT(blob != nullptr, kMemDataUnit);
      if (dataType != dtWideMemo && t == varByteArray) {
        // Bytes are kept as they are; they never pass through text.
        blob->SetAsBytes(v.ByteItems());
      } else if (dataType == dtWideMemo) {
        blob->SetAsWideString(v.AsString());
      } else {
        blob->SetAsAnsiString(v.AsAnsiString());
      }
      break;
    }
    case dtVariant: {
      auto* obj = dynamic_cast<TVariantObject*>(GetSharedObjectFromBuf(buf));
      JVO_ASSERT(obj != nullptr, kMemDataUnit);
      // The existing object is reused, and its FBaseType is emptied along with the old value.
      obj->FValue = v;
      obj->FBaseType.clear();
      break;
    }
    default:
      CannotConvertWrite();
  }
}

void TData::PutFieldAsVariant(TFieldDesc* field, void* recBuf, const Variant& value, bool fromServer) {
  const TVarType t = VarType(value);
  // Both kinds only set the flags; PutDataAsVariant is not called.
  if (t == varEmpty || t == varNull) {
    SetNull(field, recBuf, true);
    SetChanged(field, recBuf, true);
    return;
  }
  bool isBlank;
  bool native = true;
  void* buf = ValueBuf(field, recBuf, isBlank, native);
  {
    // The inner block ends the buffer's release before the flags are updated.
    const mdutil::ValueBufRelease release(buf, native);
    PutDataAsVariant(buf, field->FDataType, field->FSize, field->FLength, field->FScale, field->FHasParent, value,
                     fromServer);
  }
  // Reached only after a successful conversion: if PutDataAsVariant throws, these two flag updates
  // do not happen.
  SetNull(field, recBuf, false);
  SetChanged(field, recBuf, true);
}

}  // namespace jvo
