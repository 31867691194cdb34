/*
 * Converts between TDateTime values, calendar fields, timestamps, millisecond counts and text.
 * Encoding turns a date into a day number counted from 0001-01-01 and subtracts DateDelta;
 * decoding and formatting pass through SplitDateTime, which rounds to whole milliseconds once and
 * yields day and time together, so the two cannot disagree at midnight. Parsing runs a TextScanner
 * over the input, and the public functions then insist that nothing but blanks remains. Negative
 * values hold the time as a magnitude subtracted from the day, a rule ComposeDateTime and
 * SplitDateTime share.
 */
#include "rtl/datetime.h"

#include <cmath>
#include <ctime>

#include "rtl/datetime_format.h"
#include "rtl/exception.h"
#include "rtl/format.h"

namespace jvo {

namespace {

// Days before each month, row 1 for leap years. The thirteenth entry, the year's length, lets
// December's length be found by subtraction and ends the month search in DayNumberToDate.
constexpr uint16_t kDaysBefore[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Days from 0001-01-01 (day 1) for a valid date.
int32_t DayNumber(uint16_t year, uint16_t month, uint16_t day) {
  // Counts whole years before this one, plus their leap days. For 0001-01-01 y is 0, so the sum is
  // 0 + 0 + 1 = 1.
  const int32_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400 + kDaysBefore[IsLeapYear(year) ? 1 : 0][month - 1] + day;
}

// Inverse of DayNumber for day >= 1 (proleptic Gregorian).
void DayNumberToDate(int32_t dayNo, uint16_t& year, uint16_t& month, uint16_t& day) {
  // Lengths of 1, 4, 100 and 400 years: 365, 1461, 36524 and 146097 days. A century loses one leap
  // day, and the 400-year cycle regains one.
  constexpr int32_t d1 = 365, d4 = d1 * 4 + 1, d100 = d4 * 25 - 1, d400 = d100 * 4 + 1;
  int32_t t = dayNo - 1;
  int32_t y = 1;
  y += (t / d400) * 400;
  t %= d400;
  int32_t i = t / d100;
  int32_t d = t % d100;
  // The last day of a 400-year cycle divides into a fifth century. For t = 146096, i is 4 and d is
  // 0; stepping back gives i = 3, d = 36524, keeping the day in year 400.
  if (i == 4) {
    --i;
    d += d100;
  }
  y += i * 100;
  i = d / d4;
  d %= d4;
  y += i * 4;
  i = d / d1;
  d %= d1;
  // The same correction for the last day of a leap year: d = 1460 gives i = 4, which becomes year
  // index 3 with d = 365, that is December 31.
  if (i == 4) {
    --i;
    d += d1;
  }
  y += i;
  const auto& table = kDaysBefore[IsLeapYear(static_cast<uint16_t>(y)) ? 1 : 0];
  // Here d is the zero-based day of the year. In a leap year d = 59 passes 31 but not 60, so m is
  // 2 and the day is 59 - 31 + 1 = 29.
  int m = 1;
  while (d >= table[m]) ++m;
  year = static_cast<uint16_t>(y);
  month = static_cast<uint16_t>(m);
  day = static_cast<uint16_t>(d - table[m - 1] + 1);
}

// The rounded millisecond count of dt and its day / time split, the way the
// platform does it: the day truncates towards zero, the time is the absolute
// remainder.
bool SplitDateTime(TDateTime dt, int32_t& dayNo, int32_t& timeMs) {
  // A coarse filter with slack at both ends, so that the rounding and the narrowing below work on
  // bounded values; the exact limits are applied to dayNo at the end. A time that rounds up past
  // the last day of 9999 is rejected there.
  if (!(dt >= MinDateTime - 1000000.0 && dt <= MaxDateTime + 1.0)) return false;  // NaN included
  const int64_t ms = std::llround(dt * MSecsPerDay);
  // Example: -1.25 is -108000000 ms, which gives day DateDelta - 1 and 21600000 ms, or 06:00.
  dayNo = static_cast<int32_t>(DateDelta + ms / MSecsPerDay);
  timeMs = static_cast<int32_t>((ms < 0 ? -ms : ms) % MSecsPerDay);
  return dayNo >= 1 && dayNo <= DayNumber(9999, 12, 31);
}

// Inverse of the split: date -1 with time 0.25 gives -1.25, not -0.75.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) { return date < 0 ? date - time : date + time; }

}  // namespace

bool IsLeapYear(uint16_t year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); }

// Subtracts neighbouring table entries: February of a leap year is 60 - 31 = 29.
uint16_t DaysInAMonth(uint16_t year, uint16_t month) {
  if (month < 1 || month > 12) throw EConvertError(u"Invalid month");
  const auto& t = kDaysBefore[IsLeapYear(year) ? 1 : 0];
  return static_cast<uint16_t>(t[month] - t[month - 1]);
}

bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& out) {
  // The month test must come before DaysInAMonth, which throws on a bad month; this function
  // reports failure only by its result.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month)) return false;
  out = static_cast<TDateTime>(DayNumber(year, month, day) - DateDelta);
  return true;
}

TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError(u"Invalid argument to date encode");
  return r;
}

bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& out) {
  if (hour > 23 || min > 59 || sec > 59 || msec > 999) return false;
  // The sum is done in integers and peaks at 86399999, so the single division is the only inexact
  // step.
  out = static_cast<TDateTime>(((hour * 60 + min) * 60 + sec) * 1000 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r)) throw EConvertError(u"Invalid argument to time encode");
  return r;
}

void DecodeDateFully(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dow) {
  int32_t dayNo, timeMs;
  if (!SplitDateTime(dt, dayNo, timeMs)) throw EConvertError(u"Invalid date value");
  DayNumberToDate(dayNo, year, month, day);
  // Sunday is 1 and Saturday 7: day 1 gives 1 % 7 + 1 = 2, Monday.
  dow = static_cast<uint16_t>(dayNo % 7 + 1);  // day 1 (0001-01-01) was a Monday
}

void DecodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day) {
  uint16_t dow;
  DecodeDateFully(dt, year, month, day, dow);
}

int DayOfWeek(TDateTime dt) {
  uint16_t y, m, d, dow;
  DecodeDateFully(dt, y, m, d, dow);
  return dow;
}

void DecodeTime(TDateTime dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec) {
  int32_t dayNo, timeMs;
  if (!SplitDateTime(dt, dayNo, timeMs)) throw EConvertError(u"Invalid date value");
  hour = static_cast<uint16_t>(timeMs / 3600000);
  min = static_cast<uint16_t>(timeMs / 60000 % 60);
  sec = static_cast<uint16_t>(timeMs / 1000 % 60);
  msec = static_cast<uint16_t>(timeMs % 1000);
}

// Cuts towards zero without rounding to milliseconds, so just before midnight it can name an
// earlier day than DecodeDate does.
TDateTime DateOf(TDateTime dt) { return std::trunc(dt); }

TDateTime TimeOf(TDateTime dt) { return std::fabs(dt - std::trunc(dt)); }

TDateTime IncDay(TDateTime dt, int days) {
  // Move the day, keep the time of day (stored with the sign of the value).
  const TDateTime date = std::trunc(dt) + days;
  // Recomposing lets the sign change: -1.25 plus 2 days is date 1 with time 0.25, so 1.25, still
  // 06:00.
  return ComposeDateTime(date, TimeOf(dt));
}

TTimeStamp DateTimeToTimeStamp(TDateTime dt) {
  TTimeStamp ts;
  if (!SplitDateTime(dt, ts.Date, ts.Time)) throw EConvertError(u"Invalid date value");
  return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  // Time must be a non-negative part of one day, since ComposeDateTime picks the sign from the
  // date alone.
  if (ts.Time < 0 || ts.Time >= MSecsPerDay || ts.Date < 1) {
    throw EConvertError(u"'" + IntToStr(ts.Date) + u"." + IntToStr(ts.Time) + u"' is not a valid timestamp");
  }
  return ComposeDateTime(static_cast<TDateTime>(ts.Date - DateDelta), static_cast<TDateTime>(ts.Time) / MSecsPerDay);
}

// Widened before multiplying, because present-day day numbers times the milliseconds of a day far
// exceed 32 bits.
int64_t TimeStampToMSecs(const TTimeStamp& ts) { return static_cast<int64_t>(ts.Date) * MSecsPerDay + ts.Time; }

// Does no checking itself. A count below one day yields Date 0, which TimeStampToDateTime refuses.
TTimeStamp MSecsToTimeStamp(int64_t msecs) {
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(msecs / MSecsPerDay);
  ts.Time = static_cast<int32_t>(msecs % MSecsPerDay);
  return ts;
}

// The count starts one day before 0001-01-01, as that date is day 1; it is not a Unix time.
int64_t DateTimeToMilliseconds(TDateTime dt) { return TimeStampToMSecs(DateTimeToTimeStamp(dt)); }

TDateTime MillisecondsToDateTime(int64_t msecs) { return TimeStampToDateTime(MSecsToTimeStamp(msecs)); }

// Local wall-clock time, cut to the millisecond. A leap second reported as 60 is held at 59,
// because EncodeTime would throw on it.
TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  return EncodeDate(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                    static_cast<uint16_t>(local.tm_mday)) +
         EncodeTime(static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min),
                    static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec),
                    static_cast<uint16_t>(ts.tv_nsec / 1000000));
}

TDateTime NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Days and milliseconds since 1970-01-01 00:00 UTC (before it: none).
  const int64_t ms = ts.tv_sec < 0 ? 0 : int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return TDateTime(UnixDateDelta + ms / MSecsPerDay) + TDateTime(ms % MSecsPerDay) / MSecsPerDay;
}

// --- text ------------------------------------------------------------------

String FormatDateTime(StringView format, TDateTime dt, const TFormatSettings& fs) {
  // Fields come from one split, so a time that rounds up to midnight also shows the next date.
  TDateTimeFields f;
  int32_t dayNo, timeMs;
  if (!SplitDateTime(dt, dayNo, timeMs)) throw EConvertError(u"Invalid date value");
  DayNumberToDate(dayNo, f.Year, f.Month, f.Day);
  f.Hour = static_cast<uint16_t>(timeMs / 3600000);
  f.Minute = static_cast<uint16_t>(timeMs / 60000 % 60);
  f.Second = static_cast<uint16_t>(timeMs / 1000 % 60);
  f.Fractions = static_cast<uint32_t>(timeMs % 1000);
  return FormatDateTimeFields(format, f, fs, TFractionStyle::Milliseconds);
}

String FormatDateTime(StringView format, TDateTime dt) { return FormatDateTime(format, dt, DefaultFormatSettings()); }

String DateTimeToStr(TDateTime dt) { return FormatDateTime(u"c", dt); }

String DateToStr(TDateTime dt) { return FormatDateTime(u"ddddd", dt); }

String TimeToStr(TDateTime dt) { return FormatDateTime(u"tt", dt); }

namespace {

// Cursor over a text view that must outlive it. A failed Take or TakeText leaves the position
// alone, but a failed ScanDate or ScanTime may leave it advanced.
class TextScanner {
 public:
  explicit TextScanner(StringView s) : FText(s) {}
  void SkipBlanks() {
    while (FPos < FText.size() && (FText[FPos] == u' ' || FText[FPos] == u'\t')) ++FPos;
  }
  bool AtEnd() const { return FPos >= FText.size(); }
  char16_t Peek() const { return AtEnd() ? 0 : FText[FPos]; }
  bool Take(char16_t c) {
    if (Peek() != c) return false;
    ++FPos;
    return true;
  }
  // Number: 1..maxDigits decimal digits.
  bool Number(int maxDigits, int& value, int* digits = nullptr) {
    int n = 0;
    value = 0;
    // Stops at maxDigits and leaves further digits unread: with a limit of 2, "123" yields 12 and
    // the 3 makes the caller's next test fail.
    while (!AtEnd() && FText[FPos] >= u'0' && FText[FPos] <= u'9' && n < maxDigits) {
      value = value * 10 + (FText[FPos] - u'0');
      ++FPos;
      ++n;
    }
    if (digits) *digits = n;
    return n > 0;
  }
  bool TakeText(StringView word) {
    // An empty word never matches, so an unset AM or PM string cannot succeed without consuming
    // text.
    if (word.empty() || FText.size() - FPos < word.size()) return false;
    if (CompareText(FText.substr(FPos, word.size()), word) != 0) return false;
    FPos += word.size();
    return true;
  }
  size_t Pos() const { return FPos; }
  void SetPos(size_t p) { FPos = p; }

 private:
  StringView FText;
  size_t FPos = 0;
};

bool ScanDate(TextScanner& sc, TDateTime& out) {
  const TFormatSettings& fs = DefaultFormatSettings();
  int y, m, d;
  if (!sc.Number(4, y)) return false;
  // The order is year, month, day, and the first separator must be repeated: "2024/01/05" passes,
  // while mixing two separators fails. Short years are taken literally, so "24" means year 24.
  const char16_t sep = sc.Peek();
  if (sep != fs.DateSeparator && sep != u'/') return false;
  sc.Take(sep);
  if (!sc.Number(2, m) || !sc.Take(sep) || !sc.Number(2, d)) return false;
  return TryEncodeDate(static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d), out);
}

bool ScanTime(TextScanner& sc, TDateTime& out) {
  const TFormatSettings& fs = DefaultFormatSettings();
  int h, n, s = 0, z = 0;
  if (!sc.Number(2, h) || !sc.Take(fs.TimeSeparator) || !sc.Number(2, n)) return false;
  if (sc.Take(fs.TimeSeparator)) {
    if (!sc.Number(2, s)) return false;
    if (sc.Take(fs.DecimalSeparator)) {
      int digits;
      // Scales a short fraction to milliseconds: ".5" reads 5 with digits 1 and is multiplied by
      // ten twice, giving 500. A fourth digit stays unread and fails the callers' end test.
      if (!sc.Number(3, z, &digits)) return false;
      while (digits++ < 3) z *= 10;
    }
  }
  sc.SkipBlanks();
  const bool am = sc.TakeText(fs.TimeAMString) || sc.TakeText(u"AM");
  const bool pm = !am && (sc.TakeText(fs.TimePMString) || sc.TakeText(u"PM"));
  if (am || pm) {
    // With a marker the hour must be 1 to 12: 12 AM becomes 0, 12 PM stays 12, 1 PM becomes 13.
    // Without one, TryEncodeTime limits the hour to 23.
    if (h < 1 || h > 12) return false;
    if (am && h == 12) h = 0;
    if (pm && h != 12) h += 12;
  }
  return TryEncodeTime(static_cast<uint16_t>(h), static_cast<uint16_t>(n), static_cast<uint16_t>(s),
                       static_cast<uint16_t>(z), out);
}

}  // namespace

// ScanDate stores its result before the trailing text is checked, so out has meaning only when
// true is returned.
bool TryStrToDate(StringView s, TDateTime& out) {
  TextScanner sc(s);
  sc.SkipBlanks();
  if (!ScanDate(sc, out)) return false;
  sc.SkipBlanks();
  return sc.AtEnd();
}

bool TryStrToTime(StringView s, TDateTime& out) {
  TextScanner sc(s);
  sc.SkipBlanks();
  if (!ScanTime(sc, out)) return false;
  sc.SkipBlanks();
  return sc.AtEnd();
}

bool TryStrToDateTime(StringView s, TDateTime& out) {
  TextScanner sc(s);
  sc.SkipBlanks();
  // Kept because a failed date attempt consumes digits: "12:30" loses its 12 to the year before
  // the separator test fails.
  const size_t start = sc.Pos();
  TDateTime date = 0, time = 0;
  if (ScanDate(sc, date)) {
    sc.SkipBlanks();
    // A date alone is accepted and means midnight, but anything after it must be a full time.
    if (!sc.AtEnd() && !ScanTime(sc, time)) return false;
  } else {
    sc.SetPos(start);
    if (!ScanTime(sc, time)) return false;
  }
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  // A time alone leaves date at 0, giving a plain fraction of a day. Unlike in TryStrToDate, out
  // is written only on success.
  out = ComposeDateTime(date, time);
  return true;
}

TDateTime StrToDate(StringView s) {
  TDateTime r;
  if (!TryStrToDate(s, r)) throw EConvertError(u"'" + String(s) + u"' is not a valid date");
  return r;
}

TDateTime StrToTime(StringView s) {
  TDateTime r;
  if (!TryStrToTime(s, r)) throw EConvertError(u"'" + String(s) + u"' is not a valid time");
  return r;
}

TDateTime StrToDateTime(StringView s) {
  TDateTime r;
  if (!TryStrToDateTime(s, r)) throw EConvertError(u"'" + String(s) + u"' is not a valid date and time");
  return r;
}

}  // namespace jvo
