// Field arithmetic modulo p = 2^255 - 19 for X25519 and Ed25519, on four
// 64-bit limbs (radix 2^64). A value is any number below 2^256 standing for
// its residue: results are kept below 2^256 by folding what lies above it
// back in (2^256 = 38 mod p); only FeToBytes reduces fully, to [0, p).
//
// Every function is a fixed sequence of limb operations: no branch and no
// memory index depends on the values, so secrets may pass through all of
// them. Products use unsigned __int128, which the compiler turns into the
// CPU's 64x64->128 multiply and add-with-carry chains.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/cpu_features.h"

namespace jvo::fe25519 {

using u64 = uint64_t;
using u128 = unsigned __int128;

struct Fe {
  u64 v[4];
};

inline u64 Load64(const uint8_t* p) {
  u64 r;
  std::memcpy(&r, p, 8);
  return r;  // x86-64 is little-endian
}
inline void Store64(uint8_t* p, u64 v) { std::memcpy(p, &v, 8); }

inline u64 Lo(u128 x) { return static_cast<u64>(x); }
inline u64 Hi(u128 x) { return static_cast<u64>(x >> 64); }

inline void FeZero(Fe& h) { h = Fe{{0, 0, 0, 0}}; }
inline void FeOne(Fe& h) { h = Fe{{1, 0, 0, 0}}; }

// FeFold: h = (r0..r3) + top * 38 (2^256 = 38 mod p), below 2^256, for top
// below 2^58. When the sum carries out of the top limb, what remains is
// below top * 38 < 2^64 - 38: it sits in the lowest limb alone, which then
// takes the carry's 38 without carrying again.
inline void FeFold(Fe& h, u64 r0, u64 r1, u64 r2, u64 r3, u64 top) {
  u128 c = static_cast<u128>(top) * 38 + r0;
  h.v[0] = Lo(c);
  c = static_cast<u128>(r1) + Hi(c);
  h.v[1] = Lo(c);
  c = static_cast<u128>(r2) + Hi(c);
  h.v[2] = Lo(c);
  c = static_cast<u128>(r3) + Hi(c);
  h.v[3] = Lo(c);
  h.v[0] += 38 * Hi(c);
}

inline void FeAddPortable(Fe& h, const Fe& f, const Fe& g) {
  u128 c = static_cast<u128>(f.v[0]) + g.v[0];
  const u64 r0 = Lo(c);
  c = static_cast<u128>(f.v[1]) + g.v[1] + Hi(c);
  const u64 r1 = Lo(c);
  c = static_cast<u128>(f.v[2]) + g.v[2] + Hi(c);
  const u64 r2 = Lo(c);
  c = static_cast<u128>(f.v[3]) + g.v[3] + Hi(c);
  FeFold(h, r0, r1, r2, Lo(c), Hi(c));
}

// FeSubPortable: f - g. A borrow out of the top limb means 2^256 was added, which
// is 38 too much; taking 38 off can borrow once more, and then the value
// sits just below 2^256, so the second 38 comes off the lowest limb alone.
inline void FeSubPortable(Fe& h, const Fe& f, const Fe& g) {
  u64 r[4];
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(f.v[i]) - g.v[i] - borrow;
    r[i] = Lo(d);
    borrow = Hi(d) & 1;
  }
  u128 d = static_cast<u128>(r[0]) - 38 * borrow;
  h.v[0] = Lo(d);
  borrow = Hi(d) & 1;
  for (int i = 1; i < 4; ++i) {
    d = static_cast<u128>(r[i]) - borrow;
    h.v[i] = Lo(d);
    borrow = Hi(d) & 1;
  }
  h.v[0] -= 38 * borrow;
}

// FeReduce8: h = t mod p (below 2^256) for the eight-limb product t.
inline void FeReduce8(Fe& h, const u64 t[8]) {
  u128 c = static_cast<u128>(t[4]) * 38 + t[0];
  const u64 r0 = Lo(c);
  c = static_cast<u128>(t[5]) * 38 + t[1] + Hi(c);
  const u64 r1 = Lo(c);
  c = static_cast<u128>(t[6]) * 38 + t[2] + Hi(c);
  const u64 r2 = Lo(c);
  c = static_cast<u128>(t[7]) * 38 + t[3] + Hi(c);
  FeFold(h, r0, r1, r2, Lo(c), Hi(c));
}

inline void FeMulPortable(Fe& h, const Fe& f, const Fe& g) {
  const u64* a = f.v;
  const u64* b = g.v;
  u64 t[8];
  // Row by row; each step is below (2^64-1)^2 + 2(2^64-1) = 2^128 - 1.
  u128 c = 0;
  for (int j = 0; j < 4; ++j) {
    c = static_cast<u128>(a[0]) * b[j] + Hi(c);
    t[j] = Lo(c);
  }
  t[4] = Hi(c);
  for (int i = 1; i < 4; ++i) {
    c = static_cast<u128>(a[i]) * b[0] + t[i];
    t[i] = Lo(c);
    for (int j = 1; j < 4; ++j) {
      c = static_cast<u128>(a[i]) * b[j] + t[i + j] + Hi(c);
      t[i + j] = Lo(c);
    }
    t[i + 4] = Hi(c);
  }
  FeReduce8(h, t);
}

// FeSq: the six cross products once, doubled, plus the four squares.
inline void FeSqPortable(Fe& h, const Fe& f) {
  const u64 a0 = f.v[0], a1 = f.v[1], a2 = f.v[2], a3 = f.v[3];
  u64 t[8];
  u128 c;
  c = static_cast<u128>(a0) * a1;
  t[1] = Lo(c);
  c = static_cast<u128>(a0) * a2 + Hi(c);
  t[2] = Lo(c);
  c = static_cast<u128>(a0) * a3 + Hi(c);
  t[3] = Lo(c);
  t[4] = Hi(c);
  c = static_cast<u128>(a1) * a2 + t[3];
  t[3] = Lo(c);
  c = static_cast<u128>(a1) * a3 + t[4] + Hi(c);
  t[4] = Lo(c);
  t[5] = Hi(c);
  c = static_cast<u128>(a2) * a3 + t[5];
  t[5] = Lo(c);
  t[6] = Hi(c);
  t[7] = t[6] >> 63;
  t[6] = (t[6] << 1) | (t[5] >> 63);
  t[5] = (t[5] << 1) | (t[4] >> 63);
  t[4] = (t[4] << 1) | (t[3] >> 63);
  t[3] = (t[3] << 1) | (t[2] >> 63);
  t[2] = (t[2] << 1) | (t[1] >> 63);
  t[1] <<= 1;
  u128 s = static_cast<u128>(a0) * a0;
  t[0] = Lo(s);
  c = static_cast<u128>(t[1]) + Hi(s);
  t[1] = Lo(c);
  s = static_cast<u128>(a1) * a1;
  c = static_cast<u128>(t[2]) + Lo(s) + Hi(c);
  t[2] = Lo(c);
  c = static_cast<u128>(t[3]) + Hi(s) + Hi(c);
  t[3] = Lo(c);
  s = static_cast<u128>(a2) * a2;
  c = static_cast<u128>(t[4]) + Lo(s) + Hi(c);
  t[4] = Lo(c);
  c = static_cast<u128>(t[5]) + Hi(s) + Hi(c);
  t[5] = Lo(c);
  s = static_cast<u128>(a3) * a3;
  c = static_cast<u128>(t[6]) + Lo(s) + Hi(c);
  t[6] = Lo(c);
  t[7] += Hi(s) + Hi(c);  // the whole square is below 2^512: no carry out
  FeReduce8(h, t);
}

// FeMulSmallPortable: f * k for k below 2^32.
inline void FeMulSmallPortable(Fe& h, const Fe& f, u64 k) {
  u128 c = static_cast<u128>(f.v[0]) * k;
  const u64 r0 = Lo(c);
  c = static_cast<u128>(f.v[1]) * k + Hi(c);
  const u64 r1 = Lo(c);
  c = static_cast<u128>(f.v[2]) * k + Hi(c);
  const u64 r2 = Lo(c);
  c = static_cast<u128>(f.v[3]) * k + Hi(c);
  FeFold(h, r0, r1, r2, Lo(c), Hi(c));
}

#if defined(__x86_64__)
#define JVO_FE25519_ADX 1

// JVO_FE25519_ADDSUB_OPERANDS: the operands of FeAddAsm and FeSubAsm (t0..t3
// and c out, the limbs of f and g in).
#define JVO_FE25519_ADDSUB_OPERANDS \
  : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [c] "=&r"(c) \
  : [a0] "rm"(f.v[0]), [a1] "rm"(f.v[1]), [a2] "rm"(f.v[2]), [a3] "rm"(f.v[3]), [b0] "rm"(g.v[0]), \
    [b1] "rm"(g.v[1]), [b2] "rm"(g.v[2]), [b3] "rm"(g.v[3]) \
  : "cc"

// FeAddAsm / FeSubAsm: the same steps as the portable ones in add-with-carry
// and subtract-with-borrow instructions of the base instruction set.
inline void FeAddAsm(Fe& h, const Fe& f, const Fe& g) {
  u64 t0, t1, t2, t3, c;
  asm("movq %[a0], %[t0]\n\t"
      "addq %[b0], %[t0]\n\t"
      "movq %[a1], %[t1]\n\t"
      "adcq %[b1], %[t1]\n\t"
      "movq %[a2], %[t2]\n\t"
      "adcq %[b2], %[t2]\n\t"
      "movq %[a3], %[t3]\n\t"
      "adcq %[b3], %[t3]\n\t"
      "sbbq %[c], %[c]\n\t"
      "andq $38, %[c]\n\t"
      "addq %[c], %[t0]\n\t"
      "adcq $0, %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "sbbq %[c], %[c]\n\t"
      "andq $38, %[c]\n\t"
      "addq %[c], %[t0]\n\t" JVO_FE25519_ADDSUB_OPERANDS);
  h = Fe{{t0, t1, t2, t3}};
}

inline void FeSubAsm(Fe& h, const Fe& f, const Fe& g) {
  u64 t0, t1, t2, t3, c;
  asm("movq %[a0], %[t0]\n\t"
      "subq %[b0], %[t0]\n\t"
      "movq %[a1], %[t1]\n\t"
      "sbbq %[b1], %[t1]\n\t"
      "movq %[a2], %[t2]\n\t"
      "sbbq %[b2], %[t2]\n\t"
      "movq %[a3], %[t3]\n\t"
      "sbbq %[b3], %[t3]\n\t"
      "sbbq %[c], %[c]\n\t"
      "andq $38, %[c]\n\t"
      "subq %[c], %[t0]\n\t"
      "sbbq $0, %[t1]\n\t"
      "sbbq $0, %[t2]\n\t"
      "sbbq $0, %[t3]\n\t"
      "sbbq %[c], %[c]\n\t"
      "andq $38, %[c]\n\t"
      "subq %[c], %[t0]\n\t" JVO_FE25519_ADDSUB_OPERANDS);
  h = Fe{{t0, t1, t2, t3}};
}

// JVO_FE25519_REDUCE8: the instructions that fold the eight-limb product in
// t0..t7 (asm operands) to four limbs below 2^256 in t0..t3; lo and hi are
// scratch, rdx is overwritten.
#define JVO_FE25519_REDUCE8 \
      /* t0..t3 += 38 * t4..t7; the top word (at most 40) goes into t4. */ \
      "movl $38, %%edx\n\t" \
      "xorl %k[hi], %k[hi]\n\t" \
      "mulxq %[t4], %[lo], %[hi]\n\t" \
      "adcxq %[lo], %[t0]\n\t" \
      "adoxq %[hi], %[t1]\n\t" \
      "mulxq %[t5], %[lo], %[hi]\n\t" \
      "adcxq %[lo], %[t1]\n\t" \
      "adoxq %[hi], %[t2]\n\t" \
      "mulxq %[t6], %[lo], %[hi]\n\t" \
      "adcxq %[lo], %[t2]\n\t" \
      "adoxq %[hi], %[t3]\n\t" \
      "mulxq %[t7], %[lo], %[t4]\n\t" \
      "adcxq %[lo], %[t3]\n\t" \
      "movl $0, %k[lo]\n\t" \
      "adcxq %[lo], %[t4]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      /* Fold everything from bit 255 up (2^255 = 19): at most 81 * 19 is */ \
      /* added to a value below 2^255, so nothing carries out. */ \
      "shldq $1, %[t3], %[t4]\n\t" \
      "btrq $63, %[t3]\n\t" \
      "imulq $19, %[t4], %[t4]\n\t" \
      "addq %[t4], %[t0]\n\t" \
      "adcq $0, %[t1]\n\t" \
      "adcq $0, %[t2]\n\t" \
      "adcq $0, %[t3]\n\t"

// The multiply with mulx/adcx/adox (BMI2 and ADX): each row of the schoolbook
// product runs two carry chains at once, the low halves through CF, the high
// halves through OF. Only for a CPU that has these instructions.
[[gnu::always_inline]] inline void FeMulAdx(Fe& h, const Fe& f, const Fe& g) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
  asm("movq %[a0], %%rdx\n\t"
      "mulxq %[b0], %[t0], %[t1]\n\t"
      "mulxq %[b1], %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq %[b2], %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq %[b3], %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"

      "movq %[a1], %%rdx\n\t"
      "xorl %k[t5], %k[t5]\n\t"
      "mulxq %[b0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "mulxq %[b1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq %[b2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq %[b3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[t5]\n\t"

      "movq %[a2], %%rdx\n\t"
      "xorl %k[t6], %k[t6]\n\t"
      "mulxq %[b0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq %[b1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq %[b2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq %[b3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t6]\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[t6]\n\t"

      "movq %[a3], %%rdx\n\t"
      "xorl %k[t7], %k[t7]\n\t"
      "mulxq %[b0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq %[b1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq %[b2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t6]\n\t"
      "mulxq %[b3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t6]\n\t"
      "adoxq %[hi], %[t7]\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[t7]\n\t"

      JVO_FE25519_REDUCE8
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [a0] "rm"(f.v[0]), [a1] "rm"(f.v[1]), [a2] "rm"(f.v[2]), [a3] "rm"(f.v[3]), [b0] "rm"(g.v[0]),
        [b1] "rm"(g.v[1]), [b2] "rm"(g.v[2]), [b3] "rm"(g.v[3])
      : "rdx", "cc");
  h = Fe{{t0, t1, t2, t3}};
}

// FeSqAdx: the square with mulx: the six cross products once, doubled by
// an add-with-carry of each limb to itself, plus the four squares.
[[gnu::always_inline]] inline void FeSqAdx(Fe& h, const Fe& f) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, lo2;
  asm("movq %[a0], %%rdx\n\t"
      "mulxq %[a1], %[t1], %[t2]\n\t"
      "mulxq %[a2], %[lo], %[t3]\n\t"
      "mulxq %[a3], %[hi], %[t4]\n\t"
      "addq %[lo], %[t2]\n\t"
      "adcq %[hi], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "movq %[a1], %%rdx\n\t"
      "mulxq %[a2], %[lo], %[hi]\n\t"
      "mulxq %[a3], %[lo2], %[t5]\n\t"
      "addq %[lo2], %[hi]\n\t"
      "adcq $0, %[t5]\n\t"
      "addq %[lo], %[t3]\n\t"
      "adcq %[hi], %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      "movq %[a2], %%rdx\n\t"
      "mulxq %[a3], %[lo], %[t6]\n\t"
      "addq %[lo], %[t5]\n\t"
      "adcq $0, %[t6]\n\t"
      // Double the cross products; the bit shifted out goes to t7.
      "movl $0, %k[t7]\n\t"
      "addq %[t1], %[t1]\n\t"
      "adcq %[t2], %[t2]\n\t"
      "adcq %[t3], %[t3]\n\t"
      "adcq %[t4], %[t4]\n\t"
      "adcq %[t5], %[t5]\n\t"
      "adcq %[t6], %[t6]\n\t"
      "adcq $0, %[t7]\n\t"
      "movq %[a0], %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[hi]\n\t"
      "addq %[hi], %[t1]\n\t"
      "movq %[a1], %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "adcq %[hi], %[t3]\n\t"
      "movq %[a2], %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t4]\n\t"
      "adcq %[hi], %[t5]\n\t"
      "movq %[a3], %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t6]\n\t"
      "adcq %[hi], %[t7]\n\t"
      JVO_FE25519_REDUCE8
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), [lo2] "=&r"(lo2)
      : [a0] "rm"(f.v[0]), [a1] "rm"(f.v[1]), [a2] "rm"(f.v[2]), [a3] "rm"(f.v[3])
      : "rdx", "cc");
  h = Fe{{t0, t1, t2, t3}};
}

// JVO_FE25519_MUL_SMALL: the instructions that multiply the four limbs in
// a0..a3 (asm operands) by the word in rdx into the five limbs t0..t4; lo is
// scratch.
#define JVO_FE25519_MUL_SMALL \
      "mulxq %[a0], %[t0], %[t1]\n\t" \
      "mulxq %[a1], %[lo], %[t2]\n\t" \
      "addq %[lo], %[t1]\n\t" \
      "mulxq %[a2], %[lo], %[t3]\n\t" \
      "adcq %[lo], %[t2]\n\t" \
      "mulxq %[a3], %[lo], %[t4]\n\t" \
      "adcq %[lo], %[t3]\n\t" \
      "adcq $0, %[t4]\n\t"

// FeMulSmallAdx: f * k (k below 2^32) with mulx.
inline void FeMulSmallAdx(Fe& h, const Fe& f, u64 k) {
  u64 t0, t1, t2, t3, t4, lo;
  asm(JVO_FE25519_MUL_SMALL
      "imulq $38, %[t4], %[t4]\n\t"
      "addq %[t4], %[t0]\n\t"
      "adcq $0, %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "sbbq %[lo], %[lo]\n\t"
      "andq $38, %[lo]\n\t"
      "addq %[lo], %[t0]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [lo] "=&r"(lo)
      : [a0] "rm"(f.v[0]), [a1] "rm"(f.v[1]), [a2] "rm"(f.v[2]), [a3] "rm"(f.v[3]), "d"(k)
      : "cc");
  h = Fe{{t0, t1, t2, t3}};
}

// FeMulSmallAddAdx: f * k + g (k below 2^32) with mulx, folded once: the
// part from bit 255 up is below 2^34, so adding its multiple of 19 to a
// value below 2^255 cannot carry out.
inline void FeMulSmallAddAdx(Fe& h, const Fe& f, u64 k, const Fe& g) {
  u64 t0, t1, t2, t3, t4, lo;
  asm(JVO_FE25519_MUL_SMALL
      "addq %[b0], %[t0]\n\t"
      "adcq %[b1], %[t1]\n\t"
      "adcq %[b2], %[t2]\n\t"
      "adcq %[b3], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "shldq $1, %[t3], %[t4]\n\t"
      "btrq $63, %[t3]\n\t"
      "imulq $19, %[t4], %[t4]\n\t"
      "addq %[t4], %[t0]\n\t"
      "adcq $0, %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [lo] "=&r"(lo)
      : [a0] "rm"(f.v[0]), [a1] "rm"(f.v[1]), [a2] "rm"(f.v[2]), [a3] "rm"(f.v[3]), [b0] "rm"(g.v[0]),
        [b1] "rm"(g.v[1]), [b2] "rm"(g.v[2]), [b3] "rm"(g.v[3]), "d"(k)
      : "cc");
  h = Fe{{t0, t1, t2, t3}};
}

// kHasAdx: whether this CPU has mulx, adcx and adox, as found at start-up
// (a feature mask set later does not change it). A call before that, from
// another file's static initialiser, reads false and takes the portable
// path, which gives the same results.
inline const bool kHasAdx = CpuHasAdx();
#endif

inline void FeAdd(Fe& h, const Fe& f, const Fe& g) {
#if defined(JVO_FE25519_ADX)
  FeAddAsm(h, f, g);
#else
  FeAddPortable(h, f, g);
#endif
}

inline void FeSub(Fe& h, const Fe& f, const Fe& g) {
#if defined(JVO_FE25519_ADX)
  FeSubAsm(h, f, g);
#else
  FeSubPortable(h, f, g);
#endif
}

inline void FeNeg(Fe& h, const Fe& f) {
  Fe z;
  FeZero(z);
  FeSub(h, z, f);
}

// FeMul / FeSq: the mulx/adx multiply where the CPU has it, else the
// portable one. The choice depends on the CPU only, never on the values.
inline void FeMul(Fe& h, const Fe& f, const Fe& g) {
#if defined(JVO_FE25519_ADX)
  if (kHasAdx) return FeMulAdx(h, f, g);
#endif
  FeMulPortable(h, f, g);
}

inline void FeSq(Fe& h, const Fe& f) {
#if defined(JVO_FE25519_ADX)
  if (kHasAdx) return FeSqAdx(h, f);
#endif
  FeSqPortable(h, f);
}

inline void FeMulSmall(Fe& h, const Fe& f, u64 k) {
#if defined(JVO_FE25519_ADX)
  if (kHasAdx) return FeMulSmallAdx(h, f, k);
#endif
  FeMulSmallPortable(h, f, k);
}

// FeMulOf / FeSqOf / FeMulSmallOf / FeMulSmallAddOf (f * k + g): one path chosen at compile time, for a
// loop that checks the CPU once and then runs without the per-call choice.
template <bool Adx>
[[gnu::always_inline]] inline void FeMulOf(Fe& h, const Fe& f, const Fe& g) {
#if defined(JVO_FE25519_ADX)
  if constexpr (Adx) return FeMulAdx(h, f, g);
#endif
  FeMulPortable(h, f, g);
}

template <bool Adx>
[[gnu::always_inline]] inline void FeSqOf(Fe& h, const Fe& f) {
#if defined(JVO_FE25519_ADX)
  if constexpr (Adx) return FeSqAdx(h, f);
#endif
  FeSqPortable(h, f);
}

template <bool Adx>
[[gnu::always_inline]] inline void FeMulSmallOf(Fe& h, const Fe& f, u64 k) {
#if defined(JVO_FE25519_ADX)
  if constexpr (Adx) return FeMulSmallAdx(h, f, k);
#endif
  FeMulSmallPortable(h, f, k);
}

template <bool Adx>
[[gnu::always_inline]] inline void FeMulSmallAddOf(Fe& h, const Fe& f, u64 k, const Fe& g) {
#if defined(JVO_FE25519_ADX)
  if constexpr (Adx) return FeMulSmallAddAdx(h, f, k, g);
#endif
  FeMulSmallPortable(h, f, k);
  FeAddPortable(h, h, g);
}

inline void FeSqN(Fe& h, const Fe& f, int n) {
#if defined(JVO_FE25519_ADX)
  if (kHasAdx) {
    FeSqAdx(h, f);
    for (int i = 1; i < n; ++i) FeSqAdx(h, h);
    return;
  }
#endif
  FeSqPortable(h, f);
  for (int i = 1; i < n; ++i) FeSqPortable(h, h);
}

// FeFromBytes: the 255-bit little-endian number in s (bit 255 ignored); a
// value in [p, 2^255) is kept as it is and stands for its residue.
inline void FeFromBytes(Fe& h, const uint8_t s[32]) {
  h.v[0] = Load64(s);
  h.v[1] = Load64(s + 8);
  h.v[2] = Load64(s + 16);
  h.v[3] = Load64(s + 24) & 0x7FFFFFFFFFFFFFFFULL;
}

// FeToBytes: the canonical encoding, the residue in [0, p).
inline void FeToBytes(uint8_t s[32], const Fe& f) {
  // Fold bit 255 (2^255 = 19 mod p): the value is then below 2^255 + 19.
  const u64 top = f.v[3] >> 63;
  u64 r[4];
  u128 c = static_cast<u128>(f.v[0]) + 19 * top;
  r[0] = Lo(c);
  c = static_cast<u128>(f.v[1]) + Hi(c);
  r[1] = Lo(c);
  c = static_cast<u128>(f.v[2]) + Hi(c);
  r[2] = Lo(c);
  r[3] = (f.v[3] & 0x7FFFFFFFFFFFFFFFULL) + Hi(c);
  // r >= p exactly when r + 19 reaches 2^255; then r - p = (r + 19) - 2^255.
  u64 w[4];
  c = static_cast<u128>(r[0]) + 19;
  w[0] = Lo(c);
  c = static_cast<u128>(r[1]) + Hi(c);
  w[1] = Lo(c);
  c = static_cast<u128>(r[2]) + Hi(c);
  w[2] = Lo(c);
  w[3] = r[3] + Hi(c);
  const u64 useW = 0 - (w[3] >> 63);
  w[3] &= 0x7FFFFFFFFFFFFFFFULL;
  for (int i = 0; i < 4; ++i) Store64(s + 8 * i, (w[i] & useW) | (r[i] & ~useW));
}

// FeCondSwap: swaps f and g when b is 1, leaves them when b is 0, by masks.
// On x86-64 the limbs go through general registers: the compiler would
// otherwise swap them with 128-bit loads right after the 64-bit stores of
// the arithmetic, a load the CPU cannot forward from those stores.
inline void FeCondSwap(Fe& f, Fe& g, u64 b) {
  const u64 mask = 0 - b;
#if defined(__x86_64__)
  for (int i = 0; i < 4; ++i) {
    u64 x, y, d;
    asm("movq %[f], %[x]\n\t"
        "movq %[g], %[y]\n\t"
        "movq %[x], %[d]\n\t"
        "xorq %[y], %[d]\n\t"
        "andq %[m], %[d]\n\t"
        "xorq %[d], %[x]\n\t"
        "xorq %[d], %[y]\n\t"
        "movq %[x], %[f]\n\t"
        "movq %[y], %[g]\n\t"
        : [f] "+m"(f.v[i]), [g] "+m"(g.v[i]), [x] "=&r"(x), [y] "=&r"(y), [d] "=&r"(d)
        : [m] "r"(mask));
  }
#else
  for (int i = 0; i < 4; ++i) {
    const u64 x = mask & (f.v[i] ^ g.v[i]);
    f.v[i] ^= x;
    g.v[i] ^= x;
  }
#endif
}

inline void FeCondMove(Fe& f, const Fe& g, u64 b) {
  const u64 mask = 0 - b;
  for (int i = 0; i < 4; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

}  // namespace jvo::fe25519
