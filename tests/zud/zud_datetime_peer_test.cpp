// Day numbers against Python's datetime.date: every day from 0001-01-01 to
// 9999-12-31 read as a calendar date, judged by the first day of each month
// as Python's proleptic Gregorian calendar places it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peers.h"
#include "support/process.h"
#include "zud/zud_datetime.h"

namespace jvo {
namespace {

constexpr const char* kMonthStarts = R"PY(
import sys
from datetime import date
for line in open(sys.argv[1]):
    y, m = map(int, line.split())
    print(date(y, m, 1).toordinal() - 1)
)PY";

TEST(ZudDateTimePeer, EveryDayOfTheRangeAgreesWithPythonDate) {
  JVO_REQUIRE_PYTHON();
  std::vector<std::string> months;
  for (int y = 1; y <= 9999; ++y)
    for (int m = 1; m <= 12; ++m) months.push_back(std::to_string(y) + " " + std::to_string(m));
  const auto starts = test::RunPythonOracle(kMonthStarts, months);
  ASSERT_EQ(starts.size(), months.size());
  std::vector<int32_t> first(starts.size() + 1);
  for (size_t i = 0; i < starts.size(); ++i) first[i] = std::stoi(starts[i]);
  first.back() = kZudMaxDay + 1;
  ASSERT_EQ(first.front(), 0);

  // Each day is checked whole; a failure reports the first few.
  int failures = 0;
  for (size_t i = 0; i < months.size() && failures < 10; ++i) {
    const uint16_t year = static_cast<uint16_t>(i / 12 + 1), month = static_cast<uint16_t>(i % 12 + 1);
    for (int32_t day = first[i]; day < first[i + 1]; ++day) {
      uint16_t y = 0, m = 0, d = 0;
      ZudDayToDate(day, y, m, d);
      const int expectedDay = day - first[i] + 1;
      if (y != year || m != month || d != expectedDay || DateToZudDay(year, month, uint16_t(expectedDay)) != day) {
        ADD_FAILURE() << "day " << day << ": " << y << "-" << m << "-" << d << ", Python: " << year << "-" << month
                      << "-" << expectedDay;
        if (++failures == 10) break;
      }
    }
  }
}

}  // namespace
}  // namespace jvo
