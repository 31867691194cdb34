// Date arithmetic against Python's datetime on random dates and times.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "rtl/datetime.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo {
namespace {

TEST(DateTimePeer, CalendarMatchesPythonDatetime) {
  JVO_REQUIRE_PYTHON();
  std::mt19937_64 rng(42);
  // The bounds are the days 0001-01-01 and 9999-12-31, counted from 1899-12-30 as day 0. The fixed
  // seed makes a failing case repeatable.
  std::uniform_int_distribution<int> day(-693593, 2958465);
  std::uniform_int_distribution<int> ms(0, MSecsPerDay - 1);
  std::vector<std::string> lines;
  std::vector<std::pair<int, int>> cases = {{0, 0}, {-693593, 0}, {2958465, MSecsPerDay - 1}, {-1, 1}, {60, 0}, {59, 0}};
  while (cases.size() < 3000) cases.emplace_back(day(rng), ms(rng));
  for (auto [d, t] : cases) lines.push_back(std::to_string(d) + " " + std::to_string(t));
  // The script's weekday runs from 1 for Sunday to 7 for Saturday. Its total adds one day of
  // milliseconds because 0001-01-01 counts as day 1, not day 0.
  const char* script = R"PY(
import sys
from datetime import datetime, timedelta
base = datetime(1899, 12, 30)
for line in open(sys.argv[1]):
    d, t = map(int, line.split())
    x = base + timedelta(days=d, milliseconds=t)
    total = (x - datetime(1, 1, 1)) // timedelta(milliseconds=1) + 86400000
    print(x.year, x.month, x.day, x.isoweekday() % 7 + 1, f'{x.year:04d}-{x.month:02d}-{x.day:02d} {x.hour:02d}:{x.minute:02d}:{x.second:02d}', total)
)PY";
  const auto answers = test::RunPythonOracle(script, lines);
  // The loop below indexes answers by case number, so a short answer list has to stop the test
  // here.
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::istringstream in(answers[i]);
    int y, m, d, dow;
    std::string date, time;
    int64_t total;
    in >> y >> m >> d >> dow >> date >> time >> total;
    // For days below zero the time is subtracted, not added: day -1 at 06:00 is -1.25, since -0.75
    // would belong to day 0.
    const auto [dayNo, timeMs] = cases[i];
    // A value with the time stored the platform's way for days before 1899-12-30.
    const TDateTime dt = dayNo < 0 ? dayNo - static_cast<double>(timeMs) / MSecsPerDay
                                   : dayNo + static_cast<double>(timeMs) / MSecsPerDay;
    EXPECT_EQ(EncodeDate(y, m, d), dayNo);
    uint16_t yy, mm, dd, ww;
    DecodeDateFully(dt, yy, mm, dd, ww);
    EXPECT_EQ(yy, y);
    EXPECT_EQ(mm, m);
    EXPECT_EQ(dd, d);
    EXPECT_EQ(ww, dow);
    // The stream split the expected text at its blank, so date and time are joined again here.
    EXPECT_EQ(StringToUtf8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", dt)), date + " " + time);
    EXPECT_EQ(DateTimeToMilliseconds(dt), total);
    EXPECT_EQ(MillisecondsToDateTime(total), dt);
  }
}

}  // namespace
}  // namespace jvo
