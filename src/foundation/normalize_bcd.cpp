/*
 * Moves packed decimal digits, two to a byte, to a new precision and scale, or tests whether a
 * value already has that form. NormalizeBcd works from a copy of the input, notes any non-zero
 * digit that falls off either end, shifts the rest, and clears what lies behind the last digit.
 * BcdInForm checks for that same cleared tail.
 */
#include "foundation/normalize_bcd.h"

#include <cstdint>
#include <cstring>

namespace jvo {

namespace {

// Digit 0 is the high half of byte 0 and digit 1 the low half; the other half of the byte is kept.
void SetDigit(TBcd& b, int k, int digit) {
  uint8_t& byte = b.Fraction[k >> 1];
  if (k & 1)
    byte = static_cast<uint8_t>((byte & 0xF0) | digit);
  else
    byte = static_cast<uint8_t>((byte & 0x0F) | (digit << 4));
}

}  // namespace

bool NormalizeBcd(const TBcd& InBcd, TBcd& OutBcd, int Precision, int Scale) {
  const int inPrecision = InBcd.Precision;
  const int inScale = BcdScale(InBcd);
  if (Precision < 0 || Precision > MaxFMTBcdFractionSize || Scale < 0 || Scale > 63 || Scale > Precision ||
      inPrecision > MaxFMTBcdFractionSize || inScale > inPrecision)
    return false;

  const TBcd in = InBcd;  // InBcd and OutBcd may be the same record
  // Digit of the input at position k, 0 outside its precision.
  auto digit = [&](int k) { return k >= 0 && k < inPrecision ? BcdDigit(in, k) : 0; };

  OutBcd = in;
  bool result = true;
  if (Precision != inPrecision || Scale != inScale) {
    // Fraction digits about to be cut: from scale 3 to 1 at input precision 5, positions 4 and 3.
    // A larger scale leaves the loop empty.
    for (int k = inPrecision - 1; k >= inPrecision - (inScale - Scale); --k)
      if (digit(k) != 0) {
        result = false;
        break;
      }
    // Surplus of integer digits. 123.45 taken to precision 7, scale 3 has d = 3 - 4 = -1 and
    // becomes 0123.450; taken to precision 4, scale 2 it has d = 1, loses the 1 and returns False
    // with 23.45.
    const int d = (inPrecision - inScale) - (Precision - Scale);
    if (d < 0) {
      for (int p = Precision - 1; p >= 0; --p) SetDigit(OutBcd, p, digit(p + d));
    } else if (d > 0) {
      for (int k = 0; k < d; ++k)
        if (digit(k) != 0) {
          result = false;
          break;
        }
      for (int p = 0; p < Precision; ++p) SetDigit(OutBcd, p, digit(p + d));
    }
  }
  if (Precision & 1) OutBcd.Fraction[(Precision - 1) >> 1] &= 0xF0;
  if (Precision <= 62) {
    const int firstFree = (Precision + 1) / 2;
    std::memset(OutBcd.Fraction + firstFree, 0, sizeof OutBcd.Fraction - firstFree);
  }
  OutBcd.Precision = static_cast<uint8_t>(Precision);
  // Bit 0x80 is the sign; the scale has the low six bits, hence the limit of 63.
  OutBcd.SignSpecialPlaces = static_cast<uint8_t>((in.SignSpecialPlaces & 0x80) | (Scale & 0x3F));
  return result;
}

bool BcdInForm(const TBcd& In, int Precision, int Scale) {
  if (In.Precision != Precision || BcdScale(In) != Scale || (In.SignSpecialPlaces & 0x40) != 0) return false;
  if (Precision > MaxFMTBcdFractionSize) return true;
  if ((Precision & 1) != 0 && (In.Fraction[(Precision - 1) >> 1] & 0x0F) != 0) return false;
  // The bytes from (Precision + 1) / 2 on must be zero: checked eight at a
  // time (little-endian words: a word's first bytes are its low bits).
  static_assert(sizeof In.Fraction == 32, "four words");
  uint64_t words[4];
  std::memcpy(words, In.Fraction, sizeof words);
  const size_t first = static_cast<size_t>(Precision + 1) / 2;
  uint64_t stray = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (first >= 8 * i + 8) continue;
    // Precision 5 gives first = 3, so word 0 is shifted by 24 bits to spare its first three bytes
    // and words 1 to 3 count whole.
    stray |= first > 8 * i ? words[i] & (~uint64_t{0} << (8 * (first - 8 * i))) : words[i];
  }
  return stray == 0;
}

}  // namespace jvo
