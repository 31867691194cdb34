#include "pki/curve25519.h"

#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

#include "crypto/ct_utils.h"
#include "crypto/sha512.h"
#include "pki/curve25519_field.h"
#include "pki/ec_fixed_num.h"
#include "pki/sc_error.h"
#include "rtl/fork_locks.h"

namespace jvo {

namespace {

using namespace fe25519;

// FePow2_250: z^(2^250 - 1), and z^11 into z11.
void FePow2_250(Fe& out, Fe& z11, const Fe& z) {
  Fe z2, z9, t, z5, z10, z20, z50, z100;
  FeSq(z2, z);
  FeSqN(t, z2, 2);
  FeMul(z9, t, z);
  FeMul(z11, z9, z2);
  FeSq(t, z11);
  FeMul(z5, t, z9);  // 2^5 - 1
  FeSqN(t, z5, 5);
  FeMul(z10, t, z5);  // 2^10 - 1
  FeSqN(t, z10, 10);
  FeMul(z20, t, z10);  // 2^20 - 1
  FeSqN(t, z20, 20);
  FeMul(t, t, z20);  // 2^40 - 1
  FeSqN(t, t, 10);
  FeMul(z50, t, z10);  // 2^50 - 1
  FeSqN(t, z50, 50);
  FeMul(z100, t, z50);  // 2^100 - 1
  FeSqN(t, z100, 100);
  FeMul(t, t, z100);  // 2^200 - 1
  FeSqN(t, t, 50);
  FeMul(out, t, z50);  // 2^250 - 1
}

void FeInvert(Fe& out, const Fe& z) {
  Fe t, z11;
  FePow2_250(t, z11, z);
  FeSqN(t, t, 5);
  FeMul(out, t, z11);  // 2^255 - 21 = p - 2
}

void FePow22523(Fe& out, const Fe& z) {
  Fe t, z11;
  FePow2_250(t, z11, z);
  FeSqN(t, t, 2);
  FeMul(out, t, z);  // 2^252 - 3
}

int FeIsNegative(const Fe& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  return s[0] & 1;
}

bool FeIsZero(const Fe& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  uint8_t acc = 0;
  for (int i = 0; i < 32; ++i) acc |= s[i];
  return acc == 0;
}

// --- Edwards group ---------------------------------------------------------

struct GeP2 {  // projective: x = X/Z, y = Y/Z
  Fe X, Y, Z;
};
struct GeP3 {  // extended: also xy = T/Z
  Fe X, Y, Z, T;
};
struct GeP1P1 {  // completed: x = X/Z, y = Y/T
  Fe X, Y, Z, T;
};
struct GePrecomp {  // affine (y+x, y-x, 2dxy)
  Fe yplusx, yminusx, xy2d;
};
constexpr int kPrecompLimbs = 12;  // Select reads an entry as plain limbs
static_assert(sizeof(GePrecomp) == kPrecompLimbs * sizeof(u64));
struct GeCached {
  Fe YplusX, YminusX, Z, T2d;
};

struct Consts {
  Fe d, d2, sqrtm1;
  GePrecomp base[32][8];  // base[i][j] = (j+1) * 256^i * B
  GePrecomp baseOdd[8];   // (2j+1) * B
  GeP3 B;
};

void P1P1ToP2(GeP2& r, const GeP1P1& p) {
  FeMul(r.X, p.X, p.T);
  FeMul(r.Y, p.Y, p.Z);
  FeMul(r.Z, p.Z, p.T);
}

void P1P1ToP3(GeP3& r, const GeP1P1& p) {
  FeMul(r.X, p.X, p.T);
  FeMul(r.Y, p.Y, p.Z);
  FeMul(r.Z, p.Z, p.T);
  FeMul(r.T, p.X, p.Y);
}

void P3ToP2(GeP2& r, const GeP3& p) {
  r.X = p.X;
  r.Y = p.Y;
  r.Z = p.Z;
}

void P2Dbl(GeP1P1& r, const GeP2& p) {
  Fe t0;
  FeSq(r.X, p.X);
  FeSq(r.Z, p.Y);
  FeSq(r.T, p.Z);
  FeAdd(r.T, r.T, r.T);
  FeAdd(r.Y, p.X, p.Y);
  FeSq(t0, r.Y);
  FeAdd(r.Y, r.Z, r.X);  // YY + XX
  FeSub(r.Z, r.Z, r.X);  // YY - XX
  FeSub(r.X, t0, r.Y);   // 2XY
  FeSub(r.T, r.T, r.Z);  // 2Z^2 - (YY - XX)
}

void P3Dbl(GeP1P1& r, const GeP3& p) {
  GeP2 q;
  P3ToP2(q, p);
  P2Dbl(r, q);
}

void P3ToCached(GeCached& r, const GeP3& p, const Fe& d2) {
  FeAdd(r.YplusX, p.Y, p.X);
  FeSub(r.YminusX, p.Y, p.X);
  r.Z = p.Z;
  FeMul(r.T2d, p.T, d2);
}

void GeAdd(GeP1P1& r, const GeP3& p, const GeCached& q, bool sub) {
  Fe a, b, c, d;
  FeAdd(a, p.Y, p.X);
  FeSub(b, p.Y, p.X);
  FeMul(a, a, sub ? q.YminusX : q.YplusX);
  FeMul(b, b, sub ? q.YplusX : q.YminusX);
  FeMul(c, q.T2d, p.T);
  FeMul(d, p.Z, q.Z);
  FeAdd(d, d, d);
  FeSub(r.X, a, b);
  FeAdd(r.Y, a, b);
  if (sub) {
    FeSub(r.Z, d, c);
    FeAdd(r.T, d, c);
  } else {
    FeAdd(r.Z, d, c);
    FeSub(r.T, d, c);
  }
}

void GeMixedAdd(GeP1P1& r, const GeP3& p, const GePrecomp& q, bool sub) {
  Fe a, b, c, d;
  FeAdd(a, p.Y, p.X);
  FeSub(b, p.Y, p.X);
  FeMul(a, a, sub ? q.yminusx : q.yplusx);
  FeMul(b, b, sub ? q.yplusx : q.yminusx);
  FeMul(c, q.xy2d, p.T);
  FeAdd(d, p.Z, p.Z);
  FeSub(r.X, a, b);
  FeAdd(r.Y, a, b);
  if (sub) {
    FeSub(r.Z, d, c);
    FeAdd(r.T, d, c);
  } else {
    FeAdd(r.Z, d, c);
    FeSub(r.T, d, c);
  }
}

void P3Zero(GeP3& h) {
  FeZero(h.X);
  FeOne(h.Y);
  FeOne(h.Z);
  FeZero(h.T);
}

void P2Zero(GeP2& h) {
  FeZero(h.X);
  FeOne(h.Y);
  FeOne(h.Z);
}

void PrecompZero(GePrecomp& h) {
  FeOne(h.yplusx);
  FeOne(h.yminusx);
  FeZero(h.xy2d);
}

// EncodeWith: the encoding of (X : Y : Z) given recip = 1/Z.
void EncodeWith(uint8_t s[32], const Fe& X, const Fe& Y, const Fe& recip) {
  Fe x, y;
  FeMul(x, X, recip);
  FeMul(y, Y, recip);
  FeToBytes(s, y);
  s[31] ^= static_cast<uint8_t>(FeIsNegative(x) << 7);
}

void ToBytes(uint8_t s[32], const Fe& X, const Fe& Y, const Fe& Z) {
  Fe recip;
  FeInvert(recip, Z);
  EncodeWith(s, X, Y, recip);
}

void P3ToPrecomp(GePrecomp& r, const GeP3& p, const Fe& d2) {
  Fe recip, x, y;
  FeInvert(recip, p.Z);
  FeMul(x, p.X, recip);
  FeMul(y, p.Y, recip);
  FeAdd(r.yplusx, y, x);
  FeSub(r.yminusx, y, x);
  FeMul(r.xy2d, x, y);
  FeMul(r.xy2d, r.xy2d, d2);
}

// FromBytes: decodes an encoded point (RFC 8032 5.1.3): y must be below p,
// x must exist, and x = 0 must come with a clear sign bit.
bool FromBytes(GeP3& h, const uint8_t s[32], const Consts& k) {
  // y < p: the 255-bit field value must not be in [p, 2^255).
  {
    bool allOnes = (s[31] & 0x7F) == 0x7F;
    for (int i = 30; i > 0 && allOnes; --i) allOnes = s[i] == 0xFF;
    if (allOnes && s[0] >= 0xED) return false;
  }
  Fe u, v, v3, vxx, check;
  FeFromBytes(h.Y, s);
  FeOne(h.Z);
  FeSq(u, h.Y);
  FeMul(v, u, k.d);
  Fe one;
  FeOne(one);
  FeSub(u, u, one);  // y^2 - 1
  FeAdd(v, v, one);  // d y^2 + 1
  FeSq(v3, v);
  FeMul(v3, v3, v);  // v^3
  FeSq(h.X, v3);
  FeMul(h.X, h.X, v);
  FeMul(h.X, h.X, u);  // u v^7
  FePow22523(h.X, h.X);
  FeMul(h.X, h.X, v3);
  FeMul(h.X, h.X, u);  // u v^3 (u v^7)^((p-5)/8)
  FeSq(vxx, h.X);
  FeMul(vxx, vxx, v);
  FeSub(check, vxx, u);
  if (!FeIsZero(check)) {
    FeAdd(check, vxx, u);
    if (!FeIsZero(check)) return false;
    FeMul(h.X, h.X, k.sqrtm1);
  }
  const int sign = s[31] >> 7;
  if (FeIsZero(h.X) && sign) return false;
  if (FeIsNegative(h.X) != sign) FeNeg(h.X, h.X);
  FeMul(h.T, h.X, h.Y);
  return true;
}

Fe FeSmall(u64 v) {
  Fe r;
  FeZero(r);
  r.v[0] = v;
  return r;
}

void BuildConsts(Consts* k) {
  // d = -121665 / 121666
  Fe num = FeSmall(121665), den = FeSmall(121666), inv;
  FeInvert(inv, den);
  FeMul(k->d, num, inv);
  FeNeg(k->d, k->d);
  FeAdd(k->d2, k->d, k->d);
  // sqrt(-1) = 2^((p-1)/4), (p-1)/4 = 2^253 - 5: square-and-multiply over
  // the public exponent's bits.
  {
    Fe base = FeSmall(2), acc;
    FeOne(acc);
    uint8_t e[32];
    std::memset(e, 0xFF, 32);
    e[0] = 0xFB;  // 2^253 - 5 = 0x1FFF...FFB
    e[31] = 0x1F;
    for (int bit = 255; bit >= 0; --bit) {
      FeSq(acc, acc);
      if ((e[bit >> 3] >> (bit & 7)) & 1) FeMul(acc, acc, base);
    }
    k->sqrtm1 = acc;
  }
  // B: y = 4/5, x even.
  {
    Fe y, inv5;
    FeInvert(inv5, FeSmall(5));
    FeMul(y, FeSmall(4), inv5);
    uint8_t enc[32];
    FeToBytes(enc, y);
    if (!FromBytes(k->B, enc, *k)) throw EScError(seInternalError);
  }
  // Rows of (j+1) * 256^i * B.
  GeP3 rowBase = k->B;
  for (int i = 0; i < 32; ++i) {
    GeP3 acc = rowBase;
    GeCached c;
    P3ToCached(c, rowBase, k->d2);
    for (int j = 0; j < 8; ++j) {
      P3ToPrecomp(k->base[i][j], acc, k->d2);
      GeP1P1 t;
      GeAdd(t, acc, c, false);
      P1P1ToP3(acc, t);
    }
    for (int j = 0; j < 8; ++j) {
      GeP1P1 t;
      P3Dbl(t, rowBase);
      P1P1ToP3(rowBase, t);
    }
  }
  // Odd multiples of B.
  {
    GeP3 acc = k->B, b2;
    GeP1P1 t;
    P3Dbl(t, k->B);
    P1P1ToP3(b2, t);
    GeCached c2;
    P3ToCached(c2, b2, k->d2);
    for (int j = 0; j < 8; ++j) {
      P3ToPrecomp(k->baseOdd[j], acc, k->d2);
      GeAdd(t, acc, c2, false);
      P1P1ToP3(acc, t);
    }
  }
}

// The group constants: built on first use under the build lock (which a
// fork holds across itself, so a child never meets them half made), in
// the library's static memory (nothing to free at unload). Most processes
// never make a key exchange of this curve and never pay for them.
constinit TOnceFlag gConstsOnce;
constinit std::optional<Consts> gConsts;

const Consts& K() {
  CallOnce(gConstsOnce, [] { BuildConsts(&gConsts.emplace()); });
  return *gConsts;
}

inline u64 ByteEqual(int b, int c) { return static_cast<u64>((static_cast<uint32_t>(b ^ c) - 1) >> 31); }
inline u64 ByteNegative(int b) { return static_cast<u64>(static_cast<uint32_t>(b) >> 31); }

void PrecompCondMove(GePrecomp& t, const GePrecomp& u, u64 b) {
  FeCondMove(t.yplusx, u.yplusx, b);
  FeCondMove(t.yminusx, u.yminusx, b);
  FeCondMove(t.xy2d, u.xy2d, b);
}

// Select: t = b * base[row][.] for b in [-8, 8]; every entry is read, each
// masked by whether it is the one and or-ed in.
void Select(GePrecomp& t, const GePrecomp row[8], int b) {
  const u64 negative = ByteNegative(b);
  const int babs = b - ((-static_cast<int>(negative) & b) * 2);
  u64 acc[kPrecompLimbs];
  const u64 none = 0 - ByteEqual(babs, 0);
  GePrecomp identity;
  PrecompZero(identity);
  const u64* id = &identity.yplusx.v[0];
  for (int i = 0; i < kPrecompLimbs; ++i) acc[i] = none & id[i];
  for (int j = 0; j < 8; ++j) {
    const u64 mask = 0 - ByteEqual(babs, j + 1);
    const u64* src = &row[j].yplusx.v[0];
    for (int i = 0; i < kPrecompLimbs; ++i) acc[i] |= mask & src[i];
  }
  std::memcpy(&t, acc, sizeof acc);
  GePrecomp minus;
  minus.yplusx = t.yminusx;
  minus.yminusx = t.yplusx;
  FeNeg(minus.xy2d, t.xy2d);
  PrecompCondMove(t, minus, negative);
}

// ScalarMultBase: h = a * B, a[31] <= 127. Constant time.
void ScalarMultBase(GeP3& h, const uint8_t a[32]) {
  const Consts& k = K();
  signed char e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<signed char>(a[i] & 15);
    e[2 * i + 1] = static_cast<signed char>((a[i] >> 4) & 15);
  }
  signed char carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<signed char>(e[i] + carry);
    carry = static_cast<signed char>((e[i] + 8) >> 4);
    e[i] = static_cast<signed char>(e[i] - carry * 16);
  }
  e[63] = static_cast<signed char>(e[63] + carry);
  P3Zero(h);
  GeP1P1 r;
  GePrecomp t;
  for (int i = 1; i < 64; i += 2) {
    Select(t, k.base[i / 2], e[i]);
    GeMixedAdd(r, h, t, false);
    P1P1ToP3(h, r);
  }
  GeP2 s;
  P3Dbl(r, h);
  P1P1ToP2(s, r);
  P2Dbl(r, s);
  P1P1ToP2(s, r);
  P2Dbl(r, s);
  P1P1ToP2(s, r);
  P2Dbl(r, s);
  P1P1ToP3(h, r);
  for (int i = 0; i < 64; i += 2) {
    Select(t, k.base[i / 2], e[i]);
    GeMixedAdd(r, h, t, false);
    P1P1ToP3(h, r);
  }
  SecureZero(e, sizeof e);
}

void Slide(signed char r[256], const uint8_t a[32]) {
  for (int i = 0; i < 256; ++i) r[i] = static_cast<signed char>(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      if (r[i] + (r[i + b] << b) <= 15) {
        r[i] = static_cast<signed char>(r[i] + (r[i + b] << b));
        r[i + b] = 0;
      } else if (r[i] - (r[i + b] << b) >= -15) {
        r[i] = static_cast<signed char>(r[i] - (r[i + b] << b));
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

// DoubleScalarMultVartime: r = a*A + b*B, public inputs only.
void DoubleScalarMultVartime(GeP2& r, const uint8_t a[32], const GeP3& A, const uint8_t b[32]) {
  const Consts& k = K();
  signed char aslide[256], bslide[256];
  Slide(aslide, a);
  Slide(bslide, b);
  GeCached Ai[8];
  GeP1P1 t;
  GeP3 u, A2;
  P3ToCached(Ai[0], A, k.d2);
  P3Dbl(t, A);
  P1P1ToP3(A2, t);
  for (int i = 0; i < 7; ++i) {
    GeAdd(t, A2, Ai[i], false);
    P1P1ToP3(u, t);
    P3ToCached(Ai[i + 1], u, k.d2);
  }
  P2Zero(r);
  int i = 255;
  while (i >= 0 && !aslide[i] && !bslide[i]) --i;
  for (; i >= 0; --i) {
    P2Dbl(t, r);
    if (aslide[i] > 0) {
      P1P1ToP3(u, t);
      GeAdd(t, u, Ai[aslide[i] / 2], false);
    } else if (aslide[i] < 0) {
      P1P1ToP3(u, t);
      GeAdd(t, u, Ai[(-aslide[i]) / 2], true);
    }
    if (bslide[i] > 0) {
      P1P1ToP3(u, t);
      GeMixedAdd(t, u, k.baseOdd[bslide[i] / 2], false);
    } else if (bslide[i] < 0) {
      P1P1ToP3(u, t);
      GeMixedAdd(t, u, k.baseOdd[(-bslide[i]) / 2], true);
    }
    P1P1ToP2(r, t);
  }
}

// --- scalars modulo L = 2^252 + 27742317777372353535851937790883648493 -----

constexpr u64 kL[4] = {0x5812631A5CF5D3EDULL, 0x14DEF9DEA2F79CD6ULL, 0, 0x1000000000000000ULL};

// The scalar arithmetic runs in Montgomery form modulo L (R = 2^256), whose
// products are fixed sequences of limb operations: constant time.
struct ScalarConsts {
  ecnum::Mont<4> m;
  ecnum::Num<4> r3;  // R^3 mod L
  ScalarConsts() {
    m.Init(ecnum::Num<4>{kL[0], kL[1], kL[2], kL[3]});
    m.Mul(r3, m.rr, m.rr);
  }
};

// Built on first use as the group constants are.
constinit TOnceFlag gScalarConstsOnce;
constinit std::optional<ScalarConsts> gScalarConsts;

const ScalarConsts& ScK() {
  CallOnce(gScalarConstsOnce, [] { gScalarConsts.emplace(); });
  return *gScalarConsts;
}

ecnum::Num<4> ScLoad(const uint8_t* p) { return {Load64(p), Load64(p + 8), Load64(p + 16), Load64(p + 24)}; }

void ScStore(uint8_t out[32], const ecnum::Num<4>& v) {
  for (int i = 0; i < 4; ++i) Store64(out + 8 * i, v[i]);
}

// ScReduce64: out = x mod L for a little-endian 64-byte x = hi * R + lo:
// lo * R^2 / R + hi * R^3 / R = x * R (mod L), each product fully reduced
// (its factors are below R and R^2, R^3 mod L below L), then out of
// Montgomery form.
void ScReduce64(uint8_t out[32], const uint8_t x[64]) {
  const ScalarConsts& k = ScK();
  ecnum::Num<4> lo = ScLoad(x), hi = ScLoad(x + 32), a, b;
  k.m.Mul(a, lo, k.m.rr);
  k.m.Mul(b, hi, k.r3);
  k.m.Add(a, a, b);
  k.m.FromMont(a, a);
  ScStore(out, a);
  SecureZero(lo.data(), sizeof lo);
  SecureZero(hi.data(), sizeof hi);
  SecureZero(a.data(), sizeof a);
  SecureZero(b.data(), sizeof b);
}

// ScMulAdd: s = (a*b + c) mod L for a, b below 2^256 and c below L.
void ScMulAdd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
  const ScalarConsts& k = ScK();
  ecnum::Num<4> av = ScLoad(a), bv = ScLoad(b), cv = ScLoad(c), t;
  k.m.Mul(t, av, k.m.rr);  // a * R mod L
  k.m.Mul(t, t, bv);       // a * b mod L
  k.m.Add(t, t, cv);
  ScStore(s, t);
  SecureZero(av.data(), sizeof av);
  SecureZero(bv.data(), sizeof bv);
  SecureZero(t.data(), sizeof t);
}

bool ScIsCanonical(const uint8_t s[32]) {
  for (int i = 3; i >= 0; --i) {
    u64 v = Load64(s + 8 * i);
    if (v < kL[i]) return true;
    if (v > kL[i]) return false;
  }
  return false;  // equal to L
}

void Sha512(uint8_t out[64], std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
  THash_SHA2_512 h;
  for (auto& p : parts)
    if (p.second) h.TransformBlock(p.first, static_cast<int32_t>(p.second));
  h.TransformFinalBlock(nullptr, 0);
  std::memcpy(out, h.Hash().data(), 64);
}

void ExpandSeed(uint8_t az[64], const uint8_t seed[32]) {
  Sha512(az, {{seed, 32}});
  az[0] &= 248;
  az[31] &= 63;
  az[31] |= 64;
}

// Ladder: the Montgomery ladder over the 255 bits of the clamped scalar e
// (RFC 7748 5): x2 / z2 of e * u on return, x1 = u. The swaps are by masks
// and every step does the same operations whatever the bit.
template <bool Adx>
void Ladder(Fe& x2, Fe& z2, const Fe& x1, const uint8_t e[32]) {
  Fe x3, z3, a, b, c, d, aa, bb, da, cb, ee, t;
  FeOne(x2);
  FeZero(z2);
  x3 = x1;
  FeOne(z3);
  u64 swap = 0;
  for (int pos = 254; pos >= 0; --pos) {
    const u64 bit = (e[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    FeCondSwap(x2, x3, swap);
    FeCondSwap(z2, z3, swap);
    swap = bit;
    FeAdd(a, x2, z2);
    FeSub(b, x2, z2);
    FeAdd(c, x3, z3);
    FeSub(d, x3, z3);
    FeMulOf<Adx>(da, d, a);
    FeMulOf<Adx>(cb, c, b);
    FeSqOf<Adx>(aa, a);
    FeSqOf<Adx>(bb, b);
    FeAdd(t, da, cb);
    FeSqOf<Adx>(x3, t);
    FeSub(t, da, cb);
    FeSqOf<Adx>(t, t);
    FeMulOf<Adx>(z3, x1, t);
    FeMulOf<Adx>(x2, aa, bb);
    FeSub(ee, aa, bb);
    FeMulSmallAddOf<Adx>(t, ee, 121666, bb);
    FeMulOf<Adx>(z2, ee, t);
  }
  FeCondSwap(x2, x3, swap);
  FeCondSwap(z2, z3, swap);
  SecureZero(&x3, sizeof x3);
  SecureZero(&z3, sizeof z3);
}

}  // namespace

void X25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
  uint8_t e[32];
  std::memcpy(e, scalar, 32);
  e[0] &= 248;
  e[31] &= 127;
  e[31] |= 64;
  Fe x1, x2, z2;
  FeFromBytes(x1, u);
#if defined(JVO_FE25519_ADX)
  // Asked per call, so that a feature mask can send the ladder down the
  // portable path.
  if (CpuHasAdx())
    Ladder<true>(x2, z2, x1, e);
  else
#endif
    Ladder<false>(x2, z2, x1, e);
  FeInvert(z2, z2);
  FeMul(x2, x2, z2);
  FeToBytes(out, x2);
  SecureZero(e, sizeof e);
  SecureZero(&x2, sizeof x2);
  SecureZero(&z2, sizeof z2);
}

bool X25519Agree(uint8_t out[32], const uint8_t scalar[32], const uint8_t peer[32]) {
  X25519(out, scalar, peer);
  uint8_t acc = 0;
  for (int i = 0; i < 32; ++i) acc |= out[i];
  return acc != 0;
}

void Ed25519PublicKey(const uint8_t seed[32], uint8_t out[32]) {
  uint8_t az[64];
  ExpandSeed(az, seed);
  GeP3 A;
  ScalarMultBase(A, az);
  ToBytes(out, A.X, A.Y, A.Z);
  SecureZero(az, sizeof az);
}

TBytes Ed25519Sign(const uint8_t* message, size_t messageLen, const uint8_t seed[32], const uint8_t* publicKey) {
  uint8_t az[64], pub[32], nonce[64], r[32], hram[64], k[32];
  ExpandSeed(az, seed);
  Sha512(nonce, {{az + 32, 32}, {message, messageLen}});
  ScReduce64(r, nonce);
  // The public key a * B and the commitment r * B share one inversion.
  GeP3 A, R;
  ScalarMultBase(A, az);
  ScalarMultBase(R, r);
  Fe zz, inv, ia, ir;
  FeMul(zz, A.Z, R.Z);
  FeInvert(inv, zz);
  FeMul(ia, inv, R.Z);
  FeMul(ir, inv, A.Z);
  EncodeWith(pub, A.X, A.Y, ia);
  if (publicKey && !ConstantTimeEqual(pub, publicKey, 32)) {
    SecureZero(az, sizeof az);
    SecureZero(nonce, sizeof nonce);
    SecureZero(r, sizeof r);
    throw EScError(seInvalidInputArgs);
  }
  TBytes sig(kEd25519SignatureSize);
  EncodeWith(sig.data(), R.X, R.Y, ir);
  Sha512(hram, {{sig.data(), 32}, {pub, 32}, {message, messageLen}});
  ScReduce64(k, hram);
  ScMulAdd(sig.data() + 32, k, az, r);
  SecureZero(az, sizeof az);
  SecureZero(nonce, sizeof nonce);
  SecureZero(r, sizeof r);
  SecureZero(&R, sizeof R);
  return sig;
}

TBytes Ed25519Sign(const TBytes& message, const uint8_t seed[32], const uint8_t* publicKey) {
  return Ed25519Sign(message.data(), message.size(), seed, publicKey);
}

bool Ed25519Verify(const uint8_t* message, size_t messageLen, const uint8_t* signature, size_t signatureLen,
                   const uint8_t publicKey[32]) {
  if (signatureLen != kEd25519SignatureSize || signature == nullptr || publicKey == nullptr) return false;
  if (!ScIsCanonical(signature + 32)) return false;
  const Consts& c = K();
  GeP3 A;
  if (!FromBytes(A, publicKey, c)) return false;
  FeNeg(A.X, A.X);
  FeNeg(A.T, A.T);
  uint8_t h[64], k[32];
  Sha512(h, {{signature, 32}, {publicKey, 32}, {message, messageLen}});
  ScReduce64(k, h);
  GeP2 R;
  DoubleScalarMultVartime(R, k, A, signature + 32);
  uint8_t check[32];
  ToBytes(check, R.X, R.Y, R.Z);
  return ConstantTimeEqual(check, signature, 32);
}

bool Ed25519Verify(const TBytes& message, const TBytes& signature, const uint8_t publicKey[32]) {
  return Ed25519Verify(message.data(), message.size(), signature.data(), signature.size(), publicKey);
}

}  // namespace jvo
