// Date and time values of the ZUD protocol.
//
// Wire forms (all little-endian):
//   DATETIME        4-byte signed days since 1900-01-01, 4-byte signed ticks of
//                   1/300 s; SMALLDATETIME 2-byte days since 1900-01-01 and
//                   2-byte minutes.
//   DATE            3-byte days since 0001-01-01 (no length byte in the type
//                   information).
//   TIME(s)         the time of day in units of 10^-s seconds, 3 to 5 bytes.
//   DATETIME2(s)    TIME(s) followed by DATE.
//   DATETIMEOFFSET  DATETIME2 of the UTC moment followed by the 2-byte signed
//                   offset in minutes (-840..840).
// (MS-TDS 2.2.5.5.1.8 and 2.2.5.4.2.)
//
// Decoded values count milliseconds, rounded half up; a time that rounds to
// 24:00 becomes midnight of the next day, except on 9999-12-31, where it
// stays at 23:59:59.999 (a TIME alone, which has no day to move to, too).
// DATETIMEOFFSET values decode to the local time of their offset (UTC
// 08:00 with +02:00 reads as 10:00 +02:00), and encode the other way.
//
// Every decoder checks size, scale and ranges first and raises
// jvo::Exception "Packet reading error: ..." for a value no server sends.
// The functions keep no state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/datetime.h"
#include "rtl/sql_timestamp_types.h"

namespace jvo {

constexpr int32_t kZudDayToDateTime = 693593;  // ZUD day d is TDateTime d - 693593
constexpr int32_t kZudMaxDay = 3652058;        // 9999-12-31

// ZudDayToDate / DateToZudDay: ZUD day numbers (0 = 0001-01-01) and calendar
// dates. ZudDayToDate takes days 0..kZudMaxDay (another day gives no
// meaningful date); DateToZudDay raises EConvertError for a date that is not
// valid.
void ZudDayToDate(int32_t day, uint16_t& year, uint16_t& month, uint16_t& dayOfMonth);
int32_t DateToZudDay(uint16_t year, uint16_t month, uint16_t dayOfMonth);

// DecodeTimeOfDay: ticks of 10^-scale seconds (scale 0..7) split exactly
// into Hour, Minute, Second and Fractions (nanoseconds). Ticks of a day or
// more, or a scale outside 0..7, raise.
void DecodeTimeOfDay(uint64_t ticks, int scale, TSQLTimeStamp& ts);

// DecodeDateTimeFloat: the value of one of the date-time types as a
// TDateTime (days from 1899-12-30; before it the fraction still counts
// forwards from midnight). type: 0x28 DATE, 0x29 TIME, 0x2A DATETIME2,
// 0x2B DATETIMEOFFSET (local time), 0x3A/0x3D/0x6F DATETIME by size.
TDateTime DecodeDateTimeFloat(uint8_t type, int scale, const uint8_t* data, size_t size);
// DecodeDateTimeStamp: the same value as a time stamp, exactly (Fractions in
// nanoseconds: the 100-ns steps of TIME, DATETIME2 and DATETIMEOFFSET, the
// milliseconds of DATETIME); TIME gets the date 1899-12-30. DATETIMEOFFSET
// gives its local time.
void DecodeDateTimeStamp(uint8_t type, int scale, const uint8_t* data, size_t size, TSQLTimeStamp& ts);
// DecodeDateTimeOffset: a DATETIMEOFFSET value of size 8..10 as the local
// time of its offset; the offset is split as the record expects it (the sign
// in TimeZoneHour, see OffsetMinutesOf).
void DecodeDateTimeOffset(int scale, size_t size, const uint8_t* data, TSQLTimeStampOffset& ts);

// OffsetMinutesOf: the offset a record stands for, as the rest of the
// library reads it: TimeZoneHour*60 plus TimeZoneMinute when TimeZoneHour is
// positive, minus it otherwise. SetOffsetMinutes writes an offset so that
// OffsetMinutesOf gives it back (-90 is -1 h 30 min; +30 is 0 h -30 min).
int OffsetMinutesOf(const TSQLTimeStampOffset& ts);
void SetOffsetMinutes(TSQLTimeStampOffset& ts, int minutes);

// EncodeDateTime2: the DATETIME2(scale) bytes of a time stamp (Fractions in
// nanoseconds), DateTime2LengthByScale[scale] of them, written to dest;
// returns the count. The fraction is rounded half up to the scale; a
// round-up carries into the next second and day, and on 9999-12-31 stops at
// the largest value of the scale. An invalid date or time, Fractions of a
// second or more, or a scale outside 0..7 raise EConvertError.
size_t EncodeDateTime2(const TSQLTimeStamp& ts, int scale, uint8_t* dest);
// EncodeDateTimeOffset: the DATETIMEOFFSET(scale) bytes (UTC moment and
// offset) of a local time stamp with its offset; returns the count. An
// offset outside -840..840 minutes, or a UTC moment outside the years
// 1..9999, raises EConvertError.
size_t EncodeDateTimeOffset(const TSQLTimeStampOffset& ts, int scale, uint8_t* dest);

}  // namespace jvo
