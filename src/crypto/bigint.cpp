// TBigInteger: representation, construction, conversions and comparisons.
#include "crypto/bigint.h"

#include <algorithm>
#include <cstring>

#include "crypto/bigint_errors.h"
#include "rtl/exception.h"

namespace jvo {

using bigint::Limb;
using bigint::Limbs;

namespace {

const char16_t kDigits[] = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// DigitValue: 0..35 for 0-9 and A-Z (upper case), -1 for anything else.
int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return -1;
}

// ChunkDigits: the largest k with radix^k < 2^64, and radix^k.
int ChunkDigits(int radix, Limb* power) {
  Limb p = 1;
  int k = 0;
  // Comparing against the quotient keeps p * radix from wrapping. Radix 10 stops at 10^19 with k =
  // 19; radix 16 stops at 2^60 with k = 15, because 16^16 would be 2^64 itself.
  while (p <= ~Limb(0) / static_cast<Limb>(radix)) {
    p *= static_cast<Limb>(radix);
    ++k;
  }
  *power = p;
  return k;
}

// MulAddSmall: a = a*mul + add over a trimmed limb vector.
void MulAddSmall(Limbs& a, Limb mul, Limb add) {
  Limb c = bigint::Mul1(a.data(), a.data(), a.size(), mul);
  // The addend ripples upward as a carry and the loop ends once it is 0. An unsigned sum smaller
  // than its addend has wrapped, which is how the next carry is found.
  for (size_t i = 0; i < a.size() && add; ++i) {
    a[i] += add;
    add = a[i] < add ? 1 : 0;
  }
  c += add;  // cannot overflow: a*mul + add < 2^64 * (a + 1)
  // A zero carry is not appended, so a trimmed vector stays trimmed.
  if (c) a.push_back(c);
}

Limbs LimbsFromBytes(const uint8_t* p, size_t n) {
  Limbs r((n + 7) / 8);
  // Bytes are taken from the end, so the last one lands in the lowest bits: 01 02 puts 02 at bits
  // 0..7 and 01 at bits 8..15, giving $0102. The |= relies on the limbs starting at zero.
  for (size_t i = 0; i < n; ++i) r[i / 8] |= static_cast<Limb>(p[n - 1 - i]) << (8 * (i % 8));
  bigint::Trim(r);
  return r;
}

}  // namespace

namespace bigint_detail {

// These helpers leave only by throwing, so callers use them as guards and need no return after the
// call.
void RaiseInvalidArgs() { throw Exception(u"Invalid input arguments"); }
void RaiseNegativeUnderflow() { throw Exception(u"Value negative underflow"); }
void RaiseNoInverse() { throw Exception(u"The BigInteger value has no inverse"); }
void RaiseRadix() { throw Exception(u"Radix must be in following range: [2..36]"); }
void RaiseNegativeExponent() { throw Exception(u"Only positive exponent is allowed"); }
void RaiseInternal() { throw Exception(u"Internal Error"); }
void RaiseDivByZero() { throw EZeroDivide(u"Division by zero"); }

}  // namespace bigint_detail

using namespace bigint_detail;

// --- construction ------------------------------------------------------------

TBigInteger::TBigInteger() = default;

TBigInteger::TBigInteger(int64_t value, bool isPositive) {
  if (isPositive || value >= 0) {
    Limb m = static_cast<Limb>(value);
    SetMagnitude(false, &m, 1);
  } else {
    // Negating in unsigned arithmetic also covers the lowest int64_t, whose magnitude 2^63 has no
    // signed counterpart.
    Limb m = ~static_cast<Limb>(value) + 1;
    SetMagnitude(true, &m, 1);
  }
}

// The mutex cannot be copied, and the prepared data keeps its default initializers: a copy of a
// prepared modulus starts unprepared and has to be prepared again.
TBigInteger::TBigInteger(const TBigInteger& src) : TObject(), FData(src.FData), FDataLength(src.FDataLength) {}

TBigInteger::TBigInteger(StringView text, int32_t radix) {
  if (radix < 2 || radix > 36) RaiseRadix();
  size_t b = 0, e = text.size();
  while (b < e && text[b] <= u' ') ++b;
  while (e > b && text[e - 1] <= u' ') --e;
  if (b == e) RaiseInvalidArgs();
  bool negative = text[b] == u'-';
  // Only one "-" directly before the digits is accepted. A blank after it, a second "-" or a "+"
  // reaches DigitValue and raises.
  if (negative) ++b;
  std::vector<uint8_t> digits;
  digits.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    char16_t c = text[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    int d = DigitValue(c);
    if (d < 0 || d >= radix) RaiseInvalidArgs();
    digits.push_back(static_cast<uint8_t>(d));
  }
  size_t first = 0;
  while (first < digits.size() && digits[first] == 0) ++first;
  // Reached by "0" and "000", and also by "-" alone or "-0", which raise since a zero carries no
  // sign.
  if (first == digits.size()) {
    if (negative) RaiseNegativeUnderflow();
    SetMagnitude(false, nullptr, 0);
    return;
  }
  Limb power;
  const int k = ChunkDigits(radix, &power);
  Limbs acc;
  size_t i = first;
  // The first chunk takes the remainder so that the rest are full.
  size_t lead = (digits.size() - first) % static_cast<size_t>(k);
  // With radix 10 (k = 19), 40 digits split into chunks of 2, 19 and 19; 38 digits give remainder
  // 0, so the first chunk is a full 19.
  if (lead == 0) lead = static_cast<size_t>(k);
  while (i < digits.size()) {
    size_t n = (i == first) ? lead : static_cast<size_t>(k);
    Limb chunk = 0, mul = 1;
    for (size_t j = 0; j < n; ++j) {
      chunk = chunk * static_cast<Limb>(radix) + digits[i + j];
      // mul ends as radix^n, the factor that moves the accumulated value up by the n digits of
      // this chunk. As n <= k, neither mul nor chunk exceeds 64 bits.
      mul *= static_cast<Limb>(radix);
    }
    if (acc.empty()) {
      if (chunk) acc.push_back(chunk);
    } else {
      MulAddSmall(acc, mul, chunk);
    }
    i += n;
  }
  SetMagnitude(negative, acc.data(), acc.size());
}

TBigInteger::TBigInteger(const TBytes& data) : TBigInteger(data, 0, static_cast<int32_t>(data.size())) {}

TBigInteger::TBigInteger(const TBytes& data, int32_t offset, int32_t count) {
  // The count is compared with the space left after offset instead of adding the two, which could
  // overflow. The offset test has to come first, or the subtraction would wrap.
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) > data.size() ||
      static_cast<size_t>(count) > data.size() - static_cast<size_t>(offset))
    RaiseInvalidArgs();
  Limbs m = LimbsFromBytes(data.data() + offset, static_cast<size_t>(count));
  SetMagnitude(false, m.data(), m.size());
}

TBigIntegerPtr TBigInteger::CreateFromWords(const std::vector<uint32_t>& wordsMsbFirst) {
  const size_t n = wordsMsbFirst.size();
  Limbs m((n + 1) / 2);
  // Two words share a limb, lower word in the lower half. For words A, B, C, limb 0 holds C below
  // B and limb 1 holds A.
  for (size_t i = 0; i < n; ++i) m[i / 2] |= static_cast<Limb>(wordsMsbFirst[n - 1 - i]) << (32 * (i % 2));
  bigint::Trim(m);
  return FromMagnitude(false, m);
}

TBigInteger::TBigInteger(const TBcd& value) { InitFromBcd(value.Precision, value.Fraction, sizeof(value.Fraction)); }

void TBigInteger::InitFromBcd(int precision, const uint8_t* fraction, size_t fractionSize) {
  // Two digits share a byte, so the byte count rounds up: 5 digits need 3 bytes.
  if (precision < 0 || static_cast<size_t>(precision + 1) / 2 > fractionSize) RaiseInvalidArgs();
  Limbs acc;
  int i = 0;
  while (i < precision) {
    // Runs of up to 18 digits fit one 64-bit word.
    int n = std::min(18, precision - i);
    Limb run = 0, mul = 1;
    // i advances here together with j, so the outer loop has no step of its own.
    for (int j = 0; j < n; ++j, ++i) {
      uint8_t byte = fraction[i / 2];
      int d = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
      if (d > 9) RaiseInvalidArgs();
      run = run * 10 + static_cast<Limb>(d);
      mul *= 10;
    }
    // Leading zero digits are not skipped beforehand, so whole runs may be 0. acc then stays empty
    // until a non-zero run arrives, and remains empty for a value of zero.
    if (acc.empty()) {
      if (run) acc.push_back(run);
    } else {
      MulAddSmall(acc, mul, run);
    }
  }
  SetMagnitude(false, acc.data(), acc.size());
}

TBigInteger::~TBigInteger() = default;  // FData's allocator wipes the words

void TBigInteger::Assign(const TBigInteger& source) {
  if (&source == this) return;
  // The prepared constant or polynomial was derived from the old value and must not outlive it.
  ClearPrepared();
  FData = source.FData;
  FDataLength = source.FDataLength;
}

void TBigInteger::Assign(const TObject* source) {
  // A null source also fails the cast and ends in the error below, under the name "nil".
  if (auto* bi = dynamic_cast<const TBigInteger*>(source)) {
    Assign(*bi);
    return;
  }
  String name = source ? source->ClassName() : String(u"nil");
  throw EConvertError(u"Cannot assign a " + name + u" to a TBigInteger");
}

// src may lose its words while its FDataLength stays, so it must not be read as a number
// afterwards. Prepared data is left alone here, unlike in Assign.
void TBigInteger::TakeValue(TBigInteger& src) {
  FData = std::move(src.FData);
  FDataLength = src.FDataLength;
}

// --- the bridge to the limb engine -----------------------------------------

void TBigInteger::SetMagnitude(bool negative, const Limb* limbs, size_t count) {
  // Callers may pass zero top limbs, or a null pointer for zero. The word count below needs
  // limbs[count - 1] to be the top non-zero limb.
  count = limbs ? bigint::Norm(limbs, count) : 0;
  if (count == 0) {
    // Zero is one used word plus a sign word of 0. The negative argument is ignored here, so there
    // is no negative zero.
    FData.assign(2, 0);
    FDataLength = 1;
    return;
  }
  // The top limb gives one word instead of two when its upper half is 0: 5 takes one word, 2^32
  // takes two. The extra word allocated next is the sign word.
  size_t nw = count * 2 - ((limbs[count - 1] >> 32) == 0 ? 1 : 0);
  Words w(nw + 1);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The words of a limb array in memory are the 32-bit words in order.
  std::memcpy(w.data(), limbs, std::min(nw, 2 * count) * sizeof(uint32_t));
#else
  for (size_t i = 0; i < nw; ++i) w[i] = static_cast<uint32_t>(limbs[i / 2] >> (32 * (i % 2)));
#endif
  // Two's complement is formed as invert plus one, with the carry moving on only while a word
  // wraps to 0. For -2^32 the magnitude words 0, 1 become 0, $FFFFFFFF.
  if (negative) {
    uint32_t carry = 1;
    for (size_t i = 0; i < nw; ++i) {
      uint32_t x = ~w[i] + carry;
      carry = (carry && x == 0) ? 1 : 0;
      w[i] = x;
    }
    w[nw] = 0xFFFFFFFFu;
  }
  FData = std::move(w);
  FDataLength = static_cast<int32_t>(nw);
}

TBigIntegerPtr TBigInteger::FromMagnitude(bool negative, const Limb* limbs, size_t count) {
  auto r = std::make_unique<TBigInteger>();
  r->SetMagnitude(negative, limbs, count);
  return r;
}

Limbs TBigInteger::Magnitude(bool* negative) const {
  const bool neg = IsNegative();
  if (negative) *negative = neg;
  // The clamp keeps an empty number, or a length beyond the stored words, from reading outside
  // FData.
  size_t len = std::min(static_cast<size_t>(std::max(FDataLength, 0)), FData.size());
  // A negative value's magnitude may need the sign word too (-2^(32 len)).
  size_t nw = neg ? len + 1 : len;
  Limbs m((nw + 1) / 2);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (!neg) {
    std::memcpy(m.data(), FData.data(), nw * sizeof(uint32_t));
    bigint::Trim(m);
    return m;
  }
#endif
  uint32_t carry = 1;
  for (size_t i = 0; i < nw; ++i) {
    // Including the sign word keeps a final carry: used word 0 under sign $FFFFFFFF gives 0, then
    // 0 + 1, so the magnitude is 2^32. Without such a carry the sign word inverts to 0 and Trim
    // drops it.
    uint32_t w = FData[i];
    if (neg) {
      w = ~w + carry;
      carry = (carry && w == 0) ? 1 : 0;
    }
    m[i / 2] |= static_cast<Limb>(w) << (32 * (i % 2));
  }
  bigint::Trim(m);
  return m;
}

void TBigInteger::Normalize() {
  // A zero top word of a negative number is significant: words 5, 0 mean 5 - 2^64, while 5 alone
  // would mean 5 - 2^32.
  if (IsNegative()) return;
  while (FDataLength > 1 && FData[static_cast<size_t>(FDataLength) - 1] == 0) --FDataLength;
}

// --- conversions -----------------------------------------------------------

String TBigInteger::ToString(int32_t radix) const {
  if (radix < 2 || radix > 36) RaiseRadix();
  bool neg;
  Limbs m = Magnitude(&neg);
  if (m.empty()) return u"0";
  Limb power;
  const int k = ChunkDigits(radix, &power);
  String rev;
  while (!m.empty()) {
    // Each division strips the lowest k digits as the remainder and leaves the quotient in m for
    // the next round.
    Limb chunk = bigint::DivMod1(m.data(), m.data(), m.size(), power);
    bigint::Trim(m);
    // While higher limbs remain, all k digits are written, zeros included; in the last chunk the
    // loop stops at 0, so no leading zeros appear. In radix 10, 10^19 + 5 gives 5 and eighteen
    // zeros, then 1, before the reversal.
    for (int j = 0; j < k && (chunk != 0 || !m.empty()); ++j) {
      rev.push_back(kDigits[chunk % static_cast<Limb>(radix)]);
      chunk /= static_cast<Limb>(radix);
    }
  }
  if (neg) rev.push_back(u'-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

TBytes TBigInteger::GetBytes(int32_t count) const {
  if (count < 1 && count != -1) RaiseInvalidArgs();
  // BitCount raises for a negative value, so the words read below are a plain magnitude.
  const int32_t bits = BitCount();
  if (bits == 0) return TBytes(count == -1 ? 1 : static_cast<size_t>(count), 0);
  const int32_t n = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  if (count == -1) count = n;
  if (count < n) RaiseInvalidArgs();
  TBytes r(static_cast<size_t>(count), 0);
  for (int32_t i = 0; i < n; ++i) {
    uint32_t w = FData[static_cast<size_t>(i / 4)];
    // Filling runs from the end, leaving the padding in front: $0102 with count 4 gives 00 00 01
    // 02.
    r[static_cast<size_t>(count - 1 - i)] = static_cast<uint8_t>(w >> (8 * (i % 4)));
  }
  return r;
}

TBytes TBigInteger::GetBytesLE() const {
  const int32_t bits = BitCount();
  if (bits == 0) return TBytes{0};
  TBytes r(static_cast<size_t>((bits + 7) / 8));
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(FData[i / 4] >> (8 * (i % 4)));
  return r;
}

TLongWordArr TBigInteger::GetData() const {
  // The sign word is left out, so a caller that needs the sign has to ask IsNegative separately.
  size_t len = std::min(static_cast<size_t>(std::max(FDataLength, 0)), FData.size());
  return TLongWordArr(FData.begin(), FData.begin() + static_cast<ptrdiff_t>(len));
}

uint64_t TBigInteger::LongValue() const {
  if (FDataLength <= 0 || FData.empty()) return 0;
  uint64_t v = FData[0];
  // A single used word is not sign-extended: -1 gives $FFFFFFFF, not 64 one bits.
  if (FDataLength > 1) v |= static_cast<uint64_t>(FData[1]) << 32;
  return v;
}

uint32_t TBigInteger::IntValue() const { return (FDataLength <= 0 || FData.empty()) ? 0 : FData[0]; }

int32_t TBigInteger::BitCount() const {
  if (IsNegative()) RaiseNegativeUnderflow();
  int32_t len = std::min(FDataLength, static_cast<int32_t>(FData.size()));
  while (len > 0 && FData[static_cast<size_t>(len) - 1] == 0) --len;
  if (len == 0) return 0;
  // __builtin_clz is undefined for 0; the loop above guarantees a non-zero top word. Words 0, 1
  // give 32 + (32 - 31) = 33 bits.
  return 32 * (len - 1) + (32 - __builtin_clz(FData[static_cast<size_t>(len) - 1]));
}

bool TBigInteger::IsOdd() const { return FDataLength > 0 && !FData.empty() && (FData[0] & 1) != 0; }

bool TBigInteger::IsNegative() const {
  // The sign word must exist and match exactly, so the empty number, with no words, counts as
  // non-negative.
  return FDataLength >= 0 && static_cast<size_t>(FDataLength) < FData.size() &&
         FData[static_cast<size_t>(FDataLength)] == 0xFFFFFFFFu;
}

bool TBigInteger::IsNegativeOrZero() const {
  // The zero test looks at a single used word and therefore depends on the canonical form.
  return IsNegative() || FDataLength <= 0 || FData.empty() || (FDataLength == 1 && FData[0] == 0);
}

int32_t TBigInteger::GetBit(int32_t bitNum) const {
  if (bitNum < 0 || bitNum / 32 >= FDataLength || static_cast<size_t>(bitNum / 32) >= FData.size()) return 0;
  return static_cast<int32_t>((FData[static_cast<size_t>(bitNum / 32)] >> (bitNum % 32)) & 1);
}

void TBigInteger::SetBit(int32_t bitNum) {
  if (bitNum < 0) RaiseInvalidArgs();
  ClearPrepared();
  const size_t word = static_cast<size_t>(bitNum / 32);
  if (IsNegative()) {
    // Bits above the used words of a negative number are ones already.
    if (word >= static_cast<size_t>(FDataLength)) return;
    FData[word] |= 1u << (bitNum % 32);
    bool neg;
    Limbs m = Magnitude(&neg);
    // Setting a bit moves a negative value toward zero and may shorten its magnitude, so the
    // canonical form is rebuilt: -2^32 with bit 0 set becomes -(2^32 - 1), one word instead of
    // two.
    SetMagnitude(neg, m.data(), m.size());
    return;
  }
  // An empty number first becomes a proper zero, so that it has a used word and a sign word.
  if (FDataLength <= 0 || FData.empty()) SetMagnitude(false, nullptr, 0);
  // One word beyond the target is needed for the sign: bit 70 lies in word 2, so FData grows to 4
  // words and FDataLength to 3. The added words are 0, keeping the value non-negative.
  if (FData.size() < word + 2) FData.resize(word + 2, 0);
  if (FDataLength < static_cast<int32_t>(word) + 1) FDataLength = static_cast<int32_t>(word) + 1;
  FData[word] |= 1u << (bitNum % 32);
}

void TBigInteger::SetToZero() {
  ClearPrepared();
  SetMagnitude(false, nullptr, 0);
}

int32_t TBigInteger::PutBigIntegerLE(const TBigInteger& bi, TBytes& dest, int32_t offset) {
  // Both the conversion, which raises for a negative value, and the range check come before any
  // write, so dest is untouched on failure.
  TBytes be = bi.GetBytes();
  if (offset < 0 || static_cast<size_t>(offset) > dest.size() ||
      be.size() > dest.size() - static_cast<size_t>(offset))
    RaiseInvalidArgs();
  std::reverse_copy(be.begin(), be.end(), dest.begin() + offset);
  return static_cast<int32_t>(be.size());
}

TBytes TBigInteger::GetBigIntegerLE(const TBytes& src, int32_t offset, int32_t count) {
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) > src.size() ||
      static_cast<size_t>(count) > src.size() - static_cast<size_t>(offset))
    RaiseInvalidArgs();
  // Without this return, top would start below offset.
  if (count == 0) return {};
  // The scan for the top non-zero byte stops at offset, so a run of zeros still yields one byte.
  // Source 05 01 00 gives 01 05.
  int32_t top = offset + count - 1;
  while (top > offset && src[static_cast<size_t>(top)] == 0) --top;
  TBytes r;
  r.reserve(static_cast<size_t>(top - offset + 1));
  for (int32_t i = top; i >= offset; --i) r.push_back(src[static_cast<size_t>(i)]);
  return r;
}

TBytes TBigInteger::GetBigIntegerLE(const TBytes& src) {
  return GetBigIntegerLE(src, 0, static_cast<int32_t>(src.size()));
}

// --- comparisons -------------------------------------------------------------

int TBigInteger::Compare(const TBigInteger& bi) const {
  if (&bi == this) return 0;
  const bool an = IsNegative(), bn = bi.IsNegative();
  if (an != bn) return an ? -1 : 1;
  // An empty number compares as zero.
  const int32_t al = std::max(FDataLength, 1), bl = std::max(bi.FDataLength, 1);
  // With equal signs and canonical form, more words mean a larger magnitude, which is greater for
  // non-negative values and smaller for negative ones: -2^32 (two words) is below -1 (one word).
  if (al != bl) return (al > bl) == !an ? 1 : -1;
  // At equal length and sign, unsigned comparison from the top word down is right for negatives
  // too, since two's complement keeps the order: -1 is $FFFFFFFF, -2 is $FFFFFFFE.
  for (int32_t i = al; i-- > 0;) {
    uint32_t x = (static_cast<size_t>(i) < FData.size() && i < FDataLength) ? FData[static_cast<size_t>(i)] : 0;
    uint32_t y = (static_cast<size_t>(i) < bi.FData.size() && i < bi.FDataLength) ? bi.FData[static_cast<size_t>(i)] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool TBigInteger::Equal(const TBigInteger* bi) const { return bi != nullptr && Compare(*bi) == 0; }

}  // namespace jvo
