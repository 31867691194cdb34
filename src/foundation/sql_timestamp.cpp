#include "foundation/sql_timestamp.h"

#include "rtl/datetime.h"
#include "rtl/datetime_format.h"

namespace jvo {

namespace {

int CompareUnsigned(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int CompareSQLTimeStamps(const TSQLTimeStamp& A, const TSQLTimeStamp& B) {
  const uint16_t a[] = {A.Year, A.Month, A.Day, A.Hour, A.Minute, A.Second};
  const uint16_t b[] = {B.Year, B.Month, B.Day, B.Hour, B.Minute, B.Second};
  for (int i = 0; i < 6; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return CompareUnsigned(A.Fractions, B.Fractions);
}

TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& Value) {
  TSQLTimeStamp r;
  AssignStampFields(r, Value);
  if (Value.TimeZoneHour == 0 && Value.TimeZoneMinute == 0) return r;

  TDateTime date = EncodeDate(Value.Year, Value.Month, Value.Day);
  int64_t m = static_cast<int64_t>(Value.Hour) * 60 + Value.Minute - static_cast<int64_t>(Value.TimeZoneHour) * 60;
  if (Value.TimeZoneHour > 0) {
    m -= Value.TimeZoneMinute;
  } else {
    m += Value.TimeZoneMinute;
  }
  // A real offset moves the date by one day at most; offsets or times
  // beyond their ranges (which only damaged input carries) move it as far as
  // they reach, so the fields always hold a valid time of day.
  int64_t days = m / MinsPerDay;
  m %= MinsPerDay;
  if (m < 0) {
    m += MinsPerDay;
    --days;
  }
  date += static_cast<double>(days);
  DecodeDate(date, r.Year, r.Month, r.Day);
  r.Hour = static_cast<uint16_t>(m / 60);
  r.Minute = static_cast<uint16_t>(m % 60);
  return r;
}

int CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& A, const TSQLTimeStampOffset& B) {
  const TSQLTimeStamp x = SQLTimeStampOffsetToUTC(A);
  const TSQLTimeStamp y = SQLTimeStampOffsetToUTC(B);
  const int a[] = {x.Year, x.Month, x.Day, x.Hour, x.Minute, x.Second};
  const int b[] = {y.Year, y.Month, y.Day, y.Hour, y.Minute, y.Second};
  for (int i = 0; i < 6; ++i) {
    if (a[i] != b[i]) return a[i] - b[i];
  }
  return CompareUnsigned(x.Fractions, y.Fractions);
}

String FormatSQLTimeStamp(StringView Format, const TSQLTimeStamp& TimeStamp, const TFormatSettings& FormatSettings) {
  TDateTimeFields f;
  AssignStampFields(f, TimeStamp);
  return FormatDateTimeFields(Format, f, FormatSettings, TFractionStyle::SQLFractions);
}

}  // namespace jvo
