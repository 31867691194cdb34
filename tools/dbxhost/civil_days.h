// The calendar of the framework's date values: day numbers counted from
// 0001-01-01 = day 1, in the proleptic Gregorian calendar. Header-only, for
// the hosts of the driver library (they link no internal library).
#pragma once

#include <cstdint>

namespace dbxhost {

// CivilFromDays: the year, month and day of a day number.
inline void CivilFromDays(int64_t day, int& y, int& m, int& d) {
  const int64_t z = day - 719163 + 719468;  // days from 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// DaysFromCivil: the day number of a date (the inverse of CivilFromDays).
inline int32_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return int32_t(era * 146097 + doe - 719468 + 719163);
}

}  // namespace dbxhost
