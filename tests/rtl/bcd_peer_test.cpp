// BCD arithmetic against Python's decimal module on random values.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "rtl/bcd.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo {
namespace {

// Builds an optional sign, up to 30 integer digits and up to 30 fraction digits. Leading zeros and
// negative zero can occur: no integer digits, no fraction and a minus sign give "-0". The added
// '0' keeps a digit before the point.
std::string RandomDecimal(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> intLen(0, 30), fracLen(0, 30), digit(0, 9), coin(0, 1);
  std::string s = coin(rng) ? "-" : "";
  const int il = intLen(rng), fl = fracLen(rng);
  for (int i = 0; i < il; ++i) s.push_back(static_cast<char>('0' + digit(rng)));
  if (il == 0) s.push_back('0');
  if (fl > 0) {
    s.push_back('.');
    for (int i = 0; i < fl; ++i) s.push_back(static_cast<char>('0' + digit(rng)));
  }
  return s;
}

// Precision 200 keeps sums and differences exact, as operands of at most 30+30 digits need no more
// than 61. fixed() drops the sign of a zero but keeps trailing zeros, so "-0.00" becomes "0.00".
// The integer is rounded half to even before its range check: 2.5 gives 2, 3.5 gives 4.
constexpr const char* kScript = R"PY(
import sys
from decimal import Decimal, getcontext, ROUND_HALF_EVEN
getcontext().prec = 200
def fixed(d):
    if d == 0:
        d = abs(d)
    return format(d, 'f')
for line in open(sys.argv[1]):
    a, b = line.split()
    x, y = Decimal(a), Decimal(b)
    cmp = (x > y) - (x < y)
    q = x.quantize(Decimal(1), rounding=ROUND_HALF_EVEN)
    i64 = str(int(q)) if -2**63 <= q < 2**63 else 'range'
    print(fixed(x + y), fixed(x - y), cmp, fixed(x), repr(float(x)), i64)
)PY";

TEST(BcdPeer, ArithmeticMatchesPythonDecimal) {
  JVO_REQUIRE_PYTHON();
  std::mt19937_64 rng(20261212);
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 2000; ++i) {
    auto a = RandomDecimal(rng), b = RandomDecimal(rng);
    if (i % 10 == 0) b = a;  // equal values take the compare's equal path
    pairs.emplace_back(a, b);
    lines.push_back(a + " " + b);
  }
  // All pairs go to the script in one batch, and answers are matched to them by index, so the
  // counts must agree before the loop.
  const auto answers = test::RunPythonOracle(kScript, lines);
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::istringstream in(answers[i]);
    std::string sum, diff, x, dbl, i64;
    int cmp;
    in >> sum >> diff >> cmp >> x >> dbl >> i64;
    const TBcd a = StrToBcd(AsciiToString(pairs[i].first));
    const TBcd b = StrToBcd(AsciiToString(pairs[i].second));
    EXPECT_EQ(StringToUtf8(BcdToStr(BcdAdd(a, b))), sum);
    EXPECT_EQ(StringToUtf8(BcdToStr(BcdSubtract(a, b))), diff);
    EXPECT_EQ(BcdCompare(a, b), cmp);
    EXPECT_EQ(StringToUtf8(BcdToStr(a)), x);
    // Python's repr yields digits that read back as the same double, so exact equality is the
    // right comparison.
    EXPECT_EQ(BcdToDouble(a), std::stod(dbl));
    if (i64 == "range") {
      EXPECT_THROW(BcdToInt64(a), ERangeError);
    } else {
      EXPECT_EQ(BcdToInt64(a), std::stoll(i64));
    }
  }
}

TEST(BcdPeer, DoubleToBcdIsShortestRoundTrip) {
  JVO_REQUIRE_PYTHON();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> exp(-20, 40);
  std::vector<std::string> lines;
  std::vector<double> values;
  for (int i = 0; i < 1000; ++i) {
    const double d = std::ldexp(mant(rng), exp(rng));
    values.push_back(d);
    char buf[64];
    // Seventeen significant digits identify a double uniquely, so Python parses back exactly the
    // value held in values.
    snprintf(buf, sizeof buf, "%.17g", d);
    lines.push_back(buf);
  }
  // repr picks the shortest digits that round-trip: 0.1 arrives as 0.10000000000000001 and leaves
  // as 0.1. Formatting with 'f' then avoids an exponent for small values.
  const char* script = R"PY(
import sys
from decimal import Decimal
for line in open(sys.argv[1]):
    d = Decimal(repr(float(line)))
    print(format(abs(d) if d == 0 else d, 'f'))
)PY";
  const auto answers = test::RunPythonOracle(script, lines);
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(StringToUtf8(BcdToStr(DoubleToBcd(values[i]))), answers[i]) << lines[i];
  }
}

}  // namespace
}  // namespace jvo
