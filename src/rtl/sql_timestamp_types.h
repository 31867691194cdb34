// TSQLTimeStamp and TSQLTimeStampOffset: the framework's SQL time-stamp
// records. They live in the runtime layer because Variants carry them; the
// operations on them (ordering, conversion to UTC, formatting) are in
// foundation/sql_timestamp.h.
#pragma once

#include <cstdint>

namespace jvo {

// TSQLTimeStamp (16 bytes): a calendar date and a time of day. Fractions is
// the fraction of the second in nanoseconds (0..999,999,999) throughout the
// library and at its interface, so that the 100-nanosecond steps of the
// server's datetime2 and datetimeoffset survive; values that come from a
// TDateTime carry whole milliseconds.
struct TSQLTimeStamp {
  uint16_t Year = 0;
  uint16_t Month = 0;   // 1..12
  uint16_t Day = 0;     // 1..31
  uint16_t Hour = 0;    // 0..23
  uint16_t Minute = 0;  // 0..59
  uint16_t Second = 0;  // 0..59
  uint32_t Fractions = 0;
};
static_assert(sizeof(TSQLTimeStamp) == 16, "TSQLTimeStamp is 16 bytes");

// Fractions per second and per millisecond.
constexpr uint32_t kStampFractionsPerSecond = 1000000000;
constexpr uint32_t kStampFractionsPerMs = 1000000;

// TSQLTimeStampOffset (20 bytes): the same seven fields, then the offset of
// the local time from UTC. The sign of the offset is the sign of
// TimeZoneHour; when TimeZoneHour is 0 or negative the minutes count as
// negative, otherwise as positive.
struct TSQLTimeStampOffset {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;
  int16_t TimeZoneHour = 0;
  int16_t TimeZoneMinute = 0;
};
static_assert(sizeof(TSQLTimeStampOffset) == 20, "TSQLTimeStampOffset is 20 bytes");

// AssignStampFields: copies the seven fields that the time-stamp records
// (and TDateTimeFields) share: the date, the time of day and Fractions. The
// destination's other fields (the offset) keep their values.
template <class To, class From>
void AssignStampFields(To& to, const From& from) {
  to.Year = from.Year;
  to.Month = from.Month;
  to.Day = from.Day;
  to.Hour = from.Hour;
  to.Minute = from.Minute;
  to.Second = from.Second;
  to.Fractions = from.Fractions;
}

}  // namespace jvo
