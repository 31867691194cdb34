// Montgomery exponentiation for 1024-bit moduli on AVX-512 IFMA: numbers are
// twenty 52-bit digits in three 512-bit registers, and each product step
// multiplies all digits at once with VPMADD52LUQ/HUQ. The digits are not
// normalised inside a multiplication (a 64-bit lane has room for the sums of
// all twenty steps); only the lowest one is carried out, once per step.
//
// The product is the "almost" Montgomery one: for a, b < 2m and R = 2^1040
// > 4m it gives a*b/R mod m plus possibly m, below 2m again, so no
// conditional subtraction is needed until the very end.
#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/bigint_mpn.h"

namespace jvo::bigint {

#if defined(__x86_64__)

namespace {

constexpr size_t kDigits = 20;  // 20 * 52 = 1040 bits
constexpr size_t kLanes = 24;   // three registers of eight
constexpr size_t kLimbs = 16;   // 1024-bit modulus
constexpr unsigned kDigitBits = 52;
constexpr uint64_t kDigitMask = (uint64_t(1) << kDigitBits) - 1;

// ToDigits: the 52-bit digits of the kLimbs limbs at x (lanes above the
// twentieth are zero).
void ToDigits(const Limb* x, uint64_t* d) {
  for (size_t j = 0; j < kLanes; ++j) {
    const size_t bit = kDigitBits * j, w = bit / 64, off = bit % 64;
    uint64_t v = 0;
    if (j < kDigits && w < kLimbs) {
      v = x[w] >> off;
      if (off > 64 - kDigitBits && w + 1 < kLimbs) v |= x[w + 1] << (64 - off);
    }
    d[j] = v & kDigitMask;
  }
}

// FromDigits: the kLimbs limbs of normalised digits whose value is below
// 2^1024.
void FromDigits(const uint64_t* d, Limb* x) {
  std::fill(x, x + kLimbs, Limb(0));
  for (size_t j = 0; j < kDigits; ++j) {
    const size_t bit = kDigitBits * j, w = bit / 64, off = bit % 64;
    if (w >= kLimbs) break;
    x[w] |= d[j] << off;
    if (off > 64 - kDigitBits && w + 1 < kLimbs) x[w + 1] |= d[j] >> (64 - off);
  }
}

#define JVO_IFMA __attribute__((target("avx512f,avx512ifma")))

// Up: x moved up one lane (lane 0 zero), as three registers.
#define JVO_UP(x0, x1, x2, u0, u1, u2)                                 \
  const __m512i u0 = _mm512_maskz_alignr_epi64(0xFE, x0, x0, 7);       \
  const __m512i u1 = _mm512_maskz_alignr_epi64(0xFF, x1, x0, 7);       \
  const __m512i u2 = _mm512_maskz_alignr_epi64(0xFF, x2, x1, 7);

// Amm: r = a*b/R mod m, possibly plus m, for a, b < 2m as normalised digits
// (24 lanes, the top four zero); k0 = -m^-1 mod 2^52. r may alias a or b.
// The high halves of the products belong one digit up: they are made with
// copies of a and m moved up one lane, so each step's products of a (which
// do not wait for the step's quotient) build a separate sum that joins the
// running one with one addition.
JVO_IFMA void Amm(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t k0) {
  const __m512i a0 = _mm512_loadu_si512(a), a1 = _mm512_loadu_si512(a + 8), a2 = _mm512_loadu_si512(a + 16);
  const __m512i m0 = _mm512_loadu_si512(m), m1 = _mm512_loadu_si512(m + 8), m2 = _mm512_loadu_si512(m + 16);
  JVO_UP(a0, a1, a2, au0, au1, au2)
  JVO_UP(m0, m1, m2, mu0, mu1, mu2)
  const __m512i zero = _mm512_setzero_si512();
  const uint64_t mLow = m[0];
  __m512i x0 = zero, x1 = zero, x2 = zero;
  for (size_t i = 0; i < kDigits; ++i) {
    const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b[i]));
    x0 = _mm512_add_epi64(x0, _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, a0, bi), au0, bi));
    x1 = _mm512_add_epi64(x1, _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, a1, bi), au1, bi));
    x2 = _mm512_add_epi64(x2, _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, a2, bi), au2, bi));
    // q makes the lowest digit divisible by 2^52.
    const uint64_t low = static_cast<uint64_t>(x0[0]);
    const uint64_t q = (low * k0) & kDigitMask;
    const __m512i qv = _mm512_set1_epi64(static_cast<long long>(q));
    x0 = _mm512_add_epi64(_mm512_madd52lo_epu64(x0, m0, qv), _mm512_madd52hi_epu64(zero, mu0, qv));
    x1 = _mm512_add_epi64(_mm512_madd52lo_epu64(x1, m1, qv), _mm512_madd52hi_epu64(zero, mu1, qv));
    x2 = _mm512_add_epi64(_mm512_madd52lo_epu64(x2, m2, qv), _mm512_madd52hi_epu64(zero, mu2, qv));
    const uint64_t carry = (low + ((mLow * q) & kDigitMask)) >> kDigitBits;
    // Divide by 2^52: every lane moves down one, the lowest one's carry
    // goes into the new lowest.
    x0 = _mm512_maskz_alignr_epi64(0xFF, x1, x0, 1);
    x1 = _mm512_maskz_alignr_epi64(0xFF, x2, x1, 1);
    x2 = _mm512_maskz_alignr_epi64(0x7F, x2, x2, 1);
    x0 = _mm512_mask_add_epi64(x0, 1, x0, _mm512_set1_epi64(static_cast<long long>(carry)));
  }
  alignas(64) uint64_t t[kLanes];
  _mm512_store_si512(t, x0);
  _mm512_store_si512(t + 8, x1);
  _mm512_store_si512(t + 16, x2);
  uint64_t c = 0;
  for (size_t j = 0; j < kDigits; ++j) {
    const uint64_t v = t[j] + c;
    r[j] = v & kDigitMask;
    c = v >> kDigitBits;
  }
  for (size_t j = kDigits; j < kLanes; ++j) r[j] = 0;
}

#undef JVO_UP
#undef JVO_IFMA

inline size_t ExpBits(const Limbs& e, size_t lo, size_t count) {
  size_t v = 0;
  for (size_t k = 0; k < count; ++k) v |= static_cast<size_t>((e[(lo + k) / 64] >> ((lo + k) % 64)) & 1) << k;
  return v;
}

// Select: r = table[index], reading every entry (a vector compare makes the
// masks when the CPU has AVX2, which every IFMA CPU has).
void SelectEntry(uint64_t* r, const Limbs& table, size_t entries, size_t index) {
  SelectAvx2(r, table.data(), entries, kLanes, index);
}

}  // namespace

// --- secret-dependent code: no branch or memory index on exp or base ---
Limbs ModPowFixedWindowIfma(const Limbs& base, const Limbs& m, const Limbs& exp, size_t bits) {
  // -m^-1 mod 2^52 from m^-1 mod 2^64 (Newton's iteration).
  Limb inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - m[0] * inv;
  const uint64_t k0 = (~inv + 1) & kDigitMask;

  Limbs md(kLanes), bd(kLanes), one(kLanes);
  ToDigits(m.data(), md.data());
  one[0] = 1;
  // R mod m and base*R mod m, R = 2^1040.
  Limbs rModM, bR;
  {
    Limbs u(kLimbs + kDigits * kDigitBits / 64 + 1);
    u[kDigits * kDigitBits / 64] = Limb(1) << (kDigits * kDigitBits % 64);
    DivModL(u, m, nullptr, &rModM);
    Limbs b(base);
    b.resize(kLimbs);
    Limbs sh = ShlL(b, kDigits * kDigitBits);
    DivModL(sh, m, nullptr, &bR);
    rModM.resize(kLimbs);
    bR.resize(kLimbs);
  }
  const size_t w = bits > 239 ? 5 : 4;
  const size_t entries = size_t(1) << w;
  Limbs table(entries * kLanes);
  ToDigits(rModM.data(), table.data());
  ToDigits(bR.data(), table.data() + kLanes);
  for (size_t i = 2; i < entries; ++i) {
    uint64_t* entry = table.data() + i * kLanes;
    if (i % 2 == 0)
      Amm(entry, table.data() + (i / 2) * kLanes, table.data() + (i / 2) * kLanes, md.data(), k0);
    else
      Amm(entry, table.data() + (i - 1) * kLanes, table.data() + kLanes, md.data(), k0);
  }

  Limbs acc(kLanes), entry(kLanes);
  const size_t windows = (bits + w - 1) / w;
  size_t lo = (windows - 1) * w;
  SelectEntry(acc.data(), table, entries, ExpBits(exp, lo, bits - lo));
  while (lo > 0) {
    lo -= w;
    for (size_t k = 0; k < w; ++k) Amm(acc.data(), acc.data(), acc.data(), md.data(), k0);
    SelectEntry(entry.data(), table, entries, ExpBits(exp, lo, w));
    Amm(acc.data(), acc.data(), entry.data(), md.data(), k0);
  }
  // Out of the Montgomery form: acc/R mod m, at most m; m itself becomes 0.
  Amm(acc.data(), acc.data(), one.data(), md.data(), k0);
  Limbs x(kLimbs), d(kLimbs);
  FromDigits(acc.data(), x.data());
  const Limb borrow = SubN(d.data(), x.data(), m.data(), kLimbs);
  const Limb keepDiff = ~Limb(0) * (borrow ^ 1);
  for (size_t i = 0; i < kLimbs; ++i) x[i] = (d[i] & keepDiff) | (x[i] & ~keepDiff);
  return x;
}
// --- end of secret-dependent code ---

#else

Limbs ModPowFixedWindowIfma(const Limbs&, const Limbs&, const Limbs&, size_t) { __builtin_trap(); }

#endif

}  // namespace jvo::bigint
