// SQL numeric conversion: DB_NUMERIC <-> TBcd and double, money values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "rtl/bcd.h"
#include "rtl/ustring.h"
#include "zud/sql_numeric.h"

namespace jvo {
namespace {

// Splits the magnitude into Val with the least significant byte first, so 12345 (0x3039) becomes
// 0x39, 0x30. Nothing checks that the magnitude fits the precision, which lets the overflow tests
// build values that no column could hold.
DB_NUMERIC Num(int precision, int scale, int sign, unsigned __int128 magnitude) {
  DB_NUMERIC n;
  n.precision = static_cast<uint8_t>(precision);
  n.scale = static_cast<uint8_t>(scale);
  n.sign = static_cast<uint8_t>(sign);
  for (int i = 0; i < 16; ++i) n.Val[i] = static_cast<uint8_t>(magnitude >> (8 * i));
  return n;
}

std::string Text(const TBcd& b) { return StringToUtf8(BcdToStr(b)); }

// Digits are right-aligned to the precision and then packed two to a byte from the high half: 45
// at precision 7 is 0000045, giving 00 00 04 50. The places byte holds the scale in its low bits
// and 0x80 for a negative value.
TEST(SqlNumeric, NumericToBcdPlacesDigitsAtThePrecision) {
  struct Case {
    DB_NUMERIC n;
    int precision, places;
    std::vector<uint8_t> fraction;  // leading bytes; the rest must be 0
  } cases[] = {
      {Num(5, 2, 1, 12345), 5, 0x02, {0x12, 0x34, 0x50}},
      {Num(5, 2, 0, 12345), 5, 0x82, {0x12, 0x34, 0x50}},
      {Num(4, 0, 1, 1234), 4, 0x00, {0x12, 0x34}},
      {Num(7, 3, 1, 45), 7, 0x03, {0x00, 0x00, 0x04, 0x50}},
      {Num(0, 0, 0, 0), 8, 0x02, {}},  // zero: always 8 digits, 2 places, positive
      {Num(38, 10, 0, 0), 8, 0x02, {}},
      {Num(1, 0, 1, 9), 1, 0x00, {0x90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.n.precision) << "," << int(c.n.scale));
    TBcd b;
    NumericToBcd(b, c.n);
    EXPECT_EQ(b.Precision, c.precision);
    EXPECT_EQ(b.SignSpecialPlaces, c.places);
    // Compares all 32 bytes, so a stray digit past the expected ones fails too.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(b.Fraction[i], i < c.fraction.size() ? c.fraction[i] : 0) << i;
  }
  // 38 digits at the top of the range.
  unsigned __int128 max38 = 0;
  for (int i = 0; i < 38; ++i) max38 = max38 * 10 + 9;
  TBcd b;
  NumericToBcd(b, Num(38, 38, 0, max38));
  EXPECT_EQ(Text(b), "-0." + std::string(38, '9'));
}

// The four failures differ: five digits at precision 3, one digit at precision 0, a scale above
// the precision, and a precision above the 64 digits that 32 packed bytes can hold.
TEST(SqlNumeric, NumericToBcdRaisesInsteadOfDroppingDigits) {
  TBcd b;
  EXPECT_THROW(NumericToBcd(b, Num(3, 0, 1, 12345)), EOverflow);
  EXPECT_THROW(NumericToBcd(b, Num(0, 0, 1, 1)), EOverflow);
  EXPECT_THROW(NumericToBcd(b, Num(5, 6, 1, 1)), EOverflow);
  EXPECT_THROW(NumericToBcd(b, Num(65, 0, 1, 1)), EOverflow);
  // 2^128 - 1 has 39 digits: it fits a precision of 39.
  NumericToBcd(b, Num(39, 0, 1, ~static_cast<unsigned __int128>(0)));
  EXPECT_EQ(Text(b), "340282366920938463463374607431768211455");
}

TEST(SqlNumeric, NumericToDoubleIsCorrectlyRounded) {
  unsigned __int128 e37 = 1;
  for (int i = 0; i < 37; ++i) e37 *= 10;
  EXPECT_EQ(NumericToDouble(Num(5, 2, 1, 12345)), 123.45);
  EXPECT_EQ(NumericToDouble(Num(5, 2, 0, 12345)), -123.45);
  EXPECT_EQ(NumericToDouble(Num(5, 2, 2, 12345)), 123.45);  // any non-zero sign byte is positive
  EXPECT_EQ(NumericToDouble(Num(38, 0, 1, e37)), 1e37);
  // 1e-37 is far below the spacing of doubles near 1, so the nearest double is exactly 1.
  EXPECT_EQ(NumericToDouble(Num(38, 37, 1, e37 + 1)), 1.0000000000000000000000000000000000001);
  EXPECT_EQ(NumericToDouble(Num(38, 38, 1, 1)), 1e-38);
  // The input is 2^53 + 1, halfway between two doubles.
  EXPECT_EQ(NumericToDouble(Num(19, 0, 1, 9007199254740993ULL)), 9007199254740992.0);  // ties to even
  const double zero = NumericToDouble(Num(10, 2, 0, 0));
  EXPECT_EQ(zero, 0.0);
  // -0.0 == 0.0 holds, so only the sign bit shows that a zero with sign byte 0 did not become
  // negative zero.
  EXPECT_FALSE(std::signbit(zero));
}

TEST(SqlNumeric, BcdToNumeric) {
  struct Case {
    const char16_t* text;
    int precision, scale, sign;
    unsigned __int128 magnitude;
  } cases[] = {
      {u"-123.45", 5, 2, 0, 12345},
      {u"0", 1, 0, 1, 0},
      {u"0.001", 3, 3, 1, 1},
      {u"99999999999999999999999999999999999999", 38, 0, 1, 0},
  };
  unsigned __int128 max38 = 0;
  for (int i = 0; i < 38; ++i) max38 = max38 * 10 + 9;
  // C++ has no 128-bit integer literal, so the table holds 0 here until the computed value
  // replaces it.
  cases[3].magnitude = max38;
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.text));
    DB_NUMERIC n;
    BcdToNumeric(n, StrToBcd(c.text));
    EXPECT_EQ(n.precision, c.precision);
    EXPECT_EQ(n.scale, c.scale);
    EXPECT_EQ(n.sign, c.sign);
    const DB_NUMERIC expected = Num(c.precision, c.scale, c.sign, c.magnitude);
    EXPECT_EQ(std::memcmp(n.Val, expected.Val, 16), 0);
    TBcd back;
    NumericToBcd(back, n);
    if (c.magnitude != 0) {
      EXPECT_EQ(BcdCompare(back, StrToBcd(c.text)), 0);
    }
  }
  const TBcd b = StrToBcd(u"-123.45");
  DB_NUMERIC n;
  BcdToNumeric(n, b);
  // 12345 is 0x3039, stored low byte first.
  EXPECT_EQ(n.Val[0], 0x39);
  EXPECT_EQ(n.Val[1], 0x30);
  EXPECT_EQ(n.Val[2], 0x00);

  // 2^128 - 1 (39 digits) still fits; 2^128 does not, and Num stays untouched.
  BcdToNumeric(n, StrToBcd(u"340282366920938463463374607431768211455"));
  EXPECT_EQ(NumericSignificantLength(n), 16);
  DB_NUMERIC untouched = Num(3, 1, 1, 7);
  try {
    BcdToNumeric(untouched, StrToBcd(u"340282366920938463463374607431768211456"));
    ADD_FAILURE() << "no overflow";
  } catch (const Exception& e) {
    // The message is checked as well as the type, hence the try block instead of EXPECT_THROW.
    EXPECT_STREQ(e.what(), "Numeric overflow");
  }
  EXPECT_EQ(untouched.precision, 3);
  EXPECT_EQ(untouched.Val[0], 7);
}

TEST(SqlNumeric, WireBytesAndMoney) {
  // DECIMAL(18,4) 12.3456 as sent: sign 1, magnitude 123456 in 8 bytes.
  const uint8_t dec[] = {0x01, 0x40, 0xE2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Text(NumericBytesToBcd(18, 4, dec, sizeof dec)), "12.3456");
  EXPECT_EQ(NumericBytesToDouble(18, 4, dec, sizeof dec), 12.3456);
  const uint8_t zero[] = {0x00, 0, 0, 0, 0};
  // Unlike NumericToBcd, which turns any zero into 8 digits with 2 places, this path keeps the
  // column's precision and scale.
  const TBcd z = NumericBytesToBcd(9, 3, zero, sizeof zero);
  EXPECT_EQ(z.Precision, 9);
  EXPECT_EQ(Text(z), "0.000");
  // Length 0 lacks even the sign byte; the 18 bytes below are one more than a sign and 16
  // magnitude bytes.
  EXPECT_THROW(MakeNumeric(18, 4, dec, 0), Exception);
  uint8_t big[18] = {1};
  EXPECT_THROW(MakeNumeric(38, 0, big, 18), Exception);
  // Type info the server never sends: more than 38 digits, a scale beyond
  // the precision, no digits at all.
  for (const auto& [precision, scale] : {std::pair{39, 0}, {64, 18}, {55, 64}, {10, 11}, {0, 0}}) {
    // Stricter than NumericToBcd, which accepts precision 39 above.
    EXPECT_THROW(NumericBytesToBcd(precision, scale, dec, sizeof dec), Exception) << precision << "," << scale;
  }
  EXPECT_EQ(Text(NumericBytesToBcd(38, 38, zero, sizeof zero)), "0." + std::string(38, '0'));
  // Ties to even at four places, exactly.
  const uint8_t tie1[] = {0x01, 5, 0, 0, 0};   // 0.00005
  const uint8_t tie2[] = {0x01, 15, 0, 0, 0};  // 0.00015
  // Value counts ten-thousandths: 0.00005 is 0.5 of them and goes to 0, 0.00015 is 1.5 and goes to
  // 2.
  EXPECT_EQ(NumericToCurrency(5, 5, tie1, sizeof tie1).Value, 0);
  EXPECT_EQ(NumericToCurrency(5, 5, tie2, sizeof tie2).Value, 2);

  // Eight-byte money is two little-endian halves, the high one first; 0x2710 is 10000
  // ten-thousandths, or 1.0.
  const uint8_t one[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00};  // high 0, low 10000
  EXPECT_EQ(MoneyToInt64(one, 8), 10000);
  EXPECT_EQ(MoneyToDouble(one, 8), 1.0);
  DB_NUMERIC n = MoneyToNumeric(one, 8);
  EXPECT_EQ(n.precision, 19);
  EXPECT_EQ(n.scale, 4);
  EXPECT_EQ(n.sign, 1);
  EXPECT_EQ(n.Val[0] | n.Val[1] << 8, 10000);
  const uint8_t minusOne[] = {0xFF, 0xFF, 0xFF, 0xFF};
  n = MoneyToNumeric(minusOne, 4);
  EXPECT_EQ(n.precision, 10);
  EXPECT_EQ(n.sign, 0);
  // The two's complement -1 is split into sign 0 and magnitude 1.
  EXPECT_EQ(n.Val[0], 1);
  EXPECT_EQ(Text(MoneyToBcd(minusOne, 4)), "-0.0001");
  // The high half is signed, the low half unsigned.
  const uint8_t mixed[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};  // -2^32 + 2^31
  // High -1 gives -4294967296, and low 0x80000000 adds 2147483648. Sign-extending the low half
  // would give -6442450944 instead.
  EXPECT_EQ(MoneyToInt64(mixed, 8), -2147483648LL);
  // The smallest and largest MONEY.
  const uint8_t minMoney[] = {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00};
  const uint8_t maxMoney[] = {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF};
  // The magnitude here is 2^63, one more than int64_t can hold, so negating the value as a signed
  // integer would overflow.
  EXPECT_EQ(Text(MoneyToBcd(minMoney, 8)), "-922337203685477.5808");
  EXPECT_EQ(Text(MoneyToBcd(maxMoney, 8)), "922337203685477.5807");
  EXPECT_EQ(MoneyToDouble(minMoney, 8), -922337203685477.5808);
  // Only lengths 4 and 8 are used for money above; 6 must raise.
  EXPECT_THROW(MoneyToInt64(one, 6), Exception);
}

}  // namespace
}  // namespace jvo
