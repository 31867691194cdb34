// Date and time codecs: wire bytes to date-times and time stamps, time
// stamps to wire bytes, rounding and carries, offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "rtl/exception.h"
#include "zud/zud_data_types.h"
#include "zud/zud_datetime.h"

namespace jvo {
namespace {

// Checks the date and time codecs against wire bytes that are put together by hand, so that a
// decoder and an encoder with the same mistake cannot vouch for each other. LE writes a number as
// its low n bytes, lowest first, Cat joins such pieces in wire order, and Day supplies the day
// number of a date. Day relies on DateToZudDay, which makes the DayNumbers test the ground that
// the others stand on. After the fixed cases for decoding, bad input, offsets and encoding, random
// stamps go through encoder and decoder and must come back unchanged.
std::vector<uint8_t> LE(uint64_t v, int n) {
  std::vector<uint8_t> b;
  for (int i = 0; i < n; ++i, v >>= 8) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// The order of the parts is the wire layout: time units, then day, then offset for the newer
// types, but days before ticks or minutes for the older datetime types.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Day 0 is 0001-01-01. A date that does not exist throws EConvertError.
uint32_t Day(int y, int m, int d) { return static_cast<uint32_t>(DateToZudDay(y, m, d)); }

// A time stamp's fields; f: Fractions in nanoseconds.
struct Stamp {
  // The zero defaults let a case name only the leading fields: {2021, 3, 1} is that date at
  // midnight.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  uint32_t f = 0;
};

constexpr uint32_t kMs = 1000000;  // nanoseconds

// Compares field by field without stopping at the first difference, so a failed carry shows every
// field it touched.
void ExpectStamp(const TSQLTimeStamp& ts, const Stamp& e) {
  EXPECT_EQ(ts.Year, e.y);
  EXPECT_EQ(ts.Month, e.mo);
  EXPECT_EQ(ts.Day, e.d);
  EXPECT_EQ(ts.Hour, e.h);
  EXPECT_EQ(ts.Minute, e.mi);
  EXPECT_EQ(ts.Second, e.s);
  EXPECT_EQ(ts.Fractions, e.f);
}

TEST(ZudDateTime, DayNumbers) {
  uint16_t y, m, d;
  ZudDayToDate(0, y, m, d);
  // The date is packed as yyyymmdd, so 10101 is 0001-01-01.
  EXPECT_EQ(y * 10000 + m * 100 + d, 10101);
  ZudDayToDate(kZudMaxDay, y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 99991231);
  // 1899-12-30 is day zero of a date-time, so this constant (693593) is what separates the two day
  // counts.
  EXPECT_EQ(DateToZudDay(1899, 12, 30), kZudDayToDateTime);
  // 2000 is a leap year, being divisible by 400, so February 29 lies between the two dates; 1900
  // is not one.
  EXPECT_EQ(DateToZudDay(2000, 3, 1) - DateToZudDay(2000, 2, 28), 2);
  EXPECT_EQ(DateToZudDay(1900, 3, 1) - DateToZudDay(1900, 2, 28), 1);
  // The days sit on the edges of the calendar: 58 and 59 are February 28 and March 1 of year 1,
  // 365 is the first day of year 2, and 146097 opens the second 400-year cycle.
  for (int32_t day : {0, 58, 59, 60, 365, 146096, 146097, 693593, 730119, 3652058}) {
    ZudDayToDate(day, y, m, d);
    EXPECT_EQ(DateToZudDay(y, m, d), day);
  }
  EXPECT_THROW(DateToZudDay(2021, 2, 29), EConvertError);
  EXPECT_THROW(DateToZudDay(0, 1, 1), EConvertError);
  EXPECT_THROW(DateToZudDay(2021, 13, 1), EConvertError);
}

// Each value is decoded twice from the same bytes, as a time stamp and as a date-time, because the
// two round differently.
TEST(ZudDateTime, DecodeToTimeStampAndDateTime) {
  struct Case {
    const char* name;
    // TDS_DATETIMNTYPE stands for two layouts, told apart by the number of bytes: 8 are days and
    // ticks, 4 are days and minutes.
    uint8_t type;
    // Digits of the fraction, so a time unit is 10^-scale seconds: 45296789 at scale 3 is
    // 45296.789 s, or 12:34:56.789.
    int scale;
    std::vector<uint8_t> bytes;
    // With an offset this is local time while the bytes hold UTC: 08:00 with 120 minutes reads as
    // 10:00. Datetime ticks of 1/300 s come out in whole milliseconds, so 299 ticks (996.67 ms)
    // give 997.
    Stamp stamp;
    // Days since 1899-12-30 with the time as a fraction. Before that day the fraction still counts
    // away from zero: 1899-12-29 06:00 is -1.25, not -0.75.
    double dateTime;
  } cases[] = {
      {"date min", TDS_DATENTYPE, 0, LE(0, 3), {1, 1, 1, 0, 0, 0, 0}, -693593.0},
      {"date 1899-12-30", TDS_DATENTYPE, 0, LE(693593, 3), {1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {"date max", TDS_DATENTYPE, 0, LE(3652058, 3), {9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
      {"time(0)", TDS_TIMENTYPE, 0, LE(3661, 3), {1899, 12, 30, 1, 1, 1, 0}, 3661000.0 / 86400000},
      // Time stamps keep every 100-ns step; date-times round to the
      // millisecond (a round-up past the last millisecond of a day clamps
      // for TIME, carries for DATETIME2 and stops on 9999-12-31).
      {"time(7) max", TDS_TIMENTYPE, 7, LE(863999999999ULL, 5), {1899, 12, 30, 23, 59, 59, 999999900},
       86399999.0 / 86400000},
      {"time(3)", TDS_TIMENTYPE, 3, LE(45296789, 4), {1899, 12, 30, 12, 34, 56, 789 * kMs}, 45296789.0 / 86400000},
      {"time(4) of half a millisecond", TDS_TIMENTYPE, 4, LE(5, 4), {1899, 12, 30, 0, 0, 0, 500000},
       1.0 / 86400000},
      {"datetime2(7) below a millisecond", TDS_DATETIME2NTYPE, 7, Cat({LE(452961234567ULL, 5), LE(Day(2021, 3, 1), 3)}),
       {2021, 3, 1, 12, 34, 56, 123456700}, 44256.0 + 45296123.0 / 86400000},
      {"datetime2(4) rounds into the next day as a date-time", TDS_DATETIME2NTYPE, 4,
       Cat({LE(863999996, 4), LE(Day(2020, 2, 28), 3)}), {2020, 2, 28, 23, 59, 59, 999600000}, 43890.0},
      {"datetime2(7) on the last day stays", TDS_DATETIME2NTYPE, 7, Cat({LE(863999999999ULL, 5), LE(kZudMaxDay, 3)}),
       {9999, 12, 31, 23, 59, 59, 999999900}, 2958465.0 + 86399999.0 / 86400000},
      {"datetime2(2) before 1899-12-30", TDS_DATETIME2NTYPE, 2, Cat({LE(2160000, 3), LE(Day(1899, 12, 29), 3)}),
       {1899, 12, 29, 6, 0, 0, 0}, -1.25},
      {"datetimeoffset local time", TDS_DATETIMEOFFSETNTYPE, 0,
       Cat({LE(8 * 3600, 3), LE(Day(2021, 3, 1), 3), LE(120, 2)}), {2021, 3, 1, 10, 0, 0, 0}, 44256.0 + 10.0 / 24},
      {"datetimeoffset(7) below a millisecond", TDS_DATETIMEOFFSETNTYPE, 7,
       Cat({LE(8ULL * 3600 * 10000000 + 1, 5), LE(Day(2021, 3, 1), 3), LE(330, 2)}),
       {2021, 3, 1, 13, 30, 0, 100}, 44256.0 + 13.5 / 24},
      {"datetimeoffset across midnight", TDS_DATETIMEOFFSETNTYPE, 3,
       Cat({LE(1800000, 4), LE(Day(2021, 3, 1), 3), LE(static_cast<uint16_t>(-90), 2)}),
       {2021, 2, 28, 23, 0, 0, 0}, 44255.0 + 23.0 / 24},
      {"datetime ticks 299", TDS_DATETIMETYPE, 0, Cat({LE(0, 4), LE(299, 4)}), {1900, 1, 1, 0, 0, 0, 997 * kMs},
       2.0 + 997.0 / 86400000},
      {"datetime days -1", TDS_DATETIMNTYPE, 0, Cat({LE(0xFFFFFFFF, 4), LE(150, 4)}), {1899, 12, 31, 0, 0, 0, 500 * kMs},
       1.0 + 500.0 / 86400000},
      {"datetime days -3", TDS_DATETIMETYPE, 0, Cat({LE(0xFFFFFFFD, 4), LE(150, 4)}), {1899, 12, 29, 0, 0, 0, 500 * kMs},
       -1.0 - 500.0 / 86400000},
      {"datetime max", TDS_DATETIMETYPE, 0, Cat({LE(2958463, 4), LE(25919999, 4)}), {9999, 12, 31, 23, 59, 59, 997 * kMs},
       2958465.0 + 86399997.0 / 86400000},
      {"smalldatetime", TDS_DATETIM4TYPE, 0, Cat({LE(0, 2), LE(720, 2)}), {1900, 1, 1, 12, 0, 0, 0}, 2.5},
      {"smalldatetime via DATETIMN", TDS_DATETIMNTYPE, 0, Cat({LE(65535, 2), LE(1439, 2)}),
       {2079, 6, 6, 23, 59, 0, 0}, 65537.0 + 1439.0 / 1440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSQLTimeStamp ts;
    DecodeDateTimeStamp(c.type, c.scale, c.bytes.data(), c.bytes.size(), ts);
    ExpectStamp(ts, c.stamp);
    // Most fractions of a day have no exact double, so the comparison allows a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(DecodeDateTimeFloat(c.type, c.scale, c.bytes.data(), c.bytes.size()), c.dateTime);
  }
}

// Most values lie one step past a limit: 86400000 at scale 3, 25920000 ticks and 1440 minutes are
// each a whole day, and an offset may reach 840 minutes but not 841. The offset of -60 is valid in
// itself, but moves midnight of day 0 to before year 1.
TEST(ZudDateTime, DecodeRejectsWhatNoServerSends) {
  struct Case {
    const char* name;
    uint8_t type;
    int scale;
    std::vector<uint8_t> bytes;
    // The whole text is compared, including the rejected value as the decoder read it: ticks of
    // 0xFFFFFFFF appear as -1, because they are signed.
    const char* message;
  } cases[] = {
      {"date past 9999", TDS_DATENTYPE, 0, LE(3652059, 3), "Packet reading error: Wrong date value 3652059"},
      {"date size", TDS_DATENTYPE, 0, LE(1, 4), "Packet reading error: Wrong TDS_DATENTYPE size 4"},
      {"time of a day", TDS_TIMENTYPE, 3, LE(86400000, 4), "Packet reading error: Wrong time value 86400000"},
      {"time scale", TDS_TIMENTYPE, 8, LE(1, 5), "Packet reading error: Wrong time scale 8"},
      {"time size", TDS_TIMENTYPE, 7, LE(1, 6), "Packet reading error: Wrong TDS_TIMENTYPE size 6"},
      {"datetime2 size", TDS_DATETIME2NTYPE, 7, LE(1, 9), "Packet reading error: Wrong TDS_DATETIME2NTYPE size 9"},
      {"datetime2(7) date past 9999", TDS_DATETIME2NTYPE, 7, Cat({LE(0, 5), LE(3652059, 3)}),
       "Packet reading error: Wrong date value 3652059"},
      {"datetime2(7) time of a day", TDS_DATETIME2NTYPE, 7, Cat({LE(864000000000ULL, 5), LE(0, 3)}),
       "Packet reading error: Wrong time value 864000000000"},
      {"datetime2(2) date past 9999", TDS_DATETIME2NTYPE, 2, Cat({LE(0, 3), LE(0xFFFFFF, 3)}),
       "Packet reading error: Wrong date value 16777215"},
      {"offset 841", TDS_DATETIMEOFFSETNTYPE, 0, Cat({LE(0, 3), LE(1000, 3), LE(841, 2)}),
       "Wrong TDS_DATETIMEOFFSETNTYPE offset value 841"},
      {"offset size", TDS_DATETIMEOFFSETNTYPE, 0, LE(0, 7), "Packet reading error: Wrong TDS_DATETIMEOFFSETNTYPE size 7"},
      {"offset before year 1", TDS_DATETIMEOFFSETNTYPE, 0, Cat({LE(0, 3), LE(0, 3), LE(static_cast<uint16_t>(-60), 2)}),
       "Packet reading error: TDS_DATETIMEOFFSETNTYPE local time out of range, offset -60"},
      {"datetime size", TDS_DATETIMNTYPE, 0, LE(0, 6), "Packet reading error: Wrong TDS_DATETIMNTYPE size 6"},
      {"datetime ticks", TDS_DATETIMETYPE, 0, Cat({LE(0, 4), LE(25920000, 4)}),
       "Packet reading error: Wrong TDS_DATETIMETYPE ticks 25920000"},
      {"datetime negative ticks", TDS_DATETIMETYPE, 0, Cat({LE(0, 4), LE(0xFFFFFFFF, 4)}),
       "Packet reading error: Wrong TDS_DATETIMETYPE ticks -1"},
      {"datetime days", TDS_DATETIMETYPE, 0, Cat({LE(0x80000000, 4), LE(0, 4)}),
       "Packet reading error: Wrong TDS_DATETIMETYPE days -2147483648"},
      {"smalldatetime minutes", TDS_DATETIM4TYPE, 0, Cat({LE(0, 2), LE(1440, 2)}),
       "Packet reading error: Wrong TDS_DATETIM4TYPE minutes 1440"},
      {"type", 0x38, 0, LE(0, 4), "Packet reading error: DateTime type 56"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSQLTimeStamp ts;
    try {
      DecodeDateTimeStamp(c.type, c.scale, c.bytes.data(), c.bytes.size(), ts);
      // Reached only if the decoder returns; without it, a bad value that decodes would pass
      // unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The date-time decoder has to refuse the same bytes, but its message is not compared.
    EXPECT_THROW(DecodeDateTimeFloat(c.type, c.scale, c.bytes.data(), c.bytes.size()), Exception);
  }
}

// Only the time fields are filled, so the date stays at zero. The stamp is reused on purpose of
// the last case: 12345 at scale 5 is 0.12345 s, and the hour, minute and second left by the call
// before must be cleared.
TEST(ZudDateTime, TimeOfDayIsExactAtEveryScale) {
  TSQLTimeStamp ts;
  DecodeTimeOfDay(863999999999ULL, 7, ts);
  ExpectStamp(ts, {0, 0, 0, 23, 59, 59, 999999900});
  DecodeTimeOfDay(86399, 0, ts);
  ExpectStamp(ts, {0, 0, 0, 23, 59, 59, 0});
  DecodeTimeOfDay(12345, 5, ts);
  ExpectStamp(ts, {0, 0, 0, 0, 0, 0, 123450000});
}

// The minute has no sign of its own while the hour is not 0: -90 is hour -1, minute 30. With hour
// 0 the minute carries the sign reversed, so an offset of 30 is stored as -30 and one of -30 as
// 30.
TEST(ZudDateTime, OffsetsSplitAsTheRecordIsRead) {
  struct Case {
    int minutes, hour, minute;
  } cases[] = {{0, 0, 0}, {120, 2, 0}, {-90, -1, 30}, {90, 1, 30}, {30, 0, -30}, {-30, 0, 30}, {840, 14, 0}, {-840, -14, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    TSQLTimeStampOffset ts;
    SetOffsetMinutes(ts, c.minutes);
    EXPECT_EQ(ts.TimeZoneHour, c.hour);
    EXPECT_EQ(ts.TimeZoneMinute, c.minute);
    // Reading back has to follow the same rule; a plain hour * 60 + minute would turn -90 into
    // -30.
    EXPECT_EQ(OffsetMinutesOf(ts), c.minutes);
  }
  // Midnight UTC on 2021-06-01 at -90 minutes is 22:30 on May 31, so the decoder has to step back
  // over a month.
  const auto bytes = Cat({LE(0, 3), LE(Day(2021, 6, 1), 3), LE(static_cast<uint16_t>(-90), 2)});
  TSQLTimeStampOffset ts;
  DecodeDateTimeOffset(0, bytes.size(), bytes.data(), ts);
  EXPECT_EQ(ts.Day, 31);
  EXPECT_EQ(ts.Hour, 22);
  EXPECT_EQ(ts.Minute, 30);
  EXPECT_EQ(OffsetMinutesOf(ts), -90);
}

// Rounding is half up in units of the scale and may carry: 23:59:59.999 at scale 2 rounds to
// 8640000 units, a whole day, which is sent as 0 with the next date. On 9999-12-31 there is no
// next date, so the result stops at the last unit, 86399 at scale 0.
TEST(ZudDateTime, EncodeDateTime2RoundsAtEveryScale) {
  struct Case {
    const char* name;
    Stamp in;
    int scale;
    // Time of day in units of 10^-scale seconds, after rounding: 7.950 s at scale 1 is 80.
    uint64_t units;
    // The date expected on the wire, which is a day later than the input when the rounding
    // carries.
    Stamp date;  // only y, mo, d used
  } cases[] = {
      {"scale 0", {2021, 3, 1, 10, 0, 0, 499 * kMs}, 0, 36000, {2021, 3, 1}},
      {"scale 0 rounds up", {2021, 3, 1, 10, 0, 0, 500 * kMs}, 0, 36001, {2021, 3, 1}},
      {"scale 1 of 5 ms", {2021, 3, 1, 0, 0, 0, 5 * kMs}, 1, 0, {2021, 3, 1}},
      {"scale 1 of 50 ms", {2021, 3, 1, 0, 0, 0, 50 * kMs}, 1, 1, {2021, 3, 1}},
      {"scale 1 of 949 ms", {2021, 3, 1, 0, 0, 7, 949 * kMs}, 1, 79, {2021, 3, 1}},
      {"scale 1 of 950 ms carries", {2021, 3, 1, 0, 0, 7, 950 * kMs}, 1, 80, {2021, 3, 1}},
      {"scale 2 of 5 ms", {2021, 3, 1, 0, 0, 0, 5 * kMs}, 2, 1, {2021, 3, 1}},
      {"scale 2 of 994 ms", {2021, 3, 1, 0, 0, 0, 994 * kMs}, 2, 99, {2021, 3, 1}},
      {"scale 3", {2021, 3, 1, 12, 34, 56, 789 * kMs}, 3, 45296789, {2021, 3, 1}},
      {"scale 7", {2021, 3, 1, 12, 34, 56, 789 * kMs}, 7, 452967890000ULL, {2021, 3, 1}},
      {"scale 2 carries into the next day", {2020, 2, 28, 23, 59, 59, 999 * kMs}, 2, 0, {2020, 2, 29}},
      {"scale 0 carries into the next year", {2020, 12, 31, 23, 59, 59, 500 * kMs}, 0, 0, {2021, 1, 1}},
      {"last day stops at the largest value", {9999, 12, 31, 23, 59, 59, 999 * kMs}, 0, 86399, {9999, 12, 31}},
      {"first day", {1, 1, 1, 0, 0, 0, 0}, 7, 0, {1, 1, 1}},
      {"scale 7 rounds nanoseconds half up", {2021, 3, 1, 0, 0, 0, 123456789}, 7, 1234568, {2021, 3, 1}},
      {"scale 7 of 49 ns", {2021, 3, 1, 0, 0, 0, 49}, 7, 0, {2021, 3, 1}},
      {"scale 7 of 50 ns", {2021, 3, 1, 0, 0, 0, 50}, 7, 1, {2021, 3, 1}},
      {"scale 4 of 50 us", {2021, 3, 1, 0, 0, 0, 50000}, 4, 1, {2021, 3, 1}},
      {"scale 7 carries 999,999,950 ns into the next day", {2020, 2, 28, 23, 59, 59, 999999950}, 7, 0, {2020, 2, 29}},
      {"scale 7 keeps 999,999,900 ns", {2020, 2, 28, 23, 59, 59, 999999900}, 7, 863999999999ULL, {2020, 2, 28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSQLTimeStamp ts;
    ts.Year = c.in.y, ts.Month = c.in.mo, ts.Day = c.in.d, ts.Hour = c.in.h, ts.Minute = c.in.mi;
    ts.Second = c.in.s, ts.Fractions = c.in.f;
    uint8_t out[16] = {};
    const size_t n = EncodeDateTime2(ts, c.scale, out);
    // The length is asserted first, since the comparison below reads n bytes from the buffer.
    ASSERT_EQ(n, static_cast<size_t>(DateTime2LengthByScale[c.scale]));
    const auto expected = Cat({LE(c.units, static_cast<int>(TimeLengthByScale[c.scale])),
                               LE(Day(c.date.y, c.date.mo, c.date.d), 3)});
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), expected);
  }
  // Starts from a valid date, and each step undoes the previous bad field before it sets the next,
  // so every exception has a single cause.
  TSQLTimeStamp bad;
  bad.Year = 2021, bad.Month = 1, bad.Day = 1;
  uint8_t out[16];
  bad.Fractions = 1000000000;  // a whole second
  EXPECT_THROW(EncodeDateTime2(bad, 3, out), EConvertError);
  bad.Fractions = 0;
  EXPECT_THROW(EncodeDateTime2(bad, 8, out), EConvertError);
  bad.Hour = 24;
  EXPECT_THROW(EncodeDateTime2(bad, 3, out), EConvertError);
  bad.Hour = 0, bad.Month = 2, bad.Day = 30;
  EXPECT_THROW(EncodeDateTime2(bad, 3, out), EConvertError);
}

TEST(ZudDateTime, EncodeDateTimeOffsetSendsUtc) {
  TSQLTimeStampOffset ts;
  ts.Year = 2021, ts.Month = 3, ts.Day = 1, ts.Hour = 10;
  SetOffsetMinutes(ts, 120);
  uint8_t out[16];
  size_t n = EncodeDateTimeOffset(ts, 0, out);
  // 10:00 at +120 minutes goes out as 08:00 UTC, followed by the offset itself.
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), Cat({LE(8 * 3600, 3), LE(Day(2021, 3, 1), 3), LE(120, 2)}));
  ts.Hour = 0, ts.Minute = 30;
  SetOffsetMinutes(ts, -90);
  n = EncodeDateTimeOffset(ts, 7, out);
  // 00:30 at -90 minutes is 02:00 UTC. The ULL is needed because 2 * 3600 * 10000000 does not fit
  // in a 32-bit int.
  EXPECT_EQ(std::vector<uint8_t>(out, out + n),
            Cat({LE(2ULL * 3600 * 10000000, 5), LE(Day(2021, 3, 1), 3), LE(static_cast<uint16_t>(-90), 2)}));
  // The minute is still 30, so this is 00:30 on the first day; an hour earlier in UTC falls before
  // year 1 and cannot be sent.
  ts.Year = 1, ts.Month = 1, ts.Day = 1, ts.Hour = 0;
  SetOffsetMinutes(ts, 60);
  EXPECT_THROW(EncodeDateTimeOffset(ts, 3, out), EConvertError);
  // Setting the offset does not throw; the error comes from the encoder.
  SetOffsetMinutes(ts, 900);
  EXPECT_THROW(EncodeDateTimeOffset(ts, 3, out), EConvertError);
}

TEST(ZudDateTime, RandomStampsRoundTripAtTheirScale) {
  // The fixed seed makes a failing stamp come up again on the next run.
  std::mt19937_64 rng(1414);
  std::uniform_int_distribution<int32_t> day(0, kZudMaxDay);
  std::uniform_int_distribution<int> seconds(0, 86399), scale(0, 7), offset(-840, 840);
  std::uniform_int_distribution<uint32_t> fraction(0, 999999999);
  for (int i = 0; i < 5000; ++i) {
    TSQLTimeStampOffset ts;
    ZudDayToDate(day(rng), ts.Year, ts.Month, ts.Day);
    const int t = seconds(rng);
    const int s = scale(rng);
    // Nanoseconds in one unit of scale s, 10^(9-s): 100 at scale 7, and 1000000000 at scale 0,
    // which still fits in 32 bits.
    uint32_t step = 1;
    for (int k = s; k < 9; ++k) step *= 10;
    ts.Hour = static_cast<uint16_t>(t / 3600), ts.Minute = static_cast<uint16_t>(t / 60 % 60);
    // The fraction is cut down to a multiple of the step, so encoding has nothing to round and the
    // stamp can come back exactly. At scale 0 it becomes 0.
    ts.Second = static_cast<uint16_t>(t % 60), ts.Fractions = fraction(rng) / step * step;
    SetOffsetMinutes(ts, offset(rng));
    uint8_t out[16];
    TSQLTimeStamp plain;
    // Takes the date and time without the offset, so the same moment can be tried as a DATETIME2
    // first.
    AssignStampFields(plain, ts);
    size_t n = EncodeDateTime2(plain, s, out);
    TSQLTimeStamp back;
    DecodeDateTimeStamp(TDS_DATETIME2NTYPE, s, out, n, back);
    // Comparing bytes covers all fields at once, including one added later.
    EXPECT_EQ(std::memcmp(&back, &plain, sizeof back), 0);
    try {
      // The offset can push a stamp near either end of the range out of it: 01:00 on day 0 at +120
      // minutes would be 23:00 the day before.
      n = EncodeDateTimeOffset(ts, s, out);
    } catch (const EConvertError&) {
      continue;  // the UTC moment falls outside the years 1..9999
    }
    TSQLTimeStampOffset backOffset;
    DecodeDateTimeOffset(s, n, out, backOffset);
    // Equal bytes also require the decoder to split the offset into hour and minute just as
    // SetOffsetMinutes did.
    EXPECT_EQ(std::memcmp(&backOffset, &ts, sizeof ts), 0);
  }
}

}  // namespace
}  // namespace jvo
