// The field of P-521, p = 2^521 - 1, on nine 64-bit limbs with the
// interface of Mont<9> but in plain form (R = 1: ToMont and FromMont copy):
// a product is reduced by adding its part above bit 521 to the part below,
// twice, and subtracting p once. Inversion by a fixed addition chain.
// Nothing branches on or indexes memory by a value.
#pragma once

#include "pki/ec_fixed_num.h"

namespace jvo::ecnum {

struct P521Field : Mont<9> {
  static constexpr u64 kTop = 0x1FF;  // the 9 bits of the top limb

  static bool IsP521(const Num<9>& p) {
    for (int i = 0; i < 8; ++i)
      if (p[i] != ~0ULL) return false;
    return p[8] == kTop;
  }

  void Init(const Num<9>& mod) {
    m = mod;
    minv = 1;
    one = Num<9>{1, 0, 0, 0, 0, 0, 0, 0, 0};
    rr = one;
  }

  // Fold: t (18 limbs, t < 2^1042) modulo p.
  static void Fold(Num<9>& r, const u64 t[18]) {
    // s = (t mod 2^521) + (t >> 521) < 2^522
    Num<9> s;
    u64 c = 0;
    #pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
      const u64 lo = i < 8 ? t[i] : (t[8] & kTop);
      const u64 hi = (t[8 + i] >> 9) | (t[9 + i] << 55);
      const u128 v = static_cast<u128>(lo) + hi + c;
      s[i] = static_cast<u64>(v);
      c = static_cast<u64>(v >> 64);
    }
    // once more: s = (s mod 2^521) + (s >> 521) <= 2^521, then s - p if s >= p
    u64 carry = s[8] >> 9;
    s[8] &= kTop;
    #pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
      const u128 v = static_cast<u128>(s[i]) + carry;
      s[i] = static_cast<u64>(v);
      carry = static_cast<u64>(v >> 64);
    }
    Num<9> d;
    const Num<9> p{~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, kTop};
    const u64 borrow = Sub<9>(d, s, p);
    const u64 keep = 0 - borrow;  // all ones: s < p
    #pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) r[i] = (s[i] & keep) | (d[i] & ~keep);
  }

  void Mul(Num<9>& r, const Num<9>& a, const Num<9>& b) const {
    ++tlsArithmeticCount;
    u64 t[18];
    Product<9>(t, a, b);
    Fold(r, t);
  }

  void Sqr(Num<9>& r, const Num<9>& a) const { Mul(r, a, a); }
  void SqrN(Num<9>& r, const Num<9>& a, int n) const {
    Sqr(r, a);
    for (int i = 1; i < n; ++i) Sqr(r, r);
  }
  void ToMont(Num<9>& r, const Num<9>& a) const { r = a; }
  void FromMont(Num<9>& r, const Num<9>& a) const { r = a; }

  // Inv: a^(p-2), p - 2 = 2^521 - 3: 519 ones, a zero and a one.
  void Inv(Num<9>& r, const Num<9>& a) const {
    Num<9> o2, o4, o6, o7, o8, o16, o32, o64, o128, o256, o512, t;
    Sqr(o2, a);
    Mul(o2, o2, a);
    SqrN(o4, o2, 2);
    Mul(o4, o4, o2);
    SqrN(o6, o4, 2);
    Mul(o6, o6, o2);
    Sqr(o7, o6);
    Mul(o7, o7, a);
    SqrN(o8, o4, 4);
    Mul(o8, o8, o4);
    SqrN(o16, o8, 8);
    Mul(o16, o16, o8);
    SqrN(o32, o16, 16);
    Mul(o32, o32, o16);
    SqrN(o64, o32, 32);
    Mul(o64, o64, o32);
    SqrN(o128, o64, 64);
    Mul(o128, o128, o64);
    SqrN(o256, o128, 128);
    Mul(o256, o256, o128);
    SqrN(o512, o256, 256);
    Mul(o512, o512, o256);
    SqrN(t, o512, 7);
    Mul(t, t, o7);  // 2^519 - 1
    SqrN(t, t, 2);
    Mul(r, t, a);
    for (Num<9>* v : {&o2, &o4, &o6, &o7, &o8, &o16, &o32, &o64, &o128, &o256, &o512, &t})
      SecureZero(v->data(), sizeof *v);
  }
};

}  // namespace jvo::ecnum
