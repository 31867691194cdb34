// The BMI2/ADX limb kernels: multiply-accumulate rows with MULX and two
// independent carry chains (ADCX on the carry flag for the low halves, ADOX on
// the overflow flag for the high halves), so one row costs about one cycle a
// limb instead of a serial add/adc chain. Each routine carries its own target
// attribute; callers reach them only through the dispatch in bigint_mpn.cpp,
// which checks the CPU first.
//
// Loop control inside the assembly uses LEA and JRCXZ only: neither touches
// the flags, so both carry chains survive from one limb group to the next.
#include <algorithm>
#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/bigint_mpn.h"
#include "crypto/cpu_features.h"

namespace jvo::bigint {

namespace {

struct TCpuSupport {
  bool Adx = false, Avx2 = false, Ifma = false;
  TCpuSupport() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    Avx2 = __builtin_cpu_supports("avx2");
    Ifma = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
    Adx = (CpuFeaturesPresent() & cpuAdx) != 0;  // BMI2 and ADX, as the AES/SHA paths see them
#endif
  }
};

const TCpuSupport& CpuSupport() {
  static const TCpuSupport support;
  return support;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gBigintAdxAtLoad = (static_cast<void>(CpuSupport()), true);
}  // namespace

std::atomic<int> g_limit{static_cast<int>(TKernelSet::Ifma)};

bool Allowed(TKernelSet set) { return g_limit.load(std::memory_order_relaxed) >= static_cast<int>(set); }

}  // namespace

bool KernelSetAvailable(TKernelSet set) {
  switch (set) {
    case TKernelSet::Portable: return true;
    case TKernelSet::BmiAdx: return CpuSupport().Adx;
    case TKernelSet::Ifma: return CpuSupport().Adx && CpuSupport().Ifma;
  }
  return false;
}
void LimitKernels(TKernelSet top) { g_limit.store(static_cast<int>(top), std::memory_order_relaxed); }
bool FastKernelsAvailable() { return CpuSupport().Adx; }
bool FastKernelsActive() { return Allowed(TKernelSet::BmiAdx) && CpuSupport().Adx; }
bool Avx2KernelsActive() { return Allowed(TKernelSet::BmiAdx) && CpuSupport().Avx2; }
bool IfmaKernelsActive() { return Allowed(TKernelSet::Ifma) && CpuSupport().Ifma; }

#if defined(__x86_64__)

#define JVO_ADX __attribute__((target("bmi2,adx")))

// One limb of r += a*b: rdx holds b, PREV the high half still to be added
// here, NEXT receives this product's high half.
#define JVO_ADDMUL_LIMB(OFF, PREV, NEXT)          \
  "mulx " OFF "(%[a]), %[lo], %[" NEXT "]\n\t"    \
  "adcx " OFF "(%[r]), %[lo]\n\t"                 \
  "adox %[" PREV "], %[lo]\n\t"                   \
  "mov %[lo], " OFF "(%[r])\n\t"

JVO_ADX Limb AddMul1Adx(Limb* r, const Limb* a, size_t n, Limb b) {
  size_t groups = n / 4;
  const size_t rest = n % 4;
  Limb lo, hi, carry;
  __asm__ volatile(
      "xor %k[c], %k[c]\n\t"  // carry = 0; clears CF and OF
      "jrcxz 2f\n"
      "1:\n\t"
      JVO_ADDMUL_LIMB("0", "c", "hi")
      JVO_ADDMUL_LIMB("8", "hi", "c")
      JVO_ADDMUL_LIMB("16", "c", "hi")
      JVO_ADDMUL_LIMB("24", "hi", "c")
      "lea 32(%[a]), %[a]\n\t"
      "lea 32(%[r]), %[r]\n\t"
      "lea -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "mov %[rest], %%rcx\n\t"
      "jrcxz 4f\n"
      "3:\n\t"
      JVO_ADDMUL_LIMB("0", "c", "hi")
      "mov %[hi], %[c]\n\t"
      "lea 8(%[a]), %[a]\n\t"
      "lea 8(%[r]), %[r]\n\t"
      "lea -1(%%rcx), %%rcx\n\t"
      "jrcxz 4f\n\t"
      "jmp 3b\n"
      "4:\n\t"
      // The row's top limb: the last high half plus both pending carries
      // (the whole of r + a*b fits n+1 limbs, so this cannot overflow).
      "mov $0, %k[lo]\n\t"
      "adcx %[lo], %[c]\n\t"
      "adox %[lo], %[c]\n\t"
      : [r] "+r"(r), [a] "+r"(a), "+c"(groups), [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(carry)
      : "d"(b), [rest] "r"(rest)
      : "cc", "memory");
  return carry;
}

// The Montgomery routines below take the modulus length in groups of four
// limbs and walk the accumulator t with a pointer that moves up one limb per
// step (so the division by 2^64 of each step costs nothing).

#define JVO_ROW_LIMB(OFF, PREV, NEXT)            \
  "mulx " OFF "(%[xp]), %[lo], %[" NEXT "]\n\t"  \
  "adcx " OFF "(%[tp]), %[lo]\n\t"               \
  "adox %[" PREV "], %[lo]\n\t"                  \
  "mov %[lo], " OFF "(%[tp])\n\t"
// A full row: rdx holds the multiplier, xp and tp the starts; leaves tp at
// the row's top limb and c = the row's carry out (both chains folded in).
#define JVO_ROW(L)                               \
  "mov %[groups], %%rcx\n\t"                     \
  "xor %k[c], %k[c]\n"                           \
  L "0:\n\t"                                     \
  JVO_ROW_LIMB("0", "c", "hi")                   \
  JVO_ROW_LIMB("8", "hi", "c")                   \
  JVO_ROW_LIMB("16", "c", "hi")                  \
  JVO_ROW_LIMB("24", "hi", "c")                  \
  "lea 32(%[xp]), %[xp]\n\t"                     \
  "lea 32(%[tp]), %[tp]\n\t"                     \
  "lea -1(%%rcx), %%rcx\n\t"                     \
  "jrcxz " L "1f\n\t"                            \
  "jmp " L "0b\n"                                \
  L "1:\n\t"                                     \
  "mov $0, %k[lo]\n\t"                           \
  "adcx %[lo], %[c]\n\t"                         \
  "adox %[lo], %[c]\n\t"

// Rows of 16 and 32 limbs unrolled, without loop control: the limb counts
// of RSA-2048's CRT halves and of 2048-bit moduli.
#define JVO_GROUP(B)                             \
  JVO_ROW_LIMB(B "+0", "c", "hi")                \
  JVO_ROW_LIMB(B "+8", "hi", "c")                \
  JVO_ROW_LIMB(B "+16", "c", "hi")               \
  JVO_ROW_LIMB(B "+24", "hi", "c")
#define JVO_FOLD                                 \
  "mov $0, %k[lo]\n\t"                           \
  "adcx %[lo], %[c]\n\t"                         \
  "adox %[lo], %[c]\n\t"
#define JVO_ROW16(L)                             \
  "xor %k[c], %k[c]\n\t"                         \
  JVO_GROUP("0") JVO_GROUP("32") JVO_GROUP("64") JVO_GROUP("96") \
  "lea 128(%[tp]), %[tp]\n\t" JVO_FOLD
#define JVO_ROW32(L)                             \
  "xor %k[c], %k[c]\n\t"                         \
  JVO_GROUP("0") JVO_GROUP("32") JVO_GROUP("64") JVO_GROUP("96") \
  JVO_GROUP("128") JVO_GROUP("160") JVO_GROUP("192") JVO_GROUP("224") \
  "lea 256(%[tp]), %[tp]\n\t" JVO_FOLD

// One CIOS pass: for each limb of b, t += a*b[i], then t += m*q with
// q = t[0] * -m^-1 (which clears t[0]), then move up one limb.
#define JVO_MONTMUL_ASM(ROW)                     \
  "5:\n\t"                                       \
  "mov (%[b]), %%rdx\n\t"                        \
  "lea 8(%[b]), %[b]\n\t"                        \
  "mov %[a], %[xp]\n\t"                          \
  "mov %[t], %[tp]\n\t"                          \
  ROW("6")                                       \
  "xor %k[top], %k[top]\n\t"                     \
  "add %[c], (%[tp])\n\t"                        \
  "adc %[top], %[top]\n\t"                       \
  "mov (%[t]), %%rdx\n\t"                        \
  "imul %[minv], %%rdx\n\t"                      \
  "mov %[m], %[xp]\n\t"                          \
  "mov %[t], %[tp]\n\t"                          \
  ROW("7")                                       \
  "add %[c], (%[tp])\n\t"                        \
  "adc $0, %[top]\n\t"                           \
  "mov %[top], 8(%[tp])\n\t"                     \
  "lea 8(%[t]), %[t]\n\t"                        \
  "decq %[outer]\n\t"                            \
  "jnz 5b\n\t"
#define JVO_MONTMUL_OPERANDS                                                                               \
  : [t] "+r"(t), [b] "+r"(b), [outer] "+m"(outer), [xp] "=&r"(xp), [tp] "=&r"(tp), [lo] "=&r"(lo),         \
    [hi] "=&r"(hi), [c] "=&r"(c), [top] "=&r"(top), "=&c"(rcx)                                              \
  : [a] "r"(a), [m] "r"(m), [minv] "m"(mInv), [groups] "m"(groups)                                          \
  : "rdx", "cc", "memory"

// MontMulAdx: CIOS Montgomery multiplication, multiply and reduce in one pass
// over b's limbs. t has 2n+2 limbs of which t[0 .. n] are zero on entry; on
// return t[n .. 2n] holds a*b*2^(-64n) mod m plus possibly one m (below 2m).
// n = 4*groups, groups >= 1; a, b < m.
JVO_ADX void MontMulAdx(Limb* t, const Limb* a, const Limb* b, const Limb* m, size_t groups, Limb mInv) {
  size_t outer = 4 * groups;
  const Limb* xp;
  Limb *tp, lo, hi, c, top;
  size_t rcx;
  if (groups == 4)
    __asm__ volatile(JVO_MONTMUL_ASM(JVO_ROW16) JVO_MONTMUL_OPERANDS);
  else if (groups == 8)
    __asm__ volatile(JVO_MONTMUL_ASM(JVO_ROW32) JVO_MONTMUL_OPERANDS);
  else
    __asm__ volatile(JVO_MONTMUL_ASM(JVO_ROW) JVO_MONTMUL_OPERANDS);
}

// One reduction row per limb: q = t[0] * -m^-1, t += m*q, move up one limb;
// the carry above the row is kept in high.
#define JVO_REDC_ASM(ROW)                        \
  "5:\n\t"                                       \
  "mov (%[t]), %%rdx\n\t"                        \
  "imul %[minv], %%rdx\n\t"                      \
  "mov %[m], %[xp]\n\t"                          \
  "mov %[t], %[tp]\n\t"                          \
  ROW("6")                                       \
  "xor %k[top], %k[top]\n\t"                     \
  "add %[high], (%[tp])\n\t"                     \
  "adc $0, %[top]\n\t"                           \
  "add %[c], (%[tp])\n\t"                        \
  "adc $0, %[top]\n\t"                           \
  "mov %[top], %[high]\n\t"                      \
  "lea 8(%[t]), %[t]\n\t"                        \
  "decq %[outer]\n\t"                            \
  "jnz 5b\n\t"
#define JVO_REDC_OPERANDS                                                                                   \
  : [t] "+r"(t), [outer] "+m"(outer), [high] "+r"(high), [xp] "=&r"(xp), [tp] "=&r"(tp), [lo] "=&r"(lo),    \
    [hi] "=&r"(hi), [c] "=&r"(c), [top] "=&r"(top), "=&c"(rcx)                                              \
  : [m] "r"(m), [minv] "m"(mInv), [groups] "m"(groups)                                                      \
  : "rdx", "cc", "memory"

// RedcAdx: t[0 .. 2n-1] (2n limbs, below m*2^(64n)) -> t[n .. 2n-1] plus the
// returned top limb (0 or 1) = t*2^(-64n) mod m plus possibly one m.
JVO_ADX Limb RedcAdx(Limb* t, const Limb* m, size_t groups, Limb mInv) {
  size_t outer = 4 * groups;
  const Limb* xp;
  Limb *tp, lo, hi, c, top, high = 0;
  size_t rcx;
  if (groups == 4)
    __asm__ volatile(JVO_REDC_ASM(JVO_ROW16) JVO_REDC_OPERANDS);
  else if (groups == 8)
    __asm__ volatile(JVO_REDC_ASM(JVO_ROW32) JVO_REDC_OPERANDS);
  else
    __asm__ volatile(JVO_REDC_ASM(JVO_ROW) JVO_REDC_OPERANDS);
  return high;
}

// MulAdx: r[0 .. an+bn-1] = a*b (an, bn >= 1), r not overlapping a or b:
// one row a*b[j] per limb of b, all in one loop.
JVO_ADX void MulAdx(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn) {
  std::fill(r, r + an, Limb(0));
  const size_t groups = an / 4, rest = an % 4;
  const Limb* xp;
  Limb *tp, lo, hi, c;
  size_t rcx;
  if (an == 16) {
    // The 16-limb rows unrolled (the base products of 32-limb Karatsuba).
    __asm__ volatile(
        "5:\n\t"
        "mov (%[b]), %%rdx\n\t"
        "mov %[a], %[xp]\n\t"
        "mov %[r], %[tp]\n\t"
        JVO_ROW16("6")
        "mov %[c], (%[tp])\n\t"
        "lea 8(%[b]), %[b]\n\t"
        "lea 8(%[r]), %[r]\n\t"
        "decq %[bn]\n\t"
        "jnz 5b\n\t"
        : [r] "+r"(r), [b] "+r"(b), [bn] "+m"(bn), [xp] "=&r"(xp), [tp] "=&r"(tp), [lo] "=&r"(lo), [hi] "=&r"(hi),
          [c] "=&r"(c), "=&c"(rcx)
        : [a] "r"(a)
        : "rdx", "cc", "memory");
    return;
  }
  __asm__ volatile(
      "5:\n\t"
      "mov (%[b]), %%rdx\n\t"
      "mov %[a], %[xp]\n\t"
      "mov %[r], %[tp]\n\t"
      "mov %[groups], %%rcx\n\t"
      "xor %k[c], %k[c]\n\t"
      "jrcxz 2f\n"
      "1:\n\t"
      JVO_ROW_LIMB("0", "c", "hi")
      JVO_ROW_LIMB("8", "hi", "c")
      JVO_ROW_LIMB("16", "c", "hi")
      JVO_ROW_LIMB("24", "hi", "c")
      "lea 32(%[xp]), %[xp]\n\t"
      "lea 32(%[tp]), %[tp]\n\t"
      "lea -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "mov %[rest], %%rcx\n\t"
      "jrcxz 4f\n"
      "3:\n\t"
      JVO_ROW_LIMB("0", "c", "hi")
      "mov %[hi], %[c]\n\t"
      "lea 8(%[xp]), %[xp]\n\t"
      "lea 8(%[tp]), %[tp]\n\t"
      "lea -1(%%rcx), %%rcx\n\t"
      "jrcxz 4f\n\t"
      "jmp 3b\n"
      "4:\n\t"
      "mov $0, %k[lo]\n\t"
      "adcx %[lo], %[c]\n\t"
      "adox %[lo], %[c]\n\t"
      "mov %[c], (%[tp])\n\t"
      "lea 8(%[b]), %[b]\n\t"
      "lea 8(%[r]), %[r]\n\t"
      "decq %[bn]\n\t"
      "jnz 5b\n\t"
      : [r] "+r"(r), [b] "+r"(b), [bn] "+m"(bn), [xp] "=&r"(xp), [tp] "=&r"(tp), [lo] "=&r"(lo), [hi] "=&r"(hi),
        [c] "=&r"(c), "=&c"(rcx)
      : [a] "r"(a), [groups] "m"(groups), [rest] "m"(rest)
      : "rdx", "cc", "memory");
}

// SqrAdx: t[0 .. 2n-1] = a^2 for n >= 2, t not overlapping a. The cross
// products a[i]*a[j], i < j, are summed once in rows of falling length; one
// pass then doubles them (ADCX on themselves) and adds the squares a[i]^2
// (ADOX), two independent chains again.
JVO_ADX void SqrAdx(Limb* t, const Limb* a, size_t n) {
  std::fill(t, t + 2 * n, Limb(0));
  const Limb* ai = a;
  Limb* trow = t + 1;
  size_t len = n - 1, rest;
  const Limb* xp;
  Limb *tp, lo, hi, c;
  size_t rcx;
  __asm__ volatile(
      "5:\n\t"
      "mov (%[ai]), %%rdx\n\t"
      "lea 8(%[ai]), %[xp]\n\t"
      "mov %[trow], %[tp]\n\t"
      "mov %[len], %[rest]\n\t"
      "and $3, %[rest]\n\t"
      "mov %[len], %%rcx\n\t"
      "shr $2, %%rcx\n\t"
      "xor %k[c], %k[c]\n\t"
      "jrcxz 2f\n"
      "1:\n\t"
      JVO_ROW_LIMB("0", "c", "hi")
      JVO_ROW_LIMB("8", "hi", "c")
      JVO_ROW_LIMB("16", "c", "hi")
      JVO_ROW_LIMB("24", "hi", "c")
      "lea 32(%[xp]), %[xp]\n\t"
      "lea 32(%[tp]), %[tp]\n\t"
      "lea -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "mov %[rest], %%rcx\n\t"
      "jrcxz 4f\n"
      "3:\n\t"
      JVO_ROW_LIMB("0", "c", "hi")
      "mov %[hi], %[c]\n\t"
      "lea 8(%[xp]), %[xp]\n\t"
      "lea 8(%[tp]), %[tp]\n\t"
      "lea -1(%%rcx), %%rcx\n\t"
      "jrcxz 4f\n\t"
      "jmp 3b\n"
      "4:\n\t"
      "mov $0, %k[lo]\n\t"
      "adcx %[lo], %[c]\n\t"
      "adox %[lo], %[c]\n\t"
      "mov %[c], (%[tp])\n\t"
      "lea 8(%[ai]), %[ai]\n\t"
      "lea 16(%[trow]), %[trow]\n\t"
      "dec %[len]\n\t"
      "jnz 5b\n\t"
      // Doubling and squares: t[2i .. 2i+1] = 2*t[2i .. 2i+1] + a[i]^2.
      "mov %[a], %[ai]\n\t"
      "mov %[t], %[tp]\n\t"
      "mov %[n], %%rcx\n\t"
      "xor %k[lo], %k[lo]\n"
      "6:\n\t"
      "mov (%[ai]), %%rdx\n\t"
      "mulx %%rdx, %[lo], %[hi]\n\t"
      "mov (%[tp]), %[c]\n\t"
      "mov 8(%[tp]), %[rest]\n\t"
      "adcx %[c], %[c]\n\t"
      "adcx %[rest], %[rest]\n\t"
      "adox %[lo], %[c]\n\t"
      "adox %[hi], %[rest]\n\t"
      "mov %[c], (%[tp])\n\t"
      "mov %[rest], 8(%[tp])\n\t"
      "lea 8(%[ai]), %[ai]\n\t"
      "lea 16(%[tp]), %[tp]\n\t"
      "lea -1(%%rcx), %%rcx\n\t"
      "jrcxz 7f\n\t"
      "jmp 6b\n"
      "7:\n\t"
      : [ai] "+r"(ai), [trow] "+r"(trow), [len] "+r"(len), [rest] "=&r"(rest), [xp] "=&r"(xp), [tp] "=&r"(tp),
        [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(c), "=&c"(rcx)
      : [a] "m"(a), [t] "m"(t), [n] "m"(n)
      : "rdx", "cc", "memory");
}

// SelectAvx2: r = table[index] (n limbs an entry, n a multiple of 4),
// reading every entry; the mask comes from a vector compare, so neither a
// branch nor an address depends on index.
__attribute__((target("avx2"))) void SelectAvx2(Limb* r, const Limb* table, size_t entries, size_t n, size_t index) {
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(index));
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    const Limb* e = table + j;
    for (size_t i = 0; i < entries; ++i, e += n) {
      const __m256i mask = _mm256_cmpeq_epi64(_mm256_set1_epi64x(static_cast<long long>(i)), want);
      a0 = _mm256_or_si256(a0, _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e))));
      a1 = _mm256_or_si256(a1, _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 4))));
      a2 = _mm256_or_si256(a2, _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 8))));
      a3 = _mm256_or_si256(a3, _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 12))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + j), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + j + 4), a1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + j + 8), a2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + j + 12), a3);
  }
  for (; j < n; j += 4) {
    __m256i a0 = _mm256_setzero_si256();
    const Limb* e = table + j;
    for (size_t i = 0; i < entries; ++i, e += n) {
      const __m256i mask = _mm256_cmpeq_epi64(_mm256_set1_epi64x(static_cast<long long>(i)), want);
      a0 = _mm256_or_si256(a0, _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + j), a0);
  }
}

#undef JVO_ROW
#undef JVO_ROW16
#undef JVO_ROW32
#undef JVO_GROUP
#undef JVO_FOLD
#undef JVO_MONTMUL_ASM
#undef JVO_MONTMUL_OPERANDS
#undef JVO_REDC_ASM
#undef JVO_REDC_OPERANDS
#undef JVO_ROW_LIMB
#undef JVO_ADDMUL_LIMB
#undef JVO_ADX

#else

Limb AddMul1Adx(Limb*, const Limb*, size_t, Limb) { __builtin_trap(); }
void MontMulAdx(Limb*, const Limb*, const Limb*, const Limb*, size_t, Limb) { __builtin_trap(); }
Limb RedcAdx(Limb*, const Limb*, size_t, Limb) { __builtin_trap(); }
void SqrAdx(Limb*, const Limb*, size_t) { __builtin_trap(); }
void MulAdx(Limb*, const Limb*, size_t, const Limb*, size_t) { __builtin_trap(); }
void SelectAvx2(Limb*, const Limb*, size_t, size_t, size_t) { __builtin_trap(); }

#endif

}  // namespace jvo::bigint
