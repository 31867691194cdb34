// FormatDateTimeFields: the platform's date-time pattern language over the
// fields of a date and time. FormatDateTime (TDateTime) and the SQL
// time-stamp formatter both run on it.
//
// The pattern is read left to right; letters are case-insensitive and a
// repeated letter is one run:
//   "text" 'text'  the text (an unclosed quote runs to the end)
//   /  :           DateSeparator / TimeSeparator (nothing when it is 0)
//   c              ShortDateFormat, then " " + LongTimeFormat unless the time
//                  (hour, minute, second, fractions) is all zero
//   d dd           day; ddd/dddd short/long day name; ddddd ShortDateFormat;
//                  dddddd+ LongDateFormat
//   e..            era year (Year - era offset) with exactly n digits (no era:
//                  the plain Year); g.. era name (nothing without an era)
//   h hh           hour (12-hour clock when an am/pm marker applies, see below)
//   m mm           month (minutes when it follows an h run: then as n);
//                  mmm/mmmm+ short/long month name
//   n nn           minute; s ss second
//   t / tt+        ShortTimeFormat / LongTimeFormat
//   y yy           Year mod 100 (2 digits); yyy+ Year with at least 4 digits
//   z..            fractions (see TFractionStyle)
//   am/pm a/p      the marker's own text, case as written; ampm: TimeAMString/
//                  TimePMString; aaa/aaaa short/long day name
//   anything else  itself; a surrogate pair is copied and resets the m-after-h
//                  memory
// An h run is on the 12-hour clock when a marker appeared earlier in the
// pattern or when, scanning on (skipping quoted text), the first a or h letter
// met starts a marker. Named formats nest at most two levels; a third level
// writes nothing. The output has no length limit. Never raises: fields out of
// range are written as numbers, and month/day names out of range as nothing.
#pragma once

#include <cstdint>

#include "rtl/format.h"
#include "rtl/ustring.h"

namespace jvo {

struct TDateTimeFields {
  uint16_t Year = 0, Month = 0, Day = 0;
  uint16_t Hour = 0, Minute = 0, Second = 0;
  uint32_t Fractions = 0;
};

enum class TFractionStyle {
  // z run of n: milliseconds with at least min(n, 3) digits (z: 0-999,
  // zzz: 000-999).
  Milliseconds,
  // z run of n (counted up to 7): the first n of the nine digits of
  // Fractions in nanoseconds (zzz: milliseconds, zzzzzzz: 100 ns steps).
  SQLFractions,
};

String FormatDateTimeFields(StringView format, const TDateTimeFields& fields, const TFormatSettings& fs,
                            TFractionStyle style);

}  // namespace jvo
