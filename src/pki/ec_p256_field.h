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

struct P256Field : Mont<4> {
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
    u64 s0, s1, s2, s3;
    u64 c = AddC(a[0], b[0], 0, s0);
    c = AddC(a[1], b[1], c, s1);
    c = AddC(a[2], b[2], c, s2);
    c = AddC(a[3], b[3], c, s3);
    Final(r, s0, s1, s2, s3, c);
  }

  JVO_EC_INLINE void SubMod(Num<4>& r, const Num<4>& a, const Num<4>& b) const {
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
    u64 t[8];
    Product<4>(t, a, b);
    Reduce(r, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
  }

  // Sqr: the six cross products once, doubled, plus the four squares.
  JVO_EC_INLINE void Sqr(Num<4>& r, const Num<4>& a) const {
    ++tlsArithmeticCount;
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

#undef JVO_EC_INLINE

}  // namespace jvo::ecnum
