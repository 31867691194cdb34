// Fixed-size unsigned numbers on 64-bit limbs for the curve engines
// (ec_prime_field.cpp, ec_binary_engine.cpp): big-endian conversion, masked
// selection and Montgomery arithmetic modulo an odd number. Nothing here
// branches on or indexes memory by a value, except where a comment says
// the operand is public.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/bigint_mpn.h"
#include "crypto/ct_utils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jvo::ecnum {

using u64 = uint64_t;
using u128 = unsigned __int128;

// tlsArithmeticCount: multiplications and squarings (field and scalar) this
// thread has run in the engines; read by EcArithmeticCount.
inline thread_local uint64_t tlsArithmeticCount = 0;

template <int N>
using Num = std::array<u64, N>;

// FromBigEndian: False when the value does not fit in N limbs.
template <int N>
bool FromBigEndian(Num<N>& r, const uint8_t* data, size_t count) {
  r.fill(0);
  for (size_t i = 0; i < count; ++i) {
    const size_t bytePos = count - 1 - i;  // position from the least significant end
    const uint8_t v = data[i];
    if (bytePos >= 8 * N) {
      if (v) return false;
      continue;
    }
    r[bytePos / 8] |= static_cast<u64>(v) << (8 * (bytePos % 8));
  }
  return true;
}

template <int N>
void ToBigEndian(uint8_t* out, size_t count, const Num<N>& a) {
  for (size_t i = 0; i < count; ++i) {
    const size_t bytePos = count - 1 - i;
    out[i] = bytePos < 8 * N ? static_cast<uint8_t>(a[bytePos / 8] >> (8 * (bytePos % 8))) : 0;
  }
}

// Sub: r = a - b, the borrow (0 or 1) returned.
template <int N>
u64 Sub(Num<N>& r, const Num<N>& a, const Num<N>& b) {
  u64 borrow = 0;
  #pragma GCC unroll 9
  for (int i = 0; i < N; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return borrow;
}

// AddNum: r = a + b, the carry (0 or 1) returned.
template <int N>
u64 AddNum(Num<N>& r, const Num<N>& a, const Num<N>& b) {
  u64 carry = 0;
  #pragma GCC unroll 10
  for (int i = 0; i < N; ++i) {
    u128 t = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  return carry;
}

// Product: t = a * b (2N limbs), row by row.
template <int N>
inline __attribute__((always_inline)) void Product(u64* t, const Num<N>& a, const Num<N>& b) {
  u64 c = 0;
  #pragma GCC unroll 9
  for (int j = 0; j < N; ++j) {
    const u128 s = static_cast<u128>(a[j]) * b[0] + c;
    t[j] = static_cast<u64>(s);
    c = static_cast<u64>(s >> 64);
  }
  t[N] = c;
  #pragma GCC unroll 9
  for (int i = 1; i < N; ++i) {
    c = 0;
    #pragma GCC unroll 9
    for (int j = 0; j < N; ++j) {
      const u128 s = static_cast<u128>(a[j]) * b[i] + t[i + j] + c;
      t[i + j] = static_cast<u64>(s);
      c = static_cast<u64>(s >> 64);
    }
    t[i + N] = c;
  }
}

template <int N>
bool Less(const Num<N>& a, const Num<N>& b) {
  Num<N> t;
  return Sub<N>(t, a, b) != 0;
}

template <int N>
u64 IsZeroMask(const Num<N>& a) {  // all ones when a == 0
  u64 acc = 0;
  #pragma GCC unroll 9
  for (int i = 0; i < N; ++i) acc |= a[i];
  return ~(0 - ((acc | (0 - acc)) >> 63)) ;
}

template <int N>
void Select(Num<N>& r, const Num<N>& a, u64 mask) {  // r = mask ? a : r
  #pragma GCC unroll 9
  for (int i = 0; i < N; ++i) r[i] ^= mask & (r[i] ^ a[i]);
}

// LookupCt: r = the entry of `table` (count entries of L limbs each, the
// first numbered `first`) whose number is `index`, or zero when none is.
// Every entry is read and kept by a mask made from the comparison of its
// number with index: the index may be secret. On x86-64 the masks and the
// accumulation run two limbs at a time in SSE2 registers.
template <int L>
inline __attribute__((always_inline)) void LookupCt(u64* r, const u64* table, int count, u64 first, u64 index) {
#if defined(__SSE2__)
  constexpr int kPairs = L / 2;
  __m128i acc[kPairs];
  u64 tail = 0;  // the last limb of an odd L
  #pragma GCC unroll 16
  for (int i = 0; i < kPairs; ++i) acc[i] = _mm_setzero_si128();
  const __m128i want = _mm_set1_epi64x(static_cast<long long>(index));
  __m128i number = _mm_set1_epi64x(static_cast<long long>(first));
  const __m128i step = _mm_set1_epi64x(1);
  for (int e = 0; e < count; ++e) {
    // equal 64-bit lanes: both 32-bit halves equal
    __m128i eq = _mm_cmpeq_epi32(number, want);
    eq = _mm_and_si128(eq, _mm_shuffle_epi32(eq, 0xB1));
    number = _mm_add_epi64(number, step);
    const u64* entry = table + static_cast<size_t>(e) * L;
    #pragma GCC unroll 16
    for (int i = 0; i < kPairs; ++i)
      acc[i] = _mm_or_si128(acc[i], _mm_and_si128(eq, _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + 2 * i))));
    if constexpr (L % 2 != 0) tail |= static_cast<u64>(_mm_cvtsi128_si64(eq)) & entry[L - 1];
  }
  #pragma GCC unroll 16
  for (int i = 0; i < kPairs; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 2 * i), acc[i]);
  if constexpr (L % 2 != 0) r[L - 1] = tail;
#else
  u64 acc[L] = {};
  for (int e = 0; e < count; ++e) {
    const u64 d = (first + static_cast<u64>(e)) ^ index;
    const u64 eq = ((d | (0 - d)) >> 63) - 1;  // all ones when d == 0
    for (int i = 0; i < L; ++i) acc[i] |= eq & table[static_cast<size_t>(e) * L + i];
  }
  for (int i = 0; i < L; ++i) r[i] = acc[i];
#endif
}

// BitLength: of a public value (the loop stops at the top limb).
template <int N>
int BitLength(const Num<N>& a) {
  for (int i = N - 1; i >= 0; --i)
    if (a[i]) return 64 * i + 64 - __builtin_clzll(a[i]);
  return 0;
}

#if defined(__x86_64__)
// JVO_EC_ASM_KERNEL: the inline-assembly kernels are inlined into their
// callers, except under AddressSanitizer: there the register allocator
// spends minutes placing their dozen register operands inside the large
// instrumented point functions, so they stay functions of their own.
#if defined(__SANITIZE_ADDRESS__)
#define JVO_EC_ASM_KERNEL inline __attribute__((noinline))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JVO_EC_ASM_KERNEL inline __attribute__((noinline))
#endif
#endif
#ifndef JVO_EC_ASM_KERNEL
#define JVO_EC_ASM_KERNEL inline __attribute__((always_inline))
#endif

// The rows of a four-limb product on MULX, ADCX and ADOX, shared by the
// Montgomery kernels here and the P-256 field's. The operands are named
// a and b (pointers to the factors), c0 .. c5 (the window of the running
// sum), x and y (scratch) and rdx.
// JVO_MULX4_FIRST_ROW: c0 .. c4 = a * b[0].
#define JVO_MULX4_FIRST_ROW \
  "movq 0(%[b]), %%rdx\n\t" \
  "mulxq 0(%[a]), %[c0], %[c1]\n\t" \
  "mulxq 8(%[a]), %[x], %[c2]\n\t" \
  "addq %[x], %[c1]\n\t" \
  "mulxq 16(%[a]), %[x], %[c3]\n\t" \
  "adcq %[x], %[c2]\n\t" \
  "mulxq 24(%[a]), %[x], %[c4]\n\t" \
  "adcq %[x], %[c3]\n\t" \
  "adcq $0, %[c4]\n\t"
// JVO_MULX4_ROW: w1 .. w5 += a * (the limb of b at byte offset OFF), the
// low halves on the ADCX chain and the high halves on the ADOX chain; Z is
// cleared first and takes both chains' last carries as the row's top limb.
#define JVO_MULX4_ROW(OFF, Z, W1, W2, W3, W4, W5) \
  "movq " #OFF "(%[b]), %%rdx\n\t" \
  "xorl %k[" #Z "], %k[" #Z "]\n\t" \
  "mulxq 0(%[a]), %[x], %[y]\n\t" \
  "adcxq %[x], %[" #W1 "]\n\t" \
  "adoxq %[y], %[" #W2 "]\n\t" \
  "mulxq 8(%[a]), %[x], %[y]\n\t" \
  "adcxq %[x], %[" #W2 "]\n\t" \
  "adoxq %[y], %[" #W3 "]\n\t" \
  "mulxq 16(%[a]), %[x], %[y]\n\t" \
  "adcxq %[x], %[" #W3 "]\n\t" \
  "adoxq %[y], %[" #W4 "]\n\t" \
  "mulxq 24(%[a]), %[x], %[y]\n\t" \
  "adcxq %[x], %[" #W4 "]\n\t" \
  "adoxq %[y], %[" #W5 "]\n\t" \
  "adcxq %[" #Z "], %[" #W5 "]\n\t" \
  "adoxq %[" #Z "], %[" #Z "]\n\t" \
  "adcq $0, %[" #Z "]\n\t"
// JVO_MULX4_SQUARE: t0 .. t7 = a^2 (operands t0 .. t7, x, y, a, rdx): the
// six cross products once, doubled on the ADCX chain while the four
// squares go in on the ADOX chain.
#define JVO_MULX4_SQUARE \
  "movq 0(%[a]), %%rdx\n\t" \
  "mulxq 8(%[a]), %[t1], %[t2]\n\t" \
  "mulxq 16(%[a]), %[x], %[t3]\n\t" \
  "addq %[x], %[t2]\n\t" \
  "mulxq 24(%[a]), %[x], %[t4]\n\t" \
  "adcq %[x], %[t3]\n\t" \
  "adcq $0, %[t4]\n\t" \
  "movq 8(%[a]), %%rdx\n\t" \
  "xorl %k[t5], %k[t5]\n\t" \
  "mulxq 16(%[a]), %[x], %[y]\n\t" \
  "adcxq %[x], %[t3]\n\t" \
  "adoxq %[y], %[t4]\n\t" \
  "mulxq 24(%[a]), %[x], %[y]\n\t" \
  "adcxq %[x], %[t4]\n\t" \
  "adoxq %[y], %[t5]\n\t" \
  "adcq $0, %[t5]\n\t" \
  "movq 16(%[a]), %%rdx\n\t" \
  "mulxq 24(%[a]), %[x], %[t6]\n\t" \
  "addq %[x], %[t5]\n\t" \
  "adcq $0, %[t6]\n\t" \
  "xorl %k[t7], %k[t7]\n\t" \
  "movq 0(%[a]), %%rdx\n\t" \
  "mulxq %%rdx, %[t0], %[y]\n\t" \
  "adcxq %[t1], %[t1]\n\t" \
  "adoxq %[y], %[t1]\n\t" \
  "movq 8(%[a]), %%rdx\n\t" \
  "mulxq %%rdx, %[x], %[y]\n\t" \
  "adcxq %[t2], %[t2]\n\t" \
  "adoxq %[x], %[t2]\n\t" \
  "adcxq %[t3], %[t3]\n\t" \
  "adoxq %[y], %[t3]\n\t" \
  "movq 16(%[a]), %%rdx\n\t" \
  "mulxq %%rdx, %[x], %[y]\n\t" \
  "adcxq %[t4], %[t4]\n\t" \
  "adoxq %[x], %[t4]\n\t" \
  "adcxq %[t5], %[t5]\n\t" \
  "adoxq %[y], %[t5]\n\t" \
  "movq 24(%[a]), %%rdx\n\t" \
  "mulxq %%rdx, %[x], %[y]\n\t" \
  "adcxq %[t6], %[t6]\n\t" \
  "adoxq %[x], %[t6]\n\t" \
  "adcxq %[t7], %[t7]\n\t" \
  "adoxq %[y], %[t7]\n\t"

// JVO_MULX4_ADD_HIGH: t0 .. t3 += t4 .. t7 with the carry in x, and the
// sum copied to t4 .. t7 for the subtraction of the modulus that follows.
#define JVO_MULX4_ADD_HIGH \
  "xorl %k[x], %k[x]\n\t" \
  "addq %[t4], %[t0]\n\t" \
  "adcq %[t5], %[t1]\n\t" \
  "adcq %[t6], %[t2]\n\t" \
  "adcq %[t7], %[t3]\n\t" \
  "adcq $0, %[x]\n\t" \
  "movq %[t0], %[t4]\n\t" \
  "movq %[t1], %[t5]\n\t" \
  "movq %[t2], %[t6]\n\t" \
  "movq %[t3], %[t7]\n\t"
// JVO_MULX4_KEEP_DIFFERENCE: t0 .. t3 = t4 .. t7 unless the subtraction
// that made them borrowed (carry set).
#define JVO_MULX4_KEEP_DIFFERENCE \
  "cmovaeq %[t4], %[t0]\n\t" \
  "cmovaeq %[t5], %[t1]\n\t" \
  "cmovaeq %[t6], %[t2]\n\t" \
  "cmovaeq %[t7], %[t3]"
// JVO_MONT4_REDC_STEP: one Montgomery step on the window W0 .. W3 for the
// modulus at m: q = W0 * minv, q * m added on the two carry chains; W0,
// cleared by it, takes the step's top limb (the window stays below 2^256).
#define JVO_MONT4_REDC_STEP(W0, W1, W2, W3) \
  "movq %[" #W0 "], %%rdx\n\t" \
  "imulq %[minv], %%rdx\n\t" \
  "xorl %k[x], %k[x]\n\t" \
  "mulxq 0(%[m]), %[x], %[y]\n\t" \
  "adcxq %[x], %[" #W0 "]\n\t" \
  "adoxq %[y], %[" #W1 "]\n\t" \
  "mulxq 8(%[m]), %[x], %[y]\n\t" \
  "adcxq %[x], %[" #W1 "]\n\t" \
  "adoxq %[y], %[" #W2 "]\n\t" \
  "mulxq 16(%[m]), %[x], %[y]\n\t" \
  "adcxq %[x], %[" #W2 "]\n\t" \
  "adoxq %[y], %[" #W3 "]\n\t" \
  "mulxq 24(%[m]), %[x], %[" #W0 "]\n\t" \
  "adcxq %[x], %[" #W3 "]\n\t" \
  "movl $0, %k[x]\n\t" \
  "adcxq %[x], %[" #W0 "]\n\t" \
  "adoxq %[x], %[" #W0 "]\n\t"

// MontMul4Adx: r = a * b * 2^-256 mod m for a four-limb odd m (a, b < m)
// with MULX, ADCX and ADOX (BMI2 + ADX; the caller has checked the CPU).
// Each row of products and each reduction step (q = lowest limb * minv,
// then q * m added) runs on two carry chains into a window of six
// registers that rotates by one limb per row; the result is below 2m and
// the last subtraction of m is kept by CMOV on the borrow.
JVO_EC_ASM_KERNEL void MontMul4Adx(Num<4>& r, const Num<4>& a, const Num<4>& b, const Num<4>& m,
                                                       u64 minv) {
  u64 c0, c1, c2, c3, c4, c5, x, y, d;
  __asm__(
      JVO_MULX4_FIRST_ROW
      "movq %[c0], %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "xorl %k[c5], %k[c5]\n\t"
      "mulxq 0(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c0]\n\t"
      "adoxq %[y], %[c1]\n\t"
      "mulxq 8(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c1]\n\t"
      "adoxq %[y], %[c2]\n\t"
      "mulxq 16(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c2]\n\t"
      "adoxq %[y], %[c3]\n\t"
      "mulxq 24(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c3]\n\t"
      "adoxq %[y], %[c4]\n\t"
      "adcxq %[c0], %[c4]\n\t"
      "adoxq %[c0], %[c5]\n\t"
      "adcq $0, %[c5]\n\t"
      JVO_MULX4_ROW(8, c0, c1, c2, c3, c4, c5)
      "movq %[c1], %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "xorl %k[x], %k[x]\n\t"
      "mulxq 0(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c1]\n\t"
      "adoxq %[y], %[c2]\n\t"
      "mulxq 8(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c2]\n\t"
      "adoxq %[y], %[c3]\n\t"
      "mulxq 16(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c3]\n\t"
      "adoxq %[y], %[c4]\n\t"
      "mulxq 24(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c4]\n\t"
      "adoxq %[y], %[c5]\n\t"
      "adcxq %[c1], %[c5]\n\t"
      "adoxq %[c1], %[c0]\n\t"
      "adcq $0, %[c0]\n\t"
      JVO_MULX4_ROW(16, c1, c2, c3, c4, c5, c0)
      "movq %[c2], %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "xorl %k[x], %k[x]\n\t"
      "mulxq 0(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c2]\n\t"
      "adoxq %[y], %[c3]\n\t"
      "mulxq 8(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c3]\n\t"
      "adoxq %[y], %[c4]\n\t"
      "mulxq 16(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c4]\n\t"
      "adoxq %[y], %[c5]\n\t"
      "mulxq 24(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c5]\n\t"
      "adoxq %[y], %[c0]\n\t"
      "adcxq %[c2], %[c0]\n\t"
      "adoxq %[c2], %[c1]\n\t"
      "adcq $0, %[c1]\n\t"
      JVO_MULX4_ROW(24, c2, c3, c4, c5, c0, c1)
      "movq %[c3], %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "xorl %k[x], %k[x]\n\t"
      "mulxq 0(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c3]\n\t"
      "adoxq %[y], %[c4]\n\t"
      "mulxq 8(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c4]\n\t"
      "adoxq %[y], %[c5]\n\t"
      "mulxq 16(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c5]\n\t"
      "adoxq %[y], %[c0]\n\t"
      "mulxq 24(%[m]), %[x], %[y]\n\t"
      "adcxq %[x], %[c0]\n\t"
      "adoxq %[y], %[c1]\n\t"
      "adcxq %[c3], %[c1]\n\t"
      "adoxq %[c3], %[c2]\n\t"
      "adcq $0, %[c2]\n\t"
      "movq %[c4], %[x]\n\t"
      "movq %[c5], %[y]\n\t"
      "movq %[c0], %%rdx\n\t"
      "movq %[c1], %[c3]\n\t"
      "subq 0(%[m]), %[x]\n\t"
      "sbbq 8(%[m]), %[y]\n\t"
      "sbbq 16(%[m]), %%rdx\n\t"
      "sbbq 24(%[m]), %[c3]\n\t"
      "sbbq $0, %[c2]\n\t"
      "cmovaeq %[x], %[c4]\n\t"
      "cmovaeq %[y], %[c5]\n\t"
      "cmovaeq %%rdx, %[c0]\n\t"
      "cmovaeq %[c3], %[c1]"
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [x] "=&r"(x), [y] "=&r"(y), "=&d"(d)
      : [a] "r"(a.data()), [b] "r"(b.data()), [m] "r"(m.data()), "m"(a), "m"(b), "m"(m), [minv] "rm"(minv)
      : "cc");
  r[0] = c4;
  r[1] = c5;
  r[2] = c0;
  r[3] = c1;
}

// MontSqr4Adx: r = a^2 * 2^-256 mod m for a four-limb odd m (a < m): the
// square by JVO_MULX4_SQUARE, then four reduction steps on its low half
// (q = lowest limb * minv, q * m added on two carry chains; the step's
// top limb goes into the limb it cleared, and the window's value stays
// below 2^256), the high half added and m subtracted unless that borrows.
JVO_EC_ASM_KERNEL void MontSqr4Adx(Num<4>& r, const Num<4>& a, const Num<4>& m, u64 minv) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, x, y, d;
  __asm__(
      JVO_MULX4_SQUARE
      JVO_MONT4_REDC_STEP(t0, t1, t2, t3)
      JVO_MONT4_REDC_STEP(t1, t2, t3, t0)
      JVO_MONT4_REDC_STEP(t2, t3, t0, t1)
      JVO_MONT4_REDC_STEP(t3, t0, t1, t2)
      JVO_MULX4_ADD_HIGH
      "subq 0(%[m]), %[t4]\n\t"
      "sbbq 8(%[m]), %[t5]\n\t"
      "sbbq 16(%[m]), %[t6]\n\t"
      "sbbq 24(%[m]), %[t7]\n\t"
      "sbbq $0, %[x]\n\t"
      JVO_MULX4_KEEP_DIFFERENCE
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), [y] "=&r"(y), "=&d"(d)
      : [a] "r"(a.data()), [m] "r"(m.data()), "m"(a), "m"(m), [minv] "rm"(minv)
      : "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}
#endif

// --- Montgomery arithmetic modulo an odd m < 2^(64N) ------------------------

template <int N>
struct Mont {
  Num<N> m{};
  u64 minv = 0;  // -m^-1 mod 2^64
  Num<N> rr{};   // R^2 mod m
  Num<N> one{};  // R mod m
  // adx: four limbs on a CPU with BMI2 and ADX: products by MontMul4Adx.
  bool adx = false;

  void Init(const Num<N>& mod) {
    m = mod;
#if defined(__x86_64__)
    if constexpr (N == 4) adx = bigint::KernelSetAvailable(bigint::TKernelSet::BmiAdx);
#endif
    u64 inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - m[0] * inv;
    minv = 0 - inv;
    Num<N> x{};
    x[0] = 1;
    for (int i = 0; i < 64 * N; ++i) Add(x, x, x);  // R mod m (1 < m)
    one = x;
    for (int i = 0; i < 64 * N; ++i) Add(x, x, x);  // R^2 mod m
    rr = x;
  }

  void Add(Num<N>& r, const Num<N>& a, const Num<N>& b) const {
    Num<N> s;
    const u64 carry = AddNum<N>(s, a, b);
    Num<N> d;
    u64 borrow = Sub<N>(d, s, m);
    // keep s only when the subtraction borrowed and the addition did not carry
    u64 keepS = 0 - (borrow & (carry ^ 1));
    #pragma GCC unroll 9
    for (int i = 0; i < N; ++i) r[i] = (s[i] & keepS) | (d[i] & ~keepS);
  }

  void SubMod(Num<N>& r, const Num<N>& a, const Num<N>& b) const {
    u64 borrow = Sub<N>(r, a, b);
    const u64 mask = 0 - borrow;
    u64 carry = 0;
    #pragma GCC unroll 9
    for (int i = 0; i < N; ++i) {
      u128 t = static_cast<u128>(r[i]) + (m[i] & mask) + carry;
      r[i] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
  }

  // Redc: t (2N limbs, t < m * 2^(64N)) times 2^(-64N) modulo m: N rounds,
  // each adding q * m for the q that clears the lowest limb; the carry out
  // of a round's top limb waits in `extra` for the next round.
  void Redc(Num<N>& r, u64 t[2 * N]) const {
    u64 extra = 0;
    #pragma GCC unroll 9
    for (int i = 0; i < N; ++i) {
      const u64 q = t[i] * minv;
      u64 c = 0;
      #pragma GCC unroll 9
      for (int j = 0; j < N; ++j) {
        const u128 s = static_cast<u128>(q) * m[j] + t[i + j] + c;
        t[i + j] = static_cast<u64>(s);
        c = static_cast<u64>(s >> 64);
      }
      const u128 s = static_cast<u128>(t[i + N]) + c + extra;
      t[i + N] = static_cast<u64>(s);
      extra = static_cast<u64>(s >> 64);
    }
    Num<N> lo, d;
    #pragma GCC unroll 9
    for (int i = 0; i < N; ++i) lo[i] = t[N + i];
    const u64 borrow = Sub<N>(d, lo, m);
    const u64 keepLo = 0 - (borrow & (extra ^ 1));
    #pragma GCC unroll 9
    for (int i = 0; i < N; ++i) r[i] = (lo[i] & keepLo) | (d[i] & ~keepLo);
  }

  // Mul: the whole product first, then the reduction.
  void Mul(Num<N>& r, const Num<N>& a, const Num<N>& b) const {
    ++tlsArithmeticCount;
#if defined(__x86_64__)
    if constexpr (N == 4) {
      if (adx) {
        MontMul4Adx(r, a, b, m, minv);
        return;
      }
    }
#endif
    u64 t[2 * N];
    Product<N>(t, a, b);
    Redc(r, t);
  }

  // Sqr: the cross products once, doubled, plus the squares.
  void Sqr(Num<N>& r, const Num<N>& a) const {
    ++tlsArithmeticCount;
#if defined(__x86_64__)
    if constexpr (N == 4) {
      if (adx) {
        MontSqr4Adx(r, a, m, minv);
        return;
      }
    }
#endif
    u64 t[2 * N];
    #pragma GCC unroll 18
    for (int i = 0; i < 2 * N; ++i) t[i] = 0;
    #pragma GCC unroll 9
    for (int i = 0; i < N - 1; ++i) {
      u64 c = 0;
      #pragma GCC unroll 9
      for (int j = i + 1; j < N; ++j) {
        const u128 s = static_cast<u128>(a[i]) * a[j] + t[i + j] + c;
        t[i + j] = static_cast<u64>(s);
        c = static_cast<u64>(s >> 64);
      }
      t[i + N] = c;
    }
    #pragma GCC unroll 18
    for (int i = 2 * N - 1; i > 0; --i) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    t[0] = 0;
    u64 c = 0;
    #pragma GCC unroll 9
    for (int i = 0; i < N; ++i) {
      const u128 sq = static_cast<u128>(a[i]) * a[i];
      u128 s = static_cast<u128>(t[2 * i]) + static_cast<u64>(sq) + c;
      t[2 * i] = static_cast<u64>(s);
      s = static_cast<u128>(t[2 * i + 1]) + static_cast<u64>(sq >> 64) + static_cast<u64>(s >> 64);
      t[2 * i + 1] = static_cast<u64>(s);
      c = static_cast<u64>(s >> 64);
    }
    Redc(r, t);
  }

  void ToMont(Num<N>& r, const Num<N>& a) const { Mul(r, a, rr); }
  void FromMont(Num<N>& r, const Num<N>& a) const {
    Num<N> o{};
    o[0] = 1;
    Mul(r, a, o);
  }
  // Inv: a^(m-2) (m prime), a in Montgomery form. The exponent is public:
  // a 5-bit sliding window over its bits, with the odd powers a^1 .. a^31
  // computed first. The sequence of squarings and multiplications depends
  // on m only; the table index is a digit of m - 2, never of a.
  void Inv(Num<N>& r, const Num<N>& a) const {
    Num<N> e;
    Num<N> two{};
    two[0] = 2;
    Sub<N>(e, m, two);
    Num<N> odd[16], a2;
    odd[0] = a;
    Sqr(a2, a);
    for (int i = 1; i < 16; ++i) Mul(odd[i], odd[i - 1], a2);
    auto bit = [&e](int i) { return static_cast<int>((e[i / 64] >> (i % 64)) & 1); };
    Num<N> acc = one;
    bool started = false;
    for (int i = BitLength<N>(e) - 1; i >= 0;) {
      if (!bit(i)) {
        if (started) Sqr(acc, acc);
        --i;
        continue;
      }
      // the longest window of at most 5 bits from i down that ends in a 1
      int low = i - 4 < 0 ? 0 : i - 4;
      while (!bit(low)) ++low;
      int digit = 0;
      for (int j = i; j >= low; --j) {
        digit = 2 * digit + bit(j);
        if (started) Sqr(acc, acc);
      }
      if (started)
        Mul(acc, acc, odd[digit / 2]);
      else
        acc = odd[digit / 2];
      started = true;
      i = low - 1;
    }
    r = acc;
    SecureZero(odd, sizeof odd);
    SecureZero(a2.data(), sizeof a2);
  }
};

}  // namespace jvo::ecnum
