// The Variant conversion table (see variant.h). Every As* goes through the
// functions here, one per target kind, each switching on the source tag.
#include <cfloat>
#include <cmath>

#include "rtl/datetime_format.h"
#include "rtl/format.h"
#include "rtl/variant.h"
#include "rtl/variant_payload.h"

namespace jvo {

namespace {

// Being noreturn, it can end a catch handler or a value-returning branch with no return after it.
// The source tag comes first and the target second, and the message prints them in that order.
[[noreturn]] void RaiseRange(TVarType from, TVarType to) {
  throw ERangeError(u"Could not convert variant of type (" + VarTypeName(from) + u") into type (" + VarTypeName(to) +
                    u"): value out of range");
}

// Round half to even, range-checked into [lo, hi].
int64_t RoundFloat(long double v, TVarType from, TVarType to, long double lo, long double hi) {
  // NaN has to go first: it compares false against both bounds, so it would pass the range check
  // below and reach a cast with no defined result.
  if (!std::isfinite(v)) RaiseRange(from, to);
  const long double r = std::nearbyint(v);  // the default rounding mode: ties to even
  // The bounds apply to the rounded value, not to v. For a Byte target 255.4 becomes 255 and fits,
  // while 255.5 ties to the even 256 and raises; -0.5 becomes negative zero, which is not below 0,
  // and gives 0.
  if (r < lo || r > hi) RaiseRange(from, to);
  return static_cast<int64_t>(r);
}

// Works on the scaled integer alone, so no floating-point error can shift a tie. Value 25000 (2.5)
// gives q = 2 and r = 5000, and the even q stays 2; 35000 (3.5) has the odd q = 3 and becomes 4.
int64_t CurrencyToInt(Currency c) {
  // Ties to even on the ten-thousandths.
  int64_t q = c.Value / 10000;
  const int64_t r = c.Value % 10000;
  // Division truncates toward zero and the remainder takes the sign of the value, so the size of r
  // is compared and the step goes away from zero: -35000 gives q = -3, r = -5000 and the result
  // -4.
  const int64_t a = r < 0 ? -r : r;
  if (a > 5000 || (a == 5000 && (q & 1))) q += r < 0 ? -1 : 1;
  return q;
}

// Uses the date and time fields as they are stored and does not apply the zone offset, so one
// instant written in two zones gives two different numbers.
TDateTime StampToDateTime(const TSQLTimeStampOffset& s) {
  // Checked before the division below: a full second of fractions would otherwise reach EncodeTime
  // as 1000 milliseconds or more.
  if (s.Fractions >= kStampFractionsPerSecond) throw EConvertError(u"Invalid argument to time encode");
  const TDateTime date = EncodeDate(s.Year, s.Month, s.Day);
  // Whole milliseconds through EncodeTime, the rest of the nanoseconds as a
  // part of the day (as far as a double holds it).
  const TDateTime time = EncodeTime(s.Hour, s.Minute, s.Second, static_cast<uint16_t>(s.Fractions / kStampFractionsPerMs)) +
                         static_cast<double>(s.Fractions % kStampFractionsPerMs) / 86400e9;
  // In a negative TDateTime the fraction still counts forward from midnight as a magnitude, so it
  // is subtracted: day -1 at 06:00 is -1.25, not -0.75.
  return date < 0 ? date - time : date + time;
}

// DecodeTime yields whole milliseconds, so anything finer is dropped here. A stamp taken through
// StampToDateTime and back can therefore lose its last digits.
TSQLTimeStampOffset DateTimeToStamp(TDateTime dt) {
  TSQLTimeStampOffset s;
  uint16_t ms;
  DecodeDate(dt, s.Year, s.Month, s.Day);
  DecodeTime(dt, s.Hour, s.Minute, s.Second, ms);
  s.Fractions = static_cast<uint32_t>(ms) * kStampFractionsPerMs;
  return s;
}

String StampToText(const TSQLTimeStampOffset& s, bool withOffset) {
  TDateTimeFields f;
  AssignStampFields(f, s);
  String out = FormatDateTimeFields(u"", f, DefaultFormatSettings(), TFractionStyle::SQLFractions);
  if (withOffset) {
    // The sign is the sign of TimeZoneHour; with a zero hour the minutes
    // carry it the other way round (as the UTC conversion reads them): a
    // positive minute count is west of UTC, a negative one east.
    const bool negative = s.TimeZoneHour < 0 || (s.TimeZoneHour == 0 && s.TimeZoneMinute > 0);
    // The sign is already settled, so both parts are printed as magnitudes: hour -5 with minute
    // -30 gives " -05:30". The cast to int comes first so that IntToStr prints a number and not a
    // character.
    const int h = std::abs(static_cast<int>(s.TimeZoneHour));
    const int m = std::abs(static_cast<int>(s.TimeZoneMinute));
    out += negative ? u" -" : u" +";
    if (h < 10) out += u'0';
    out += IntToStr(h) + u":";
    if (m < 10) out += u'0';
    out += IntToStr(m);
  }
  return out;
}

String SourceText(const Variant& v) { return v.AsString(); }

// ToIntRange: the source as an integer within [lo, hi] for the integer
// target `to` (the integer rows of the table). Uses the public surface only.
int64_t ToIntRange(const Variant& src, TVarType to, int64_t lo, int64_t hi) {
  // Null, arrays and time stamps match no case below and raise a cast error; stamps do so even
  // though AsExtended accepts them.
  const Variant& v = src.Deref();
  const TVarType t = v.VType();
  int64_t r;
  switch (t) {
    case varEmpty:
      // Returns before the range check, which is sound because the range of each caller contains
      // 0.
      return 0;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      // AsInt64 answers these tags straight from FInt. The two lists must agree: a tag listed here
      // but not there would make AsInt64 and ToIntRange call each other without end.
      r = v.AsInt64();
      break;
    case varUInt64: {
      const uint64_t u = v.AsUInt64();
      // Compared as unsigned, since a value above INT64_MAX would turn negative if it were cast
      // first. This needs hi to be non-negative, as it is for each caller.
      if (u > static_cast<uint64_t>(hi)) RaiseRange(t, to);
      return static_cast<int64_t>(u);
    }
    case varBoolean:
      // True counts as -1, so it fits the signed targets and raises out of range for Byte, Word,
      // LongWord and UInt64.
      r = v.AsBoolean() ? -1 : 0;
      break;
    case varSingle:
    case varDouble:
    case varDate:
      return RoundFloat(v.AsExtended(), t, to, static_cast<long double>(lo), static_cast<long double>(hi));
    case varCurrency:
      r = CurrencyToInt(v.AsCurrency());
      break;
    case varFMTBcd:
      // A range failure inside the BCD helper is raised again so that the message names the source
      // and target types.
      try {
        r = BcdToInt64(v.AsBcd());
      } catch (const ERangeError&) {
        RaiseRange(t, to);
      }
      break;
    case varOleStr:
    case varUString:
    case varString: {
      const String s = SourceText(v);
      // Plain integers are taken exactly, without passing through a double. Text such as "2.5"
      // fails here and is read as a float below, then rounded to 2.
      if (TryStrToInt64(s, r)) break;
      double d;
      if (!TryStrToFloat(s, d)) {
        // TryStrToFloat only says that it failed. The throwing form is run again to tell a number
        // too large for a double, reported as out of range, from text that is no number, reported
        // as a conversion error.
        bool overflowOnly = false;
        try {
          StrToFloat(s);
        } catch (const ERangeError&) {
          overflowOnly = true;
        } catch (const EConvertError&) {
        }
        if (overflowOnly) RaiseRange(t, to);
        throw EConvertError(u"'" + s + u"' is not a valid integer value");
      }
      return RoundFloat(d, t, to, static_cast<long double>(lo), static_cast<long double>(hi));
    }
    default:
      RaiseVarCastError(t, to);
  }
  // Shared check for the cases that break out of the switch with r set: 300 for a Byte target
  // raises here. The float and UInt64 cases have made their own check and returned.
  if (r < lo || r > hi) RaiseRange(t, to);
  return r;
}

}  // namespace

// Answers the tags held in FInt directly and leaves the rest to ToIntRange, which calls back here
// for just those tags.
int64_t Variant::AsInt64() const {
  const Variant& v = Deref();
  switch (v.FType) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return v.FInt;
    default:
      return ToIntRange(v, varInt64, INT64_MIN, INT64_MAX);
  }
}

// The casts in this and the next five methods cannot lose bits, because ToIntRange raises unless
// the value lies within the limits of the target.
int32_t Variant::AsInteger() const { return static_cast<int32_t>(ToIntRange(*this, varInteger, INT32_MIN, INT32_MAX)); }
int16_t Variant::AsSmallint() const { return static_cast<int16_t>(ToIntRange(*this, varSmallint, INT16_MIN, INT16_MAX)); }
int8_t Variant::AsShortInt() const { return static_cast<int8_t>(ToIntRange(*this, varShortInt, INT8_MIN, INT8_MAX)); }
uint8_t Variant::AsByte() const { return static_cast<uint8_t>(ToIntRange(*this, varByte, 0, UINT8_MAX)); }
uint16_t Variant::AsWord() const { return static_cast<uint16_t>(ToIntRange(*this, varWord, 0, UINT16_MAX)); }
uint32_t Variant::AsLongWord() const { return static_cast<uint32_t>(ToIntRange(*this, varLongWord, 0, UINT32_MAX)); }

// Tags whose values may exceed INT64_MAX are handled in the switch; what breaks out of it goes
// through ToIntRange and is limited to the signed range.
uint64_t Variant::AsUInt64() const {
  const Variant& v = Deref();
  const TVarType t = v.FType;
  switch (t) {
    case varUInt64:
      return v.FUInt;
    case varSingle:
    case varDouble:
    case varDate: {
      const long double d = v.AsExtended();
      if (!std::isfinite(d)) RaiseRange(t, varUInt64);
      const long double r = std::nearbyint(d);
      // The bound is 2^64 with >= because UINT64_MAX itself has no exact double. A value of -0.4
      // rounds to negative zero, passes and gives 0; -0.6 rounds to -1 and raises.
      if (r < 0 || r >= 18446744073709551616.0L) RaiseRange(t, varUInt64);
      return static_cast<uint64_t>(r);
    }
    case varOleStr:
    case varUString:
    case varString: {
      uint64_t u;
      // Refused text is not yet an error: "2.5" leaves the switch and is rounded to 2 by
      // ToIntRange.
      if (TryStrToUInt64(SourceText(v), u)) return u;
      break;
    }
    case varFMTBcd: {
      // Rounded through the Currency-free decimal path: integral digits plus
      // a ties-to-even step on the fraction.
      const TBcd& b = v.FPayload->Bcd;
      if (IsBcdNegative(b) && !IsBcdZero(b)) {
        const int64_t r = ToIntRange(v, varUInt64, 0, 0);  // -0.4 rounds to 0; below raises
        return static_cast<uint64_t>(r);
      }
      const String text = BcdToStr(b);
      const size_t dot = text.find(u'.');
      uint64_t u;
      // Without a dot, substr takes the whole text. The integral digits are parsed as unsigned, so
      // values above INT64_MAX still fit.
      if (!TryStrToUInt64(text.substr(0, dot), u)) RaiseRange(t, varUInt64);
      if (dot != String::npos) {
        const String frac = text.substr(dot + 1);
        // An exact half is a 5 followed by nothing but zeros. "2.5" stays 2 since u is even, "3.5"
        // becomes 4, and "2.51" is no tie and becomes 3.
        const bool half = frac[0] == u'5' && frac.find_first_not_of(u'0', 1) == String::npos;
        const bool up = frac[0] > u'5' || (frac[0] == u'5' && !half) || (half && (u & 1));
        if (up) {
          // Stepping up from the largest value would wrap to 0, so it raises instead.
          if (u == UINT64_MAX) RaiseRange(t, varUInt64);
          ++u;
        }
      }
      return u;
    }
    default:
      break;
  }
  // A negative integer or currency raises out of range here once it is rounded, and so does True,
  // being -1.
  const int64_t r = ToIntRange(v, varUInt64, 0, INT64_MAX);
  return static_cast<uint64_t>(r);
}

Extended Variant::AsExtended() const {
  const Variant& v = Deref();
  const TVarType t = v.FType;
  switch (t) {
    case varEmpty:
      return 0;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return static_cast<Extended>(v.FInt);
    case varUInt64:
      return static_cast<Extended>(v.FUInt);
    case varBoolean:
      return v.FBool ? -1 : 0;
    case varSingle:
      return v.FSingle;
    case varDouble:
    case varDate:
      return v.FDouble;
    case varCurrency:
      // FInt holds ten-thousandths for a currency: 12345 gives 1.2345.
      return static_cast<Extended>(v.FInt) / 10000;
    case varFMTBcd:
      return BcdToDouble(v.FPayload->Bcd);
    case varSQLTimeStamp:
    case varSQLTimeStampOffset:
      return StampToDateTime(v.FPayload->Stamp);
    case varOleStr:
    case varUString:
    case varString:
      return StrToExtended(SourceText(v));
    default:
      RaiseVarCastError(t, varDouble);
  }
}

double Variant::AsDouble() const {
  const Variant& v = Deref();
  const TVarType t = v.FType;
  switch (t) {
    case varDouble:
    case varDate:
      return v.FDouble;
    case varCurrency:
      return CurrencyToDouble(Currency::FromRaw(v.FInt));
    case varOleStr:
    case varUString:
    case varString:
      return StrToFloat(SourceText(v));
    case varVariantArray:
    case varByteArray:
    case varSharedObject:
    case varNull:
      // Listed so that these tags are refused here, before the default branch hands the source to
      // AsExtended.
      RaiseVarCastError(t, varDouble);
    default: {
      const Extended e = v.AsExtended();
      // May round: the Int64 9007199254740993 (2^53 + 1) comes out as 9007199254740992.
      return static_cast<double>(e);
    }
  }
}

float Variant::AsSingle() const {
  const Variant& v = Deref();
  if (v.FType == varSingle) return v.FSingle;
  const double d = v.AsDouble();
  // Infinities and NaN pass through unchanged; only a finite double too large for a float raises.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) RaiseRange(v.FType, varSingle);
  return static_cast<float>(d);
}

TDateTime Variant::AsDateTime() const {
  const Variant& v = Deref();
  switch (v.FType) {
    case varOleStr:
    case varUString:
    case varString:
      // Text is read as a date, never as a day count, whereas numeric sources below are taken as
      // the day count itself.
      return StrToDateTime(SourceText(v));
    default:
      // Refused here so that the error names varDate; AsDouble would name varDouble.
      if (v.FType == varNull || v.IsArray() || v.FType == varSharedObject) RaiseVarCastError(v.FType, varDate);
      return v.AsDouble();
  }
}

Currency Variant::AsCurrency() const {
  const Variant& v = Deref();
  const TVarType t = v.FType;
  try {
    switch (t) {
      case varEmpty:
        return Currency();
      case varCurrency:
        return Currency::FromRaw(v.FInt);
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varLongWord:
      case varInt64:
        return Int64ToCurrency(v.FInt);
      case varUInt64:
        if (v.FUInt > static_cast<uint64_t>(INT64_MAX)) RaiseRange(t, varCurrency);
        return Int64ToCurrency(static_cast<int64_t>(v.FUInt));
      case varBoolean:
        return Int64ToCurrency(v.FBool ? -1 : 0);
      case varSingle:
      case varDouble:
      case varDate:
        return DoubleToCurrency(v.AsDouble());
      case varFMTBcd:
        return BcdToCurr(v.FPayload->Bcd);
      case varOleStr:
      case varUString:
      case varString:
        return StrToCurr(SourceText(v));
      default:
        RaiseVarCastError(t, varCurrency);
    }
  } catch (const ERangeError&) {
    // Also catches the RaiseRange thrown inside the try for a large UInt64; it is raised again
    // with the same two types.
    RaiseRange(t, varCurrency);
  }
}

bool Variant::AsBoolean() const {
  const Variant& v = Deref();
  const TVarType t = v.FType;
  switch (t) {
    case varEmpty:
      return false;
    case varBoolean:
      return v.FBool;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varCurrency:
    case varUInt64:
      return v.FInt != 0;
    case varSingle:
      // Tested without rounding, so 0.4 is True here although AsInteger turns it into 0.
      return v.FSingle != 0;
    case varDouble:
    case varDate:
      return v.FDouble != 0;
    case varFMTBcd:
      return !IsBcdZero(v.FPayload->Bcd);
    case varOleStr:
    case varUString:
    case varString:
      return StrToBool(SourceText(v));
    default:
      RaiseVarCastError(t, varBoolean);
  }
}

String Variant::AsString() const {
  const Variant& v = Deref();
  const TVarType t = v.FType;
  switch (t) {
    case varEmpty:
      return String();
    case varOleStr:
    case varUString:
      return v.FPayload->WStr;
    case varString:
      return Utf8ToString(v.FPayload->AStr);
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return IntToStr(v.FInt);
    case varUInt64:
      return UIntToStr(v.FUInt);
    case varBoolean:
      return BoolToStr(v.FBool, true);
    case varSingle:
      return FloatToStr(v.FSingle);
    case varDouble:
      return FloatToStr(v.FDouble);
    case varDate:
      return DateTimeToStr(v.FDouble);
    case varCurrency:
      return CurrToStr(Currency::FromRaw(v.FInt));
    case varFMTBcd:
      return BcdToStr(v.FPayload->Bcd);
    case varSQLTimeStamp:
      return StampToText(v.FPayload->Stamp, false);
    case varSQLTimeStampOffset:
      return StampToText(v.FPayload->Stamp, true);
    default:
      RaiseVarCastError(t, varUString);
  }
}

std::string Variant::AsAnsiString() const {
  const Variant& v = Deref();
  // Hands back the stored bytes as they are, without a round trip through UTF-16.
  if (v.FType == varString) return v.FPayload->AStr;
  if (v.FType == varNull || v.IsArray() || v.FType == varSharedObject) RaiseVarCastError(v.FType, varString);
  return StringToUtf8(v.AsString());
}

TBcd Variant::AsBcd() const {
  const Variant& v = Deref();
  const TVarType t = v.FType;
  switch (t) {
    case varEmpty:
      return NullBcd();
    case varFMTBcd:
      return v.FPayload->Bcd;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return Int64ToBcd(v.FInt);
    case varUInt64:
      // Goes through decimal text because a value above INT64_MAX does not fit the signed argument
      // that the integer cases use.
      return StrToBcd(UIntToStr(v.FUInt));
    case varBoolean:
      return Int64ToBcd(v.FBool ? -1 : 0);
    case varCurrency:
      return CurrToBcd(Currency::FromRaw(v.FInt));
    case varSingle:
    case varDouble:
    case varDate:
      return DoubleToBcd(v.AsDouble());
    case varOleStr:
    case varUString:
    case varString:
      return StrToBcd(SourceText(v));
    default:
      RaiseVarCastError(t, varFMTBcd);
  }
}

TSQLTimeStampOffset Variant::AsSQLTimeStampOffset() const {
  const Variant& v = Deref();
  const TVarType t = v.FType;
  switch (t) {
    case varSQLTimeStamp:
    case varSQLTimeStampOffset:
      return v.FPayload->Stamp;
    case varSingle:
    case varDouble:
    case varDate:
      return DateTimeToStamp(v.AsDouble());
    case varOleStr:
    case varUString:
    case varString:
      return DateTimeToStamp(StrToDateTime(SourceText(v)));
    // Integers, Boolean, Currency, BCD and Empty are refused, although AsDateTime takes them as
    // day counts.
    default:
      RaiseVarCastError(t, varSQLTimeStampOffset);
  }
}

TSQLTimeStamp Variant::AsSQLTimeStamp() const {
  const Variant& v = Deref();
  // Converts nothing: it makes a refused source name varSQLTimeStamp in the error. The list must
  // match the cases of AsSQLTimeStampOffset, which does the work.
  switch (v.FType) {
    case varSQLTimeStamp:
    case varSQLTimeStampOffset:
    case varSingle:
    case varDouble:
    case varDate:
    case varOleStr:
    case varUString:
    case varString:
      break;
    default:
      RaiseVarCastError(v.FType, varSQLTimeStamp);
  }
  const TSQLTimeStampOffset s = v.AsSQLTimeStampOffset();
  TSQLTimeStamp r;
  AssignStampFields(r, s);
  return r;
}

TBytes Variant::AsBytes() const { return ByteItems(); }

Variant VarAsType(const Variant& src, TVarType t) {
  const Variant& v = src.Deref();
  // Comes before the Null check, so Null to varNull succeeds while Null to another type, varEmpty
  // included, raises. It is also the only way an array or shared object tag succeeds as a target.
  if (v.VType() == t) return v;
  if (v.IsNull()) RaiseVarCastError(varNull, t);
  switch (t) {
    case varEmpty:
      return Variant();
    case varNull:
      return Variant::Null();
    case varSmallint: return Variant(v.AsSmallint());
    case varInteger: return Variant(v.AsInteger());
    case varShortInt: return Variant(v.AsShortInt());
    case varByte: return Variant(v.AsByte());
    case varWord: return Variant(v.AsWord());
    case varLongWord: return Variant(v.AsLongWord());
    case varInt64: return Variant(v.AsInt64());
    case varUInt64: return Variant(v.AsUInt64());
    case varSingle: return Variant(v.AsSingle());
    case varDouble: return Variant(v.AsDouble());
    case varDate: return Variant::FromDateTime(v.AsDateTime());
    case varCurrency: return Variant(v.AsCurrency());
    case varBoolean: return Variant(v.AsBoolean());
    // AsString serves both wide string tags, so the OleStr tag needs its own factory; the plain
    // constructor is used for varUString.
    case varOleStr: return Variant::FromOleStr(v.AsString());
    case varUString: return Variant(v.AsString());
    case varString: return Variant(v.AsAnsiString());
    case varFMTBcd: return Variant(v.AsBcd());
    case varSQLTimeStamp: return Variant(v.AsSQLTimeStamp());
    case varSQLTimeStampOffset: return Variant(v.AsSQLTimeStampOffset());
    default:
      RaiseVarCastError(v.VType(), t);
  }
}

// AsString raises on Null, so Null is turned into an empty string before the call.
String VarToStr(const Variant& v) { return VarIsNull(v) ? String() : v.AsString(); }

}  // namespace jvo
