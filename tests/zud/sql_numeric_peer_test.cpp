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

// The wire forms as the field reads them: for every precision 1..38 and a
// spread of scales, magnitudes at the edges of the precision and of the 4,
// 8, 12 and 16-byte forms, both signs. Python builds the wire bytes (sign
// byte, then the magnitude in the length the precision takes: 5, 9, 13 or 17
// bytes), the packed digits (precision digits, two to a byte, the most
// significant first, a zero half byte after an odd count) and the exact text
// with Decimal; a magnitude of more digits than the precision must raise.
constexpr const char* kWireScript = R"PY(
import sys
from decimal import Decimal, getcontext
getcontext().prec = 100
for line in open(sys.argv[1]):
    prec, scale, sign, mag = map(int, line.split())
    size = 5 if prec <= 9 else 9 if prec <= 19 else 13 if prec <= 28 else 17
    wire = (bytes([sign]) + mag.to_bytes(size - 1, 'little')).hex()
    if mag >= 10 ** prec:
        print(wire, 'overflow')
        continue
    digits = str(mag).rjust(prec, '0') + ('0' if prec % 2 else '')
    packed = bytes(int(digits[i:i + 2], 16) for i in range(0, len(digits), 2)).ljust(32, b'\0').hex()
    value = Decimal(mag).scaleb(-scale) * (-1 if sign == 0 and mag else 1)
    print(wire, packed, format(value, 'f'), 'negative' if sign == 0 and mag else 'positive')
)PY";

TEST(SqlNumericPeer, WireFormsOfEveryPrecisionAgreeWithPythonDecimal) {
  JVO_REQUIRE_PYTHON();
  using u128 = unsigned __int128;
  auto text = [](u128 v) {
    std::string s;
    do {
      s.insert(s.begin(), char('0' + int(v % 10)));
      v /= 10;
    } while (v != 0);
    return s;
  };
  std::mt19937_64 rng(3838);
  std::vector<std::string> lines;
  for (int p = 1; p <= 38; ++p) {
    const int bytes = p <= 9 ? 4 : p <= 19 ? 8 : p <= 28 ? 12 : 16;
    const u128 wireMax = bytes == 16 ? ~u128{0} : (u128{1} << (8 * bytes)) - 1;
    u128 pow = 1;
    for (int k = 0; k < p; ++k) pow *= 10;
    std::vector<u128> mags = {0, 1, 9, 10, 99, pow / 10, pow / 10 - 1, pow - 1, pow, pow + 1,
                              u128{0xFFFFFFFF}, u128{0x100000000}, u128{~uint64_t{0}}, u128{1} << 64,
                              (u128{1} << 96) - 1, u128{1} << 96, ~u128{0}};
    for (int r = 0; r < 6; ++r) mags.push_back((u128{rng()} << 64 | rng()) % pow);
    for (int scale : {0, 1, p / 2, p - 1, p}) {
      if (scale < 0) continue;
      for (u128 mag : mags) {
        if (mag > wireMax) continue;
        for (int sign : {0, 1})
          lines.push_back(std::to_string(p) + " " + std::to_string(scale) + " " + std::to_string(sign) + " " +
                          text(mag));
      }
    }
  }
  const auto answers = test::RunPythonOracle(kWireScript, lines);
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i] + " -> " + answers[i]);
    std::istringstream in(lines[i]), out(answers[i]);
    int p, scale;
    in >> p >> scale;
    std::string wireHex, packedHex, fixed, sign;
    out >> wireHex >> packedHex >> fixed >> sign;
    std::vector<uint8_t> wire;
    for (size_t k = 0; k < wireHex.size(); k += 2) wire.push_back(uint8_t(std::stoi(wireHex.substr(k, 2), nullptr, 16)));
    if (packedHex == "overflow") {
      EXPECT_THROW(NumericBytesToBcd(p, scale, wire.data(), wire.size()), EOverflow);
      continue;
    }
    const TBcd bcd = NumericBytesToBcd(p, scale, wire.data(), wire.size());
    EXPECT_EQ(bcd.Precision, p);
    EXPECT_EQ(bcd.SignSpecialPlaces & 0x3F, scale);
    EXPECT_EQ((bcd.SignSpecialPlaces & 0x80) != 0, sign == "negative");
    std::string packed;
    for (uint8_t b : bcd.Fraction) {
      static const char kHex[] = "0123456789abcdef";
      packed += kHex[b >> 4];
      packed += kHex[b & 15];
    }
    EXPECT_EQ(packed, packedHex);
    EXPECT_EQ(StringToUtf8(BcdToStr(bcd)), fixed);
  }
}

}  // namespace
}  // namespace jvo
