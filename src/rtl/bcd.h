// TBcd: the platform's 34-byte packed decimal value, with its text form,
// comparison, addition, subtraction and conversions.
//
// Layout (packed, 34 bytes, no padding):
//   byte 0     Precision: number of digits held, 0..64 (0 holds the value 0)
//   byte 1     SignSpecialPlaces: bit 7 = negative, bits 0..5 = scale (digits
//              after the decimal point, 0..63, never above Precision)
//   bytes 2-33 Fraction: up to 64 decimal digits, two per byte, the most
//              significant digit in the high nibble of Fraction[0]. Digit k
//              lies in Fraction[k / 2], high nibble when k is even. Nibbles
//              beyond Precision are zero.
// So 123.45 is Precision 5, scale 2, Fraction 12 34 50 00 ...
//
// A value is valid when Precision <= 64, scale <= Precision and every nibble
// is a decimal digit; functions given an invalid value raise EConvertError
// "Invalid BCD value". Negative zero compares equal to zero and prints as "0".
//
// Results that need more than 64 significant digits raise EOverflow "BCD
// overflow"; nothing is cut silently. Conversions to binary types raise
// ERangeError when the value is outside the target's range.
#pragma once

#include <cstdint>

#include "rtl/currency.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

#pragma pack(push, 1)
struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};
};
#pragma pack(pop)
static_assert(sizeof(TBcd) == 34, "TBcd is the 34-byte packed record");

constexpr int MaxFMTBcdFractionSize = 64;  // digits a TBcd can hold
constexpr int MaxFMTBcdDigits = 32;        // bytes of Fraction

// Accessors of the packed fields.
inline int BcdPrecision(const TBcd& b) { return b.Precision; }
inline int BcdScale(const TBcd& b) { return b.SignSpecialPlaces & 0x3F; }
inline bool IsBcdNegative(const TBcd& b) { return (b.SignSpecialPlaces & 0x80) != 0; }
// BcdDigit: digit k (0 = most significant) of the value; k must be < 64.
inline int BcdDigit(const TBcd& b, int k) { return (k & 1) ? (b.Fraction[k >> 1] & 0x0F) : (b.Fraction[k >> 1] >> 4); }
bool IsBcdZero(const TBcd& b);
// IsValidBcd: true when the packed fields satisfy the rules above.
bool IsValidBcd(const TBcd& b);

// NullBcd: the value 0 (Precision 0); a fresh TBcd{} is the same.
TBcd NullBcd();

// StrToBcd / TryStrToBcd: parses [blanks][sign]digits[.digits][E[sign]digits][blanks]
// with the fixed decimal point '.'; at least one digit is required. Leading
// zeros of the integer part are dropped; fraction digits are kept as written
// ("1.50" has scale 2). Bad text raises EConvertError "'<text>' is not a
// valid BCD value"; more than 64 significant digits or a scale above 63
// raises EOverflow "BCD overflow" (TryStrToBcd returns false for both).
TBcd StrToBcd(StringView s);
bool TryStrToBcd(StringView s, TBcd& out);

// BcdToStr: "-123.45", "0.5", "0", with every stored fraction digit (scale
// digits after '.'), never an exponent.
String BcdToStr(const TBcd& b);

// BcdCompare: -1, 0 or 1 as a is below, equal to or above b (by value; the
// scales may differ: 1.5 equals 1.50).
int BcdCompare(const TBcd& a, const TBcd& b);

// BcdAdd / BcdSubtract: the exact sum / difference; the result's scale is the
// larger of the two scales, its precision what the value needs.
void BcdAdd(const TBcd& a, const TBcd& b, TBcd& result);
void BcdSubtract(const TBcd& a, const TBcd& b, TBcd& result);
TBcd BcdAdd(const TBcd& a, const TBcd& b);
TBcd BcdSubtract(const TBcd& a, const TBcd& b);

// BcdToDouble: the double nearest to the decimal value (correctly rounded).
double BcdToDouble(const TBcd& b);
// DoubleToBcd: the shortest decimal that reads back as the same double
// (0.1 -> 0.1). NaN and infinities raise ERangeError; values needing more
// than 64 digits (1e70, 1e-70) raise EOverflow.
TBcd DoubleToBcd(double d);

// BcdToInt64: rounds to an integer, ties to even (the platform's Variant
// rounding); outside the int64 range raises ERangeError.
int64_t BcdToInt64(const TBcd& b);
TBcd Int64ToBcd(int64_t v);

// BcdRoundHalfAway: b with at most `scale` fraction digits, the dropped ones
// rounded half away from zero (12.345 -> 12.35, -12.345 -> -12.35, -0.004 ->
// 0, never -0). A value with no more than `scale` fraction digits comes back
// as it is (no zeros appended).
TBcd BcdRoundHalfAway(const TBcd& b, int scale);

// BcdToCurr: rounds to 4 fraction digits, ties to even; out of the Currency
// range raises ERangeError. CurrToBcd: exact, scale 4.
Currency BcdToCurr(const TBcd& b);
TBcd CurrToBcd(Currency c);

}  // namespace jvo
