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

// Amm: r = a*b/R mod m, possibly plus m, for a, b < 2m as normalised digits
// (S::Lanes lanes, those above the digits zero); k0 = -m^-1 mod 2^52. r may
// alias a or b. The high halves of the products belong one digit up: they
// are made with copies of a and m moved up one lane, so each step's products
// of a (which do not wait for the step's quotient) build a separate sum that
// joins the running one with one addition.
template <class S>
JVO_IFMA void Amm(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t k0) {
  constexpr size_t R = S::Regs;
  __m512i av[R], au[R], mv[R], mu[R], x[R];
  JVO_UNROLL
  for (size_t k = 0; k < R; ++k) {
    av[k] = _mm512_loadu_si512(a + 8 * k);
    mv[k] = _mm512_loadu_si512(m + 8 * k);
  }
  au[0] = _mm512_maskz_alignr_epi64(0xFE, av[0], av[0], 7);
  mu[0] = _mm512_maskz_alignr_epi64(0xFE, mv[0], mv[0], 7);
  JVO_UNROLL
  for (size_t k = 1; k < R; ++k) {
    au[k] = _mm512_maskz_alignr_epi64(0xFF, av[k], av[k - 1], 7);
    mu[k] = _mm512_maskz_alignr_epi64(0xFF, mv[k], mv[k - 1], 7);
  }
  const __m512i zero = _mm512_setzero_si512(), k0v = _mm512_set1_epi64(static_cast<long long>(k0));
  JVO_UNROLL
  for (size_t k = 0; k < R; ++k) x[k] = zero;
  for (size_t i = 0; i < S::Digits; ++i) {
    const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b[i]));
    JVO_UNROLL
    for (size_t k = 0; k < R; ++k)
      x[k] = _mm512_add_epi64(x[k], _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, av[k], bi), au[k], bi));
    // q makes the lowest digit divisible by 2^52; only the low 52 bits of
    // that digit count, which is what the multiplier reads.
    const __m512i qv = _mm512_maskz_permutexvar_epi64(0xFF, zero, _mm512_madd52lo_epu64(zero, x[0], k0v));
    JVO_UNROLL
    for (size_t k = 0; k < R; ++k)
      x[k] = _mm512_add_epi64(_mm512_madd52lo_epu64(x[k], mv[k], qv), _mm512_madd52hi_epu64(zero, mu[k], qv));
    // Divide by 2^52: every lane moves down one, the lowest one's carry
    // goes into the new lowest.
    const __m512i carry = _mm512_maskz_srli_epi64(0xFF, x[0], kDigitBits);
    JVO_UNROLL
    for (size_t k = 0; k + 1 < R; ++k) x[k] = _mm512_maskz_alignr_epi64(0xFF, x[k + 1], x[k], 1);
    x[R - 1] = _mm512_maskz_alignr_epi64(0x7F, x[R - 1], x[R - 1], 1);
    x[0] = _mm512_mask_add_epi64(x[0], 1, x[0], carry);
  }
  alignas(64) uint64_t t[S::Lanes];
  JVO_UNROLL
  for (size_t k = 0; k < R; ++k) _mm512_store_si512(t + 8 * k, x[k]);
  uint64_t c = 0;
  for (size_t j = 0; j < S::Digits; ++j) {
    const uint64_t v = t[j] + c;
    r[j] = v & kDigitMask;
    c = v >> kDigitBits;
  }
  for (size_t j = S::Digits; j < S::Lanes; ++j) r[j] = 0;
}

#undef JVO_IFMA
#undef JVO_UNROLL

inline size_t ExpBits(const Limbs& e, size_t lo, size_t count) {
  size_t v = 0;
  for (size_t k = 0; k < count; ++k) v |= static_cast<size_t>((e[(lo + k) / 64] >> ((lo + k) % 64)) & 1) << k;
  return v;
}

// --- secret-dependent code: no branch or memory index on exp or base ---
template <class S>
Limbs ModPowIfma(const Limbs& base, const Limbs& m, const Limbs& exp, size_t bits) {
  constexpr size_t L = S::Lanes, n = S::Limbs, rBits = S::Digits * kDigitBits;
  // -m^-1 mod 2^52 from m^-1 mod 2^64 (Newton's iteration).
  Limb inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - m[0] * inv;
  const uint64_t k0 = (~inv + 1) & kDigitMask;

  Limbs md(L), one(L);
  ToDigits<S>(m.data(), md.data());
  one[0] = 1;
  // R mod m and base*R mod m.
  Limbs rModM, bR;
  {
    Limbs u(rBits / 64 + 1);
    u[rBits / 64] = Limb(1) << (rBits % 64);
    DivModL(u, m, nullptr, &rModM);
    Limbs b(base);
    b.resize(n);
    DivModL(ShlL(b, rBits), m, nullptr, &bR);
    rModM.resize(n);
    bR.resize(n);
  }
  const size_t w = bits > 239 ? 5 : 4;
  const size_t entries = size_t(1) << w;
  Limbs table(entries * L);
  ToDigits<S>(rModM.data(), table.data());
  ToDigits<S>(bR.data(), table.data() + L);
  for (size_t i = 2; i < entries; ++i) {
    uint64_t* entry = table.data() + i * L;
    if (i % 2 == 0)
      Amm<S>(entry, table.data() + (i / 2) * L, table.data() + (i / 2) * L, md.data(), k0);
    else
      Amm<S>(entry, table.data() + (i - 1) * L, table.data() + L, md.data(), k0);
  }

  // The table scan reads every entry; a vector compare makes its masks
  // (every IFMA CPU has AVX2).
  Limbs acc(L), entry(L);
  const size_t windows = (bits + w - 1) / w;
  size_t lo = (windows - 1) * w;
  SelectAvx2(acc.data(), table.data(), entries, L, ExpBits(exp, lo, bits - lo));
  while (lo > 0) {
    lo -= w;
    for (size_t k = 0; k < w; ++k) Amm<S>(acc.data(), acc.data(), acc.data(), md.data(), k0);
    SelectAvx2(entry.data(), table.data(), entries, L, ExpBits(exp, lo, w));
    Amm<S>(acc.data(), acc.data(), entry.data(), md.data(), k0);
  }
  // Out of the Montgomery form: acc/R mod m, at most m; m itself becomes 0.
  Amm<S>(acc.data(), acc.data(), one.data(), md.data(), k0);
  Limbs x(n), d(n);
  FromDigits<S>(acc.data(), x.data());
  const Limb borrow = SubN(d.data(), x.data(), m.data(), n);
  const Limb keepDiff = ~Limb(0) * (borrow ^ 1);
  for (size_t i = 0; i < n; ++i) x[i] = (d[i] & keepDiff) | (x[i] & ~keepDiff);
  return x;
}
// --- end of secret-dependent code ---

}  // namespace

bool IfmaModulusSize(size_t limbs) { return limbs == TShape1024::Limbs || limbs == TShape2048::Limbs; }

Limbs ModPowFixedWindowIfma(const Limbs& base, const Limbs& m, const Limbs& exp, size_t bits) {
  return m.size() == TShape1024::Limbs ? ModPowIfma<TShape1024>(base, m, exp, bits)
                                       : ModPowIfma<TShape2048>(base, m, exp, bits);
}

#else

bool IfmaModulusSize(size_t) { return false; }
Limbs ModPowFixedWindowIfma(const Limbs&, const Limbs&, const Limbs&, size_t) { __builtin_trap(); }

#endif

}  // namespace jvo::bigint
