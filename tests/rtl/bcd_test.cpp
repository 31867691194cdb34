/*
 * Checks the packed decimal record TBcd, which holds up to 64 digits two to a byte, with the sign
 * in bit 0x80 of SignSpecialPlaces and the number of decimals in the same byte. Text goes in
 * through StrToBcd and comes back through BcdToStr, so many expectations compare text; a few tests
 * fill the fields by hand to reach states that parsing does not give. Bad text or a bad record
 * raises EConvertError, too many digits or decimals EOverflow, and a value that does not fit an
 * integer or currency target ERangeError.
 */
#include "rtl/bcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace jvo {
namespace {

// Digits fill the bytes from the high nibble of byte 0, so 12345 is 12 34 50. Comparing all 32
// bytes also proves that the unused tail is zero.
TEST(Bcd, PackedLayout) {
  const TBcd b = StrToBcd(u"-123.45");
  EXPECT_EQ(b.Precision, 5);
  EXPECT_EQ(b.SignSpecialPlaces, 0x80 | 2);
  const uint8_t expected[32] = {0x12, 0x34, 0x50};
  EXPECT_EQ(std::memcmp(b.Fraction, expected, 32), 0);
  EXPECT_EQ(BcdToStr(b), u"-123.45");
}

TEST(Bcd, TextOmitsLeadingZerosOfAWiderPrecision) {
  // 12.50 held in 6 digits (0012.50), as a value re-expressed to a column's
  // precision is.
  TBcd b;
  // Bytes 00 12 50 are the digits 001250, which 2 decimals turn into 0012.50. Changed to 00 00 05
  // they mean 0000.05, where one zero must stay before the point.
  b.Precision = 6;
  b.SignSpecialPlaces = 0x80 | 2;
  b.Fraction[0] = 0x00;
  b.Fraction[1] = 0x12;
  b.Fraction[2] = 0x50;
  EXPECT_EQ(BcdToStr(b), u"-12.50");
  b.Fraction[1] = 0x00;
  b.Fraction[2] = 0x05;
  EXPECT_EQ(BcdToStr(b), u"-0.05");
  EXPECT_EQ(BcdToDouble(b), -0.05);
}

// Zeros after the point count as digits: 0.05 is stored as 05 with precision 2 and scale 2. An
// exponent moves the point before storing, so 1.5E3 becomes four digits with no decimals and
// 12.5e-2 becomes 125 with three decimals.
TEST(Bcd, TextRoundTripAndCanonicalForm) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
    int precision, scale;
  } cases[] = {
      {u"0", u"0", 1, 0},
      {u"-0", u"0", 1, 0},  // negative zero prints and stores as zero
      {u"007.50", u"7.50", 3, 2},
      {u" +0.05 ", u"0.05", 2, 2},
      {u".5", u"0.5", 1, 1},
      {u"5.", u"5", 1, 0},
      {u"1.5E3", u"1500", 4, 0},
      {u"12.5e-2", u"0.125", 3, 3},
      {u"0E+10", u"0", 1, 0},
      {u"1234567890123456789012345678901234567890123456789012345678901234",
       u"1234567890123456789012345678901234567890123456789012345678901234", 64, 0},
      // Trailing fraction zeros give way only when the value would not fit.
      {u"1.000000000000000000000000000000000000000000000000000000000000000000",
       u"1.000000000000000000000000000000000000000000000000000000000000000", 64, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.in));
    const TBcd b = StrToBcd(c.in);
    EXPECT_EQ(BcdToStr(b), c.out);
    EXPECT_EQ(b.Precision, c.precision);
    EXPECT_EQ(BcdScale(b), c.scale);
    EXPECT_TRUE(IsValidBcd(b));
  }
}

TEST(Bcd, BadTextAndOverflow) {
  for (const char16_t* bad : {u"", u" ", u"-", u"1.2.3", u"1,5", u"abc", u"1e", u"--1", u"1 2"}) {
    TBcd b;
    EXPECT_FALSE(TryStrToBcd(bad, b)) << StringToUtf8(bad);
    EXPECT_THROW(StrToBcd(bad), EConvertError) << StringToUtf8(bad);
  }
  // An integer of 65 digits cannot give up any of them without changing its value, so it raises;
  // 1e70 would need 71.
  EXPECT_THROW(StrToBcd(u"12345678901234567890123456789012345678901234567890123456789012345"), EOverflow);
  EXPECT_THROW(StrToBcd(u"1e70"), EOverflow);
  EXPECT_THROW(StrToBcd(u"1e-64"), EOverflow);  // scale above 63
  // Sixty-four nines plus 1 is a 1 with 64 zeros, 65 digits in all, so the addition has to notice
  // the carry out of the record.
  const TBcd max64 = StrToBcd(String(64, u'9'));
  EXPECT_THROW(BcdAdd(max64, StrToBcd(u"1")), EOverflow);
}

TEST(Bcd, InvalidPackedValueIsRejected) {
  TBcd b;
  b.Precision = 2;
  b.Fraction[0] = 0x1A;  // nibble 10 is not a digit
  EXPECT_FALSE(IsValidBcd(b));
  EXPECT_THROW(BcdToStr(b), EConvertError);
  TBcd c;
  c.Precision = 1;
  c.Fraction[0] = 0x12;  // digit beyond the precision
  EXPECT_FALSE(IsValidBcd(c));
  TBcd d;
  // The comparison must check its operands first: a precision of 65 would run past the 64 digits
  // that the record can hold.
  d.Precision = 65;
  EXPECT_THROW(BcdCompare(d, NullBcd()), EConvertError);
}

TEST(Bcd, CompareAcrossScalesAndSigns) {
  struct Case {
    const char16_t *a, *b;
    int r;
  } cases[] = {
      {u"1.5", u"1.50", 0},   {u"-0", u"0.00", 0},   {u"-1", u"0", -1},      {u"-2", u"-10", 1},
      {u"0.001", u"0.0009", 1}, {u"100", u"99.999", 1}, {u"-0.5", u"-0.25", -1},
  };
  for (const auto& c : cases) {
    // The result follows the value, not the stored scale, so 1.5 equals 1.50. Swapping the
    // operands must flip the sign exactly.
    EXPECT_EQ(BcdCompare(StrToBcd(c.a), StrToBcd(c.b)), c.r) << StringToUtf8(c.a) << " " << StringToUtf8(c.b);
    EXPECT_EQ(BcdCompare(StrToBcd(c.b), StrToBcd(c.a)), -c.r);
  }
  EXPECT_EQ(BcdCompare(NullBcd(), StrToBcd(u"0")), 0);
}

// Results keep the larger scale of the two operands, zeros included: 999.99 + 0.01 is 1000.00, and
// 0.1 + -0.1 is 0.0 without a sign.
TEST(Bcd, AddSubtract) {
  struct Case {
    const char16_t *a, *b, *sum, *diff;
  } cases[] = {
      {u"1.5", u"2.25", u"3.75", u"-0.75"},
      {u"999.99", u"0.01", u"1000.00", u"999.98"},
      {u"-5", u"5", u"0", u"-10"},
      {u"0.1", u"-0.1", u"0.0", u"0.2"},
      {u"-123.4", u"-0.06", u"-123.46", u"-123.34"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BcdToStr(BcdAdd(StrToBcd(c.a), StrToBcd(c.b))), c.sum);
    EXPECT_EQ(BcdToStr(BcdSubtract(StrToBcd(c.a), StrToBcd(c.b))), c.diff);
  }
}

TEST(Bcd, BinaryConversions) {
  EXPECT_EQ(BcdToDouble(StrToBcd(u"0.1")), 0.1);
  // No double is exactly 0.1. The conversion has to give the short decimal form, not the long
  // expansion of the binary value.
  EXPECT_EQ(BcdToStr(DoubleToBcd(0.1)), u"0.1");
  EXPECT_EQ(BcdToStr(DoubleToBcd(-1234.5)), u"-1234.5");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1e20)), u"100000000000000000000");
  EXPECT_THROW(DoubleToBcd(NAN), ERangeError);
  EXPECT_THROW(DoubleToBcd(1e300), EOverflow);

  // Rounding to integers: ties to even.
  struct Case {
    const char16_t* in;
    int64_t out;
  } ints[] = {{u"2.5", 2}, {u"3.5", 4}, {u"-2.5", -2}, {u"2.5000001", 3}, {u"-0.4", 0},
              {u"9223372036854775807", INT64_MAX}, {u"-9223372036854775808", INT64_MIN}};
  for (const auto& c : ints) EXPECT_EQ(BcdToInt64(StrToBcd(c.in)), c.out) << StringToUtf8(c.in);
  EXPECT_THROW(BcdToInt64(StrToBcd(u"9223372036854775808")), ERangeError);
  // The tie at ...807.5 goes to the even neighbour ...808, one above INT64_MAX, so the range has
  // to be judged on the rounded value.
  EXPECT_THROW(BcdToInt64(StrToBcd(u"9223372036854775807.5")), ERangeError);
  EXPECT_EQ(BcdToStr(Int64ToBcd(INT64_MIN)), u"-9223372036854775808");
  // An integer's record is the one its decimal text parses to, byte for
  // byte (precision = its digits, no sign on zero, unused nibbles zero).
  for (const int64_t v : {int64_t(0), int64_t(1), int64_t(-1), int64_t(9), int64_t(10), int64_t(-10), int64_t(99),
                          int64_t(100), int64_t(123456789), int64_t(-1000000000000), INT64_MAX, INT64_MIN,
                          INT64_MIN + 1}) {
    const TBcd direct = Int64ToBcd(v);
    const TBcd parsed = StrToBcd(IntToStr(v));
    EXPECT_EQ(std::memcmp(&direct, &parsed, sizeof direct), 0) << v;
  }

  // Value counts ten-thousandths: 1.23455 is 12345.5 units and 1.23445 is 12344.5, both ties.
  EXPECT_EQ(BcdToCurr(StrToBcd(u"1.23455")).Value, 12346);  // tie goes to even 6
  EXPECT_EQ(BcdToCurr(StrToBcd(u"1.23445")).Value, 12344);
  EXPECT_EQ(BcdToCurr(StrToBcd(u"-922337203685477.5808")).Value, INT64_MIN);
  // This amount is 2^63 units, one more than int64_t holds, while its negative is exactly
  // INT64_MIN.
  EXPECT_THROW(BcdToCurr(StrToBcd(u"922337203685477.5808")), ERangeError);
  EXPECT_EQ(BcdToStr(CurrToBcd(Currency::FromRaw(-15))), u"-0.0015");
}

// Rounding to a number of places: ties away from zero, a carry into a new
// digit, no zeros appended, no negative zero; a value with fewer digits than
// places (digit 5, scale 3: 0.005) rounds like its full form.
TEST(Bcd, RoundHalfAwayFromZero) {
  struct Case {
    const char16_t* in;
    int scale;
    const char16_t* out;
  } cases[] = {{u"12.345", 2, u"12.35"},   {u"-12.345", 2, u"-12.35"}, {u"12.3449", 2, u"12.34"},
               {u"2.5", 0, u"3"},          {u"-2.5", 0, u"-3"},        {u"99.995", 2, u"100.00"},
               {u"-0.004", 2, u"0.00"},    {u"0.5", 0, u"1"},          {u"12.3", 2, u"12.3"},
               {u"-7", 0, u"-7"},          {u"1.5", -1, u"2"}};
  for (const auto& c : cases) {
    // A negative scale acts like 0: 1.5 at scale -1 gives 2, where rounding to tens would give 0.
    const TBcd r = BcdRoundHalfAway(StrToBcd(c.in), c.scale);
    EXPECT_EQ(BcdToStr(r), c.out) << StringToUtf8(c.in);
    EXPECT_TRUE(IsValidBcd(r)) << StringToUtf8(c.in);
    EXPECT_EQ(IsBcdNegative(r), c.out[0] == u'-') << StringToUtf8(c.in);
  }
  // Filled in by hand because parsing would store the zeros after the point as digits too, giving
  // precision 3 instead of 1.
  TBcd short5{};
  short5.Precision = 1;
  short5.SignSpecialPlaces = 0x80 | 3;
  short5.Fraction[0] = 0x50;
  EXPECT_EQ(BcdToStr(BcdRoundHalfAway(short5, 2)), u"-0.01");
  TBcd bad = StrToBcd(u"1.23");
  // 1.23 packs as 12 30. This puts 10 into the spare nibble after the third digit, so the record
  // is invalid although its three digits are good.
  bad.Fraction[1] = 0x3A;
  EXPECT_THROW(BcdRoundHalfAway(bad, 1), EConvertError);
}

}  // namespace
}  // namespace jvo
