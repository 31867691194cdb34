#include "pki/ec_binary_engine.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/cpu_features.h"
#include "crypto/ct_utils.h"
#include "pki/ec_fixed_num.h"
#include "pki/ec_scalar_field.h"
#include "pki/sc_error.h"
#include "rtl/fork_locks.h"

#if JVO_HAVE_X86_ACCEL
#include <immintrin.h>
#endif

namespace jvo {

namespace {

using namespace ecnum;

// --- carry-less products ----------------------------------------------------

u64 Rev64(u64 x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(x);
}

// Bmul64: the low 64 bits of the carry-less product by integer products of
// operands with three-bit holes: no position below bit 64 collects more than
// 15 one-bit terms, so carries never reach the next kept bit.
u64 Bmul64(u64 x, u64 y) {
  const u64 m0 = 0x1111111111111111ull, m1 = 0x2222222222222222ull, m2 = 0x4444444444444444ull,
            m3 = 0x8888888888888888ull;
  const u64 x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  const u64 y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  u64 z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  u64 z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  u64 z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  u64 z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

template <int N>
void PolyMulSoft(u64* z, const Num<N>& a, const Num<N>& b) {
  for (int i = 0; i < 2 * N; ++i) z[i] = 0;
  u64 ra[N], rb[N];
  for (int i = 0; i < N; ++i) {
    ra[i] = Rev64(a[i]);
    rb[i] = Rev64(b[i]);
  }
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      z[i + j] ^= Bmul64(a[i], b[j]);
      z[i + j + 1] ^= Rev64(Bmul64(ra[i], rb[j])) >> 1;
    }
}

#if JVO_HAVE_X86_ACCEL
template <int N>
__attribute__((target("pclmul,sse2"))) void PolyMulHw(u64* z, const Num<N>& a, const Num<N>& b) {
  __m128i acc[2 * N];
  for (int i = 0; i < 2 * N; ++i) acc[i] = _mm_setzero_si128();
  for (int i = 0; i < N; ++i) {
    const __m128i ai = _mm_cvtsi64_si128(static_cast<long long>(a[i]));
    for (int j = 0; j < N; ++j) {
      const __m128i p = _mm_clmulepi64_si128(ai, _mm_cvtsi64_si128(static_cast<long long>(b[j])), 0);
      acc[i + j] = _mm_xor_si128(acc[i + j], p);
    }
  }
  // acc[k] holds the 128-bit sum of the products at word k.
  u64 carry = 0;
  for (int k = 0; k < 2 * N; ++k) {
    z[k] = static_cast<u64>(_mm_cvtsi128_si64(acc[k])) ^ carry;
    carry = static_cast<u64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc[k], acc[k])));
  }
}
#endif

// Spread32: the 32 low bits of x with a zero bit after each (the square of
// a polynomial).
u64 Spread32(u64 x) {
  x &= 0xFFFFFFFFull;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x << 2)) & 0x3333333333333333ull;
  x = (x | (x << 1)) & 0x5555555555555555ull;
  return x;
}

// --- GF(2^m) -----------------------------------------------------------------

template <int N>
struct Gf2m {
  int m = 0;
  int terms[8] = {};  // exponents of the polynomial below m, 0 included
  int termCount = 0;
  bool hw = false;

  // XorAt: z ^= v * x^off (off is public).
  static void XorAt(u64* z, u64 v, int off) {
    const int w = off >> 6, s = off & 63;
    z[w] ^= v << s;
    if (s) z[w + 1] ^= v >> (64 - s);
  }

  // Reduce: z (2N words, degree below 2m) modulo the polynomial. Every term
  // below m is at least 64 degrees under it, so folding a word lands in
  // lower words only.
  void Reduce(Num<N>& r, u64* z) const {
    const int dN = m / 64, d0 = m % 64;
    const int lowest = d0 ? dN + 1 : dN;
    for (int j = 2 * N - 1; j >= lowest; --j) {
      const u64 zz = z[j];
      z[j] = 0;
      for (int t = 0; t < termCount; ++t) XorAt(z, zz, 64 * j - m + terms[t]);
    }
    if (d0) {
      const u64 zz = z[dN] >> d0;
      z[dN] &= (u64{1} << d0) - 1;
      for (int t = 0; t < termCount; ++t) XorAt(z, zz, terms[t]);
    }
    for (int i = 0; i < N; ++i) r[i] = z[i];
  }

  void Mul(Num<N>& r, const Num<N>& a, const Num<N>& b) const {
    ++tlsArithmeticCount;
    u64 z[2 * N];
#if JVO_HAVE_X86_ACCEL
    if (hw)
      PolyMulHw<N>(z, a, b);
    else
#endif
      PolyMulSoft<N>(z, a, b);
    Reduce(r, z);
  }

  void Sqr(Num<N>& r, const Num<N>& a) const {
    ++tlsArithmeticCount;
    u64 z[2 * N];
    for (int i = 0; i < N; ++i) {
      z[2 * i] = Spread32(a[i]);
      z[2 * i + 1] = Spread32(a[i] >> 32);
    }
    Reduce(r, z);
  }

  static void Add(Num<N>& r, const Num<N>& a, const Num<N>& b) {
    for (int i = 0; i < N; ++i) r[i] = a[i] ^ b[i];
  }

  // Inv: a^(2^m - 2) by the Itoh-Tsujii chain on m - 1 (0 for 0); the chain
  // depends on m only.
  void Inv(Num<N>& r, const Num<N>& a) const {
    const int e = m - 1;
    int top = 31 - __builtin_clz(static_cast<unsigned>(e));
    Num<N> acc = a, t;
    int k = 1;  // acc = a^(2^k - 1)
    for (int i = top - 1; i >= 0; --i) {
      t = acc;
      for (int s = 0; s < k; ++s) Sqr(t, t);
      Mul(acc, t, acc);
      k *= 2;
      if ((e >> i) & 1) {
        Sqr(acc, acc);
        Mul(acc, acc, a);
        k += 1;
      }
    }
    Sqr(r, acc);
  }

  // InField: degree below m (public values).
  bool InField(const Num<N>& a) const {
    for (int i = 0; i < N; ++i) {
      const int lo = 64 * i;
      if (lo >= m) {
        if (a[i]) return false;
      } else if (m - lo < 64 && (a[i] >> (m - lo))) {
        return false;
      }
    }
    return true;
  }
};

template <int N>
void CSwap(Num<N>& a, Num<N>& b, u64 mask) {
  for (int i = 0; i < N; ++i) {
    const u64 t = mask & (a[i] ^ b[i]);
    a[i] ^= t;
    b[i] ^= t;
  }
}

template <int N>
u64 AddPlain(Num<N>& r, const Num<N>& a, const Num<N>& b) {
  u64 carry = 0;
  for (int i = 0; i < N; ++i) {
    const u128 t = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  return carry;
}

template <int N>
u64 Bit(const Num<N>& k, int i) {
  return (k[i / 64] >> (i % 64)) & 1;
}

// --- the engine -------------------------------------------------------------

template <int N>
class Engine final : public TBinaryCurveEngine {
 public:
  Engine(const Gf2m<N>& field, const Num<N>& a, const Num<N>& b, const Num<N>& gx, const Num<N>& gy,
         const Num<N>& n, int fieldSize)
      : F(field), FA(a), FB(b), FGx(gx), FGy(gy), FN(n), FFieldSize(fieldSize) {
    S.InitOrder(n);
    FOrderBits = S.bits;
    Num<N> one{};
    one[0] = 1;
    FBIsOne = FB == one;
    // x < 2^m < 2^(m - t + 1) * n: that many minus one conditional
    // subtractions bring any x below n.
    const int spread = F.m - FOrderBits + 1;
    if (spread < 0 || spread > 6 || 64 * N < FOrderBits + 2 || !F.InField(a) || !F.InField(b) ||
        !F.InField(gx) || !F.InField(gy) || IsZeroMask<N>(gx) != 0 || !OnCurve(gx, gy))
      throw EScError(seWrongEllipticCurvesParameters);
    FReduceSteps = (1 << spread) - 1;
  }

  int FieldSize() const override { return FFieldSize; }
  int OrderBits() const override { return FOrderBits; }
  int ScalarInputSize() const override { return 8 * N; }

  bool IsValidPoint(const uint8_t* data, size_t count) const override {
    Num<N> x, y;
    return Decode(x, y, data, count) && InSubgroup(x);
  }

  bool IsValidScalar(const uint8_t* data, size_t count) const override {
    Num<N> k;
    return S.FromBytes(k, data, count);
  }

  bool ReduceScalar(const uint8_t* data, size_t count, TBytes& out) const override {
    return S.Reduce(data, count, out);
  }

  void GenerateKey(IScRandom& rand, TBytes& privateKey, TBytes& publicPoint) const override {
    Num<N> d, x, y;
    S.Random(rand, d);
    S.ToBytes(privateKey, d);
    MulCt(x, y, FGx, FGy, d);
    publicPoint = Encode(x, y);
    SecureZero(d.data(), sizeof d);
  }

  TBytes PublicKey(const uint8_t* priv, size_t privLen) const override {
    Num<N> d, x, y;
    if (!S.FromBytes(d, priv, privLen)) throw EScError(seInvalidInputArgs);
    MulCt(x, y, FGx, FGy, d);
    SecureZero(d.data(), sizeof d);
    return Encode(x, y);
  }

  TBytes Multiply(const uint8_t* point, size_t pointLen, const uint8_t* k, size_t kLen) const override {
    Num<N> px, py, s, x, y;
    if (!Decode(px, py, point, pointLen) || !InSubgroup(px)) throw EScError(seWrongECPointFormat);
    if (!S.FromBytes(s, k, kLen)) throw EScError(seInvalidInputArgs);
    MulCt(x, y, px, py, s);
    SecureZero(s.data(), sizeof s);
    TBytes out = Encode(x, y);
    SecureZero(x.data(), sizeof x);
    SecureZero(y.data(), sizeof y);
    return out;
  }

  TBytes Agree(const uint8_t* priv, size_t privLen, const uint8_t* peer, size_t peerLen) const override {
    Num<N> px, py, d, x, y;
    if (!Decode(px, py, peer, peerLen) || !InSubgroup(px)) throw EScError(seWrongECPointFormat);
    if (!S.FromBytes(d, priv, privLen)) throw EScError(seInvalidInputArgs);
    MulCt(x, y, px, py, d);
    SecureZero(d.data(), sizeof d);
    TBytes out(static_cast<size_t>(FFieldSize));
    ToBigEndian<N>(out.data(), out.size(), x);
    SecureZero(x.data(), sizeof x);
    SecureZero(y.data(), sizeof y);
    return out;
  }

  void Sign(const uint8_t* digest, size_t digestLen, const uint8_t* priv, size_t privLen, IScRandom& rand, TBytes& r,
            TBytes& s) const override {
    Num<N> d;
    if (!S.FromBytes(d, priv, privLen)) throw EScError(seInvalidInputArgs);
    Num<N> e, dm, em;
    S.FromDigest(e, digest, digestLen);
    S.ToMont(dm, d);
    S.ToMont(em, e);
    for (;;) {
      Num<N> k, x, y;
      S.Random(rand, k);
      MulCt(x, y, FGx, FGy, k);
      ReduceOrder(x);
      SecureZero(y.data(), sizeof y);
      if (S.SignWith(x, k, dm, em, r, s)) break;
    }
    SecureZero(d.data(), sizeof d);
    SecureZero(dm.data(), sizeof dm);
  }

  bool Verify(const uint8_t* digest, size_t digestLen, const uint8_t* r, size_t rLen, const uint8_t* s, size_t sLen,
              const uint8_t* point, size_t pointLen) const override {
    // The public key was checked for order n when it was decoded; here it
    // only has to be a curve point.
    Num<N> qx, qy;
    if (!Decode(qx, qy, point, pointLen)) return false;
    Num<N> rv, sv, e;
    if (!S.FromBytes(rv, r, rLen) || !S.FromBytes(sv, s, sLen)) return false;
    S.FromDigest(e, digest, digestLen);
    Num<N> u1, u2;
    S.VerifyScalars(u1, u2, e, rv, sv);
    Num<N> x1, y1, x2, y2, x, y;
    const bool inf1 = !MulVartime(x1, y1, FGx, FGy, u1);
    const bool inf2 = !MulVartime(x2, y2, qx, qy, u2);
    bool inf;
    if (inf1 && inf2) return false;
    if (inf1) {
      x = x2;
      inf = false;
    } else if (inf2) {
      x = x1;
      inf = false;
    } else {
      inf = !AffineAdd(x, y, x1, y1, x2, y2);
    }
    if (inf) return false;
    ReduceOrder(x);
    return x == rv;
  }

 private:
  Num<N> One() const {
    Num<N> o{};
    o[0] = 1;
    return o;
  }

  // ReduceOrder: x (below 2^m) modulo n by a fixed number of masked
  // subtractions.
  void ReduceOrder(Num<N>& x) const {
    for (int i = 0; i < FReduceSteps; ++i) {
      Num<N> t;
      const u64 borrow = Sub<N>(t, x, S.m);
      Select<N>(x, t, borrow - 1);
    }
  }

  bool OnCurve(const Num<N>& x, const Num<N>& y) const {
    Num<N> lhs, rhs, t;
    F.Sqr(lhs, y);
    F.Mul(t, x, y);
    Gf2m<N>::Add(lhs, lhs, t);  // y^2 + xy
    Gf2m<N>::Add(t, x, FA);
    F.Sqr(rhs, x);
    F.Mul(rhs, rhs, t);
    Gf2m<N>::Add(rhs, rhs, FB);  // x^3 + a x^2 + b
    return lhs == rhs;
  }

  bool Decode(Num<N>& x, Num<N>& y, const uint8_t* data, size_t count) const {
    if (data == nullptr || count != static_cast<size_t>(2 * FFieldSize + 1) || data[0] != 4) return false;
    if (!FromBigEndian<N>(x, data + 1, FFieldSize) || !FromBigEndian<N>(y, data + 1 + FFieldSize, FFieldSize))
      return false;
    // x = 0 is the point of order 2.
    return F.InField(x) && F.InField(y) && IsZeroMask<N>(x) == 0 && OnCurve(x, y);
  }

  TBytes Encode(const Num<N>& x, const Num<N>& y) const {
    TBytes out(static_cast<size_t>(2 * FFieldSize + 1));
    out[0] = 4;
    ToBigEndian<N>(out.data() + 1, FFieldSize, x);
    ToBigEndian<N>(out.data() + 1 + FFieldSize, FFieldSize, y);
    return out;
  }

  // Ladder: (X1, Z1) = k * P and (X2, Z2) = (k + 1) * P for the bits
  // bits-1 .. 0 of k, bit bits-1 being 1; x is P's x-coordinate (not 0).
  // The same field operations run for every k with the same bit count.
  void Ladder(Num<N>& X1, Num<N>& Z1, Num<N>& X2, Num<N>& Z2, const Num<N>& x, const Num<N>& k, int bits) const {
    X1 = x;
    Z1 = One();
    F.Sqr(Z2, x);
    F.Sqr(X2, Z2);
    Gf2m<N>::Add(X2, X2, FB);  // 2P = (x^4 + b, x^2)
    u64 swap = 0;
    Num<N> T1, T2, T, U;
    for (int i = bits - 2; i >= 0; --i) {
      const u64 bit = Bit<N>(k, i);
      const u64 mask = 0 - (swap ^ bit);
      CSwap<N>(X1, X2, mask);
      CSwap<N>(Z1, Z2, mask);
      swap = bit;
      // R2 = R1 + R2 (their difference is P)
      F.Mul(T1, X1, Z2);
      F.Mul(T2, X2, Z1);
      Gf2m<N>::Add(Z2, T1, T2);
      F.Sqr(Z2, Z2);
      F.Mul(T1, T1, T2);
      F.Mul(X2, x, Z2);
      Gf2m<N>::Add(X2, X2, T1);
      // R1 = 2 R1
      F.Sqr(T, X1);
      F.Sqr(U, Z1);
      F.Mul(Z1, T, U);
      F.Sqr(T, T);
      F.Sqr(U, U);
      if (!FBIsOne) F.Mul(U, U, FB);  // b is public
      Gf2m<N>::Add(X1, T, U);
    }
    const u64 mask = 0 - swap;
    CSwap<N>(X1, X2, mask);
    CSwap<N>(Z1, Z2, mask);
    SecureZero(T1.data(), sizeof T1);
    SecureZero(T2.data(), sizeof T2);
    SecureZero(T.data(), sizeof T);
    SecureZero(U.data(), sizeof U);
  }

  // Recover: the affine k * P from the ladder's k * P (finite) and
  // (k + 1) * P; when the latter is infinity, k * P = -P = (x, x + y).
  void Recover(Num<N>& rx, Num<N>& ry, const Num<N>& X1, const Num<N>& Z1, const Num<N>& X2, const Num<N>& Z2,
               const Num<N>& x, const Num<N>& y) const {
    Num<N> A, B, T3, C, t, num, T, D, inv;
    F.Mul(t, x, Z1);
    Gf2m<N>::Add(A, X1, t);  // Z1 (x1 + x)
    F.Mul(t, x, Z2);
    Gf2m<N>::Add(B, X2, t);  // Z2 (x2 + x)
    F.Mul(T3, Z1, Z2);
    F.Sqr(t, x);
    Gf2m<N>::Add(t, t, y);
    F.Mul(C, t, T3);  // (x^2 + y) Z1 Z2
    F.Mul(num, A, B);
    Gf2m<N>::Add(num, num, C);
    F.Mul(num, num, A);
    F.Mul(T, x, T3);
    F.Mul(D, T, Z1);  // x Z1^2 Z2
    F.Inv(inv, D);
    F.Mul(t, T, inv);
    F.Mul(rx, X1, t);
    F.Mul(ry, num, inv);
    Gf2m<N>::Add(ry, ry, y);
    const u64 inf2 = IsZeroMask<N>(Z2);
    Num<N> negY;
    Gf2m<N>::Add(negY, x, y);
    Select<N>(rx, x, inf2);
    Select<N>(ry, negY, inf2);
    for (Num<N>* v : {&A, &B, &T3, &C, &t, &num, &T, &D, &inv}) SecureZero(v->data(), sizeof *v);
  }

  // MulCt: k * P for k in [1, n-1] and P of order n, on the fixed bit
  // length of n plus one: k + n when that has it, else k + 2n.
  void MulCt(Num<N>& rx, Num<N>& ry, const Num<N>& px, const Num<N>& py, const Num<N>& k) const {
    Num<N> k1, k2;
    AddPlain<N>(k1, k, S.m);
    AddPlain<N>(k2, k1, S.m);
    Select<N>(k2, k1, 0 - Bit<N>(k1, FOrderBits));
    Num<N> X1, Z1, X2, Z2;
    Ladder(X1, Z1, X2, Z2, px, k2, FOrderBits + 1);
    Recover(rx, ry, X1, Z1, X2, Z2, px, py);
    for (Num<N>* v : {&k1, &k2, &X1, &Z1, &X2, &Z2}) SecureZero(v->data(), sizeof *v);
  }

  // MulVartime: k * P for a public k (any value); False for infinity.
  bool MulVartime(Num<N>& rx, Num<N>& ry, const Num<N>& px, const Num<N>& py, const Num<N>& k) const {
    const int bits = BitLength<N>(k);
    if (bits == 0) return false;
    Num<N> X1, Z1, X2, Z2;
    Ladder(X1, Z1, X2, Z2, px, k, bits);
    if (IsZeroMask<N>(Z1) != 0) return false;
    Recover(rx, ry, X1, Z1, X2, Z2, px, py);
    return true;
  }

  // InSubgroup: n * P is the point at infinity (P a curve point, x not 0).
  bool InSubgroup(const Num<N>& x) const {
    Num<N> X1, Z1, X2, Z2;
    Ladder(X1, Z1, X2, Z2, x, S.m, FOrderBits);
    return IsZeroMask<N>(Z1) != 0;
  }

  // AffineAdd: public points; False for infinity.
  bool AffineAdd(Num<N>& x3, Num<N>& y3, const Num<N>& x1, const Num<N>& y1, const Num<N>& x2,
                 const Num<N>& y2) const {
    Num<N> l, t, u;
    if (x1 == x2) {
      if (y1 != y2 || IsZeroMask<N>(x1) != 0) return false;
      F.Inv(t, x1);
      F.Mul(t, t, y1);
      Gf2m<N>::Add(l, x1, t);  // x1 + y1/x1
      F.Sqr(x3, l);
      Gf2m<N>::Add(x3, x3, l);
      Gf2m<N>::Add(x3, x3, FA);
      F.Sqr(y3, x1);
      Gf2m<N>::Add(t, l, One());
      F.Mul(t, t, x3);
      Gf2m<N>::Add(y3, y3, t);
      return true;
    }
    Gf2m<N>::Add(t, x1, x2);
    F.Inv(t, t);
    Gf2m<N>::Add(u, y1, y2);
    F.Mul(l, u, t);
    F.Sqr(x3, l);
    Gf2m<N>::Add(x3, x3, l);
    Gf2m<N>::Add(x3, x3, FA);
    Gf2m<N>::Add(x3, x3, x1);
    Gf2m<N>::Add(x3, x3, x2);
    Gf2m<N>::Add(t, x1, x3);
    F.Mul(y3, l, t);
    Gf2m<N>::Add(y3, y3, x3);
    Gf2m<N>::Add(y3, y3, y1);
    return true;
  }

  Gf2m<N> F;
  ScalarField<N> S;  // scalars modulo n
  Num<N> FA, FB, FGx, FGy, FN;
  bool FBIsOne = false;
  int FFieldSize = 0;
  int FOrderBits = 0;
  int FReduceSteps = 0;
};

template <int N>
std::unique_ptr<TBinaryCurveEngine> Build(const std::vector<int>& polyBits, const TBytes& a, const TBytes& b,
                                          const TBytes& gx, const TBytes& gy, const TBytes& n, int fieldSize) {
  Gf2m<N> f;
  f.m = polyBits[0];
  for (size_t i = 1; i < polyBits.size(); ++i) f.terms[f.termCount++] = polyBits[i];
  f.hw = CpuHasPclmul();
  Num<N> A, B, GX, GY, NN;
  if (!FromBigEndian<N>(A, a.data(), a.size()) || !FromBigEndian<N>(B, b.data(), b.size()) ||
      !FromBigEndian<N>(GX, gx.data(), gx.size()) || !FromBigEndian<N>(GY, gy.data(), gy.size()) ||
      !FromBigEndian<N>(NN, n.data(), n.size()) || (NN[0] & 1) == 0)
    throw EScError(seWrongEllipticCurvesParameters);
  return std::make_unique<Engine<N>>(f, A, B, GX, GY, NN, fieldSize);
}

}  // namespace

std::unique_ptr<TBinaryCurveEngine> TBinaryCurveEngine::Create(StringView poly, StringView a, StringView b,
                                                               StringView gx, StringView gy, StringView n,
                                                               int fieldSize) {
  const TBytes P = CurveParameterBytes(poly);
  // The set exponents of the polynomial, highest first.
  std::vector<int> bits;
  for (size_t i = 0; i < P.size(); ++i)
    for (int j = 7; j >= 0; --j)
      if ((P[i] >> j) & 1) bits.push_back(static_cast<int>(8 * (P.size() - 1 - i)) + j);
  if (bits.size() < 3 || bits.size() > 9 || bits.back() != 0) throw EScError(seWrongEllipticCurvesParameters);
  const int m = bits[0];
  if (m - bits[1] < 64 || m > 574 || fieldSize != (m + 7) / 8) throw EScError(seWrongEllipticCurvesParameters);
  const TBytes A = CurveParameterBytes(a), B = CurveParameterBytes(b), GX = CurveParameterBytes(gx),
               GY = CurveParameterBytes(gy), NN = CurveParameterBytes(n);
  const int words = (m + 2 + 63) / 64;
  switch (words) {
    case 2:
      return Build<2>(bits, A, B, GX, GY, NN, fieldSize);
    case 3:
      return Build<3>(bits, A, B, GX, GY, NN, fieldSize);
    case 4:
      return Build<4>(bits, A, B, GX, GY, NN, fieldSize);
    case 5:
      return Build<5>(bits, A, B, GX, GY, NN, fieldSize);
    case 6:
    case 7:
      return Build<7>(bits, A, B, GX, GY, NN, fieldSize);
    default:
      return Build<9>(bits, A, B, GX, GY, NN, fieldSize);
  }
}

namespace {
// The engines of the curves met so far (each built once, under the build
// lock; freed at unload).
std::unique_ptr<TBinaryCurveEngine> gBinaryEngines[kCurveCount];
TOnceFlag gBinaryEnginesMade[kCurveCount];
}  // namespace

const TBinaryCurveEngine* TBinaryCurveEngine::ForCurve(TScECName curve) {
  auto& engines = gBinaryEngines;
  if (curve >= kCurveCount) throw EScError(seUnknownEllipticCurveId);
  const TScECParameters& c = CurveParameters(curve);
  if (c.CryptographyClass != TScECCurveClass::BinaryField) return nullptr;
  CallOnce(gBinaryEnginesMade[curve], [&] {
    try {
      engines[curve] = Create(c.p, c.a, c.b, c.Gx, c.Gy, c.n, c.Size);
    } catch (const EScError&) {
      engines[curve].reset();
    }
  });
  return engines[curve].get();
}

}  // namespace jvo
