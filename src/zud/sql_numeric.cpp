#include "zud/sql_numeric.h"

#include <charconv>
#include <cstring>

#include "crypto/bigint.h"
#include "rtl/format.h"

namespace jvo {
namespace {

using u128 = unsigned __int128;

u128 Magnitude(const DB_NUMERIC& n) {
  uint64_t lo, hi;
  std::memcpy(&lo, n.Val, 8);
  std::memcpy(&hi, n.Val + 8, 8);
  return (static_cast<u128>(hi) << 64) | lo;
}

void SetMagnitude(DB_NUMERIC& n, u128 v) {
  const uint64_t lo = static_cast<uint64_t>(v), hi = static_cast<uint64_t>(v >> 64);
  std::memcpy(n.Val, &lo, 8);
  std::memcpy(n.Val + 8, &hi, 8);
}

// Digits: the decimal digits of v, least significant first, into d[0..];
// returns their count (0 for zero). A 128-bit magnitude has at most 39.
int Digits(u128 v, uint8_t d[40]) {
  int n = 0;
  auto emit64 = [&](uint64_t x, int minDigits) {
    for (int i = 0; (x != 0 || i < minDigits); ++i) {
      d[n++] = static_cast<uint8_t>(x % 10);
      x /= 10;
    }
  };
  constexpr uint64_t kTen19 = 10000000000000000000ULL;
  if ((v >> 64) == 0) {
    emit64(static_cast<uint64_t>(v), 0);
    return n;
  }
  const u128 high = v / kTen19;
  emit64(static_cast<uint64_t>(v - high * kTen19), 19);
  if ((high >> 64) == 0) {
    emit64(static_cast<uint64_t>(high), 0);
  } else {
    const u128 top = high / kTen19;
    emit64(static_cast<uint64_t>(high - top * kTen19), 19);
    emit64(static_cast<uint64_t>(top), 0);
  }
  while (n > 0 && d[n - 1] == 0) --n;
  return n;
}

// kNumericPow10: 10^k for k = 0..38 (10^38 < 2^128).
constexpr auto kNumericPow10 = [] {
  struct {
    u128 v[39];
  } t{};
  u128 x = 1;
  for (auto& p : t.v) {
    p = x;
    x *= 10;
  }
  return t;
}();

// kPackedPair: the two decimal digits of 0..99 as one packed BCD byte.
constexpr auto kPackedPair = [] {
  struct {
    uint8_t v[100];
  } t{};
  for (int i = 0; i < 100; ++i) t.v[i] = static_cast<uint8_t>((i / 10) << 4 | (i % 10));
  return t;
}();

// PutEight: the 8 decimal digits of c (below 10^8) as 4 packed bytes at
// dest, the most significant first.
inline void PutEight(uint32_t c, uint8_t* dest) {
  const uint32_t high = c / 10000, low = c % 10000;
  dest[0] = kPackedPair.v[high / 100];
  dest[1] = kPackedPair.v[high % 100];
  dest[2] = kPackedPair.v[low / 100];
  dest[3] = kPackedPair.v[low % 100];
}

// PackDigits: the magnitude mag (below 10^precision, precision 1..38) as
// precision packed digits, the most significant first, into Fraction (the
// bytes after the digits are left as they are: zero in a fresh TBcd). The
// digits are made 8 at a time, in 32-bit arithmetic, into a 48-digit form
// (24 bytes, the units last), then moved to their place: whole bytes for an
// even precision, half a byte further for an odd one.
void PackDigits(u128 mag, int precision, uint8_t* fraction) {
  if (precision < 1 || precision > 38) return;  // the caller's range, said to the compiler
  constexpr uint32_t kTen8 = 100000000;
  constexpr uint64_t kTen16 = 10000000000000000ULL;
  uint8_t wide[48] = {};  // the 48-digit form, then zeros for the move
  uint64_t low = static_cast<uint64_t>(mag);
  uint64_t middle = 0;
  if ((mag >> 64) != 0) {
    // Below 10^38: 16 digits, 16 more, and at most 6 on top.
    const u128 high = mag / kTen16;
    low = static_cast<uint64_t>(mag - high * kTen16);
    middle = static_cast<uint64_t>(high % kTen16);
    PutEight(static_cast<uint32_t>(high / kTen16), wide + 4);
  } else if (low >= kTen16) {
    middle = low / kTen16;
    low %= kTen16;
  }
  if (middle != 0) {
    PutEight(static_cast<uint32_t>(middle / kTen8), wide + 8);
    PutEight(static_cast<uint32_t>(middle % kTen8), wide + 12);
  }
  PutEight(static_cast<uint32_t>(low / kTen8), wide + 16);
  PutEight(static_cast<uint32_t>(low % kTen8), wide + 20);
  // Byte by byte: the bytes were just stored one by one, and a wider load
  // of them would wait for all those stores to complete.
  const int shift = 48 - precision;
  const int count = (precision + 1) / 2;
  const uint8_t* from = wide + shift / 2;
  if ((shift & 1) == 0) {
    for (int k = 0; k < count; ++k) fraction[k] = from[k];
  } else {
    for (int k = 0; k < count; ++k) fraction[k] = static_cast<uint8_t>((from[k] & 0x0F) << 4 | from[k + 1] >> 4);
  }
}

// ExactBcd: the value of Num as a TBcd of its own precision and scale (a
// zero too); Num's precision must be 1..38 and its scale at most that.
TBcd ExactBcd(const DB_NUMERIC& Num) {
  TBcd out;
  const int precision = Num.precision;
  const u128 mag = Magnitude(Num);
  if (mag >= kNumericPow10.v[precision]) throw EOverflow(Format(u"Numeric value does not fit precision %d", precision));
  out.Precision = static_cast<uint8_t>(precision);
  out.SignSpecialPlaces = static_cast<uint8_t>(Num.scale | (mag != 0 && Num.sign == 0 ? 0x80 : 0));
  if (mag != 0) PackDigits(mag, precision, out.Fraction);
  return out;
}

[[noreturn]] void RaiseWrongMoneySize(size_t size) {
  throw Exception(Format(u"Packet reading error: Wrong Currency size %d", static_cast<int64_t>(size)));
}

}  // namespace

int NumericSignificantLength(const DB_NUMERIC& Num) {
  int n = 16;
  while (n > 0 && Num.Val[n - 1] == 0) --n;
  return n;
}

void NumericToBcd(TBcd& Bcd, const DB_NUMERIC& Num) {
  if (Magnitude(Num) == 0) {
    Bcd = TBcd{};
    Bcd.Precision = 8;
    Bcd.SignSpecialPlaces = 2;
    return;
  }
  if (Num.precision > MaxFMTBcdFractionSize || Num.scale > Num.precision)
    throw EOverflow(Format(u"Invalid numeric precision %d, scale %d", Num.precision, Num.scale));
  // Every 128-bit magnitude fits 39 digits: a precision above 38 takes any.
  if (Num.precision > 38) {
    uint8_t d[40];
    const int count = Digits(Magnitude(Num), d);
    Bcd = TBcd{};
    Bcd.Precision = Num.precision;
    Bcd.SignSpecialPlaces = static_cast<uint8_t>(Num.scale | (Num.sign == 0 ? 0x80 : 0));
    // BCD digit k (k = 0 most significant) is decimal digit precision-1-k.
    for (int i = 0; i < count; ++i) {
      const int k = Num.precision - 1 - i;
      Bcd.Fraction[k >> 1] |= static_cast<uint8_t>((k & 1) ? d[i] : d[i] << 4);
    }
    return;
  }
  Bcd = ExactBcd(Num);
}

double NumericToDouble(const DB_NUMERIC& Num) {
  const u128 mag = Magnitude(Num);
  if (mag == 0) return 0.0;
  uint8_t d[40];
  const int count = Digits(mag, d);
  // "<digits>e-<scale>" read by from_chars is the correctly rounded double.
  char text[64];
  int p = 0;
  if (Num.sign == 0) text[p++] = '-';
  for (int i = count - 1; i >= 0; --i) text[p++] = static_cast<char>('0' + d[i]);
  text[p++] = 'e';
  text[p++] = '-';
  const auto r = std::to_chars(text + p, text + sizeof(text), static_cast<int>(Num.scale));
  double v = 0;
  std::from_chars(text, r.ptr, v);
  return v;
}

void BcdToNumeric(DB_NUMERIC& Num, const TBcd& Bcd) {
  TBytes bytes;
  {
    const TBigInteger magnitude(Bcd);
    bytes = magnitude.GetBytesLE();
  }
  if (bytes.size() > 16) throw Exception("Numeric overflow");
  DB_NUMERIC n;
  n.precision = Bcd.Precision;
  n.scale = static_cast<uint8_t>(Bcd.SignSpecialPlaces & 0x3F);
  n.sign = (Bcd.SignSpecialPlaces & 0x80) ? 0 : 1;
  const size_t count = std::min<size_t>((Bcd.Precision + 1) / 2, bytes.size());
  std::memcpy(n.Val, bytes.data(), count);
  Num = n;
}

DB_NUMERIC MakeNumeric(int precision, int scale, const uint8_t* data, size_t count) {
  if (count < 1 || count > 17)
    throw Exception(Format(u"Broken packet, data length %d exceeds field length %d", static_cast<int64_t>(count), 17));
  // The server never announces more than 38 digits; a type info that does
  // (or a scale beyond its precision) describes no value we can hold.
  if (precision < 1 || precision > 38 || scale < 0 || scale > precision)
    throw Exception(Format(u"Invalid numeric precision %d, scale %d", precision, scale));
  DB_NUMERIC n;
  n.precision = static_cast<uint8_t>(precision);
  n.scale = static_cast<uint8_t>(scale);
  n.sign = data[0];
  std::memcpy(n.Val, data + 1, count - 1);
  return n;
}

TBcd NumericBytesToBcd(int precision, int scale, const uint8_t* data, size_t count) {
  // The forms the server sends up to 19 digits, a magnitude of 4 or 8
  // bytes, convert in 64-bit arithmetic: ExactBcd's value, digits packed
  // from the units up (the bytes before the highest digit stay zero). Every
  // other form, and every refusal, takes ExactBcd's way.
  if ((count == 5 || count == 9) && precision >= 1 && precision <= 38 && scale >= 0 && scale <= precision) {
    uint64_t mag = 0;
    if (count == 9) {
      std::memcpy(&mag, data + 1, 8);
    } else {
      uint32_t four;
      std::memcpy(&four, data + 1, 4);
      mag = four;
    }
    if (precision < 20 && mag >= static_cast<uint64_t>(kNumericPow10.v[precision]))
      return ExactBcd(MakeNumeric(precision, scale, data, count));  // raises: more digits than the precision
    TBcd out;
    out.Precision = static_cast<uint8_t>(precision);
    out.SignSpecialPlaces = static_cast<uint8_t>(scale | (mag != 0 && data[0] == 0 ? 0x80 : 0));
    // Digit k (0 the most significant) is in byte k / 2, the high half for
    // an even k; the units are digit precision - 1.
    int byte = (precision - 1) / 2;
    if ((precision & 1) != 0) {
      out.Fraction[byte--] = static_cast<uint8_t>((mag % 10) << 4);
      mag /= 10;
    }
    for (; mag > UINT32_MAX; --byte) {
      out.Fraction[byte] = kPackedPair.v[mag % 100];
      mag /= 100;
    }
    // Below 2^32: four digits a step in 32-bit arithmetic (three or more
    // digits left fill two more bytes of the value's own).
    auto rest = static_cast<uint32_t>(mag);
    for (; rest >= 100; byte -= 2) {
      const uint32_t four = rest % 10000;
      rest /= 10000;
      out.Fraction[byte] = kPackedPair.v[four % 100];
      out.Fraction[byte - 1] = kPackedPair.v[four / 100];
    }
    if (rest != 0) out.Fraction[byte] = kPackedPair.v[rest];
    return out;
  }
  return ExactBcd(MakeNumeric(precision, scale, data, count));
}

double NumericBytesToDouble(int precision, int scale, const uint8_t* data, size_t count) {
  return NumericToDouble(MakeNumeric(precision, scale, data, count));
}

Currency NumericToCurrency(int precision, int scale, const uint8_t* data, size_t count) {
  TBcd b;
  NumericToBcd(b, MakeNumeric(precision, scale, data, count));
  return BcdToCurr(b);
}

int64_t MoneyToInt64(const uint8_t* data, size_t size) {
  if (size == 4) {
    int32_t v;
    std::memcpy(&v, data, 4);
    return v;
  }
  if (size == 8) {
    int32_t high;
    uint32_t low;
    std::memcpy(&high, data, 4);
    std::memcpy(&low, data + 4, 4);
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
  }
  RaiseWrongMoneySize(size);
}

double MoneyToDouble(const uint8_t* data, size_t size) {
  // The count and 10000 are exact doubles only below 2^53; dividing the
  // exact decimal instead keeps the result correctly rounded everywhere.
  const int64_t count = MoneyToInt64(data, size);
  DB_NUMERIC n;
  n.precision = 19;
  n.scale = 4;
  n.sign = count < 0 ? 0 : 1;
  SetMagnitude(n, count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count));
  return NumericToDouble(n);
}

DB_NUMERIC MoneyToNumeric(const uint8_t* data, size_t size) {
  const int64_t count = MoneyToInt64(data, size);
  DB_NUMERIC n;
  n.precision = size == 4 ? 10 : 19;
  n.scale = 4;
  n.sign = count < 0 ? 0 : 1;
  // Negated as unsigned, so the smallest MONEY (-2^63) keeps its magnitude.
  SetMagnitude(n, count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count));
  return n;
}

TBcd MoneyToBcd(const uint8_t* data, size_t size) { return ExactBcd(MoneyToNumeric(data, size)); }

}  // namespace jvo
