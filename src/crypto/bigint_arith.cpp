// TBigInteger arithmetic: signed add/subtract/multiply, truncating division
// with a non-negative remainder, shifts, bitwise operations, gcd, modular
// inverse, Barrett reduction and modular exponentiation.
//
// Every operation works on the magnitudes through the limb engine
// (bigint_mpn.h) and builds its result in canonical form with FromMagnitude.
#include <algorithm>

#include "crypto/bigint.h"
#include "crypto/bigint_errors.h"

namespace jvo {

using bigint::Limb;
using bigint::Limbs;
using namespace bigint_detail;

namespace {

// SignedValue: a sign and a magnitude (zero is never negative).
struct SignedValue {
  bool neg = false;
  Limbs mag;
};

// Equal signs add the magnitudes. Otherwise the smaller is taken from the larger, because SubL
// gets no sign to report a borrow with, and the result takes the larger one's sign: 5 + (-7) gives
// 7 - 5 = 2 with bn, so -2.
SignedValue SignedAdd(bool an, const Limbs& a, bool bn, const Limbs& b) {
  SignedValue r;
  if (an == bn) {
    r.mag = bigint::AddL(a, b);
    r.neg = an;
  } else if (bigint::CmpL(a, b) >= 0) {
    r.mag = bigint::SubL(a, b);
    r.neg = an;
  } else {
    r.mag = bigint::SubL(b, a);
    r.neg = bn;
  }
  // Reached by 5 + (-5), and by Minus, which flips the sign of b even when b is zero.
  if (r.mag.empty()) r.neg = false;
  return r;
}

// Relies on a trimmed magnitude: a 1 followed by a zero limb would not match.
bool IsOne(const Limbs& a) { return a.size() == 1 && a[0] == 1; }

// LowBits: a mod 2^bits.
Limbs LowBits(const Limbs& a, size_t bits) {
  // For bits = 96, n is 2 and the mask keeps the low 32 bits of r[1]. When a has fewer than n
  // limbs it is already below 2^bits, so no mask is applied.
  size_t n = (bits + 63) / 64;
  Limbs r(a.begin(), a.begin() + static_cast<ptrdiff_t>(std::min(n, a.size())));
  if (r.size() == n && bits % 64 != 0) r[n - 1] &= (Limb(1) << (bits % 64)) - 1;
  bigint::Trim(r);
  return r;
}

// BarrettConstant: b^(2k) div n with b = 2^32.
Limbs BarrettConstant(const Limbs& n, size_t k) {
  Limbs u = bigint::ShlL(Limbs{1}, 64 * k);
  Limbs q;
  bigint::DivModL(u, n, &q, nullptr);
  return q;
}

// BarrettReduce: x mod n for 0 <= x < b^(2k), with mu = b^(2k) div n and
// k = n's count of 32-bit words.
Limbs BarrettReduce(const Limbs& x, const Limbs& n, const Limbs& mu, size_t k) {
  // Already reduced, and the usual exit for small products.
  if (bigint::CmpL(x, n) < 0) return x;
  // Worked with n = 10, k = 1: mu = 2^64 div 10, and x = 47 gives q3 = 4 and r = 47 - 40 = 7. The
  // estimate q3 is never too large but can fall short by up to two: x = 50 also gives q3 = 4,
  // leaving r = 10, which the closing loop takes down to 0. That bound needs x < b^(2k) and the k
  // that mu was built with.
  Limbs q1 = bigint::ShrL(x, 32 * (k - 1));
  Limbs q3 = bigint::ShrL(bigint::MulL(q1, mu), 32 * (k + 1));
  // The true remainder before correction is below 3n, which fits k + 1 words, so both sides may be
  // cut to that width before subtracting.
  const size_t modBits = 32 * (k + 1);
  Limbs r1 = LowBits(x, modBits);
  Limbs r2 = LowBits(bigint::MulL(q3, n), modBits);
  Limbs r;
  if (bigint::CmpL(r1, r2) >= 0) {
    r = bigint::SubL(r1, r2);
  } else {
    // The cut made r1 the smaller one; adding 2^modBits undoes the wrap and keeps the subtraction
    // from going below zero.
    Limbs big = bigint::ShlL(Limbs{1}, modBits);
    r = bigint::SubL(bigint::AddL(r1, big), r2);
  }
  while (bigint::CmpL(r, n) >= 0) r = bigint::SubL(r, n);
  return r;
}

// Counts 32-bit words, not limbs, so a 33-bit modulus gives k = 2 and a 65-bit one k = 3. Zero
// counts as one word, which keeps k - 1 in BarrettReduce from wrapping.
size_t WordCount(const Limbs& a) {
  size_t bits = bigint::BitLength(a.data(), a.size());
  return std::max<size_t>(1, (bits + 31) / 32);
}

// TwosComplement: the low `limbs` limbs of the infinite two's complement.
Limbs TwosComplement(bool neg, const Limbs& mag, size_t limbs) {
  // limbs must be at least mag.size(), or the copy runs past r.
  Limbs r(limbs);
  std::copy(mag.begin(), mag.end(), r.begin());
  if (neg) {
    // Negation is invert plus one. The carry moves on only while limbs come out as zero: {0, 1}
    // becomes {0, 2^64 - 1}.
    Limb carry = 1;
    for (auto& x : r) {
      x = ~x + carry;
      carry = (carry && x == 0) ? 1 : 0;
    }
  }
  return r;
}

template <class Op>
TBigIntegerPtr Bitwise(const TBigInteger& a, const TBigInteger& b, Op op) {
  bool an, bn;
  Limbs am = a.Magnitude(&an), bm = b.Magnitude(&bn);
  // The extra limb holds nothing but sign bits, so after op the top bit of x is the sign of the
  // result. For -2 ^ 1 the limbs come out all ones, which reads as negative with magnitude 1, so
  // -1.
  const size_t n = std::max(am.size(), bm.size()) + 1;
  Limbs x = TwosComplement(an, am, n), y = TwosComplement(bn, bm, n);
  for (size_t i = 0; i < n; ++i) x[i] = op(x[i], y[i]);
  const bool neg = (x[n - 1] >> 63) != 0;
  Limbs mag = TwosComplement(neg, x, n);  // negation is its own inverse
  bigint::Trim(mag);
  return TBigInteger::FromMagnitude(neg, mag);
}

}  // namespace

TBigIntegerPtr TBigInteger::Add(const TBigInteger& bi) const {
  bool an, bn;
  Limbs a = Magnitude(&an), b = bi.Magnitude(&bn);
  SignedValue r = SignedAdd(an, a, bn, b);
  return FromMagnitude(r.neg, r.mag);
}

TBigIntegerPtr TBigInteger::Add(int64_t value) const { return Add(TBigInteger(value)); }

TBigIntegerPtr TBigInteger::Minus(const TBigInteger& bi) const {
  bool an, bn;
  Limbs a = Magnitude(&an), b = bi.Magnitude(&bn);
  SignedValue r = SignedAdd(an, a, !bn, b);
  return FromMagnitude(r.neg, r.mag);
}

TBigIntegerPtr TBigInteger::Minus(int64_t value) const { return Minus(TBigInteger(value)); }

// Zero arrives at FromMagnitude as negative with an empty magnitude, as it can from Mul and Div_;
// all three rely on it to drop the sign.
TBigIntegerPtr TBigInteger::Negate() const {
  bool neg;
  Limbs a = Magnitude(&neg);
  return FromMagnitude(!neg, a);
}

TBigIntegerPtr TBigInteger::Abs() const { return FromMagnitude(false, Magnitude()); }

TBigIntegerPtr TBigInteger::Mul(const TBigInteger& bi) const {
  bool an, bn;
  Limbs a = Magnitude(&an), b = bi.Magnitude(&bn);
  return FromMagnitude(an != bn, bigint::MulL(a, b));
}

TBigIntegerPtr TBigInteger::Mul(int64_t value) const { return Mul(TBigInteger(value)); }

// Rounds toward zero, since only magnitudes are divided: -7 / 3 gives -2.
TBigIntegerPtr TBigInteger::Div_(const TBigInteger& bi) const {
  bool an, bn;
  Limbs a = Magnitude(&an), b = bi.Magnitude(&bn);
  if (b.empty()) RaiseDivByZero();
  Limbs q;
  bigint::DivModL(a, b, &q, nullptr);
  return FromMagnitude(an != bn, q);
}

TBigIntegerPtr TBigInteger::Mod_(const TBigInteger& bi) const {
  bool an;
  Limbs a = Magnitude(&an), b = bi.Magnitude();
  if (b.empty()) RaiseDivByZero();
  Limbs r;
  bigint::DivModL(a, b, nullptr, &r);
  // Lifts the remainder of a negative dividend into 0 .. |b| - 1: for -7 mod 3, 7 leaves 1 and 3 -
  // 1 = 2. Div_ truncates, so quotient * divisor + remainder does not give back a negative
  // dividend unless the remainder is 0.
  if (an && !r.empty()) r = bigint::SubL(b, r);
  return FromMagnitude(false, r);
}

TBigIntegerPtr TBigInteger::Mod_(int64_t value) const { return Mod_(TBigInteger(value)); }

// Equal values return a copy of bi, here and in Min_.
TBigIntegerPtr TBigInteger::Max_(const TBigInteger& bi) const {
  return std::make_unique<TBigInteger>(Greater(bi) ? *this : bi);
}

TBigIntegerPtr TBigInteger::Min_(const TBigInteger& bi) const {
  return std::make_unique<TBigInteger>(Less(bi) ? *this : bi);
}

// Euclid on the magnitudes: (12, 18) goes to (18, 12), (12, 6), (6, 0). A smaller first operand
// just costs one swapping step, and gcd(0, 0) is 0.
TBigIntegerPtr TBigInteger::gcd(const TBigInteger& bi) const {
  Limbs a = Magnitude(), b = bi.Magnitude();
  while (!b.empty()) {
    Limbs r;
    bigint::DivModL(a, b, nullptr, &r);
    a = std::move(b);
    b = std::move(r);
  }
  return FromMagnitude(false, a);
}

TBigIntegerPtr TBigInteger::ModInverse(const TBigInteger& modulus) const {
  Limbs m = modulus.Magnitude();
  if (m.empty()) RaiseDivByZero();
  if (IsOne(m)) return FromMagnitude(false, nullptr, 0);  // everything is 0 mod 1
  Limbs a;
  {
    bool neg;
    Limbs s = Magnitude(&neg);
    // Brings the value into 0 .. m - 1 first, with the same lift for negatives as Mod_; the sign
    // of the modulus is ignored.
    bigint::DivModL(s, m, nullptr, &a);
    if (neg && !a.empty()) a = bigint::SubL(m, a);
  }
  if (a.empty()) RaiseNoInverse();
  Limbs x;
  if (!bigint::ModInverse(x, a, m)) RaiseNoInverse();
  return FromMagnitude(false, x);
}

TBigIntegerPtr TBigInteger::Shl_(int32_t shiftVal) const {
  // -INT32_MIN does not fit int32_t, so that one distance is clamped to INT32_MAX. The count
  // handed over is positive, so Shl_ and Shr_ cannot keep calling each other.
  if (shiftVal < 0) return Shr_(shiftVal == INT32_MIN ? INT32_MAX : -shiftVal);
  bool neg;
  Limbs a = Magnitude(&neg);
  return FromMagnitude(neg, bigint::ShlL(a, static_cast<size_t>(shiftVal)));
}

TBigIntegerPtr TBigInteger::Shr_(int32_t shiftVal) const {
  if (shiftVal < 0) return Shl_(shiftVal == INT32_MIN ? INT32_MAX : -shiftVal);
  bool neg;
  Limbs a = Magnitude(&neg);
  // Negative values round toward minus infinity, matching an arithmetic shift: -5 >> 1 takes (5 -
  // 1) >> 1 = 2, plus 1, so -3, and -1 stays -1 at any distance.
  if (!neg) return FromMagnitude(false, bigint::ShrL(a, static_cast<size_t>(shiftVal)));
  // floor(-a / 2^s) = -(((a - 1) >> s) + 1)
  Limbs r = bigint::ShrL(bigint::SubL(a, Limbs{1}), static_cast<size_t>(shiftVal));
  return FromMagnitude(true, bigint::AddL(r, Limbs{1}));
}

// The result is finished before this object changes; the prepared constant belongs to the old
// value, so it is dropped along with it.
void TBigInteger::Shr_1() {
  TBigIntegerPtr r = Shr_(1);
  ClearPrepared();
  TakeValue(*r);
}

TBigIntegerPtr TBigInteger::Or_(const TBigInteger& bi) const {
  return Bitwise(*this, bi, [](Limb x, Limb y) { return x | y; });
}

TBigIntegerPtr TBigInteger::And_(const TBigInteger& bi) const {
  return Bitwise(*this, bi, [](Limb x, Limb y) { return x & y; });
}

TBigIntegerPtr TBigInteger::Xor_(const TBigInteger& bi) const {
  return Bitwise(*this, bi, [](Limb x, Limb y) { return x ^ y; });
}

void TBigInteger::XorSelf(const TBigInteger& bi) {
  // Computed into a new object first, so bi may be this same object.
  TBigIntegerPtr r = Xor_(bi);
  ClearPrepared();
  TakeValue(*r);
}

// --- Barrett reduction -------------------------------------------------------

void TBigInteger::PrepareForBarrettReduction() const {
  // Double-checked: the acquire load pairs with the release store below, so a thread that sees the
  // flag also sees FConstant and FPreparedKind. The flag must therefore be stored last. Any
  // earlier preparation ends the call, whatever its kind, so callers must still check
  // FPreparedKind.
  if (FIsPrepared.load(std::memory_order_acquire)) return;
  Limbs n = Magnitude();
  if (n.empty()) RaiseDivByZero();
  std::lock_guard<std::mutex> guard(FLock);
  if (FIsPrepared.load(std::memory_order_relaxed)) return;
  FConstant = BarrettConstant(n, WordCount(n));
  FPreparedKind = TPrepared::Barrett;
  FIsPrepared.store(true, std::memory_order_release);
}

TBigIntegerPtr TBigInteger::BarrettReduction(const TBigInteger& n) const {
  // Does not prepare n itself: PrepareForBarrettReduction must have run on it, for ModMul as well.
  if (!n.FIsPrepared.load(std::memory_order_acquire) || n.FPreparedKind != TPrepared::Barrett) RaiseInvalidArgs();
  Limbs m = n.Magnitude();
  const size_t k = WordCount(m);
  bool neg;
  Limbs x = Magnitude(&neg);
  // BarrettReduce covers only 0 <= x < 2^(64k). A product of two operands below the modulus always
  // fits; anything else takes the plain division.
  if (neg || bigint::BitLength(x.data(), x.size()) > 64 * k) return Mod_(n);
  return FromMagnitude(false, BarrettReduce(x, m, n.FConstant, k));
}

TBigIntegerPtr TBigInteger::ModMul(const TBigInteger& bi, const TBigInteger& modulus) const {
  return Mul(bi)->BarrettReduction(modulus);
}

// Const because it touches only the cached preparation, under the lock that
// PrepareForBarrettReduction fills it with.
void TBigInteger::ClearPrepared() const {
  std::lock_guard<std::mutex> guard(FLock);
  FIsPrepared.store(false, std::memory_order_release);
  FPreparedKind = TPrepared::None;
  FConstant.clear();
  FPolyArrray.clear();
}

// --- modular exponentiation --------------------------------------------------

TBigIntegerPtr TBigInteger::ModPowSecret(const TBigInteger& exp, const TBigInteger& n, int32_t ExpBits) const {
  if (exp.IsNegative() || IsNegative()) RaiseNegativeExponent();
  Limbs m = n.Magnitude();
  if (m.empty()) RaiseDivByZero();
  if ((m[0] & 1) == 0 || ExpBits < 0) RaiseInvalidArgs();
  const Limbs e = exp.Magnitude();
  // ExpBits = 0 skips this check; a positive value is an upper bound the exponent must respect.
  if (ExpBits > 0 && bigint::BitLength(e.data(), e.size()) > static_cast<size_t>(ExpBits)) RaiseInvalidArgs();
  if (IsOne(m)) return FromMagnitude(false, nullptr, 0);
  Limbs base;
  bigint::DivModL(Magnitude(), m, nullptr, &base);
  return FromMagnitude(false, bigint::ModPowOddSecret(base, e, m, static_cast<size_t>(ExpBits)));
}

void TBigInteger::ModPowSecretPair(const TBigInteger& b1, const TBigInteger& e1, const TBigInteger& n1,
                                   const TBigInteger& b2, const TBigInteger& e2, const TBigInteger& n2,
                                   TBigIntegerPtr& r1, TBigIntegerPtr& r2) {
  Limbs m1 = n1.Magnitude(), m2 = n2.Magnitude();
  auto usual = [](const Limbs& m) { return !m.empty() && (m[0] & 1) && !IsOne(m); };
  if (b1.IsNegative() || e1.IsNegative() || b2.IsNegative() || e2.IsNegative() || !usual(m1) || !usual(m2)) {
    // The single operations raise the errors (or give 0 for a modulus of 1).
    auto x1 = b1.ModPowSecret(e1, n1);
    auto x2 = b2.ModPowSecret(e2, n2);
    r1 = std::move(x1);
    r2 = std::move(x2);
    return;
  }
  Limbs base1, base2, x1, x2;
  bigint::DivModL(b1.Magnitude(), m1, nullptr, &base1);
  bigint::DivModL(b2.Magnitude(), m2, nullptr, &base2);
  bigint::ModPowOddSecretPair(x1, x2, base1, e1.Magnitude(), m1, base2, e2.Magnitude(), m2);
  auto y1 = FromMagnitude(false, x1);
  auto y2 = FromMagnitude(false, x2);
  r1 = std::move(y1);
  r2 = std::move(y2);
}

TBigIntegerPtr TBigInteger::ModPow(const TBigInteger& exp, const TBigInteger& n) const {
  if (exp.IsNegative() || IsNegative()) RaiseNegativeExponent();
  Limbs m = n.Magnitude();
  if (m.empty()) RaiseDivByZero();
  if (IsOne(m)) return FromMagnitude(false, nullptr, 0);
  Limbs base, e = exp.Magnitude();
  bigint::DivModL(Magnitude(), m, nullptr, &base);
  if (m[0] & 1) return FromMagnitude(false, bigint::ModPowOdd(base, e, m));

  // Even modulus: square-and-multiply from the low bit with Barrett reduction.
  const size_t k = WordCount(m);
  Limbs mu;
  // Uses the constant cached in n when it is of the Barrett kind; if n holds another preparation
  // or is negative, mu stays empty and is computed for this call.
  if (!n.IsNegative()) {
    n.PrepareForBarrettReduction();
    if (n.FPreparedKind == TPrepared::Barrett) mu = n.FConstant;
  }
  if (mu.empty()) mu = BarrettConstant(m, k);
  // Already reduced, as m > 1 here, and the answer for a zero exponent.
  Limbs result{1};
  const size_t bits = bigint::BitLength(e.data(), e.size());
  for (size_t i = 0; i < bits; ++i) {
    if ((e[i / 64] >> (i % 64)) & 1) result = BarrettReduce(bigint::MulL(result, base), m, mu, k);
    // The square after the top bit would never be used.
    if (i + 1 == bits) break;
    base = BarrettReduce(bigint::MulL(base, base), m, mu, k);
    // Further squares of 1 stay 1, so the remaining bits cannot change the result: 3^5 mod 8 takes
    // 3 at bit 0, squares to 9 mod 8 = 1 and stops with 3.
    if (IsOne(base)) break;
  }
  return FromMagnitude(false, result);
}

}  // namespace jvo
