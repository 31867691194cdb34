// SQL numeric values: DECIMAL and NUMERIC travel as a sign byte and a
// little-endian binary magnitude of up to 16 bytes; MONEY and SMALLMONEY as a
// count of ten-thousandths. These functions convert them exactly between the
// wire form, the 19-byte DB_NUMERIC record, packed decimals (TBcd) and
// doubles.
//
// Sign: 0 is negative and every other value positive, in every function
// (MS-TDS 2.2.5.5.1.6: "sign: 0 for negative, 1 for positive").
//
// Nothing is cut: a magnitude with more digits than its precision, or a
// record whose precision or scale a TBcd cannot hold, raises EOverflow; no
// value passes through a double or a Currency on its way to a TBcd.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/bcd.h"
#include "rtl/currency.h"

namespace jvo {

#pragma pack(push, 1)
struct DB_NUMERIC {
  uint8_t precision = 0;  // decimal digits, 1..38
  uint8_t scale = 0;      // digits after the decimal point
  uint8_t sign = 0;       // 1 positive, 0 negative
  uint8_t Val[16] = {};   // magnitude, little-endian
};
#pragma pack(pop)
static_assert(sizeof(DB_NUMERIC) == 19, "DB_NUMERIC is the 19-byte packed record");

// NumericSignificantLength: magnitude bytes up to the highest non-zero one.
int NumericSignificantLength(const DB_NUMERIC& Num);

// NumericToBcd: the exact packed decimal, Precision = precision, scale =
// scale. A zero magnitude gives Precision 8, scale 2, positive. Raises
// EOverflow "Numeric value does not fit precision %d" when the magnitude has
// more digits than precision, and "Invalid numeric precision %d, scale %d"
// when precision is above 64 or scale above precision.
void NumericToBcd(TBcd& Bcd, const DB_NUMERIC& Num);

// NumericToDouble: the double nearest to the exact value (correctly rounded;
// the magnitude's 39 digits all take part). Zero is +0.0.
double NumericToDouble(const DB_NUMERIC& Num);

// BcdToNumeric: precision = Bcd.Precision, scale and sign from
// SignSpecialPlaces, the digits read as an integer for the magnitude.
// Raises "Numeric overflow" when the integer is 2^128 or more (Num is then
// untouched); an invalid digit raises "Invalid input arguments".
void BcdToNumeric(DB_NUMERIC& Num, const TBcd& Bcd);

// MakeNumeric: the record of a wire value: count bytes at data (the sign
// byte, then the little-endian magnitude). count must be 1..17, otherwise
// "Broken packet, data length %d exceeds field length %d" (count, 17);
// precision must be 1..38 and scale 0..precision, otherwise "Invalid numeric
// precision %d, scale %d".
DB_NUMERIC MakeNumeric(int precision, int scale, const uint8_t* data, size_t count);

// NumericBytesToBcd: MakeNumeric, NumericToBcd, then re-expressed with the
// field's precision and scale (a zero keeps them too).
TBcd NumericBytesToBcd(int precision, int scale, const uint8_t* data, size_t count);
double NumericBytesToDouble(int precision, int scale, const uint8_t* data, size_t count);
// NumericToCurrency: the value rounded to four places, ties to even, with no
// detour through a double; outside the Currency range raises ERangeError.
Currency NumericToCurrency(int precision, int scale, const uint8_t* data, size_t count);

// MoneyToInt64: 4 bytes are a signed 32-bit count; 8 bytes two 32-bit
// halves, the high (signed) half first. Other sizes raise "Packet reading
// error: Wrong Currency size %d".
int64_t MoneyToInt64(const uint8_t* data, size_t size);
double MoneyToDouble(const uint8_t* data, size_t size);
// MoneyToNumeric: scale 4, precision 10 (4 bytes) or 19 (8 bytes), the
// count's absolute value as the magnitude (the smallest MONEY included).
DB_NUMERIC MoneyToNumeric(const uint8_t* data, size_t size);
// MoneyToBcd: the exact packed decimal of a money value (scale 4).
TBcd MoneyToBcd(const uint8_t* data, size_t size);

}  // namespace jvo
