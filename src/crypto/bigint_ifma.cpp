// Montgomery exponentiation for 1024- and 2048-bit moduli on AVX-512 IFMA:
// numbers are 52-bit digits in 512-bit registers (twenty in three, forty in
// six), and each product step
// multiplies all digits at once with VPMADD52LUQ/HUQ. The digits are not
// normalised inside a multiplication (a 64-bit lane has room for the sums of
// all twenty steps); only the lowest one is carried out, once per step.
//
// The product is the "almost" Montgomery one: for a, b < 2m and R > 4m it
// gives a*b/R mod m plus possibly m, below 2m again, so no
// conditional subtraction is needed until the very end.
#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/bigint_mpn.h"

namespace jvo::bigint {

#if defined(__x86_64__)

namespace {

constexpr unsigned kDigitBits = 52;
constexpr uint64_t kDigitMask = (uint64_t(1) << kDigitBits) - 1;

// TShape: a modulus of Limbs limbs as Digits 52-bit digits in Regs registers
// of eight lanes. R = 2^(52*Digits) exceeds 4m, and one lane is left above
// the top digit for the high half of its products.
template <size_t LimbCount, size_t DigitCount, size_t RegCount>
struct TShape {
  static constexpr size_t Limbs = LimbCount, Digits = DigitCount, Regs = RegCount, Lanes = 8 * RegCount;
  static_assert(Digits * kDigitBits >= 64 * Limbs + 2 && Lanes > Digits);
};
using TShape1024 = TShape<16, 20, 3>;
using TShape2048 = TShape<32, 40, 6>;

// ToDigits: the 52-bit digits of the S::Limbs limbs at x (lanes above the
// digits are zero).
template <class S>
void ToDigits(const Limb* x, uint64_t* d) {
  for (size_t j = 0; j < S::Lanes; ++j) {
    const size_t bit = kDigitBits * j, w = bit / 64, off = bit % 64;
    uint64_t v = 0;
    if (j < S::Digits && w < S::Limbs) {
      v = x[w] >> off;
      if (off > 64 - kDigitBits && w + 1 < S::Limbs) v |= x[w + 1] << (64 - off);
    }
    d[j] = v & kDigitMask;
  }
}

// FromDigits: the S::Limbs limbs of normalised digits whose value fits them.
template <class S>
void FromDigits(const uint64_t* d, Limb* x) {
  std::fill(x, x + S::Limbs, Limb(0));
  for (size_t j = 0; j < S::Digits; ++j) {
    const size_t bit = kDigitBits * j, w = bit / 64, off = bit % 64;
    if (w >= S::Limbs) break;
    x[w] |= d[j] << off;
    if (off > 64 - kDigitBits && w + 1 < S::Limbs) x[w + 1] |= d[j] >> (64 - off);
  }
}

#define JVO_IFMA __attribute__((target("avx512f,avx512ifma")))
// The register arrays must stay in registers: every loop over them unrolled.
#define JVO_UNROLL _Pragma("GCC unroll 8")

// Normalize: the lanes of x (each below 2^64) as 52-bit digits of the same
// value, lanes from S::Digits up cleared. The carries out of the lanes are
// added in one step; the rare carry that this makes ripple on through lanes
// of all ones is found with lane masks added as one integer, so neither a
// branch nor the work depends on the digits. (The masked forms of the shifts:
// GCC 12 warns of the unmasked ones' undefined source.)
template <class S>
JVO_IFMA inline __attribute__((always_inline)) void Normalize(__m512i (&x)[S::Regs]) {
  constexpr size_t R = S::Regs;
  static_assert(S::Lanes <= 64);
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kDigitMask));
  __m512i hi[R];
  JVO_UNROLL
  for (size_t k = 0; k < R; ++k) {
    hi[k] = _mm512_maskz_srli_epi64(0xFF, x[k], kDigitBits);
    x[k] = _mm512_and_si512(x[k], mask);
  }
  // Each lane takes the carry of the lane below it: now at most 2^52 + 2^12.
  x[0] = _mm512_add_epi64(x[0], _mm512_maskz_alignr_epi64(0xFE, hi[0], hi[0], 7));
  JVO_UNROLL
  for (size_t k = 1; k < R; ++k) x[k] = _mm512_add_epi64(x[k], _mm512_maskz_alignr_epi64(0xFF, hi[k], hi[k - 1], 7));
  // A lane above the mask carries one; a lane equal to it passes a carry on.
  uint64_t carries = 0, passes = 0;
  JVO_UNROLL
  for (size_t k = 0; k < R; ++k) {
    carries |= static_cast<uint64_t>(_mm512_cmpgt_epu64_mask(x[k], mask)) << (8 * k);
    passes |= static_cast<uint64_t>(_mm512_cmpeq_epu64_mask(x[k], mask)) << (8 * k);
  }
  const uint64_t in = ((carries << 1) + passes) ^ passes;
  const __m512i one = _mm512_set1_epi64(1);
  JVO_UNROLL
  for (size_t k = 0; k < R; ++k) {
    const uint64_t used = k * 8 >= S::Digits ? 0 : S::Digits - k * 8 >= 8 ? 0xFF : (1u << (S::Digits - k * 8)) - 1;
    x[k] = _mm512_mask_add_epi64(x[k], static_cast<__mmask8>(in >> (8 * k)), x[k], one);
    x[k] = _mm512_maskz_and_epi64(static_cast<__mmask8>(used), x[k], mask);
  }
}

// TAmm: one product r = a*b/R mod m (possibly plus m) for a, b < 2m as
// normalised digits (S::Lanes lanes, those above the digits zero); k0 =
// -m^-1 mod 2^52. r may alias a or b.
struct TAmm {
  uint64_t* r;
  const uint64_t *a, *b, *m;
  uint64_t k0;
};

// Amm: K independent products in one loop, their steps interleaved so that
// one's quotient chain runs while the other's multiplies do. The high halves
// of the products belong one digit up: they are made with copies of a and m
// moved up one lane, so each step's products of a (which do not wait for the
// step's quotient) build a separate sum that joins the running one with one
// addition.
//
// The quotient chain does not go through the running sum: y holds its lowest
// lane (the digit the next quotient clears) in every lane, built from the
// lanes above it while they are still being summed, so a step's quotient
// waits for one product and one addition after the last one, not for the
// whole sum, its shift and a broadcast. The running sum's lowest lane is not
// kept up to date on the way (the next shift drops it); the last step's is
// put right at the end.
// AProducts: the products of a with the digit b, in each lane its low half
// and the high half of the lane below it (au: a moved up one lane).
template <size_t R>
JVO_IFMA inline void AProducts(__m512i (&out)[R], const __m512i (&av)[R], const __m512i (&au)[R], uint64_t b) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b));
  JVO_UNROLL
  for (size_t k = 0; k < R; ++k) out[k] = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, av[k], bi), au[k], bi);
}

template <class S, size_t K>
JVO_IFMA void Amm(const TAmm (&p)[K]) {
  constexpr size_t R = S::Regs;
  __m512i av[K][R], au[K][R], mv[K][R], mu[K][R], x[K][R], ap[K][R], k0v[K], m0v[K], m1v[K], y[K], up[K];
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kDigitMask));
  const __m512i lane0 = zero, lane1 = _mm512_set1_epi64(1), lane2 = _mm512_set1_epi64(2);
  JVO_UNROLL
  for (size_t j = 0; j < K; ++j) {
    JVO_UNROLL
    for (size_t k = 0; k < R; ++k) {
      av[j][k] = _mm512_loadu_si512(p[j].a + 8 * k);
      mv[j][k] = _mm512_loadu_si512(p[j].m + 8 * k);
      x[j][k] = zero;
    }
    au[j][0] = _mm512_maskz_alignr_epi64(0xFE, av[j][0], av[j][0], 7);
    mu[j][0] = _mm512_maskz_alignr_epi64(0xFE, mv[j][0], mv[j][0], 7);
    JVO_UNROLL
    for (size_t k = 1; k < R; ++k) {
      au[j][k] = _mm512_maskz_alignr_epi64(0xFF, av[j][k], av[j][k - 1], 7);
      mu[j][k] = _mm512_maskz_alignr_epi64(0xFF, mv[j][k], mv[j][k - 1], 7);
    }
    k0v[j] = _mm512_set1_epi64(static_cast<long long>(p[j].k0));
    m0v[j] = _mm512_set1_epi64(static_cast<long long>(p[j].m[0]));
    m1v[j] = _mm512_set1_epi64(static_cast<long long>(p[j].m[1]));
    AProducts<R>(ap[j], av[j], au[j], p[j].b[0]);
    y[j] = _mm512_maskz_permutexvar_epi64(0xFF, lane0, ap[j][0]);
    up[j] = zero;  // lane 2 of the previous step's sum: none yet
  }
  for (size_t i = 0; i < S::Digits; ++i) {
    JVO_UNROLL
    for (size_t j = 0; j < K; ++j) {
      // q makes the lowest digit divisible by 2^52; only the low 52 bits
      // of that digit count, which is what the multiplier reads.
      const __m512i qv = _mm512_madd52lo_epu64(zero, y[j], k0v[j]);
      // The lowest digit plus m[0]*q is a multiple of 2^52: its carry is
      // its bits above 52, plus one unless its low 52 bits are zero, which
      // is the digit plus 2^52 - 1 shifted down.
      const __m512i carry = _mm512_maskz_srli_epi64(0xFF, _mm512_add_epi64(y[j], mask), kDigitBits);
      // Lane 1 of this step's sum without its products of q and without
      // what the last step left there (up, which comes last).
      __m512i next = _mm512_add_epi64(_mm512_maskz_permutexvar_epi64(0xFF, lane1, ap[j][0]), carry);
      __m512i sum[R];
      JVO_UNROLL
      for (size_t k = 0; k < R; ++k)
        sum[k] = _mm512_add_epi64(_mm512_madd52lo_epu64(x[j][k], mv[j][k], qv),
                                  _mm512_madd52hi_epu64(ap[j][k], mu[j][k], qv));
      // Divide by 2^52: every lane moves down one (the lowest one is dropped;
      // its carry went into y).
      JVO_UNROLL
      for (size_t k = 0; k + 1 < R; ++k) x[j][k] = _mm512_maskz_alignr_epi64(0xFF, sum[k + 1], sum[k], 1);
      x[j][R - 1] = _mm512_maskz_alignr_epi64(0x7F, sum[R - 1], sum[R - 1], 1);
      if (i + 1 < S::Digits) {
        AProducts<R>(ap[j], av[j], au[j], p[j].b[i + 1]);
        next = _mm512_add_epi64(next, _mm512_maskz_permutexvar_epi64(0xFF, lane0, ap[j][0]));
      } else {
        x[j][0] = _mm512_mask_add_epi64(x[j][0], 1, x[j][0], carry);
      }
      // The new lowest digit: lane 1 of the sum, its carry and the next
      // products of a, with this step's products of q.
      y[j] = _mm512_add_epi64(_mm512_madd52lo_epu64(next, m1v[j], qv), _mm512_madd52hi_epu64(up[j], m0v[j], qv));
      up[j] = _mm512_maskz_permutexvar_epi64(0xFF, lane2, sum[0]);
    }
  }
  JVO_UNROLL
  for (size_t j = 0; j < K; ++j) {
    Normalize<S>(x[j]);
    JVO_UNROLL
    for (size_t k = 0; k < R; ++k) _mm512_storeu_si512(p[j].r + 8 * k, x[j][k]);
  }
}

// SelectIfma: r = table[index] (S::Lanes digits an entry), reading every
// entry in full; the lane mask comes from a vector compare, so neither a
// branch nor an address depends on index.
template <class S>
JVO_IFMA void SelectIfma(uint64_t* r, const uint64_t* table, size_t entries, size_t index) {
  constexpr size_t R = S::Regs;
  const __m512i want = _mm512_set1_epi64(static_cast<long long>(index));
  __m512i acc[R];
  JVO_UNROLL
  for (size_t k = 0; k < R; ++k) acc[k] = _mm512_setzero_si512();
  for (size_t i = 0; i < entries; ++i, table += S::Lanes) {
    const __mmask8 take = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(static_cast<long long>(i)), want);
    JVO_UNROLL
    for (size_t k = 0; k < R; ++k) acc[k] = _mm512_mask_mov_epi64(acc[k], take, _mm512_loadu_si512(table + 8 * k));
  }
  JVO_UNROLL
  for (size_t k = 0; k < R; ++k) _mm512_storeu_si512(r + 8 * k, acc[k]);
}

#undef JVO_IFMA
#undef JVO_UNROLL

inline size_t ExpBits(const Limbs& e, size_t lo, size_t count) {
  size_t v = 0;
  for (size_t k = 0; k < count; ++k) v |= static_cast<size_t>((e[(lo + k) / 64] >> ((lo + k) % 64)) & 1) << k;
  return v;
}

// TPow: one exponentiation's modulus (digits, -m^-1 mod 2^52), its table of
// powers and its running value.
struct TPow {
  const Limbs* m;
  const Limbs* exp;
  Limbs md, table, acc, entry;
  uint64_t k0 = 0;
};

// --- secret-dependent code: no branch or memory index on exp or base ---
// ModPowIfma: K exponentiations base[j]^exp[j] mod m[j] in lockstep, all with
// the same modulus shape and the same exponent length bits.
template <class S, size_t K>
void ModPowIfma(Limbs* const (&result)[K], const Limbs* const (&base)[K], const Limbs* const (&m)[K],
                const Limbs* const (&exp)[K], size_t bits) {
  constexpr size_t L = S::Lanes, n = S::Limbs, rBits = S::Digits * kDigitBits;
  const size_t w = bits > 239 ? 5 : 4;
  const size_t entries = size_t(1) << w;
  TPow pw[K];
  Limbs one(L);
  one[0] = 1;
  for (size_t j = 0; j < K; ++j) {
    TPow& q = pw[j];
    q.m = m[j];
    q.exp = exp[j];
    // -m^-1 mod 2^52 from m^-1 mod 2^64 (Newton's iteration).
    Limb inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - (*m[j])[0] * inv;
    q.k0 = (~inv + 1) & kDigitMask;
    q.md.resize(L);
    ToDigits<S>(m[j]->data(), q.md.data());
    // R mod m and base*R mod m.
    Limbs u(rBits / 64 + 1), rModM, bR, b(*base[j]);
    u[rBits / 64] = Limb(1) << (rBits % 64);
    DivModL(u, *m[j], nullptr, &rModM);
    b.resize(n);
    DivModL(ShlL(b, rBits), *m[j], nullptr, &bR);
    rModM.resize(n);
    bR.resize(n);
    q.table.resize(entries * L);
    ToDigits<S>(rModM.data(), q.table.data());
    ToDigits<S>(bR.data(), q.table.data() + L);
    q.acc.resize(L);
    q.entry.resize(L);
  }
  auto amm = [&](auto&& pick) {
    TAmm p[K];
    for (size_t j = 0; j < K; ++j) p[j] = pick(pw[j]);
    Amm<S, K>(p);
  };
  for (size_t i = 2; i < entries; ++i) {
    amm([&](TPow& q) {
      uint64_t* t = q.table.data();
      return i % 2 == 0 ? TAmm{t + i * L, t + (i / 2) * L, t + (i / 2) * L, q.md.data(), q.k0}
                        : TAmm{t + i * L, t + (i - 1) * L, t + L, q.md.data(), q.k0};
    });
  }
  // The table scan reads every entry; a vector compare makes its masks.
  const size_t windows = (bits + w - 1) / w;
  size_t lo = (windows - 1) * w;
  for (TPow& q : pw) SelectIfma<S>(q.acc.data(), q.table.data(), entries, ExpBits(*q.exp, lo, bits - lo));
  while (lo > 0) {
    lo -= w;
    for (size_t k = 0; k < w; ++k)
      amm([](TPow& q) { return TAmm{q.acc.data(), q.acc.data(), q.acc.data(), q.md.data(), q.k0}; });
    for (TPow& q : pw) SelectIfma<S>(q.entry.data(), q.table.data(), entries, ExpBits(*q.exp, lo, w));
    amm([](TPow& q) { return TAmm{q.acc.data(), q.acc.data(), q.entry.data(), q.md.data(), q.k0}; });
  }
  // Out of the Montgomery form: acc/R mod m, at most m; m itself becomes 0.
  amm([&](TPow& q) { return TAmm{q.acc.data(), q.acc.data(), one.data(), q.md.data(), q.k0}; });
  for (size_t j = 0; j < K; ++j) {
    Limbs& x = *result[j];
    Limbs d(n);
    x.assign(n, 0);
    FromDigits<S>(pw[j].acc.data(), x.data());
    const Limb borrow = SubN(d.data(), x.data(), m[j]->data(), n);
    const Limb keepDiff = ~Limb(0) * (borrow ^ 1);
    for (size_t i = 0; i < n; ++i) x[i] = (d[i] & keepDiff) | (x[i] & ~keepDiff);
  }
}
// --- end of secret-dependent code ---

}  // namespace

bool IfmaModulusSize(size_t limbs) { return limbs == TShape1024::Limbs || limbs == TShape2048::Limbs; }

TIfmaMontgomery::TIfmaMontgomery(const Limbs& m)
    : FM(m), FLanes(m.size() == TShape1024::Limbs ? TShape1024::Lanes : TShape2048::Lanes) {
  const size_t n = m.size();
  const size_t rBits = (n == TShape1024::Limbs ? TShape1024::Digits : TShape2048::Digits) * kDigitBits;
  Limb inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - m[0] * inv;
  FK0 = (~inv + 1) & kDigitMask;
  FMd.resize(FLanes);
  FR2d.resize(FLanes);
  FT.resize(FLanes);
  // R^2 mod m, to move numbers into the Montgomery form with one product.
  Limbs u(2 * rBits / 64 + 1), r2;
  u[2 * rBits / 64] = Limb(1) << (2 * rBits % 64);
  DivModL(u, m, nullptr, &r2);
  r2.resize(n);
  if (n == TShape1024::Limbs) {
    ToDigits<TShape1024>(m.data(), FMd.data());
    ToDigits<TShape1024>(r2.data(), FR2d.data());
  } else {
    ToDigits<TShape2048>(m.data(), FMd.data());
    ToDigits<TShape2048>(r2.data(), FR2d.data());
  }
}

void TIfmaMontgomery::Mul(Limb* r, const Limb* a, const Limb* b) {
  const TAmm p[1] = {{r, a, b, FMd.data(), FK0}};
  if (FM.size() == TShape1024::Limbs)
    Amm<TShape1024, 1>(p);
  else
    Amm<TShape2048, 1>(p);
}

void TIfmaMontgomery::ToMont(Limb* r, const Limb* a) {
  if (FM.size() == TShape1024::Limbs)
    ToDigits<TShape1024>(a, FT.data());
  else
    ToDigits<TShape2048>(a, FT.data());
  Mul(r, FT.data(), FR2d.data());
}

void TIfmaMontgomery::FromMont(Limb* r, const Limb* a) {
  // a/R mod m is at most m; m itself becomes 0.
  std::fill(FT.begin(), FT.end(), Limb(0));
  FT[0] = 1;
  Mul(FT.data(), a, FT.data());
  const size_t n = FM.size();
  if (n == TShape1024::Limbs)
    FromDigits<TShape1024>(FT.data(), r);
  else
    FromDigits<TShape2048>(FT.data(), r);
  // The subtraction is chosen by mask: the base may be secret (a blinding
  // factor raised to the public exponent).
  Limbs d(n);
  const Limb keepDiff = ~Limb(0) * (SubN(d.data(), r, FM.data(), n) ^ 1);
  for (size_t i = 0; i < n; ++i) r[i] = (d[i] & keepDiff) | (r[i] & ~keepDiff);
}

Limbs ModPowFixedWindowIfma(const Limbs& base, const Limbs& m, const Limbs& exp, size_t bits) {
  Limbs r;
  Limbs* const result[1] = {&r};
  const Limbs* const b[1] = {&base};
  const Limbs* const mm[1] = {&m};
  const Limbs* const e[1] = {&exp};
  if (m.size() == TShape1024::Limbs)
    ModPowIfma<TShape1024, 1>(result, b, mm, e, bits);
  else
    ModPowIfma<TShape2048, 1>(result, b, mm, e, bits);
  return r;
}

void ModPowFixedWindowIfmaPair(Limbs& r1, Limbs& r2, const Limbs& base1, const Limbs& m1, const Limbs& exp1,
                               const Limbs& base2, const Limbs& m2, const Limbs& exp2, size_t bits) {
  Limbs* const result[2] = {&r1, &r2};
  const Limbs* const b[2] = {&base1, &base2};
  const Limbs* const mm[2] = {&m1, &m2};
  const Limbs* const e[2] = {&exp1, &exp2};
  if (m1.size() == TShape1024::Limbs)
    ModPowIfma<TShape1024, 2>(result, b, mm, e, bits);
  else
    ModPowIfma<TShape2048, 2>(result, b, mm, e, bits);
}

#else

bool IfmaModulusSize(size_t) { return false; }
TIfmaMontgomery::TIfmaMontgomery(const Limbs& m) : FM(m) { __builtin_trap(); }
void TIfmaMontgomery::ToMont(Limb*, const Limb*) { __builtin_trap(); }
void TIfmaMontgomery::Mul(Limb*, const Limb*, const Limb*) { __builtin_trap(); }
void TIfmaMontgomery::FromMont(Limb*, const Limb*) { __builtin_trap(); }
Limbs ModPowFixedWindowIfma(const Limbs&, const Limbs&, const Limbs&, size_t) { __builtin_trap(); }
void ModPowFixedWindowIfmaPair(Limbs&, Limbs&, const Limbs&, const Limbs&, const Limbs&, const Limbs&, const Limbs&,
                               const Limbs&, size_t) {
  __builtin_trap();
}

#endif

}  // namespace jvo::bigint
