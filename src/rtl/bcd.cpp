#include "rtl/bcd.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rtl/exception.h"
#include "rtl/gcc_warnings.h"

namespace jvo {

namespace {

// An unpacked decimal: digits most significant first; the last Scale digits
// are the fraction. The working form of every operation here.
struct Decimal {
  bool Negative = false;
  std::vector<uint8_t> Digits;
  int Scale = 0;

  int IntDigits() const { return static_cast<int>(Digits.size()) - Scale; }
  bool IsZero() const {
    for (uint8_t d : Digits)
      if (d != 0) return false;
    return true;
  }
};

[[noreturn]] void RaiseOverflow() { throw EOverflow(u"BCD overflow"); }

Decimal Unpack(const TBcd& b) {
  if (!IsValidBcd(b)) throw EConvertError(u"Invalid BCD value");
  Decimal d;
  d.Negative = IsBcdNegative(b);
  d.Scale = BcdScale(b);
  d.Digits.resize(b.Precision);
  for (int k = 0; k < b.Precision; ++k) d.Digits[k] = static_cast<uint8_t>(BcdDigit(b, k));
  return d;
}

// Pack: leading integer zeros go (they carry nothing); trailing fraction
// zeros go only when the value would not fit otherwise.
bool TryPack(Decimal d, TBcd& out) {
  // Fewer digits than the scale means leading fraction zeros are implied.
  if (static_cast<int>(d.Digits.size()) < d.Scale) d.Digits.insert(d.Digits.begin(), d.Scale - d.Digits.size(), 0);
  size_t lead = 0;
  while (lead < d.Digits.size() && static_cast<int>(d.Digits.size() - lead) > d.Scale && d.Digits[lead] == 0) ++lead;
  d.Digits.erase(d.Digits.begin(), d.Digits.begin() + lead);
  while ((d.Digits.size() > MaxFMTBcdFractionSize || d.Scale > 63) && d.Scale > 0 && d.Digits.back() == 0) {
    d.Digits.pop_back();
    --d.Scale;
  }
  if (d.Digits.size() > MaxFMTBcdFractionSize || d.Scale > 63) return false;
  if (d.Digits.empty()) d.Digits.push_back(0);
  out = TBcd();
  out.Precision = static_cast<uint8_t>(d.Digits.size());
  const bool negative = d.Negative && !d.IsZero();
  out.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | d.Scale);
  for (size_t k = 0; k < d.Digits.size(); ++k) {
    out.Fraction[k / 2] |= static_cast<uint8_t>((k & 1) ? d.Digits[k] : (d.Digits[k] << 4));
  }
  return true;
}

TBcd Pack(const Decimal& d) {
  TBcd r;
  if (!TryPack(d, r)) RaiseOverflow();
  return r;
}

// Both to the same scale (appending fraction zeros) and the same length.
void Align(Decimal& a, Decimal& b) {
  const int scale = std::max(a.Scale, b.Scale);
  a.Digits.insert(a.Digits.end(), scale - a.Scale, 0);
  b.Digits.insert(b.Digits.end(), scale - b.Scale, 0);
  a.Scale = b.Scale = scale;
  const size_t n = std::max(a.Digits.size(), b.Digits.size());
  a.Digits.insert(a.Digits.begin(), n - a.Digits.size(), 0);
  b.Digits.insert(b.Digits.begin(), n - b.Digits.size(), 0);
}

// Magnitude comparison of aligned digit strings.
int CompareMagnitude(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Decimal AddSigned(Decimal a, Decimal b) {
  Align(a, b);
  Decimal r;
  r.Scale = a.Scale;
  const size_t n = a.Digits.size();
  if (a.Negative == b.Negative) {
    r.Negative = a.Negative;
    r.Digits.assign(n + 1, 0);
    int carry = 0;
    for (size_t i = n; i-- > 0;) {
      const int s = a.Digits[i] + b.Digits[i] + carry;
      // False positive of GCC 12 at -O3: it loses that r.Digits was just sized n + 1.
      JVO_GCC_IGNORE_BEGIN("-Wstringop-overflow")
      r.Digits[i + 1] = static_cast<uint8_t>(s % 10);
      JVO_GCC_IGNORE_END
      carry = s / 10;
    }
    r.Digits[0] = static_cast<uint8_t>(carry);
    return r;
  }
  // Different signs: the larger magnitude minus the smaller.
  const int cmp = CompareMagnitude(a.Digits, b.Digits);
  const Decimal& big = cmp >= 0 ? a : b;
  const Decimal& small = cmp >= 0 ? b : a;
  r.Negative = big.Negative;
  r.Digits.assign(n, 0);
  int borrow = 0;
  for (size_t i = n; i-- > 0;) {
    int s = big.Digits[i] - small.Digits[i] - borrow;
    borrow = s < 0 ? 1 : 0;
    if (s < 0) s += 10;
    r.Digits[i] = static_cast<uint8_t>(s);
  }
  return r;
}

// RoundToScale: ties to even (or away from zero); the result has exactly
// `scale` fraction digits (scale may exceed the input's: zeros are appended).
Decimal RoundToScale(Decimal d, int scale, bool tiesAway = false) {
  if (d.Scale <= scale) {
    d.Digits.insert(d.Digits.end(), scale - d.Scale, 0);
    d.Scale = scale;
    return d;
  }
  const size_t keep = d.Digits.size() - (d.Scale - scale);
  const int first = d.Digits[keep];
  bool restNonZero = false;
  for (size_t i = keep + 1; i < d.Digits.size(); ++i) restNonZero |= d.Digits[i] != 0;
  d.Digits.resize(keep);
  d.Scale = scale;
  const int last = keep > 0 ? d.Digits[keep - 1] : 0;
  const bool up = first > 5 || (first == 5 && (tiesAway || restNonZero || (last & 1)));
  if (up) {
    size_t i = keep;
    while (i > 0) {
      --i;
      if (d.Digits[i] == 9) {
        d.Digits[i] = 0;
      } else {
        ++d.Digits[i];
        return d;
      }
    }
    d.Digits.insert(d.Digits.begin(), 1);
  }
  return d;
}

// Magnitude of the integer digits, or false beyond limit.
bool IntegerMagnitude(const Decimal& d, uint64_t limit, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < d.IntDigits(); ++i) {
    const uint64_t digit = d.Digits[i];
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

bool ParseDecimal(StringView s, Decimal& d, bool& overflow) {
  overflow = false;
  size_t i = 0;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  while (i < s.size() && blank(s[i])) ++i;
  size_t end = s.size();
  while (end > i && blank(s[end - 1])) --end;
  d = Decimal();
  if (i < end && (s[i] == u'+' || s[i] == u'-')) {
    d.Negative = s[i] == u'-';
    ++i;
  }
  int digits = 0;
  while (i < end && s[i] >= u'0' && s[i] <= u'9') {
    if (!(d.Digits.empty() && s[i] == u'0')) d.Digits.push_back(static_cast<uint8_t>(s[i] - u'0'));
    ++i;
    ++digits;
  }
  if (i < end && s[i] == u'.') {
    ++i;
    while (i < end && s[i] >= u'0' && s[i] <= u'9') {
      d.Digits.push_back(static_cast<uint8_t>(s[i] - u'0'));
      ++d.Scale;
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return false;
  int64_t exp = 0;
  if (i < end && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool neg = false;
    if (i < end && (s[i] == u'+' || s[i] == u'-')) {
      neg = s[i] == u'-';
      ++i;
    }
    int n = 0;
    while (i < end && s[i] >= u'0' && s[i] <= u'9') {
      if (exp < 100000) exp = exp * 10 + (s[i] - u'0');
      ++i;
      ++n;
    }
    if (n == 0) return false;
    if (neg) exp = -exp;
  }
  if (i != end) return false;
  if (d.IsZero()) {
    // 0E+5 and 0.000E-3 are zero; keep the written scale within the limits.
    d.Digits.clear();
    d.Scale = static_cast<int>(std::min<int64_t>(std::max<int64_t>(d.Scale - exp, 0), 63));
    d.Negative = false;
    return true;
  }
  if (exp > 0) {
    const int64_t shift = std::min<int64_t>(exp, d.Scale);
    d.Scale -= static_cast<int>(shift);
    exp -= shift;
    if (exp > MaxFMTBcdFractionSize) {
      overflow = true;
      return false;
    }
    d.Digits.insert(d.Digits.end(), static_cast<size_t>(exp), 0);
  } else if (exp < 0) {
    if (d.Scale - exp > 200) {
      overflow = true;
      return false;
    }
    d.Scale += static_cast<int>(-exp);
  }
  return true;
}

std::string ToAscii(const Decimal& d) {
  std::string out;
  if (d.Negative && !d.IsZero()) out.push_back('-');
  const int intDigits = d.IntDigits();
  if (intDigits <= 0) {
    out.push_back('0');
  } else {
    // Leading zero digits of a value held at a larger precision are not
    // part of its text ("0012.50" held in 6 digits prints "12.50").
    int first = 0;
    while (first < intDigits - 1 && d.Digits[first] == 0) ++first;
    for (int i = first; i < intDigits; ++i) out.push_back(static_cast<char>('0' + d.Digits[i]));
  }
  if (d.Scale > 0) {
    out.push_back('.');
    for (int i = intDigits; i < 0; ++i) out.push_back('0');
    for (size_t i = intDigits < 0 ? 0 : intDigits; i < d.Digits.size(); ++i) out.push_back(static_cast<char>('0' + d.Digits[i]));
  }
  return out;
}

}  // namespace

bool IsValidBcd(const TBcd& b) {
  if (b.Precision > MaxFMTBcdFractionSize || BcdScale(b) > b.Precision) return false;
  for (int k = 0; k < 64; ++k) {
    const int digit = BcdDigit(b, k);
    if (k < b.Precision ? digit > 9 : digit != 0) return false;
  }
  return true;
}

bool IsBcdZero(const TBcd& b) {
  for (int k = 0; k < b.Precision && k < 64; ++k)
    if (BcdDigit(b, k) != 0) return false;
  return true;
}

TBcd NullBcd() { return TBcd(); }

bool TryStrToBcd(StringView s, TBcd& out) {
  Decimal d;
  bool overflow;
  if (!ParseDecimal(s, d, overflow)) return false;
  return TryPack(d, out);
}

TBcd StrToBcd(StringView s) {
  Decimal d;
  bool overflow;
  if (!ParseDecimal(s, d, overflow)) {
    if (overflow) RaiseOverflow();
    throw EConvertError(u"'" + String(s) + u"' is not a valid BCD value");
  }
  return Pack(d);
}

String BcdToStr(const TBcd& b) { return AsciiToString(ToAscii(Unpack(b))); }

int BcdCompare(const TBcd& a, const TBcd& b) {
  Decimal x = Unpack(a), y = Unpack(b);
  const bool xz = x.IsZero(), yz = y.IsZero();
  if (xz && yz) return 0;
  const bool xn = x.Negative && !xz, yn = y.Negative && !yz;
  if (xn != yn) return xn ? -1 : 1;
  Align(x, y);
  const int mag = CompareMagnitude(x.Digits, y.Digits);
  return xn ? -mag : mag;
}

void BcdAdd(const TBcd& a, const TBcd& b, TBcd& result) { result = Pack(AddSigned(Unpack(a), Unpack(b))); }

void BcdSubtract(const TBcd& a, const TBcd& b, TBcd& result) {
  Decimal y = Unpack(b);
  y.Negative = !y.Negative;
  result = Pack(AddSigned(Unpack(a), y));
}

TBcd BcdAdd(const TBcd& a, const TBcd& b) {
  TBcd r;
  BcdAdd(a, b, r);
  return r;
}

TBcd BcdSubtract(const TBcd& a, const TBcd& b) {
  TBcd r;
  BcdSubtract(a, b, r);
  return r;
}

double BcdToDouble(const TBcd& b) {
  const std::string text = ToAscii(Unpack(b));
  double v = 0;
  // A decimal of at most 64 digits with scale <= 63 is always within range;
  // from_chars rounds correctly.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

TBcd DoubleToBcd(double d) {
  if (!std::isfinite(d)) throw ERangeError(u"Invalid floating point value for BCD");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);  // shortest round trip
  return StrToBcd(AsciiToString(std::string_view(buf, res.ptr - buf)));
}

int64_t BcdToInt64(const TBcd& b) {
  const Decimal d = RoundToScale(Unpack(b), 0);
  uint64_t mag;
  const uint64_t limit = d.Negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  if (!IntegerMagnitude(d, limit, mag)) throw ERangeError(u"BCD value out of the Int64 range");
  return d.Negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

TBcd Int64ToBcd(int64_t v) {
  // The digits straight into the nibbles: the record Pack gives (no leading
  // zero, scale 0, no sign on zero), without a digit list per value.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  uint8_t digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<uint8_t>(mag % 10);
    mag /= 10;
  } while (mag != 0);
  TBcd out{};
  out.Precision = static_cast<uint8_t>(n);
  out.SignSpecialPlaces = v < 0 ? 0x80 : 0;
  for (int k = 0; k < n; ++k) {
    const uint8_t d = digits[n - 1 - k];
    out.Fraction[k / 2] |= static_cast<uint8_t>((k & 1) ? d : d << 4);
  }
  return out;
}

Currency BcdToCurr(const TBcd& b) {
  Decimal d = RoundToScale(Unpack(b), 4);
  d.Scale = 0;  // the digits now count ten-thousandths
  uint64_t mag;
  const uint64_t limit = d.Negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  if (!IntegerMagnitude(d, limit, mag)) throw ERangeError(u"BCD value out of the Currency range");
  return Currency::FromRaw(d.Negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag));
}

TBcd BcdRoundHalfAway(const TBcd& b, int scale) {
  if (scale < 0) scale = 0;
  if (BcdScale(b) <= scale) return b;
  // A value with fewer digits than places (0.005 as digit 5, scale 3) has
  // its leading fraction zeros implied; they are made explicit to round.
  TBcd whole = b;
  whole.SignSpecialPlaces = static_cast<uint8_t>(b.SignSpecialPlaces & 0xC0);
  Decimal d = Unpack(whole);
  d.Scale = BcdScale(b);
  if (static_cast<int>(d.Digits.size()) < d.Scale) d.Digits.insert(d.Digits.begin(), d.Scale - d.Digits.size(), 0);
  // Dropping at least one digit leaves room for the carry: Pack cannot fail.
  return Pack(RoundToScale(std::move(d), scale, true));
}

TBcd CurrToBcd(Currency c) {
  Decimal d = Unpack(Int64ToBcd(c.Value));
  d.Scale = 4;
  return Pack(d);
}

}  // namespace jvo
