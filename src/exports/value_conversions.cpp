// The row getters' one rule for a value whose type is not the getter's own
// (reader columns, sql_variant values and output parameters alike): a value
// is written only in a form that reads back as the same value; any other
// pair, or a value the getter's type cannot hold, gives 5 and writes
// nothing (the header states the rule).
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "exports/reader_values.h"
#include "rtl/bcd.h"
#include "rtl/currency.h"
#include "rtl/format.h"

namespace jvo::exports {
namespace {

// TGetterRow: a getter (by the data type code the exports pass for it),
// its name in messages and, for the whole-number getters, the values its
// slot holds.
struct TGetterRow {
  uint16_t Getter;
  const char16_t* Name;
  bool Number;
  int64_t Low, High;  // whole-number getters only (Low > High: not one)
};

constexpr TGetterRow kGetters[] = {
    {dtString, u"GetString", false, 1, 0},
    {dtWideString, u"GetWideString", false, 1, 0},
    {dtBoolean, u"GetBoolean", false, 1, 0},
    {dtUInt8, u"GetUInt8", true, 0, UINT8_MAX},
    {dtInt8, u"GetInt8", true, INT8_MIN, INT8_MAX},
    {dtInt16, u"GetInt16", true, INT16_MIN, INT16_MAX},
    {dtInt32, u"GetInt32", true, INT32_MIN, INT32_MAX},
    {dtInt64, u"GetInt64", true, INT64_MIN, INT64_MAX},
    {dtSingle, u"GetSingle", true, 1, 0},
    {dtFloat, u"GetDouble", true, 1, 0},
    {dtFMTBCD, u"GetBcd", true, 1, 0},
    {dtSQLTimeStamp, u"GetTimeStamp", false, 1, 0},
    {dtSQLTimeStampOffset, u"GetTimeStampOffset", false, 1, 0},
    {dtTime, u"GetTime", false, 1, 0},
    {dtDate, u"GetDate", false, 1, 0},
};

const TGetterRow* GetterRowOf(uint16_t getter) {
  for (const TGetterRow& row : kGetters)
    if (row.Getter == getter) return &row;
  return nullptr;
}

bool IsNumberType(uint16_t fldType) {
  switch (fldType) {
    case fldBOOL:
    case fldINT8:
    case fldUINT8:
    case fldINT16:
    case fldUINT16:
    case fldINT32:
    case fldUINT32:
    case fldINT64:
    case fldSINGLE:
    case fldFLOAT:
    case fldBCD:
    case fldFMTBCD: return true;
    default: return false;
  }
}

bool IsTextGetter(uint16_t getter) { return getter == dtString || getter == dtWideString; }

// WholeOf, DoubleOf, DecimalOf: the number as an int64, a double or a
// decimal when that holds it exactly (reads back as the same value).
bool WholeOf(const TNumber& n, int64_t& out) {
  switch (n.Kind) {
    case TNumber::nkWhole: out = n.Whole; return true;
    case TNumber::nkFloat:
      if (!(n.Float >= -0x1p63 && n.Float < 0x1p63) || n.Float != std::trunc(n.Float)) return false;
      out = int64_t(n.Float);
      return true;
    case TNumber::nkDecimal:
      try {
        out = BcdToInt64(n.Decimal);  // rounds; the compare below refuses a fraction
      } catch (const Exception&) {
        return false;  // outside the int64 range
      }
      return BcdCompare(Int64ToBcd(out), n.Decimal) == 0;
  }
  return false;
}

// IsExactly: the double's exact value is the decimal. A double m * 2^e (m
// odd) has exactly -e digits after the point when e < 0, so one with more
// than the decimal's scale is not it; any other prints exactly with that
// many digits.
bool IsExactly(double d, const TBcd& decimal) {
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(d), &exponent);
  if (mantissa == 0) return IsBcdZero(decimal);
  uint64_t whole = uint64_t(std::ldexp(mantissa, 53));
  exponent -= 53;
  while ((whole & 1) == 0) {
    whole >>= 1;
    ++exponent;
  }
  const int fraction = exponent < 0 ? -exponent : 0;
  if (fraction > BcdScale(decimal)) return false;
  char digits[400];  // 309 whole digits at most, the point, 63 fraction digits, the sign
  const auto end = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::fixed, fraction);
  if (end.ec != std::errc()) return false;
  TBcd exact;
  return TryStrToBcd(AsciiToString(std::string_view(digits, size_t(end.ptr - digits))), exact) &&
         BcdCompare(exact, decimal) == 0;
}

bool DoubleOf(const TNumber& n, double& out) {
  switch (n.Kind) {
    case TNumber::nkWhole:
      out = double(n.Whole);
      return out >= -0x1p63 && out < 0x1p63 && int64_t(out) == n.Whole;
    case TNumber::nkFloat: out = n.Float; return true;
    case TNumber::nkDecimal:
      try {
        out = BcdToDouble(n.Decimal);
        if (!std::isfinite(out)) return false;
        // The decimal is the double's shortest form (0.1), or the double's
        // exact value, whose digits may be more (0.000000000931322574615478515625).
        return BcdCompare(DoubleToBcd(out), n.Decimal) == 0 || IsExactly(out, n.Decimal);
      } catch (const Exception&) {
        return false;
      }
  }
  return false;
}

bool DecimalOf(const TNumber& n, TBcd& out) {
  switch (n.Kind) {
    case TNumber::nkWhole: out = Int64ToBcd(n.Whole); return true;
    case TNumber::nkFloat:
      if (!std::isfinite(n.Float)) return false;
      try {
        if (n.Float == std::trunc(n.Float)) {
          // A whole double is a whole number: all its digits, exactly, up to
          // the 64 a TBcd holds (1e64 and above need 65 or more).
          if (std::fabs(n.Float) >= 1e64) return false;
          char digits[80];
          const auto end = std::to_chars(digits, digits + sizeof digits, n.Float, std::chars_format::fixed).ptr;
          out = StrToBcd(AsciiToString(std::string_view(digits, size_t(end - digits))));
        } else {
          out = DoubleToBcd(n.Float);  // the shortest decimal that reads back as the double
        }
      } catch (const Exception&) {
        return false;  // more digits than a TBcd holds
      }
      return true;
    case TNumber::nkDecimal: out = n.Decimal; return true;
  }
  return false;
}

template <class T>
void Store(void* value, T v) {
  std::memcpy(value, &v, sizeof v);
}

}  // namespace

bool GetterConverts(uint16_t fldType, uint16_t getter) {
  const TGetterRow* row = GetterRowOf(getter);
  if (row == nullptr) return false;
  if (NativeGetterOf(fldType) == getter) return true;
  if (row->Number) return IsNumberType(fldType);
  if (IsTextGetter(getter)) return fldType == fldZSTRING || fldType == fldWIDESTRING;
  return getter == dtSQLTimeStamp && (fldType == fldDATE || fldType == fldTIMESTAMP);
}

void RaiseGetterMismatch(uint16_t getter, uint16_t fldType) {
  const TGetterRow* row = GetterRowOf(getter);
  throw EDBXError(DBXERR_NOTSUPPORTED, Format(u"%s cannot read a value of type %d", String(row ? row->Name : u"The getter"),
                                              int32_t(fldType)));
}

void RaiseGetterRange(uint16_t getter, uint16_t fldType) {
  const TGetterRow* row = GetterRowOf(getter);
  throw EDBXError(DBXERR_NOTSUPPORTED,
                  Format(u"%s cannot hold this value of type %d exactly", String(row ? row->Name : u"The getter"),
                         int32_t(fldType)));
}

TNumber NumberOfValue(uint16_t fldType, const void* value) {
  TNumber n;
  auto load = [value](auto v) {
    std::memcpy(&v, value, sizeof v);
    return v;
  };
  switch (fldType) {
    case fldBOOL: n.Whole = load(int16_t()) != 0 ? 1 : 0; break;
    case fldINT8:
    case fldINT16: n.Whole = load(int16_t()); break;
    case fldUINT8:
    case fldUINT16: n.Whole = load(uint16_t()); break;
    case fldINT32: n.Whole = load(int32_t()); break;
    case fldUINT32: n.Whole = load(uint32_t()); break;
    case fldINT64: n.Whole = load(int64_t()); break;
    case fldSINGLE:
      n.Kind = TNumber::nkFloat;
      n.Float = load(float());
      break;
    case fldFLOAT:
      n.Kind = TNumber::nkFloat;
      n.Float = load(double());
      break;
    default:  // fldBCD, fldFMTBCD
      n.Kind = TNumber::nkDecimal;
      n.Decimal = load(TBcd());
      break;
  }
  return n;
}

bool NumberOfVariant(const Variant& v, TNumber& n) {
  switch (VarType(v)) {
    case varBoolean: n = TNumber{TNumber::nkWhole, v.AsBoolean() ? 1 : 0}; return true;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64: n = TNumber{TNumber::nkWhole, v.AsInt64()}; return true;
    case varSingle:
    case varDouble:
      n.Kind = TNumber::nkFloat;
      n.Float = v.AsDouble();
      return true;
    case varCurrency:
      n.Kind = TNumber::nkDecimal;
      n.Decimal = CurrencyToBcdRecord(v.AsCurrency());
      return true;
    case varFMTBcd:
      n.Kind = TNumber::nkDecimal;
      n.Decimal = v.AsBcd();
      return true;
    default: return false;
  }
}

bool PutNumber(const TNumber& n, uint16_t getter, void* value) {
  const TGetterRow* row = GetterRowOf(getter);
  if (row == nullptr || !row->Number) return false;
  if (row->Low <= row->High) {
    int64_t whole = 0;
    if (!WholeOf(n, whole) || whole < row->Low || whole > row->High) return false;
    if (getter == dtInt64) Store(value, whole);
    else if (getter == dtInt32) Store(value, int32_t(whole));
    else Store(value, int16_t(whole));  // the 16-bit slot of the narrow getters
    return true;
  }
  if (getter == dtFMTBCD) {
    TBcd decimal;
    if (!DecimalOf(n, decimal)) return false;
    Store(value, decimal);
    return true;
  }
  double d = 0;
  if (!DoubleOf(n, d)) return false;
  if (getter == dtFloat) {
    Store(value, d);
    return true;
  }
  if (std::fabs(d) > FLT_MAX || double(float(d)) != d) return false;
  Store(value, float(d));
  return true;
}

bool PutText(StringView text, int32_t unit, void* value, int64_t capacity) {
  if (unit == 2) {
    if (capacity <= 0 || int64_t(text.size()) >= capacity) return false;
    std::memcpy(value, text.data(), text.size() * sizeof(char16_t));
    static_cast<char16_t*>(value)[text.size()] = 0;
    return true;
  }
  const std::string narrow = StringToUtf8(text);
  if (capacity <= 0 || int64_t(narrow.size()) >= capacity) return false;
  std::memcpy(value, narrow.data(), narrow.size());
  static_cast<char*>(value)[narrow.size()] = 0;
  return true;
}

}  // namespace jvo::exports
