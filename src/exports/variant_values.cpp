// sql_variant columns read through the typed getters: the fixed-width
// getters take the values of the base types they can hold, the string
// getters the value's text.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "exports/reader_values.h"
#include "rtl/bcd.h"
#include "rtl/currency.h"
#include "rtl/datetime.h"

namespace jvo::exports {
namespace {

// VariantColumnValue: a sql_variant column's current value (Null past the
// rows).
Variant VariantColumnValue(TMemSQLCursor* c, TFieldDesc* field) {
  Variant v;
  if (c->FRecBuf != nullptr && !c->FRecordSet->Eof()) c->FRecordSet->GetFieldAsVariant(field, c->FRecBuf, v);
  return v;
}

// ---- sql_variant values as text ----

void AppendNumber(String& out, auto number) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, number);
  out.append(buf, r.ptr);
}

void AppendDigits(String& out, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*u", width, value);
  out.append(buf, buf + std::strlen(buf));
}

// AppendStamp: "2026-12-13T12:34:56", the date or the time alone when the
// other is not asked for; a time always carries its fraction: ".fff" for
// whole milliseconds, else seven digits (100-ns steps).
void AppendStamp(String& out, const jvo::TSQLTimeStamp& t, bool date, bool time) {
  if (date) {
    AppendDigits(out, t.Year, 4);
    out += u'-';
    AppendDigits(out, t.Month, 2);
    out += u'-';
    AppendDigits(out, t.Day, 2);
  }
  if (!time) return;
  if (date) out += u'T';
  AppendDigits(out, t.Hour, 2);
  out += u':';
  AppendDigits(out, t.Minute, 2);
  out += u':';
  AppendDigits(out, t.Second, 2);
  out += u'.';
  if (t.Fractions % 1000000 == 0) AppendDigits(out, t.Fractions / 1000000, 3);
  else AppendDigits(out, t.Fractions / 100, 7);
}

// IsTimeType: BaseType names a time(n) (a time of day without a date).
bool IsTimeType(StringView baseType) { return baseType.substr(0, 5) == u"time("; }

// VariantText: a sql_variant value as its base type (BaseType, as the
// server names it) reads: integers and bits in decimal, floating-point
// values in their shortest exact form (a real's as a real, which the value
// holds as a double: 0.1, not 0.10000000149011612), decimals with their
// scale, money exactly, text as it is, bytes as 0x and hex digits,
// date-times in ISO 8601 (a date-time value without a time of day as the
// date alone, one on day 0 and a time(n) as the time alone).
String VariantText(const Variant& v, StringView baseType) {
  String out;
  switch (VarType(v)) {
    case varBoolean: return v.AsBoolean() ? u"1" : u"0";
    case varSingle: AppendNumber(out, v.AsSingle()); return out;
    case varDouble:
      if (baseType == u"real") AppendNumber(out, float(v.AsDouble()));  // exact: a real widened
      else AppendNumber(out, v.AsDouble());
      return out;
    case varCurrency: return BcdToStr(CurrencyToBcdRecord(v.AsCurrency()));
    case varFMTBcd: return BcdToStr(v.AsBcd());
    case varDate: {
      const TDateTime dt = v.AsDateTime();
      const TTimeStamp ts = DateTimeToTimeStamp(dt);
      jvo::TSQLTimeStamp t = v.AsSQLTimeStamp();
      t.Fractions = uint32_t(ts.Time % 1000) * 1000000u;
      const bool time = ts.Time != 0, date = ts.Date != 693594;  // 1899-12-30: no date part
      AppendStamp(out, t, date || !time, time);
      return out;
    }
    case varSQLTimeStamp: AppendStamp(out, v.AsSQLTimeStamp(), !IsTimeType(baseType), true); return out;
    case varSQLTimeStampOffset: {
      const jvo::TSQLTimeStampOffset o = v.AsSQLTimeStampOffset();
      AppendStamp(out, jvo::TSQLTimeStamp{o.Year, o.Month, o.Day, o.Hour, o.Minute, o.Second, o.Fractions}, true, true);
      const int minutes = o.TimeZoneHour > 0 ? o.TimeZoneHour * 60 + o.TimeZoneMinute
                                             : o.TimeZoneHour * 60 - o.TimeZoneMinute;
      out += minutes < 0 ? u'-' : u'+';
      AppendDigits(out, unsigned(std::abs(minutes) / 60), 2);
      out += u':';
      AppendDigits(out, unsigned(std::abs(minutes) % 60), 2);
      return out;
    }
    default: break;
  }
  if (v.IsArray()) {
    static const char16_t* digits = u"0123456789ABCDEF";
    const TBytes bytes = v.AsBytes();
    out = u"0x";
    for (uint8_t b : bytes) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  return v.AsString();  // integers, text, GUIDs
}

// kMoneyPrecision, kSmallMoneyPrecision: the precision a money and a
// smallmoney column describe (their scale is 4).
constexpr int kMoneyPrecision = 19, kSmallMoneyPrecision = 10, kMoneyScale = 4;

}  // namespace

DBXStatus PutVariantFixed(const Variant& v, StringView baseType, void* buffer, int32_t* isNull, uint16_t getter) {
  if (v.IsNull() || v.IsEmpty()) {
    *isNull = -1;
    return DBXERR_NONE;
  }
  TNumber n;
  if (getter == dtBoolean) {
    if (VarType(v) != varBoolean) RaiseGetterMismatch(getter, fldVARIANT);
    const int16_t b = v.AsBoolean() ? 1 : 0;
    std::memcpy(buffer, &b, sizeof b);
  } else if (!NumberOfVariant(v, n)) {
    RaiseGetterMismatch(getter, fldVARIANT);
  } else if (getter == dtFMTBCD && VarType(v) == varCurrency) {
    // Money through GetBcd in the precision and scale a money (smallmoney)
    // column gives it: 1.5 as {19, 4}.
    const int precision = baseType == u"smallmoney" ? kSmallMoneyPrecision : kMoneyPrecision;
    const TBcd decimal = BcdInColumnForm(n.Decimal, precision, kMoneyScale);
    std::memcpy(buffer, &decimal, sizeof decimal);
  } else if (!PutNumber(n, getter, buffer)) {
    RaiseGetterRange(getter, fldVARIANT);
  }
  *isNull = 0;
  return DBXERR_NONE;
}

DBXStatus PutVariantText(const Variant& v, StringView baseType, void* value, int32_t* isNull, int32_t unit,
                         int64_t capacity) {
  if (v.IsNull() || v.IsEmpty()) {
    *isNull = -1;
    return DBXERR_NONE;
  }
  if (!PutText(VariantText(v, baseType), unit, value, capacity)) return DBXERR_NOTSUPPORTED;
  *isNull = 0;
  return DBXERR_NONE;
}

DBXStatus ReadVariantFixed(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull, uint16_t getter) {
  const Variant v = VariantColumnValue(c, field);
  // The base type tells money from smallmoney for GetBcd alone.
  const bool typed = getter == dtFMTBCD && VarType(v) == varCurrency;
  return PutVariantFixed(v, typed ? c->ObjectTypeName(field) : String(), buffer, isNull, getter);
}

DBXStatus VariantColumnText(TMemSQLCursor* c, TFieldDesc* field, int32_t column, void* value, int32_t* isNull,
                            int32_t unit) {
  int32_t length = 0;
  c->getColumnLength(column, &length);
  return PutVariantText(VariantColumnValue(c, field), c->ObjectTypeName(field), value, isNull, unit, length);
}

}  // namespace jvo::exports
