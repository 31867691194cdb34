/*
 * Checks date-times stored as a double: whole days from 1899-12-30, with the time of day as the
 * fraction. The tests encode and decode dates and times, convert them to time stamps and
 * milliseconds, and print and parse them as text. Days before the start need the most care,
 * because their fraction still counts forwards from midnight. The last test changes the process
 * time zone and puts it back.
 */
#include "rtl/datetime.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "rtl/format.h"

namespace jvo {
namespace {

// The weekday runs from 1 for Sunday to 7 for Saturday, so day 0 is a Saturday and 1900-01-01, day
// 2, a Monday.
TEST(DateTime, EncodeDecodeLandmarks) {
  struct Case {
    uint16_t y, m, d;
    double value;
    int dow;
  } cases[] = {
      {1899, 12, 30, 0, 7},        {1900, 1, 1, 2, 2},          {2000, 2, 29, 36585, 3},
      {1, 1, 1, -693593, 2},       {9999, 12, 31, 2958465, 6},  {1899, 12, 29, -1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.y);
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.value);
    uint16_t y, m, d, dow;
    DecodeDateFully(c.value, y, m, d, dow);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(dow, c.dow);
  }
}

TEST(DateTime, InvalidArgumentsRaise) {
  struct Case {
    uint16_t y, m, d;
  } bad[] = {{0, 1, 1}, {10000, 1, 1}, {2021, 0, 1}, {2021, 13, 1}, {2021, 2, 29}, {1900, 2, 29}, {2021, 4, 31}, {2021, 1, 0}};
  for (const auto& c : bad) {
    TDateTime out;
    EXPECT_FALSE(TryEncodeDate(c.y, c.m, c.d, out));
    EXPECT_THROW(EncodeDate(c.y, c.m, c.d), EConvertError);
  }
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
  EXPECT_THROW(EncodeTime(0, 60, 0, 0), EConvertError);
  EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
  uint16_t y, m, d;
  EXPECT_THROW(DecodeDate(NAN, y, m, d), EConvertError);
  // The last valid day is 2958465 and the first is -693593, so these two values lie just outside
  // either end.
  EXPECT_THROW(DecodeDate(3e6, y, m, d), EConvertError);
  EXPECT_THROW(DecodeDate(-700000, y, m, d), EConvertError);
}

TEST(DateTime, NegativeValuesKeepTheirTimeForwards) {
  // -1.25 is 1899-12-29 06:00: the day truncates, the fraction counts from midnight.
  uint16_t y, m, d, h, n, s, ms;
  DecodeDate(-1.25, y, m, d);
  DecodeTime(-1.25, h, n, s, ms);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 6);
  const TTimeStamp ts = DateTimeToTimeStamp(-1.25);
  EXPECT_EQ(ts.Date, DateDelta - 1);
  EXPECT_EQ(ts.Time, 6 * 3600000);
  EXPECT_EQ(TimeStampToDateTime(ts), -1.25);
  // Plain addition would give 1.75, which is 18:00. The day has to move from -1 to 2 while the
  // fraction .25 stays 06:00.
  EXPECT_EQ(IncDay(-1.25, 3), 2.25);
}

TEST(DateTime, TimeRoundsToMillisecondsConsistently) {
  // The missing 0.00000000001 day is under a thousandth of a millisecond, so the time rounds up to
  // a full 24 hours. The date must take that carry too, or it would read 1 March at 00:00.
  const TDateTime almostMidnight = EncodeDate(2021, 3, 1) + 0.99999999999;
  uint16_t y, m, d, h, n, s, ms;
  DecodeDate(almostMidnight, y, m, d);
  DecodeTime(almostMidnight, h, n, s, ms);
  EXPECT_EQ(d, 2);  // rounds into the next day, date and time agree
  EXPECT_EQ(h + n + s + ms, 0);
  const TDateTime t = EncodeTime(13, 45, 30, 250);
  DecodeTime(t, h, n, s, ms);
  EXPECT_EQ(h, 13);
  EXPECT_EQ(n, 45);
  EXPECT_EQ(s, 30);
  EXPECT_EQ(ms, 250);
}

TEST(DateTime, TimeStampsAndMilliseconds) {
  // 693594 days and twelve hours is 0.5; the day before gives -1.5.
  EXPECT_EQ(TimeStampToDateTime({43200000, 693594}), 0.5);
  // The fields are the time in milliseconds, then the day. Day 693593 is day -1, and its noon is
  // written as -1 - 0.5.
  EXPECT_EQ(TimeStampToDateTime({43200000, 693593}), -1.5);
  try {
    // Day 0 is rejected because days start at 1. The message puts the day before the time, hence
    // 0.5 for time 5 on day 0.
    TimeStampToDateTime({5, 0});
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'0.5' is not a valid timestamp");
  }
  EXPECT_THROW(TimeStampToDateTime({MSecsPerDay, 1}), EConvertError);
  EXPECT_THROW(TimeStampToDateTime({-1, 1}), EConvertError);
  const TDateTime dt = EncodeDate(2021, 3, 1) + EncodeTime(10, 0, 0, 123);
  EXPECT_EQ(MillisecondsToDateTime(DateTimeToMilliseconds(dt)), dt);
  EXPECT_EQ(DateTimeToMilliseconds(0), static_cast<int64_t>(DateDelta) * MSecsPerDay);
}

TEST(DateTime, TextWithFixedSettings) {
  const TDateTime dt = EncodeDate(2021, 3, 1) + EncodeTime(9, 5, 7, 0);
  EXPECT_EQ(DateTimeToStr(dt), u"2021-03-01 09:05:07");
  // The time part is left out when it is exactly midnight.
  EXPECT_EQ(DateTimeToStr(EncodeDate(2021, 3, 1)), u"2021-03-01");
  EXPECT_EQ(DateToStr(dt), u"2021-03-01");
  EXPECT_EQ(TimeToStr(dt), u"09:05:07");
  EXPECT_EQ(FormatDateTime(u"dddd d mmmm yyyy hh:nn:ss.zzz", dt + EncodeTime(0, 0, 0, 42)),
            u"Monday 1 March 2021 09:05:07.042");

  // Digits after the seconds are a decimal fraction, so 9:05:07.5 means 500 ms and not 5 ms. A
  // time alone parses to a value on day 0, and 12:00 AM is midnight.
  struct Case {
    const char16_t* text;
    double value;
  } ok[] = {
      {u"2021-03-01 09:05:07", dt},
      {u" 2021/03/01 ", EncodeDate(2021, 3, 1)},
      {u"09:05", EncodeTime(9, 5, 0, 0)},
      {u"9:05:07.5", EncodeTime(9, 5, 7, 500)},
      {u"12:00 AM", 0},
      {u"1:30 pm", EncodeTime(13, 30, 0, 0)},
      {u"1899-12-29 06:00", -1.25},
  };
  for (const auto& c : ok) EXPECT_EQ(StrToDateTime(c.text), c.value) << StringToUtf8(c.text);
  for (const char16_t* bad : {u"", u"2021-02-30", u"2021-03-01x", u"25:00", u"13:00 PM", u"2021-3", u"10:61"}) {
    TDateTime out;
    EXPECT_FALSE(TryStrToDateTime(bad, out)) << StringToUtf8(bad);
    EXPECT_THROW(StrToDateTime(bad), EConvertError);
  }
  EXPECT_THROW(StrToDate(u"10:00"), EConvertError);
  EXPECT_THROW(StrToTime(u"2021-03-01"), EConvertError);
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

// NowUTC is the clock's seconds since 1970 as a date-time, the same under
// any time zone (zones east of UTC, the ends of summer time).
TEST(DateTime, NowUTCIsTheClockInEveryZone) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer only tells whether the variable was set.
  const std::string kept = saved != nullptr ? saved : "";
  for (const char* zone : {"UTC0", "JST-9", "<+14>-14", "HST10", "EST5EDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(zone);
    // In these zone strings a minus sign means east of UTC, so JST-9 is nine hours ahead.
    setenv("TZ", zone, 1);
    tzset();
    const double before = static_cast<double>(::time(nullptr));
    const TDateTime now = NowUTC();
    // time() drops the part of a second, so one second is added to keep the upper bound above the
    // moment NowUTC read.
    const double after = static_cast<double>(::time(nullptr)) + 1;
    EXPECT_GE(now, UnixDateDelta + before / SecsPerDay);
    EXPECT_LE(now, UnixDateDelta + after / SecsPerDay);
  }
  // A variable that was not set is removed again, since an empty TZ is not the same as none.
  saved != nullptr ? setenv("TZ", kept.c_str(), 1) : unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace jvo
