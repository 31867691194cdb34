#include "foundation/normalize_bcd.h"

#include <cstring>

namespace jvo {

namespace {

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
    for (int k = inPrecision - 1; k >= inPrecision - (inScale - Scale); --k)
      if (digit(k) != 0) {
        result = false;
        break;
      }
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
  OutBcd.SignSpecialPlaces = static_cast<uint8_t>((in.SignSpecialPlaces & 0x80) | (Scale & 0x3F));
  return result;
}

bool BcdInForm(const TBcd& In, int Precision, int Scale) {
  if (In.Precision != Precision || BcdScale(In) != Scale || (In.SignSpecialPlaces & 0x40) != 0) return false;
  if (Precision > MaxFMTBcdFractionSize) return true;
  if ((Precision & 1) != 0 && (In.Fraction[(Precision - 1) >> 1] & 0x0F) != 0) return false;
  for (size_t i = static_cast<size_t>(Precision + 1) / 2; i < sizeof In.Fraction; ++i)
    if (In.Fraction[i] != 0) return false;
  return true;
}

}  // namespace jvo
