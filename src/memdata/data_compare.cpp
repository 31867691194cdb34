// TData: value comparison by data type code, and the text comparisons.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/sql_timestamp.h"
#include "memdata/blob.h"
#include "memdata/data.h"
#include "memdata/memdata_consts.h"
#include "memdata/memdata_utils.h"
#include "memdata/variant_compare.h"
#include "memdata/variant_object.h"
#include "rtl/format.h"

namespace jvo {

namespace {

// Orders a key value against a record's field, or the same field of two records, as negative, zero
// or positive seen from the key or first record. CompareFields locates the first value and settles
// nulls before any value is compared. InternalCompareFieldValue branches on the key's type:
// numbers, dates and bytes are compared in binary form, while text and blob keys mostly have the
// field rendered by FieldValueText first. The text then goes through CompareAnsiStrings or
// CompareWideStrings, which deal with the partial options before choosing ordinal or
// FixedTextCompare order. Callers should test only the sign, as some ordinal paths return a raw
// difference.
constexpr double kDateTolerance = 1.15e-08;  // days, just under one millisecond

bool Has(TCompareOptions options, TCompareOption o) { return (options & CompareOptionBit(o)) != 0; }

using mdutil::Load;
using mdutil::ReadWide;

// Uses only the less-than operator, so there is no subtraction to overflow. A floating-point NaN
// is less than nothing and therefore compares equal to everything.
template <class T>
int Cmp(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Date-times are doubles counted in days, and arithmetic on them leaves rounding noise. The
// tolerance is 1.15e-08 * 86400 s, about 0.99 ms, so values one full millisecond apart still
// differ.
int CompareDates(double key, double field) {
  if (std::fabs(key - field) <= kDateTolerance) return 0;
  return key < field ? -1 : 1;
}

// Binary comparison of key bytes p1 (l1) with field bytes p2 (l2).
int CompareBinary(const uint8_t* p1, size_t l1, const uint8_t* p2, size_t l2, TCompareOptions options) {
  // Looks for the key anywhere in the field and answers only 0 or 1, so the result is a match test
  // and gives no order. Key {2,3} in field {1,2,3} matches at offset 1. This option wins when
  // coPartialKey is set as well.
  if (Has(options, coPartialCompare)) {
    if (l1 > l2) return 1;
    // An empty key matches at offset 0, even in an empty field. The l1 == 0 test comes before
    // memcmp, because the pointers may be null when the length is 0.
    for (size_t off = 0; off + l1 <= l2; ++off)
      if (l1 == 0 || std::memcmp(p1, p2 + off, l1) == 0) return 0;
    return 1;
  }
  // Prefix match: only the first l1 bytes of the field count, and a field shorter than the key
  // makes the key greater.
  if (Has(options, coPartialKey)) {
    if (l2 < l1) return 1;
    const int c = l1 > 0 ? std::memcmp(p1, p2, l1) : 0;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // The common prefix decides first, then the length: {1,2} sorts before {1,2,0}.
  const size_t n = l1 < l2 ? l1 : l2;
  const int c = n > 0 ? std::memcmp(p1, p2, n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return Cmp(l1, l2);
}


// Removes trailing blanks and NULs in any mixture, since a fixed-length value may be padded with
// either. Those inside the text stay.
template <class S>
void TrimRight(S& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
}

// Callers pass -1 for maxLen when the text has no declared limit and ends at its terminator. A
// null pointer reads as empty text.
std::string AnsiAt(const void* p, int maxLen) {
  if (p == nullptr) return std::string();
  const int n = mdutil::StrLenA(p, maxLen);
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

String WideAt(const void* p, int maxLen) {
  if (p == nullptr) return String();
  return ReadWide(p, mdutil::StrLenW(p, maxLen));
}

// Takes copies so that folding leaves the caller's strings alone. An empty key is found in every
// value.
bool ContainsFolded(String key, String value, bool fold) {
  if (fold) {
    key = FoldUpper(key);
    value = FoldUpper(value);
  }
  return value.find(key) != String::npos;
}

String TimeStampText(const TSQLTimeStamp& ts) {
  const TFormatSettings& fs = DefaultFormatSettings();
  String pattern = fs.ShortDateFormat + u" " + fs.LongTimeFormat;
  if (ts.Fractions != 0) {
    // Milliseconds, or the 100-nanosecond steps when the value has more.
    pattern += fs.DecimalSeparator;
    // A key compared as text must carry the same number of digits: three for whole milliseconds,
    // seven for finer values, and with zero fractions not even the separator.
    pattern += ts.Fractions % kStampFractionsPerMs == 0 ? u"zzz" : u"zzzzzzz";
  }
  return FormatSQLTimeStamp(pattern, ts, fs);
}

}  // namespace

// ---- text comparisons ----

int TData::CompareAnsiStrPtr(const char* s1, const char* s2, TCompareOptions options) {
  // Compares unsigned bytes, so those from 0x80 up sort after ASCII. The result is the raw
  // difference: "a" against "c" gives -2. Both pointers must be non-null and NUL-terminated;
  // testing only *a for the end is enough, because a shorter s2 ends the loop by mismatch.
  if (Has(options, coOrdinalCompare)) {
    const auto* a = reinterpret_cast<const uint8_t*>(s1);
    const auto* b = reinterpret_cast<const uint8_t*>(s2);
    while (*a != 0 && *a == *b) {
      ++a;
      ++b;
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
  }
  const String w1 = Utf8ToString(s1);
  const String w2 = Utf8ToString(s2);
  return FixedTextCompare(w1, w2, Has(options, coCaseInsensitive));
}

int TData::CompareAnsiStr(const std::string& s1, const std::string& s2, TCompareOptions options) {
  // Unlike the pointer form, this goes by the stored lengths, so an embedded NUL is compared like
  // any other byte. When the common part is equal, the length difference is the result.
  if (Has(options, coOrdinalCompare)) {
    const size_t n = s1.size() < s2.size() ? s1.size() : s2.size();
    for (size_t i = 0; i < n; ++i) {
      const int d = static_cast<int>(static_cast<uint8_t>(s1[i])) - static_cast<int>(static_cast<uint8_t>(s2[i]));
      if (d != 0) return d;
    }
    return static_cast<int>(s1.size()) - static_cast<int>(s2.size());
  }
  const String w1 = Utf8ToString(s1);
  const String w2 = Utf8ToString(s2);
  return FixedTextCompare(w1, w2, Has(options, coCaseInsensitive));
}

int TData::CompareWideStr(const String& s1, const String& s2, TCompareOptions options) {
  // Ordinal order goes by UTF-16 code units. It is tested first, so coCaseInsensitive has no
  // effect together with it.
  if (Has(options, coOrdinalCompare)) {
    const int c = s1.compare(s2);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return FixedTextCompare(s1, s2, Has(options, coCaseInsensitive));
}

int TData::CompareWideStrPrefix(const String& s1, const String& s2, TCompareOptions options) {
  const int n = static_cast<int>(s1.size());
  // Cutting the field to the key's length turns the prefix test into an equality test: "ab"
  // against "abc" compares "ab" with "ab" and gives 0.
  if (Has(options, coOrdinalCompare)) return CompareWideStr(s1, s2.substr(0, s1.size()), options);
  return FixedTextLCompare(s1, s2, n, Has(options, coCaseInsensitive));
}

int TData::CompareAnsiStrings(const std::string& s1, const std::string& s2, TCompareOptions options) {
  // Both sides become UTF-16 because the case folding works on String. As with binary keys, the
  // result is only match or no match.
  if (Has(options, coPartialCompare))
    return ContainsFolded(Utf8ToString(s1), Utf8ToString(s2), Has(options, coCaseInsensitive)) ? 0 : 1;
  if (Has(options, coPartialKey)) {
    // An empty key is measured against the whole field instead of being a prefix of everything:
    // under ordinal order "" against "abc" gives -3, not 0.
    const size_t l = s1.empty() ? s2.size() : s1.size();
    if (s2.size() < l) return 1;
    return CompareAnsiStr(s1, s2.substr(0, l), options);
  }
  return CompareAnsiStr(s1, s2, options);
}

int TData::CompareWideStrings(const String& s1, const String& s2, TCompareOptions options) {
  if (Has(options, coPartialCompare)) return ContainsFolded(s1, s2, Has(options, coCaseInsensitive)) ? 0 : 1;
  if (Has(options, coPartialKey)) {
    // A field shorter than the key cannot start with it, so the key counts as greater without a
    // look at the characters.
    if (s2.size() < s1.size()) return 1;
    return CompareWideStrPrefix(s1, s2, options);
  }
  return CompareWideStr(s1, s2, options);
}

// ---- comparing a key with a field ----

namespace {

// FieldText: the text of a field value for the text comparisons; null when
// the result is decided at once (result set). wide: UTF-16 form.
struct TFieldTextRequest {
  // Needed to resolve shared objects from the buffer and to ask which type codes are blobs.
  TData* Data;
  const void* FieldBuf;
  uint16_t FieldType;
  int FieldLength;
  // Honoured by the four character types only; numbers, dates, GUIDs and blobs ignore it.
  bool Trim;
  // Decides only which accessor reads a blob. The returned text is UTF-16 either way.
  bool Wide;
};

String FieldValueText(const TFieldTextRequest& r) {
  const uint8_t* buf = static_cast<const uint8_t*>(r.FieldBuf);
  switch (r.FieldType) {
    case dtString:
    case dtExtString: {
      const void* p = r.FieldType == dtExtString ? TData::ReadPtr(buf) : buf;
      // Only dtString lies in the record itself and may fill its declared length without a
      // terminator, hence the limit. dtExtString holds a pointer to terminated text, so it is read
      // with -1.
      std::string s = AnsiAt(p, r.FieldType == dtString && r.FieldLength > 0 ? r.FieldLength : -1);
      if (r.Trim) TrimRight(s);
      return Utf8ToString(s);
    }
    case dtWideString:
    case dtExtWideString: {
      String s = r.FieldType == dtExtWideString ? TStringHeap::TextOf(TData::ReadPtr(buf))
                                                 : WideAt(buf, r.FieldLength > 0 ? r.FieldLength : -1);
      if (r.Trim) TrimRight(s);
      return s;
    }
    case dtInt8:
      return IntToStr(Load<int8_t>(buf));
    case dtInt16:
      return IntToStr(Load<int16_t>(buf));
    case dtInt32:
      return IntToStr(Load<int32_t>(buf));
    case dtUInt8:
      return IntToStr(Load<uint8_t>(buf));
    case dtWord:
      return IntToStr(Load<uint16_t>(buf));
    case dtInt64:
      return IntToStr(Load<int64_t>(buf));
    case dtUInt64:
      return UIntToStr(Load<uint64_t>(buf));
    case dtUInt32:
      return UIntToStr(Load<uint32_t>(buf));
    case dtSingle:
      return FloatToStr(Load<float>(buf));
    case dtFloat:
    case dtCurrency:
      return FloatToStr(Load<double>(buf));
    case dtBCD:
      return CurrToStr(Currency::FromRaw(Load<int64_t>(buf)));
    case dtFMTBCD:
      return BcdToStr(mdutil::LoadBcdSlot(buf, r.FieldLength));
    case dtDate:
      return DateToStr(Load<double>(buf));
    case dtTime:
      return TimeToStr(Load<double>(buf));
    case dtDateTime:
      return DateTimeToStr(Load<double>(buf));
    case dtSQLTimeStamp:
      return TimeStampText(mdutil::LoadStampSlot(buf));
    case dtVariant: {
      // A slot without an object, or with one of another class, gives empty text rather than an
      // error.
      auto* obj = dynamic_cast<TVariantObject*>(r.Data->GetSharedObjectFromBuf(buf));
      return obj != nullptr ? VarToStr(obj->FValue) : String();
    }
    case dtGUID:
      return Utf8ToString(AnsiAt(buf, 38));
    default:
      // Blob codes are recognised by a call because the record set's class can override that
      // classification. A type with neither a case above nor a blob code, such as dtBoolean or
      // dtBytes, raises.
      if (r.Data->IsBlobDataType(r.FieldType)) {
        auto* blob = dynamic_cast<TBlob*>(r.Data->GetSharedObjectFromBuf(buf));
        if (blob == nullptr) return String();
        return r.Wide ? blob->GetAsWideString() : Utf8ToString(blob->GetAsAnsiString());
      }
      throw EConvertError(u"Cannot convert type");
  }
}

}  // namespace

// Neither value may be null here, as the buffers carry no null mark that this method looks at.
// fieldType matters for text, float, dtVarBytes and blob keys; the other branches read the field
// in the key's own type.
int TData::InternalCompareFieldValue(void* valuePtr, uint16_t valueType, void* fieldBuf, uint16_t fieldType,
                                     int fieldLength, bool hasParent, bool isFixed, TCompareOptions options) {
  (void)hasParent;
  const bool trim = isFixed ? FTrimFixedChar : FTrimVarChar;
  // CompareAnsiStrPtr knows nothing of the partial options, so either one must keep the comparison
  // off the direct paths below.
  const bool partial = Has(options, coPartialKey) || Has(options, coPartialCompare);
  const uint8_t* key = static_cast<const uint8_t*>(valuePtr);
  const uint8_t* fld = static_cast<const uint8_t*>(fieldBuf);
  switch (valueType) {
    case dtString:
    case dtExtString:
    case dtGUID: {
      const char* k = valueType == dtExtString ? static_cast<const char*>(ReadPtr(key))
                                               : reinterpret_cast<const char*>(key);
      if (k == nullptr) k = "";
      // Skips the trip through UTF-16 and back in FieldValueText. The bounded copy supplies the
      // terminator CompareAnsiStrPtr needs when the field is filled to its full length.
      if (fieldType == dtString && !partial && !trim) {
        const std::string f = AnsiAt(fld, fieldLength > 0 ? fieldLength : -1);
        return CompareAnsiStrPtr(k, f.c_str(), options);
      }
      if (fieldType == dtExtString && !partial) {
        const char* f = static_cast<const char*>(ReadPtr(fld));
        return CompareAnsiStrPtr(k, f != nullptr ? f : "", options);
      }
      // The hexadecimal digits of a GUID mean the same in either case, so case is ignored whatever
      // the caller asked for.
      if (fieldType == dtGUID)
        return CompareAnsiStrings(k, AnsiAt(fld, 38), options | CompareOptionBit(coCaseInsensitive));
      const String t = FieldValueText({this, fld, fieldType, fieldLength, trim, false});
      std::string keyText = k;
      if (fieldType == dtBCD || fieldType == dtFMTBCD)
        return CompareAnsiStrings(keyText, StringToUtf8(t), options | CompareOptionBit(coCaseInsensitive));
      // The field's text has already been trimmed, so the key must be too; otherwise a key "ab  "
      // would miss a field whose text is now "ab".
      if (IsCharDataType(fieldType) && trim) TrimRight(keyText);
      return CompareAnsiStrings(keyText, StringToUtf8(t), options);
    }
    case dtWideString:
    case dtExtWideString: {
      // The key comes without a declared length and is read up to its terminator.
      String k = valueType == dtExtWideString ? TStringHeap::TextOf(ReadPtr(key)) : WideAt(key, -1);
      if (fieldType == dtGUID) throw EConvertError(u"Cannot convert type");
      const String t = FieldValueText({this, fld, fieldType, fieldLength, trim, true});
      if (fieldType == dtBCD || fieldType == dtFMTBCD)
        return CompareWideStrings(k, t, options | CompareOptionBit(coCaseInsensitive));
      if (IsCharDataType(fieldType) && trim) TrimRight(k);
      return CompareWideStrings(k, t, options);
    }
    // The integer branches load both sides with the key's type, so the key must already have been
    // converted to the field's type; a different width would read the wrong bytes.
    case dtInt8:
      return Cmp(Load<int8_t>(key), Load<int8_t>(fld));
    case dtInt16:
      return Cmp(Load<int16_t>(key), Load<int16_t>(fld));
    case dtInt32:
      return Cmp(Load<int32_t>(key), Load<int32_t>(fld));
    case dtInt64:
      return Cmp(Load<int64_t>(key), Load<int64_t>(fld));
    case dtUInt8:
      return Cmp(Load<uint8_t>(key), Load<uint8_t>(fld));
    case dtWord:
      return Cmp(Load<uint16_t>(key), Load<uint16_t>(fld));
    case dtUInt32:
      return Cmp(Load<uint32_t>(key), Load<uint32_t>(fld));
    case dtUInt64:
      return Cmp(Load<uint64_t>(key), Load<uint64_t>(fld));
    case dtSingle:
      return Cmp(Load<float>(key), Load<float>(fld));
    case dtFloat:
    case dtCurrency:
      // A date may be given as a plain double. It then needs the same tolerance as a date key, or
      // rounding noise would defeat an equality search.
      if (fieldType == dtDate || fieldType == dtTime || fieldType == dtDateTime)
        return CompareDates(Load<double>(key), Load<double>(fld));
      return Cmp(Load<double>(key), Load<double>(fld));
    case dtExtended: {
      // The 10 bytes of an x87 extended are copied into a long double that may be larger, so both
      // start at zero to leave no part undefined.
      long double a = 0, b = 0;
      std::memcpy(&a, key, 10);
      std::memcpy(&b, fld, 10);
      return Cmp(a, b);
    }
    // Both raw values carry the same scale, so comparing the integers orders the decimals exactly.
    case dtBCD:
      return Cmp(Load<int64_t>(key), Load<int64_t>(fld));
    case dtFMTBCD: {
      // The exact comparison: moving both values away from zero by one, as
      // older BCD comparisons needed for fractions, cannot change the order.
      const int c = BcdCompare(mdutil::LoadBcdSlot(key, fieldLength), mdutil::LoadBcdSlot(fld, fieldLength));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
      return CompareDates(Load<double>(key), Load<double>(fld));
    case dtSQLTimeStamp:
      return CompareSQLTimeStamps(mdutil::LoadStampSlot(key), mdutil::LoadStampSlot(fld));
    case dtSQLTimeStampOffset:
      return CompareSQLTimeStampOffsets(Load<TSQLTimeStampOffset>(key), Load<TSQLTimeStampOffset>(fld));
    case dtBoolean: {
      // Any nonzero word is true, so 1 and 0xFFFF are equal. False sorts before true.
      const bool a = Load<uint16_t>(key) != 0;
      const bool b = Load<uint16_t>(fld) != 0;
      if (a == b) return 0;
      return a ? 1 : -1;
    }
    case dtBytes: {
      // Both sides are taken at the field's declared length, so the key buffer must hold that many
      // bytes as well.
      const size_t n = static_cast<size_t>(fieldLength > 0 ? fieldLength : 0);
      return CompareBinary(key, n, fld, n, options);
    }
    case dtVarBytes: {
      // The value starts with a two-byte length, and its data begins at offset 2. The field side
      // may be of fixed length, have the same layout, or be a pointer to that layout.
      const uint16_t kn = Load<uint16_t>(key);
      switch (fieldType) {
        case dtBytes:
          return CompareBinary(key + 2, kn, fld, static_cast<size_t>(fieldLength > 0 ? fieldLength : 0), options);
        case dtVarBytes:
          return CompareBinary(key + 2, kn, fld + 2, Load<uint16_t>(fld), options);
        case dtExtVarBytes: {
          const auto* p = static_cast<const uint8_t*>(ReadPtr(fld));
          if (p == nullptr) return CompareBinary(key + 2, kn, nullptr, 0, options);
          return CompareBinary(key + 2, kn, p + 2, Load<uint16_t>(p), options);
        }
        default:
          return 0;
      }
    }
    case dtExtVarBytes: {
      const auto* k = static_cast<const uint8_t*>(ReadPtr(key));
      const auto* f = static_cast<const uint8_t*>(ReadPtr(fld));
      // A null pointer on either side counts as zero bytes, which keeps the length word from being
      // read through it.
      return CompareBinary(k != nullptr ? k + 2 : nullptr, k != nullptr ? Load<uint16_t>(k) : 0,
                           f != nullptr ? f + 2 : nullptr, f != nullptr ? Load<uint16_t>(f) : 0, options);
    }
    case dtVariant: {
      auto* ko = dynamic_cast<TVariantObject*>(GetSharedObjectFromBuf(key));
      auto* fo = dynamic_cast<TVariantObject*>(GetSharedObjectFromBuf(fld));
      const Variant k = ko != nullptr ? ko->FValue : Variant();
      const Variant f = fo != nullptr ? fo->FValue : Variant();
      const TVarType kt = VarType(k);
      const TVarType ft = VarType(f);
      // Byte arrays have an order of their own: Null first, then the type code, then the length,
      // and the content last. A one-byte {9} therefore sorts before {1,2}, and CompareBinary only
      // ever gets equal lengths.
      if (kt == varByteArray || ft == varByteArray) {
        if (ft == varNull) return 1;
        if (kt == varNull) return -1;
        if (kt != ft) return ft < kt ? 1 : -1;
        const TBytes& kb = k.Deref().ByteItems();
        const TBytes& fb = f.Deref().ByteItems();
        if (fb.size() < kb.size()) return 1;
        if (fb.size() > kb.size()) return -1;
        return CompareBinary(kb.data(), kb.size(), fb.data(), fb.size(), options);
      }
      // Values of different kinds compare as text if either is text, so the number 5 equals the
      // text "5"; otherwise the type code decides. Two numeric kinds skip this and are compared by
      // value below.
      if (kt != ft && !(VarIsNumericKind(kt) && VarIsNumericKind(ft))) {
        if (VarIsTextKind(kt) || VarIsTextKind(ft))
          return CompareAnsiStrings(StringToUtf8(VarToStr(k)), StringToUtf8(VarToStr(f)), options);
        return ft < kt ? 1 : -1;
      }
      return VarCompareValue(k, f);
    }
    default:
      if (IsBlobDataType(valueType)) {
        auto* blob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(key));
        std::string k = blob != nullptr ? blob->GetAsAnsiString() : std::string();
        // A blob key ends at its first NUL, as a terminated string would: "ab\0cd" searches for
        // "ab". The field's text is not trimmed on this path.
        const size_t zero = k.find('\0');
        if (zero != std::string::npos) k.resize(zero);
        const String t = FieldValueText({this, fld, fieldType, fieldLength, false, false});
        return CompareAnsiStrings(k, StringToUtf8(t), options);
      }
      JVO_ASSERT(false, kMemDataUnit);
      return 0;
  }
}

// The value from recBuf1 takes the part of the key, and recBuf2 supplies the field.
int TData::CompareFields(void* recBuf1, void* recBuf2, TFieldDesc* field, TCompareOptions options, bool mapped) {
  void* buf1;
  // This is the type for unmapped fields; GetMappedFieldBuf may replace it with that of the mapped
  // value.
  uint16_t keyType = field->FDataType;
  bool blank1 = false;
  bool native = true;
  if (mapped) {
    int length;
    bool hasParent, isFixed;
    buf1 = GetMappedFieldBuf(recBuf1, field, keyType, length, hasParent, isFixed, blank1, native);
  } else if (field->FParentField != nullptr) {
    GetChildField(field, recBuf1, buf1, blank1, native);
  } else {
    buf1 = static_cast<uint8_t*>(recBuf1) + field->FOffset;
    blank1 = GetNull(field, recBuf1);
  }
  // Must follow the branches above, which set buf1 and native. As a local object it does its work
  // on each return below and when a comparison throws. On the plain path native stays true,
  // because buf1 points into the record itself.
  const mdutil::ValueBufRelease release(buf1, native);
  const bool blank2 = GetNull(field, recBuf2);
  // Nulls sort before all values, or after them with coInvertNullOrder, and two nulls are equal.
  // Deciding this here keeps the contents of a null field out of the comparison.
  const bool inverted = Has(options, coInvertNullOrder);
  if (blank1 && !blank2) return inverted ? 1 : -1;
  if (!blank1 && blank2) return inverted ? -1 : 1;
  if (blank1 && blank2) return 0;
  return CompareFieldValue(buf1, keyType, field, recBuf2, options, mapped);
}

}  // namespace jvo
