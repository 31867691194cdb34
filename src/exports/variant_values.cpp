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

// VariantText: a sql_variant value as its base type reads: integers and
// bits in decimal, floating-point values in their shortest exact form,
// decimals with their scale, money exactly, text as it is, bytes as 0x and
// hex digits, date-times in ISO 8601 (a date-time value without a time of
// day as the date alone, one on day 0 as the time alone).
String VariantText(const Variant& v) {
  String out;
  switch (VarType(v)) {
    case varBoolean: return v.AsBoolean() ? u"1" : u"0";
    case varSingle: AppendNumber(out, v.AsSingle()); return out;
    case varDouble: AppendNumber(out, v.AsDouble()); return out;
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
    case varSQLTimeStamp: AppendStamp(out, v.AsSQLTimeStamp(), true, true); return out;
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

}  // namespace

DBXStatus ReadVariantFixed(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull, uint16_t getter) {
  const Variant v = VariantColumnValue(c, field);
  if (v.IsNull() || v.IsEmpty()) {
    *isNull = -1;
    return DBXERR_NONE;
  }
  const TVarType t = VarType(v);
  const bool whole = t == varSmallint || t == varInteger || t == varShortInt || t == varByte || t == varWord ||
                     t == varLongWord || t == varInt64 || t == varBoolean;
  auto put = [&](auto value) {
    std::memcpy(buffer, &value, sizeof value);
    *isNull = 0;
    return DBXStatus(DBXERR_NONE);
  };
  switch (getter) {
    case dtBoolean:
      if (t != varBoolean) return DBXERR_NOTSUPPORTED;
      return put(int16_t(v.AsBoolean() ? 1 : 0));
    case dtInt8:
    case dtUInt8:
    case dtInt16:
    case dtInt32:
    case dtInt64: {
      if (!whole) return DBXERR_NOTSUPPORTED;
      const int64_t n = t == varBoolean ? (v.AsBoolean() ? 1 : 0) : v.AsInt64();
      // The values each whole-number getter can hold.
      struct TWholeRange {
        uint16_t Getter;
        int64_t Low, High;
      };
      static constexpr TWholeRange kRanges[] = {{dtInt8, INT8_MIN, INT8_MAX},
                                                {dtUInt8, 0, UINT8_MAX},
                                                {dtInt16, INT16_MIN, INT16_MAX},
                                                {dtInt32, INT32_MIN, INT32_MAX},
                                                {dtInt64, INT64_MIN, INT64_MAX}};
      const TWholeRange* range = std::find_if(std::begin(kRanges), std::end(kRanges),
                                              [getter](const TWholeRange& r) { return r.Getter == getter; });
      if (n < range->Low || n > range->High) return DBXERR_NOTSUPPORTED;
      if (getter == dtInt32) return put(int32_t(n));
      if (getter == dtInt64) return put(n);
      return put(int16_t(n));
    }
    case dtFloat:
      if (t != varDouble && t != varSingle) return DBXERR_NOTSUPPORTED;
      return put(v.AsDouble());
    case dtFMTBCD:
      if (t == varFMTBcd) return put(v.AsBcd());
      if (t == varCurrency) return put(CurrencyToBcdRecord(v.AsCurrency()));
      return DBXERR_NOTSUPPORTED;
    default: return DBXERR_NOTSUPPORTED;
  }
}

DBXStatus VariantColumnText(TMemSQLCursor* c, TFieldDesc* field, int32_t column, void* value, int32_t* isNull,
                            int32_t unit) {
  const Variant v = VariantColumnValue(c, field);
  if (v.IsNull() || v.IsEmpty()) {
    *isNull = -1;
    return DBXERR_NONE;
  }
  int32_t length = 0;
  c->getColumnLength(column, &length);
  const String text = VariantText(v);
  if (unit == 2) {
    if (length <= 0 || text.size() >= size_t(length)) return DBXERR_NOTSUPPORTED;
    std::memcpy(value, text.data(), text.size() * sizeof(char16_t));
    static_cast<char16_t*>(value)[text.size()] = 0;
  } else {
    const std::string narrow = StringToUtf8(text);
    if (length <= 0 || narrow.size() >= size_t(length)) return DBXERR_NOTSUPPORTED;
    std::memcpy(value, narrow.data(), narrow.size());
    static_cast<char*>(value)[narrow.size()] = 0;
  }
  *isNull = 0;
  return DBXERR_NONE;
}

}  // namespace jvo::exports
