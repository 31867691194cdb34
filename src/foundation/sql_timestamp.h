// SQL time stamps: ordering, conversion to UTC and formatting of the
// framework's time-stamp records (TSQLTimeStamp, TSQLTimeStampOffset, which
// live in rtl/sql_timestamp_types.h because Variants carry them).
//
// All functions are reentrant.
#pragma once

#include "rtl/format.h"
#include "rtl/sql_timestamp_types.h"
#include "rtl/ustring.h"

namespace jvo {

// CompareSQLTimeStamps: -1, 0 or 1 as A is earlier than, equal to or later
// than B. Year, Month, Day, Hour, Minute, Second and then Fractions are
// compared in this order as unsigned numbers; the first difference decides.
// Fractions are compared as full 32-bit unsigned values (no wrap-around of a
// 32-bit difference: 0 is earlier than 0xFFFFFFFF).
int CompareSQLTimeStamps(const TSQLTimeStamp& A, const TSQLTimeStamp& B);

// CompareSQLTimeStampOffsets: both converted to UTC (SQLTimeStampOffsetToUTC),
// then the same fields in the same order; the result is the difference
// (A minus B) of the first unequal field, or 0. For Fractions, whose
// difference may not fit an int, the result is -1 or 1. The offsets
// themselves are not compared: one moment written in two zones is equal.
// A date that is not valid raises EConvertError.
int CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& A, const TSQLTimeStampOffset& B);

// SQLTimeStampOffsetToUTC: the same moment in UTC. With both TimeZoneHour and
// TimeZoneMinute 0 the seven fields come back unchanged. Otherwise the
// minutes of the day m = Hour*60 + Minute - TimeZoneHour*60, minus
// TimeZoneMinute when TimeZoneHour > 0, else plus it; the date moves by as
// many days as m lies outside 0..1439 (one day for every real offset).
// Second and Fractions are unchanged. An invalid date (or one moved outside
// the years 1..9999) raises EConvertError.
TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& Value);

// FormatSQLTimeStamp: TimeStamp through the date-time pattern language of
// rtl/datetime_format.h with the given settings; an empty Format is "C".
// A z run of n (at most 7 counted) writes the first n of the nine digits of
// Fractions (nanoseconds, zero-padded): zzz the milliseconds. Never raises.
String FormatSQLTimeStamp(StringView Format, const TSQLTimeStamp& TimeStamp, const TFormatSettings& FormatSettings);

}  // namespace jvo
