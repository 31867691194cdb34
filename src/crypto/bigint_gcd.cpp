// Modular inverse by Lehmer's extended Euclid: most quotient steps run on
// the leading 62 bits of the two remainders in single precision, and their
// combined 2x2 matrix is then applied to the full numbers in one pass, so a
// 2048-bit inverse takes a few dozen passes over the limbs instead of about
// a thousand multi-precision divisions.
#include <algorithm>
#include <utility>

#include "crypto/bigint_mpn.h"

namespace jvo::bigint {

namespace {

constexpr unsigned kLeadBits = 62;

// Lead: floor(x / 2^s) of the n limbs at x, known to fit kLeadBits bits.
inline int64_t Lead(const Limb* x, size_t n, size_t s) {
  const size_t w = s / 64, b = s % 64;
  const Limb lo = w < n ? x[w] : 0, hi = w + 1 < n ? x[w + 1] : 0;
  return static_cast<int64_t>(b ? (lo >> b) | (hi << (64 - b)) : lo);
}

// Combine: r = a*x + b*y over n limbs, for |a|, |b| < 2^62 and a result known
// to be non-negative and below 2^(64n). r must not overlap x or y.
void Combine(Limb* r, int64_t a, const Limb* x, int64_t b, const Limb* y, size_t n) {
  __int128 carry = 0;
  for (size_t j = 0; j < n; ++j) {
    __int128 acc = static_cast<__int128>(a) * static_cast<__int128>(x[j]);
    acc += static_cast<__int128>(b) * static_cast<__int128>(y[j]) + carry;
    r[j] = static_cast<Limb>(acc);
    carry = acc >> 64;
  }
}

// CombineAbs: r = a*x + b*y over n limbs for a, b < 2^62 (unsigned).
void CombineAbs(Limb* r, Limb a, const Limb* x, Limb b, const Limb* y, size_t n) {
  Limb carry = 0;
  for (size_t j = 0; j < n; ++j) {
    DLimb acc = static_cast<DLimb>(a) * x[j] + static_cast<DLimb>(b) * y[j] + carry;
    r[j] = static_cast<Limb>(acc);
    carry = static_cast<Limb>(acc >> 64);
  }
}

inline Limb Magnitude64(int64_t v) { return v < 0 ? ~static_cast<Limb>(v) + 1 : static_cast<Limb>(v); }

}  // namespace

bool ModInverse(Limbs& x, const Limbs& a, const Limbs& m) {
  const size_t n = m.size();
  // u = s0*a and v = s1*a (mod m) throughout. The cofactors s0, s1 have
  // opposite signs (one may be zero), so only their magnitudes t0, t1 are
  // kept, and whether s0 is the negative one (it is zero at the start).
  Limbs u(m), v(n), u2(n), v2(n), t0(n + 1), t1(n + 1), t02(n + 1), t12(n + 1);
  std::copy(a.begin(), a.end(), v.begin());
  t1[0] = 1;
  bool s0Negative = true;
  size_t nu = n;
  for (;;) {
    nu = Norm(u.data(), nu);
    const size_t nv = Norm(v.data(), nu);
    if (nv == 0) break;
    const size_t bits = BitLength(u.data(), nu);
    const size_t shift = bits > kLeadBits ? bits - kLeadBits : 0;
    int64_t uh = Lead(u.data(), nu, shift), vh = Lead(v.data(), nu, shift);
    // Quotient steps on the leading bits while the quotient is certain
    // (the same for both ends of the range the full numbers may lie in).
    int64_t A = 1, B = 0, C = 0, D = 1;
    int steps = 0;
    for (;;) {
      if (vh + C <= 0 || vh + D <= 0 || uh + A < 0 || uh + B < 0) break;
      const int64_t q = (uh + A) / (vh + C);
      if (q != (uh + B) / (vh + D)) break;
      int64_t t = A - q * C;
      A = C, C = t;
      t = B - q * D;
      B = D, D = t;
      t = uh - q * vh;
      uh = vh, vh = t;
      ++steps;
    }
    if (B == 0) {
      // Not one certain step: one full division.
      Limbs uu(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(nu));
      Limbs vv(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(nv));
      Limbs q, r;
      DivModL(uu, vv, &q, &r);
      std::fill(u.begin(), u.end(), Limb(0));
      std::copy(vv.begin(), vv.end(), u.begin());
      std::fill(v.begin(), v.end(), Limb(0));
      std::copy(r.begin(), r.end(), v.begin());
      Limbs qt = MulL(q, t1);
      Limbs sum = AddL(t0, qt);
      sum.resize(std::max(sum.size(), n + 1));
      t0 = std::move(t1);
      t1 = std::move(sum);
      t1.resize(n + 1);
      s0Negative = !s0Negative;
      continue;
    }
    Combine(u2.data(), A, u.data(), B, v.data(), nu);
    Combine(v2.data(), C, u.data(), D, v.data(), nu);
    std::fill(u2.begin() + static_cast<std::ptrdiff_t>(nu), u2.end(), Limb(0));
    std::fill(v2.begin() + static_cast<std::ptrdiff_t>(nu), v2.end(), Limb(0));
    std::swap(u, u2);
    std::swap(v, v2);
    CombineAbs(t02.data(), Magnitude64(A), t0.data(), Magnitude64(B), t1.data(), n + 1);
    CombineAbs(t12.data(), Magnitude64(C), t0.data(), Magnitude64(D), t1.data(), n + 1);
    std::swap(t0, t02);
    std::swap(t1, t12);
    if (steps % 2) s0Negative = !s0Negative;
  }
  // u is the gcd; with gcd 1, s0*a = 1 (mod m).
  if (Norm(u.data(), nu) != 1 || u[0] != 1) return false;
  Limbs r;
  DivModL(t0, m, nullptr, &r);
  x = (s0Negative && !r.empty()) ? SubL(m, r) : r;
  return true;
}

}  // namespace jvo::bigint
