// TDateTime and the platform's date and time routines.
//
// TDateTime is a double: the integral part counts days from 1899-12-30 (day
// 0), the fraction is the time of day (0.5 = noon). Days before 1899-12-30
// are negative, and for them the fraction still counts forwards from
// midnight but is stored with the sign of the whole value: -1.25 is
// 1899-12-29 06:00 (the platform's convention; DecodeDate/DecodeTime take the
// integral part and the absolute fraction). The calendar is the proleptic
// Gregorian one, years 1 to 9999.
//
// TTimeStamp is the record store's time stamp: Time in milliseconds since
// midnight and Date in days, day 1 being 0001-01-01. A TDateTime converts to
// it and back without loss at millisecond precision.
//
// Text conversions use the one fixed TFormatSettings of rtl/format.h, never
// the process locale.
#pragma once

#include <cstdint>

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

struct TFormatSettings;

using TDateTime = double;

struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight
  int32_t Date = 0;  // days, 0001-01-01 = 1
};

constexpr int32_t HoursPerDay = 24;
constexpr int32_t MinsPerDay = 24 * 60;
constexpr int32_t SecsPerDay = MinsPerDay * 60;
constexpr int32_t MSecsPerDay = SecsPerDay * 1000;
constexpr int32_t DateDelta = 693594;           // days from 0001-01-01 (day 1) to 1899-12-30
constexpr double MinDateTime = -657434.0;       // 0100-01-01
constexpr double MaxDateTime = 2958465.99999999;  // 9999-12-31 23:59:59.999
constexpr int32_t UnixDateDelta = 25569;        // 1970-01-01 as TDateTime

bool IsLeapYear(uint16_t year);
// DaysInAMonth: 28..31; month outside 1..12 raises EConvertError.
uint16_t DaysInAMonth(uint16_t year, uint16_t month);

// EncodeDate: the TDateTime of midnight of that day. Year 1..9999, month
// 1..12, day 1..days of the month; anything else raises EConvertError
// "Invalid argument to date encode". TryEncodeDate returns false instead.
TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& out);

// EncodeTime: the fraction of a day. Hour 0..23, Min 0..59, Sec 0..59,
// MSec 0..999; anything else raises EConvertError "Invalid argument to time
// encode". TryEncodeTime returns false instead.
TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec);
bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& out);

// DecodeDate / DecodeDateFully / DecodeTime: the value is first rounded to
// the millisecond (as DateTimeToTimeStamp does), so date and time always
// agree (23:59:59.9999 decodes as 00:00:00.000 of the next day). DayOfWeek
// is 1 (Sunday) to 7 (Saturday). Values outside the years 1..9999 (and NaN)
// raise EConvertError "Invalid date value".
void DecodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeDateFully(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dow);
int DayOfWeek(TDateTime dt);

void DecodeTime(TDateTime dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);

// DateOf / TimeOf: the integral part / the time of day as a fraction in [0,1).
TDateTime DateOf(TDateTime dt);
TDateTime TimeOf(TDateTime dt);
// IncDay: the date moved by days (sign-aware for dates before 1899-12-30).
TDateTime IncDay(TDateTime dt, int days);

// DateTimeToTimeStamp / TimeStampToDateTime: the record store's pair.
// TimeStampToDateTime raises EConvertError "'<date>.<time>' is not a valid
// timestamp" when Time is outside 0..MSecsPerDay-1 or Date is below 1.
TTimeStamp DateTimeToTimeStamp(TDateTime dt);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
// TimeStampToMSecs / MSecsToTimeStamp: milliseconds since 0001-01-01 00:00
// minus one day (Date * 86400000 + Time), as the platform counts them.
int64_t TimeStampToMSecs(const TTimeStamp& ts);
TTimeStamp MSecsToTimeStamp(int64_t msecs);
// DateTimeToMilliseconds: TimeStampToMSecs of DateTimeToTimeStamp.
int64_t DateTimeToMilliseconds(TDateTime dt);
TDateTime MillisecondsToDateTime(int64_t msecs);

// Now: the local date and time of the machine's clock.
TDateTime Now();
// NowUTC: the machine's clock as a UTC date and time (whole milliseconds),
// counted from the clock's seconds alone: no time-zone rule, no lock of
// the C library's time-zone code.
TDateTime NowUTC();

// FormatDateTime: the value through the date-time pattern language (see
// rtl/datetime_format.h) with the fixed format settings, or those given.
String FormatDateTime(StringView format, TDateTime dt);
String FormatDateTime(StringView format, TDateTime dt, const TFormatSettings& fs);

// DateTimeToStr: ShortDateFormat, then a blank and LongTimeFormat unless the
// time is exactly midnight ("2021-03-01 10:00:00", "2021-03-01").
// DateToStr: ShortDateFormat; TimeToStr: LongTimeFormat.
String DateTimeToStr(TDateTime dt);
String DateToStr(TDateTime dt);
String TimeToStr(TDateTime dt);

// StrToDateTime / StrToDate / StrToTime and their Try forms: parse text in
// the fixed settings' order: a date "yyyy-mm-dd" (DateSeparator '-', also
// '/'), a time "hh:nn[:ss[.zzz]]" with an optional AM/PM marker, or a date, a
// blank and a time. Blanks around are ignored. Bad text raises EConvertError
// "'<text>' is not a valid date and time" ("... valid date", "... valid
// time").
TDateTime StrToDateTime(StringView s);
bool TryStrToDateTime(StringView s, TDateTime& out);
TDateTime StrToDate(StringView s);
bool TryStrToDate(StringView s, TDateTime& out);
TDateTime StrToTime(StringView s);
bool TryStrToTime(StringView s, TDateTime& out);

}  // namespace jvo
