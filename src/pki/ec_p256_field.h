// The field of P-256, p = 2^256 - 2^224 + 2^192 + 2^96 - 1, in Montgomery
// form (R = 2^256) on four 64-bit limbs: the generic Mont<4> interface with
// a multiplication, squaring and reduction that use the shape of p, and an
// inversion by a fixed addition chain. Nothing branches on or indexes
// memory by a value.
#pragma once

#include "pki/ec_fixed_num.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jvo::ecnum {

#define JVO_EC_INLINE inline __attribute__((always_inline))

// AddC / SubB: one limb of an addition with carry or subtraction with
// borrow (carry and borrow are 0 or 1).
JVO_EC_INLINE u64 AddC(u64 a, u64 b, u64 carry, u64& out) {
#if defined(__x86_64__)
  unsigned long long o;
  const u64 c = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &o);
  out = o;
  return c;
#else
  const u128 s = static_cast<u128>(a) + b + carry;
  out = static_cast<u64>(s);
  return static_cast<u64>(s >> 64);
#endif
}

JVO_EC_INLINE u64 SubB(u64 a, u64 b, u64 borrow, u64& out) {
#if defined(__x86_64__)
  unsigned long long o;
  const u64 c = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &o);
  out = o;
  return c;
#else
  const u128 d = static_cast<u128>(a) - b - borrow;
  out = static_cast<u64>(d);
  return static_cast<u64>(d >> 64) & 1;
#endif
}

JVO_EC_INLINE void MulWide(u64 a, u64 b, u64& lo, u64& hi) {
  const u128 p = static_cast<u128>(a) * b;
  lo = static_cast<u64>(p);
  hi = static_cast<u64>(p >> 64);
}

#if defined(__x86_64__)
// MulAdx: r = a * b * 2^-256 mod p (a, b < p) with MULX, ADCX and ADOX
// (BMI2 + ADX; the caller has checked the CPU). Each row of products runs
// on two carry chains (ADCX for the low halves, ADOX for the high ones)
// into a window of six registers that rotates by one limb per row, and is
// followed by one reduction step by the shape of p: for q the window's
// lowest limb, q * p = q * 2^96 - q + q * p3 * 2^192. The result is below
// 2p and the last subtraction of p is kept by CMOV on the borrow.
// P256MulAdx and P256SqrAdx stay functions of their own: inlined into every
// point function they made about 23 KB of hot code for one multiplication
// by a point, and its speed then hung on where the linker placed it (the
// same machine code ran 1.6 to 2 times slower in one build than in
// another); out of line it is about 9 KB and steady, for a call each.
inline __attribute__((noinline)) void P256MulAdx(Num<4>& r, const Num<4>& a, const Num<4>& b, u64 p1, u64 p3) {
  u64 c0, c1, c2, c3, c4, c5, x, y, d;
  __asm__(
      JVO_MULX4_FIRST_ROW
      "movq %[c0], %%rdx\n\t"
      "mulxq %[p3], %[x], %[y]\n\t"
      "movq %[c0], %%rdx\n\t"
      "shlq $32, %%rdx\n\t"
      "shrq $32, %[c0]\n\t"
      "addq %%rdx, %[c1]\n\t"
      "adcq %[c0], %[c2]\n\t"
      "adcq %[x], %[c3]\n\t"
      "adcq %[y], %[c4]\n\t"
      "movq $0, %[c5]\n\t"
      "adcq $0, %[c5]\n\t"
      JVO_MULX4_ROW(8, c0, c1, c2, c3, c4, c5)
      "movq %[c1], %%rdx\n\t"
      "mulxq %[p3], %[x], %[y]\n\t"
      "movq %[c1], %%rdx\n\t"
      "shlq $32, %%rdx\n\t"
      "shrq $32, %[c1]\n\t"
      "addq %%rdx, %[c2]\n\t"
      "adcq %[c1], %[c3]\n\t"
      "adcq %[x], %[c4]\n\t"
      "adcq %[y], %[c5]\n\t"
      "adcq $0, %[c0]\n\t"
      JVO_MULX4_ROW(16, c1, c2, c3, c4, c5, c0)
      "movq %[c2], %%rdx\n\t"
      "mulxq %[p3], %[x], %[y]\n\t"
      "movq %[c2], %%rdx\n\t"
      "shlq $32, %%rdx\n\t"
      "shrq $32, %[c2]\n\t"
      "addq %%rdx, %[c3]\n\t"
      "adcq %[c2], %[c4]\n\t"
      "adcq %[x], %[c5]\n\t"
      "adcq %[y], %[c0]\n\t"
      "adcq $0, %[c1]\n\t"
      JVO_MULX4_ROW(24, c2, c3, c4, c5, c0, c1)
      "movq %[c3], %%rdx\n\t"
      "mulxq %[p3], %[x], %[y]\n\t"
      "movq %[c3], %%rdx\n\t"
      "shlq $32, %%rdx\n\t"
      "shrq $32, %[c3]\n\t"
      "addq %%rdx, %[c4]\n\t"
      "adcq %[c3], %[c5]\n\t"
      "adcq %[x], %[c0]\n\t"
      "adcq %[y], %[c1]\n\t"
      "adcq $0, %[c2]\n\t"
      "movq %[c4], %[x]\n\t"
      "movq %[c5], %[y]\n\t"
      "movq %[c0], %%rdx\n\t"
      "movq %[c1], %[c3]\n\t"
      "subq $-1, %[x]\n\t"
      "sbbq %[p1], %[y]\n\t"
      "sbbq $0, %%rdx\n\t"
      "sbbq %[p3], %[c3]\n\t"
      "sbbq $0, %[c2]\n\t"
      "cmovaeq %[x], %[c4]\n\t"
      "cmovaeq %[y], %[c5]\n\t"
      "cmovaeq %%rdx, %[c0]\n\t"
      "cmovaeq %[c3], %[c1]"
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [x] "=&r"(x), [y] "=&r"(y), "=&d"(d)
      : [a] "r"(a.data()), [b] "r"(b.data()), "m"(a), "m"(b), [p1] "rm"(p1), [p3] "rm"(p3)
      : "cc");
  r[0] = c4;
  r[1] = c5;
  r[2] = c0;
  r[3] = c1;
}

// SqrAdx: r = a^2 * 2^-256 mod p (a < p): the six cross products once,
// doubled on the ADCX chain while the four squares go in on the ADOX
// chain; then four reduction steps by the shape of p fold the low half
// into four limbs (each step's carry waits in the limb it freed), the high
// half is added, and p is subtracted unless that borrows (CMOV).
inline __attribute__((noinline)) void P256SqrAdx(Num<4>& r, const Num<4>& a, u64 p1, u64 p3) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, x, y, d;
  __asm__(
      JVO_MULX4_SQUARE
      "movq %[t0], %%rdx\n\t"
      "mulxq %[p3], %[x], %[y]\n\t"
      "movq %[t0], %%rdx\n\t"
      "shlq $32, %%rdx\n\t"
      "shrq $32, %[t0]\n\t"
      "addq %%rdx, %[t1]\n\t"
      "adcq %[t0], %[t2]\n\t"
      "adcq %[x], %[t3]\n\t"
      "adcq $0, %[y]\n\t"
      "movq %[y], %[t0]\n\t"
      "movq %[t1], %%rdx\n\t"
      "mulxq %[p3], %[x], %[y]\n\t"
      "movq %[t1], %%rdx\n\t"
      "shlq $32, %%rdx\n\t"
      "shrq $32, %[t1]\n\t"
      "addq %%rdx, %[t2]\n\t"
      "adcq %[t1], %[t3]\n\t"
      "adcq %[x], %[t0]\n\t"
      "adcq $0, %[y]\n\t"
      "movq %[y], %[t1]\n\t"
      "movq %[t2], %%rdx\n\t"
      "mulxq %[p3], %[x], %[y]\n\t"
      "movq %[t2], %%rdx\n\t"
      "shlq $32, %%rdx\n\t"
      "shrq $32, %[t2]\n\t"
      "addq %%rdx, %[t3]\n\t"
      "adcq %[t2], %[t0]\n\t"
      "adcq %[x], %[t1]\n\t"
      "adcq $0, %[y]\n\t"
      "movq %[y], %[t2]\n\t"
      "movq %[t3], %%rdx\n\t"
      "mulxq %[p3], %[x], %[y]\n\t"
      "movq %[t3], %%rdx\n\t"
      "shlq $32, %%rdx\n\t"
      "shrq $32, %[t3]\n\t"
      "addq %%rdx, %[t0]\n\t"
      "adcq %[t3], %[t1]\n\t"
      "adcq %[x], %[t2]\n\t"
      "adcq $0, %[y]\n\t"
      "movq %[y], %[t3]\n\t"
      JVO_MULX4_ADD_HIGH
      "subq $-1, %[t4]\n\t"
      "sbbq %[p1], %[t5]\n\t"
      "sbbq $0, %[t6]\n\t"
      "sbbq %[p3], %[t7]\n\t"
      "sbbq $0, %[x]\n\t"
      JVO_MULX4_KEEP_DIFFERENCE
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), [y] "=&r"(y), "=&d"(d)
      : [a] "r"(a.data()), "m"(a), [p1] "rm"(p1), [p3] "rm"(p3)
      : "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}

// AddAsm: r = a + b mod p (a, b < p): the sum, then p subtracted unless
// that borrows from the sum's carry, kept by CMOV. The limbs come and go
// in registers, so a sum right after a product (or before one) needs no
// trip through memory.
JVO_EC_ASM_KERNEL void P256AddAsm(Num<4>& r, const Num<4>& a, const Num<4>& b, u64 p1, u64 p3) {
  u64 t0 = a[0], t1 = a[1], t2 = a[2], t3 = a[3], u0, u1, u2, u3, top;
  __asm__(
      "xorl %k[top], %k[top]\n\t"
      "addq %[b0], %[t0]\n\t"
      "adcq %[b1], %[t1]\n\t"
      "adcq %[b2], %[t2]\n\t"
      "adcq %[b3], %[t3]\n\t"
      "adcq $0, %[top]\n\t"
      "movq %[t0], %[u0]\n\t"
      "movq %[t1], %[u1]\n\t"
      "movq %[t2], %[u2]\n\t"
      "movq %[t3], %[u3]\n\t"
      "subq $-1, %[u0]\n\t"
      "sbbq %[p1], %[u1]\n\t"
      "sbbq $0, %[u2]\n\t"
      "sbbq %[p3], %[u3]\n\t"
      "sbbq $0, %[top]\n\t"
      "cmovaeq %[u0], %[t0]\n\t"
      "cmovaeq %[u1], %[t1]\n\t"
      "cmovaeq %[u2], %[t2]\n\t"
      "cmovaeq %[u3], %[t3]"
      : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [u0] "=&r"(u0), [u1] "=&r"(u1),
        [u2] "=&r"(u2), [u3] "=&r"(u3), [top] "=&r"(top)
      : [b0] "rm"(b[0]), [b1] "rm"(b[1]), [b2] "rm"(b[2]), [b3] "rm"(b[3]), [p1] "rm"(p1), [p3] "rm"(p3)
      : "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}

// SubAsm: r = a - b mod p (a, b < p): the difference, plus p masked by the
// borrow (p0 is all ones, so its masked value is the mask itself).
JVO_EC_ASM_KERNEL void P256SubAsm(Num<4>& r, const Num<4>& a, const Num<4>& b, u64 p3) {
  u64 t0 = a[0], t1 = a[1], t2 = a[2], t3 = a[3], mask, m1, m3;
  __asm__(
      "subq %[b0], %[t0]\n\t"
      "sbbq %[b1], %[t1]\n\t"
      "sbbq %[b2], %[t2]\n\t"
      "sbbq %[b3], %[t3]\n\t"
      "sbbq %[mask], %[mask]\n\t"
      "movl %k[mask], %k[m1]\n\t"
      "movq %[mask], %[m3]\n\t"
      "andq %[p3], %[m3]\n\t"
      "addq %[mask], %[t0]\n\t"
      "adcq %[m1], %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq %[m3], %[t3]"
      : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [mask] "=&r"(mask), [m1] "=&r"(m1),
        [m3] "=&r"(m3)
      : [b0] "rm"(b[0]), [b1] "rm"(b[1]), [b2] "rm"(b[2]), [b3] "rm"(b[3]), [p3] "rm"(p3)
      : "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}
#endif

// P256FieldOf<true> multiplies and squares with P256MulAdx and P256SqrAdx
// and adds and subtracts with the CMOV/mask kernels beside them; an engine
// takes it only when the CPU has BMI2 and ADX.
template <bool kAdx>
struct P256FieldOf : Mont<4> {
  static constexpr u64 kP0 = ~0ULL, kP1 = 0x00000000FFFFFFFFULL, kP2 = 0, kP3 = 0xFFFFFFFF00000001ULL;

  // IsP256: whether a modulus is this field's prime.
  static bool IsP256(const Num<4>& p) { return p[0] == kP0 && p[1] == kP1 && p[2] == kP2 && p[3] == kP3; }

  // Final: r = (v4 * 2^256 + v) mod p for v4 * 2^256 + v < 2p: subtract p
  // unless that borrows from a zero top limb.
  static JVO_EC_INLINE void Final(Num<4>& r, u64 v0, u64 v1, u64 v2, u64 v3, u64 v4) {
    u64 d0, d1, d2, d3, sink;
    u64 b = SubB(v0, kP0, 0, d0);
    b = SubB(v1, kP1, b, d1);
    b = SubB(v2, kP2, b, d2);
    b = SubB(v3, kP3, b, d3);
    b = SubB(v4, 0, b, sink);
    const u64 keep = 0 - b;  // all ones: v < p
    r[0] = (v0 & keep) | (d0 & ~keep);
    r[1] = (v1 & keep) | (d1 & ~keep);
    r[2] = (v2 & keep) | (d2 & ~keep);
    r[3] = (v3 & keep) | (d3 & ~keep);
  }

  // Round: one Montgomery step on the window t0..t4 (t0 = q is cleared):
  // q * p = q * (2^96 - 1) + q * p3 * 2^192, and t0 + q * (2^96 - 1) is
  // q * 2^96. The carry out of t4 is returned.
  static JVO_EC_INLINE u64 Round(u64 t0, u64& t1, u64& t2, u64& t3, u64& t4) {
    const u64 q = t0;
    u64 lo, hi;
    MulWide(q, kP3, lo, hi);
    u64 c = AddC(t1, q << 32, 0, t1);
    c = AddC(t2, q >> 32, c, t2);
    c = AddC(t3, lo, c, t3);
    return AddC(t4, hi, c, t4);
  }

  // Reduce: t (t < p * 2^256) times 2^-256 modulo p.
  static JVO_EC_INLINE void Reduce(Num<4>& r, u64 t0, u64 t1, u64 t2, u64 t3, u64 t4, u64 t5, u64 t6, u64 t7) {
    u64 c = Round(t0, t1, t2, t3, t4);
    c = AddC(t5, 0, c, t5);
    c = AddC(t6, 0, c, t6);
    c = AddC(t7, 0, c, t7);
    u64 t8 = c;
    c = Round(t1, t2, t3, t4, t5);
    c = AddC(t6, 0, c, t6);
    c = AddC(t7, 0, c, t7);
    t8 += c;
    c = Round(t2, t3, t4, t5, t6);
    c = AddC(t7, 0, c, t7);
    t8 += c;
    c = Round(t3, t4, t5, t6, t7);
    t8 += c;
    Final(r, t4, t5, t6, t7, t8);
  }

  JVO_EC_INLINE void Add(Num<4>& r, const Num<4>& a, const Num<4>& b) const {
#if defined(__x86_64__)
    if constexpr (kAdx) {
      P256AddAsm(r, a, b, kP1, kP3);
      return;
    }
#endif
    u64 s0, s1, s2, s3;
    u64 c = AddC(a[0], b[0], 0, s0);
    c = AddC(a[1], b[1], c, s1);
    c = AddC(a[2], b[2], c, s2);
    c = AddC(a[3], b[3], c, s3);
    Final(r, s0, s1, s2, s3, c);
  }

  JVO_EC_INLINE void SubMod(Num<4>& r, const Num<4>& a, const Num<4>& b) const {
#if defined(__x86_64__)
    if constexpr (kAdx) {
      P256SubAsm(r, a, b, kP3);
      return;
    }
#endif
    u64 d0, d1, d2, d3;
    u64 bw = SubB(a[0], b[0], 0, d0);
    bw = SubB(a[1], b[1], bw, d1);
    bw = SubB(a[2], b[2], bw, d2);
    bw = SubB(a[3], b[3], bw, d3);
    const u64 mask = 0 - bw;  // add p back when the subtraction borrowed
    u64 c = AddC(d0, kP0 & mask, 0, r[0]);
    c = AddC(d1, kP1 & mask, c, r[1]);
    c = AddC(d2, kP2 & mask, c, r[2]);
    AddC(d3, kP3 & mask, c, r[3]);
  }

  JVO_EC_INLINE void Mul(Num<4>& r, const Num<4>& a, const Num<4>& b) const {
    ++tlsArithmeticCount;
#if defined(__x86_64__)
    if constexpr (kAdx) {
      P256MulAdx(r, a, b, kP1, kP3);
      return;
    }
#endif
    u64 t[8];
    Product<4>(t, a, b);
    Reduce(r, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
  }

  // Sqr: the six cross products once, doubled, plus the four squares.
  JVO_EC_INLINE void Sqr(Num<4>& r, const Num<4>& a) const {
    ++tlsArithmeticCount;
#if defined(__x86_64__)
    if constexpr (kAdx) {
      P256SqrAdx(r, a, kP1, kP3);
      return;
    }
#endif
    u64 t[8];
    u128 s;
    s = static_cast<u128>(a[0]) * a[1];
    t[1] = static_cast<u64>(s);
    s = static_cast<u128>(a[0]) * a[2] + static_cast<u64>(s >> 64);
    t[2] = static_cast<u64>(s);
    s = static_cast<u128>(a[0]) * a[3] + static_cast<u64>(s >> 64);
    t[3] = static_cast<u64>(s);
    t[4] = static_cast<u64>(s >> 64);
    s = static_cast<u128>(a[1]) * a[2] + t[3];
    t[3] = static_cast<u64>(s);
    s = static_cast<u128>(a[1]) * a[3] + t[4] + static_cast<u64>(s >> 64);
    t[4] = static_cast<u64>(s);
    t[5] = static_cast<u64>(s >> 64);
    s = static_cast<u128>(a[2]) * a[3] + t[5];
    t[5] = static_cast<u64>(s);
    t[6] = static_cast<u64>(s >> 64);
    t[7] = t[6] >> 63;
    t[6] = (t[6] << 1) | (t[5] >> 63);
    t[5] = (t[5] << 1) | (t[4] >> 63);
    t[4] = (t[4] << 1) | (t[3] >> 63);
    t[3] = (t[3] << 1) | (t[2] >> 63);
    t[2] = (t[2] << 1) | (t[1] >> 63);
    t[1] = t[1] << 1;
    u64 lo, hi;
    MulWide(a[0], a[0], t[0], hi);
    u64 c = AddC(t[1], hi, 0, t[1]);
    MulWide(a[1], a[1], lo, hi);
    c = AddC(t[2], lo, c, t[2]);
    c = AddC(t[3], hi, c, t[3]);
    MulWide(a[2], a[2], lo, hi);
    c = AddC(t[4], lo, c, t[4]);
    c = AddC(t[5], hi, c, t[5]);
    MulWide(a[3], a[3], lo, hi);
    c = AddC(t[6], lo, c, t[6]);
    AddC(t[7], hi, c, t[7]);  // the square is below 2^512: no carry out
    Reduce(r, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
  }

  void SqrN(Num<4>& r, const Num<4>& a, int n) const {
    Sqr(r, a);
    for (int i = 1; i < n; ++i) Sqr(r, r);
  }

  void ToMont(Num<4>& r, const Num<4>& a) const { Mul(r, a, rr); }
  void FromMont(Num<4>& r, const Num<4>& a) const {
    ++tlsArithmeticCount;
    Reduce(r, a[0], a[1], a[2], a[3], 0, 0, 0, 0);
  }

  // Inv: a^(p-2) by an addition chain of 255 squarings and 12 products.
  // p - 2 = ffffffff 00000001 00000000 00000000 00000000 ffffffff ffffffff fffffffd.
  void Inv(Num<4>& r, const Num<4>& a) const {
    Num<4> x2, x3, x6, x12, x15, x30, x32, t;
    Sqr(x2, a);
    Mul(x2, x2, a);  // 2^2 - 1
    Sqr(x3, x2);
    Mul(x3, x3, a);  // 2^3 - 1
    SqrN(x6, x3, 3);
    Mul(x6, x6, x3);
    SqrN(x12, x6, 6);
    Mul(x12, x12, x6);
    SqrN(x15, x12, 3);
    Mul(x15, x15, x3);
    SqrN(x30, x15, 15);
    Mul(x30, x30, x15);
    SqrN(x32, x30, 2);
    Mul(x32, x32, x2);  // 2^32 - 1
    SqrN(t, x32, 32);
    Mul(t, t, a);  // ffffffff 00000001
    SqrN(t, t, 128);
    Mul(t, t, x32);
    SqrN(t, t, 32);
    Mul(t, t, x32);
    SqrN(t, t, 30);
    Mul(t, t, x30);
    SqrN(t, t, 2);
    Mul(r, t, a);
    for (Num<4>* v : {&x2, &x3, &x6, &x12, &x15, &x30, &x32, &t}) SecureZero(v->data(), sizeof *v);
  }
};

using P256Field = P256FieldOf<false>;
#if defined(__x86_64__)
using P256FieldAdx = P256FieldOf<true>;
#endif

#undef JVO_EC_INLINE

}  // namespace jvo::ecnum
