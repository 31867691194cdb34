#include "zud/zud_datetime.h"

#include <cstring>

#include "rtl/exception.h"
#include "rtl/format.h"
#include "zud/zud_data_types.h"

namespace jvo {
namespace {

constexpr int64_t kPow10[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kMaxMoment = (static_cast<int64_t>(kZudMaxDay) + 1) * kMsPerDay - 1;  // 9999-12-31 23:59:59.999
constexpr int64_t kTicks100nsPerDay = 864000000000LL;

[[noreturn]] void RaiseRead(const char16_t* fmt, int64_t value) {
  throw Exception(Format(StringView(fmt), value));
}

uint64_t ReadLE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

void WriteLE(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void CheckScale(int scale) {
  if (scale < 0 || scale > 7) RaiseRead(u"Packet reading error: Wrong time scale %d", scale);
}

// Ticks100: ticks of 10^-scale seconds as 100-nanosecond units (exact).
// Ticks of a day or more, or a scale outside 0..7, raise.
int64_t Ticks100(uint64_t ticks, int scale) {
  CheckScale(scale);
  if (ticks >= static_cast<uint64_t>(86400 * kPow10[scale]))
    RaiseRead(u"Packet reading error: Wrong time value %d", static_cast<int64_t>(ticks & 0x7FFFFFFFFFFFFFFF));
  return static_cast<int64_t>(ticks) * kPow10[7 - scale];
}

// TimeMs: the same as milliseconds, rounded half up; may be 86,400,000 when
// the last tick of a day rounds up.
int64_t TimeMs(uint64_t ticks, int scale) { return (Ticks100(ticks, scale) + 5000) / 10000; }

uint32_t CheckDay(uint32_t day) {
  if (day > static_cast<uint32_t>(kZudMaxDay)) RaiseRead(u"Packet reading error: Wrong date value %d", day);
  return day;
}

uint32_t ReadDay(const uint8_t* p) { return CheckDay(static_cast<uint32_t>(ReadLE(p, 3))); }

// SetTimeFields: 100-nanosecond units of a day into Hour, Minute, Second
// and Fractions (nanoseconds).
void SetTimeFields(int64_t units, TSQLTimeStamp& ts) {
  // Below a day: seconds fit 32 bits.
  const uint64_t u = static_cast<uint64_t>(units);
  ts.Fractions = static_cast<uint32_t>(u % 10000000) * 100;
  const uint32_t s = static_cast<uint32_t>(u / 10000000);
  ts.Second = static_cast<uint16_t>(s % 60);
  ts.Minute = static_cast<uint16_t>((s / 60) % 60);
  ts.Hour = static_cast<uint16_t>(s / 3600);
}

// SplitMoment: 100-nanosecond units from 0001-01-01 00:00 into all seven
// fields.
void SplitMoment(int64_t moment, TSQLTimeStamp& ts) {
  ZudDayToDate(static_cast<int32_t>(moment / kTicks100nsPerDay), ts.Year, ts.Month, ts.Day);
  SetTimeFields(moment % kTicks100nsPerDay, ts);
}

// MomentToDateTime: a moment in 100-nanosecond units as a TDateTime rounded
// half up to the millisecond, a round-up past 9999-12-31 kept on its last
// millisecond.
TDateTime MomentToDateTime(int64_t moment) {
  int64_t ms = (moment + 5000) / 10000;
  if (ms > kMaxMoment) ms = kMaxMoment;
  const double date = static_cast<double>(ms / kMsPerDay - kZudDayToDateTime);
  const double time = static_cast<double>(ms % kMsPerDay) / kMsPerDay;
  return date >= 0 ? date + time : date - time;
}

// DateTime2Parts: a DATETIME2 value's day number and its time of day in
// 100-nanosecond units.
void DateTime2Parts(int scale, const uint8_t* data, size_t size, uint32_t& day, int64_t& time) {
  if (size < 6 || size > 8) RaiseRead(u"Packet reading error: Wrong TDS_DATETIME2NTYPE size %d", static_cast<int64_t>(size));
  if (size == 8) {
    // Scales 5 to 7: five bytes of time, then three of date, in one load.
    uint64_t both;
    std::memcpy(&both, data, 8);
    time = Ticks100(both & 0xFFFFFFFFFF, scale);
    day = CheckDay(static_cast<uint32_t>(both >> 40));
    return;
  }
  time = Ticks100(ReadLE(data, size - 3), scale);
  day = ReadDay(data + size - 3);
}

// DateTime2Moment: a DATETIME2 value in 100-nanosecond units from
// 0001-01-01.
int64_t DateTime2Moment(int scale, const uint8_t* data, size_t size) {
  uint32_t day;
  int64_t time;
  DateTime2Parts(scale, data, size, day, time);
  return static_cast<int64_t>(day) * kTicks100nsPerDay + time;
}

// OffsetMoment: a DATETIMEOFFSET value as the local moment (100-nanosecond
// units) and its offset.
int64_t OffsetMoment(int scale, const uint8_t* data, size_t size, int& offset) {
  if (size < 8 || size > 10)
    RaiseRead(u"Packet reading error: Wrong TDS_DATETIMEOFFSETNTYPE size %d", static_cast<int64_t>(size));
  int16_t off;
  std::memcpy(&off, data + size - 2, 2);
  if (off < -840 || off > 840) RaiseRead(u"Wrong TDS_DATETIMEOFFSETNTYPE offset value %d", off);
  offset = off;
  const int64_t time = Ticks100(ReadLE(data, size - 5), scale);
  const int64_t moment = static_cast<int64_t>(ReadDay(data + size - 5)) * kTicks100nsPerDay + time +
                         static_cast<int64_t>(off) * 600000000;
  if (moment < 0 || moment >= (static_cast<int64_t>(kZudMaxDay) + 1) * kTicks100nsPerDay)
    RaiseRead(u"Packet reading error: TDS_DATETIMEOFFSETNTYPE local time out of range, offset %d", off);
  return moment;
}

// LegacyDateTime: DATETIME / SMALLDATETIME as a TDateTime day number and
// the milliseconds of the day.
void LegacyDateTime(uint8_t type, const uint8_t* data, size_t size, int64_t& dayNumber, int64_t& ms) {
  if (size == 4) {
    const uint16_t days = static_cast<uint16_t>(ReadLE(data, 2));
    const uint16_t minutes = static_cast<uint16_t>(ReadLE(data + 2, 2));
    if (minutes >= 1440) RaiseRead(u"Packet reading error: Wrong TDS_DATETIM4TYPE minutes %d", minutes);
    dayNumber = static_cast<int64_t>(days) + 2;
    ms = static_cast<int64_t>(minutes) * 60000;
  } else if (size == 8) {
    int32_t days, ticks;
    std::memcpy(&days, data, 4);
    std::memcpy(&ticks, data + 4, 4);
    if (ticks < 0 || ticks >= 300 * 86400) RaiseRead(u"Packet reading error: Wrong TDS_DATETIMETYPE ticks %d", ticks);
    dayNumber = static_cast<int64_t>(days) + 2;
    if (dayNumber < -kZudDayToDateTime || dayNumber > kZudMaxDay - kZudDayToDateTime)
      RaiseRead(u"Packet reading error: Wrong TDS_DATETIMETYPE days %d", days);
    ms = (static_cast<int64_t>(ticks) * 20 + 3) / 6;
  } else {
    (void)type;
    RaiseRead(u"Packet reading error: Wrong TDS_DATETIMNTYPE size %d", static_cast<int64_t>(size));
  }
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

const int64_t kDayOfYear1 = DaysFromCivil(1, 1, 1);

bool ValidDate(uint16_t y, uint16_t m, uint16_t d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + ((m == 2 && leap) ? 1 : 0);
}

// EncodeMoment: the time, date and (withOffset) offset bytes of a local time
// stamp moved back by offsetMinutes.
size_t EncodeMoment(const TSQLTimeStamp& ts, int offsetMinutes, bool withOffset, int scale, uint8_t* dest) {
  if (scale < 0 || scale > 7) throw EConvertError(Format(u"Invalid time scale %d", scale));
  if (ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59 || ts.Fractions >= kStampFractionsPerSecond)
    throw EConvertError("Invalid SQL time stamp");
  if (withOffset && (offsetMinutes < -840 || offsetMinutes > 840))
    throw EConvertError(Format(u"Invalid time zone offset %d", offsetMinutes));
  const int64_t day = DateToZudDay(ts.Year, ts.Month, ts.Day);
  const int64_t seconds = day * 86400 + ts.Hour * 3600 + ts.Minute * 60 + ts.Second - offsetMinutes * 60LL;
  if (seconds < 0 || seconds >= (static_cast<int64_t>(kZudMaxDay) + 1) * 86400)
    throw EConvertError("SQL time stamp out of range");
  // The nanoseconds rounded half up to the scale's unit; a round-up to a
  // whole second carries on through the addition.
  const int64_t step = kPow10[7 - scale] * 100;
  const int64_t perDay = 86400 * kPow10[scale];
  int64_t units = seconds * kPow10[scale] + (static_cast<int64_t>(ts.Fractions) + step / 2) / step;
  const int64_t maxUnits = (static_cast<int64_t>(kZudMaxDay) + 1) * perDay - 1;
  if (units > maxUnits) units = maxUnits;  // rounded up past 9999-12-31
  const size_t timeLen = static_cast<size_t>(TimeLengthByScale[scale]);
  WriteLE(dest, static_cast<uint64_t>(units % perDay), timeLen);
  WriteLE(dest + timeLen, static_cast<uint64_t>(units / perDay), 3);
  if (!withOffset) return timeLen + 3;
  WriteLE(dest + timeLen + 3, static_cast<uint16_t>(static_cast<int16_t>(offsetMinutes)), 2);
  return timeLen + 5;
}

}  // namespace

void ZudDayToDate(int32_t day, uint16_t& year, uint16_t& month, uint16_t& dayOfMonth) {
  // Civil from days in 32-bit arithmetic (Neri and Schneider, "Euclidean
  // affine functions and their application to calendar algorithms", 2022):
  // days are counted from 0000-03-01, so that a leap day ends its year; the
  // century, the year of the century, the month and the day each come from
  // one multiplication and shift. Day 0 (0001-01-01) is day 306 of that count.
  const uint32_t n = static_cast<uint32_t>(day) + 306;
  const uint32_t n1 = 4 * n + 3;
  const uint32_t century = n1 / 146097;
  const uint32_t n2 = (n1 % 146097) | 3;  // 4 * (day of the century) + 3
  const uint64_t p2 = uint64_t{2939745} * n2;
  const uint32_t yearOfCentury = static_cast<uint32_t>(p2 >> 32);
  const uint32_t dayOfYear = static_cast<uint32_t>(p2) / 11758980;  // from March 1
  const uint32_t n3 = 2141 * dayOfYear + 197913;
  const uint32_t m = n3 >> 16;
  const uint32_t d = (n3 & 0xFFFF) / 2141;
  const bool january = dayOfYear >= 306;  // January or February: the next year
  year = static_cast<uint16_t>(100 * century + yearOfCentury + (january ? 1 : 0));
  month = static_cast<uint16_t>(january ? m - 12 : m);
  dayOfMonth = static_cast<uint16_t>(d + 1);
}

int32_t DateToZudDay(uint16_t year, uint16_t month, uint16_t dayOfMonth) {
  if (!ValidDate(year, month, dayOfMonth)) throw EConvertError("Invalid date");
  return static_cast<int32_t>(DaysFromCivil(year, month, dayOfMonth) - kDayOfYear1);
}

void DecodeTimeOfDay(uint64_t ticks, int scale, TSQLTimeStamp& ts) { SetTimeFields(Ticks100(ticks, scale), ts); }

TDateTime DecodeDateTimeFloat(uint8_t type, int scale, const uint8_t* data, size_t size) {
  switch (type) {
    case TDS_DATENTYPE:
      if (size != 3) RaiseRead(u"Packet reading error: Wrong TDS_DATENTYPE size %d", static_cast<int64_t>(size));
      return static_cast<double>(static_cast<int64_t>(ReadDay(data)) - kZudDayToDateTime);
    case TDS_TIMENTYPE: {
      if (size < 3 || size > 5) RaiseRead(u"Packet reading error: Wrong TDS_TIMENTYPE size %d", static_cast<int64_t>(size));
      const int64_t ms = TimeMs(ReadLE(data, size), scale);
      return static_cast<double>(ms < kMsPerDay ? ms : kMsPerDay - 1) / kMsPerDay;
    }
    case TDS_DATETIME2NTYPE:
      return MomentToDateTime(DateTime2Moment(scale, data, size));
    case TDS_DATETIMEOFFSETNTYPE: {
      int offset;
      return MomentToDateTime(OffsetMoment(scale, data, size, offset));
    }
    case TDS_DATETIM4TYPE:
    case TDS_DATETIMETYPE:
    case TDS_DATETIMNTYPE: {
      int64_t dayNumber, ms;
      LegacyDateTime(type, data, size, dayNumber, ms);
      const double time = static_cast<double>(ms) / kMsPerDay;
      return dayNumber >= 0 ? static_cast<double>(dayNumber) + time : static_cast<double>(dayNumber) - time;
    }
    default:
      RaiseRead(u"Packet reading error: DateTime type %d", type);
  }
}

void DecodeDateTimeStamp(uint8_t type, int scale, const uint8_t* data, size_t size, TSQLTimeStamp& ts) {
  ts = TSQLTimeStamp{};
  switch (type) {
    case TDS_DATENTYPE:
      if (size != 3) RaiseRead(u"Packet reading error: Wrong TDS_DATENTYPE size %d", static_cast<int64_t>(size));
      ZudDayToDate(static_cast<int32_t>(ReadDay(data)), ts.Year, ts.Month, ts.Day);
      return;
    case TDS_TIMENTYPE:
      if (size < 3 || size > 5) RaiseRead(u"Packet reading error: Wrong TDS_TIMENTYPE size %d", static_cast<int64_t>(size));
      ts.Year = 1899;
      ts.Month = 12;
      ts.Day = 30;
      DecodeTimeOfDay(ReadLE(data, size), scale, ts);
      return;
    case TDS_DATETIME2NTYPE: {
      // The day and the time of day as they came, not through one moment.
      uint32_t day;
      int64_t time;
      DateTime2Parts(scale, data, size, day, time);
      ZudDayToDate(static_cast<int32_t>(day), ts.Year, ts.Month, ts.Day);
      SetTimeFields(time, ts);
      return;
    }
    case TDS_DATETIMEOFFSETNTYPE: {
      int offset;
      SplitMoment(OffsetMoment(scale, data, size, offset), ts);
      return;
    }
    case TDS_DATETIM4TYPE:
    case TDS_DATETIMETYPE:
    case TDS_DATETIMNTYPE: {
      int64_t dayNumber, ms;
      LegacyDateTime(type, data, size, dayNumber, ms);
      SplitMoment(((dayNumber + kZudDayToDateTime) * kMsPerDay + ms) * 10000, ts);
      return;
    }
    default:
      RaiseRead(u"Packet reading error: DateTime type %d", type);
  }
}

void DecodeDateTimeOffset(int scale, size_t size, const uint8_t* data, TSQLTimeStampOffset& ts) {
  int offset = 0;
  const int64_t moment = OffsetMoment(scale, data, size, offset);
  TSQLTimeStamp local;
  SplitMoment(moment, local);
  ts = TSQLTimeStampOffset{};
  AssignStampFields(ts, local);
  SetOffsetMinutes(ts, offset);
}

int OffsetMinutesOf(const TSQLTimeStampOffset& ts) {
  return ts.TimeZoneHour * 60 + (ts.TimeZoneHour > 0 ? ts.TimeZoneMinute : -ts.TimeZoneMinute);
}

void SetOffsetMinutes(TSQLTimeStampOffset& ts, int minutes) {
  const int hours = minutes / 60;
  const int rest = minutes - hours * 60;
  ts.TimeZoneHour = static_cast<int16_t>(hours);
  ts.TimeZoneMinute = static_cast<int16_t>(hours > 0 ? rest : -rest);
}

size_t EncodeDateTime2(const TSQLTimeStamp& ts, int scale, uint8_t* dest) {
  return EncodeMoment(ts, 0, false, scale, dest);
}

size_t EncodeDateTimeOffset(const TSQLTimeStampOffset& ts, int scale, uint8_t* dest) {
  TSQLTimeStamp local;
  AssignStampFields(local, ts);
  return EncodeMoment(local, OffsetMinutesOf(ts), true, scale, dest);
}

}  // namespace jvo
