// SQL numeric conversion against Python's decimal module: random DECIMAL
// values of every precision and scale, their wire magnitude computed by
// Python, read back as TBcd and double and written again as DB_NUMERIC.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "rtl/bcd.h"
#include "support/peers.h"
#include "support/process.h"
#include "rtl/ustring.h"
#include "zud/sql_numeric.h"

namespace jvo {
namespace {

constexpr const char* kScript = R"PY(
import sys
from decimal import Decimal, getcontext
getcontext().prec = 100
for line in open(sys.argv[1]):
    prec, scale, text = line.split()
    prec, scale = int(prec), int(scale)
    d = Decimal(text)
    mag = abs(int(d.scaleb(scale)))
    assert mag < 10 ** prec
    sign = 0 if d < 0 else 1
    fixed = format(abs(d) if d == 0 else d, 'f')
    print(sign, mag.to_bytes(16, 'little').hex(), fixed, repr(float(d)))
)PY";

// A random DECIMAL(p, s) text with exactly s fraction digits; a tenth of
// the values use every digit the precision allows.
std::string RandomDecimal(std::mt19937_64& rng, int& precision, int& scale) {
  std::uniform_int_distribution<int> prec(1, 38), digit(0, 9), coin(0, 1), tenth(0, 9);
  precision = prec(rng);
  scale = std::uniform_int_distribution<int>(0, precision)(rng);
  const int total = tenth(rng) == 0 ? precision : std::uniform_int_distribution<int>(0, precision)(rng);
  std::string digits;
  for (int i = 0; i < total; ++i) digits.push_back(static_cast<char>('0' + digit(rng)));
  if (!digits.empty() && tenth(rng) == 0) digits[0] = '9';
  while (static_cast<int>(digits.size()) < scale + 1) digits.insert(digits.begin(), '0');
  std::string s = coin(rng) ? "-" : "";
  s += digits.substr(0, digits.size() - scale);
  if (scale > 0) s += "." + digits.substr(digits.size() - scale);
  return s;
}

TEST(SqlNumericPeer, TenThousandDecimalsAgreeWithPythonDecimal) {
  JVO_REQUIRE_PYTHON();
  std::mt19937_64 rng(16016);
  struct Value {
    int precision, scale;
    std::string text;
  };
  std::vector<Value> values;
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) {
    Value v;
    v.text = RandomDecimal(rng, v.precision, v.scale);
    lines.push_back(std::to_string(v.precision) + " " + std::to_string(v.scale) + " " + v.text);
    values.push_back(std::move(v));
  }
  const auto answers = test::RunPythonOracle(kScript, lines);
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::istringstream in(answers[i]);
    int sign;
    std::string hex, fixed, dbl;
    in >> sign >> hex >> fixed >> dbl;
    DB_NUMERIC wire;
    wire.precision = static_cast<uint8_t>(values[i].precision);
    wire.scale = static_cast<uint8_t>(values[i].scale);
    wire.sign = static_cast<uint8_t>(sign);
    for (int k = 0; k < 16; ++k) wire.Val[k] = static_cast<uint8_t>(std::stoi(hex.substr(2 * k, 2), nullptr, 16));
    const bool zero = NumericSignificantLength(wire) == 0;

    // Server -> TBcd, exact, at the column's precision and scale.
    TBcd bcd;
    NumericToBcd(bcd, wire);
    if (zero) {
      EXPECT_EQ(StringToUtf8(BcdToStr(bcd)), "0.00");
    } else {
      EXPECT_EQ(bcd.Precision, values[i].precision);
      EXPECT_EQ(StringToUtf8(BcdToStr(bcd)), fixed);
    }
    // Server -> double, correctly rounded.
    EXPECT_EQ(NumericToDouble(wire), std::stod(dbl));
    // Parameter TBcd -> wire: the same magnitude, scale and sign.
    DB_NUMERIC back;
    BcdToNumeric(back, StrToBcd(Utf8ToString(values[i].text)));
    EXPECT_EQ(std::memcmp(back.Val, wire.Val, 16), 0);
    EXPECT_EQ(back.scale, wire.scale);
    if (!zero) {
      EXPECT_EQ(back.sign, wire.sign);
    }
  }
}

}  // namespace
}  // namespace jvo
