#include "pki/ec_prime_field.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "crypto/bigint_mpn.h"
#include "crypto/ct_utils.h"
#include "pki/ec_fixed_num.h"
#include "pki/ec_p256_field.h"
#include "pki/ec_p521_field.h"
#include "pki/ec_scalar_field.h"
#include "pki/sc_error.h"
#include "rtl/fork_locks.h"

namespace jvo {

namespace {

using namespace ecnum;

// --- Jacobian points ------------------------------------------------------

template <int N>
struct Jac {
  Num<N> X, Y, Z;  // Montgomery form; Z = 0 is the point at infinity
};

template <int N>
void SelectPoint(Jac<N>& r, const Jac<N>& a, u64 mask) {
  Select<N>(r.X, a.X, mask);
  Select<N>(r.Y, a.Y, mask);
  Select<N>(r.Z, a.Z, mask);
}

// Fld: the field arithmetic, Mont<N> or a curve's own with its interface.
template <int N, class Fld = Mont<N>>
class Engine final : public TPrimeCurveEngine {
 public:
  Engine(const Num<N>& p, const Num<N>& a, const Num<N>& b, const Num<N>& gx, const Num<N>& gy, const Num<N>& n,
         int fieldSize)
      : FFieldSize(fieldSize) {
    F.Init(p);
    S.InitOrder(n);
    FOrderBits = S.bits;
    F.ToMont(FA, a);
    F.ToMont(FB, b);
    Num<N> three{};
    three[0] = 3;
    Num<N> pm3;
    Sub<N>(pm3, p, three);
    FAIsMinus3 = pm3 == a;
    F.ToMont(FG.X, gx);
    F.ToMont(FG.Y, gy);
    FG.Z = F.one;
    if (!OnCurve(FG.X, FG.Y)) throw EScError(seWrongEllipticCurvesParameters);
  }

  int FieldSize() const override { return FFieldSize; }
  int OrderBits() const override { return FOrderBits; }

  bool IsValidPoint(const uint8_t* data, size_t count) const override {
    Jac<N> P;
    return Decode(P, data, count);
  }

  bool IsValidScalar(const uint8_t* data, size_t count) const override {
    Num<N> k;
    return S.FromBytes(k, data, count);
  }

  int ScalarInputSize() const override { return 8 * N; }

  // ReduceScalar: k * R reduced by one Montgomery product with R^2 (k < R),
  // then taken out of Montgomery form.
  bool ReduceScalar(const uint8_t* data, size_t count, TBytes& out) const override {
    return S.Reduce(data, count, out);
  }

  void GenerateKey(IScRandom& rand, TBytes& privateKey, TBytes& publicPoint) const override {
    Num<N> d;
    S.Random(rand, d);
    S.ToBytes(privateKey, d);
    Jac<N> Q;
    MulBaseCt(Q, d);
    publicPoint = Encode(Q);
    SecureZero(d.data(), sizeof d);
  }

  TBytes PublicKey(const uint8_t* priv, size_t privLen) const override {
    Num<N> d;
    if (!S.FromBytes(d, priv, privLen)) throw EScError(seInvalidInputArgs);
    Jac<N> Q;
    MulBaseCt(Q, d);
    SecureZero(d.data(), sizeof d);
    return Encode(Q);
  }

  TBytes Multiply(const uint8_t* point, size_t pointLen, const uint8_t* k, size_t kLen) const override {
    Jac<N> P, R;
    if (!Decode(P, point, pointLen)) throw EScError(seWrongECPointFormat);
    Num<N> s;
    if (!S.FromBytes(s, k, kLen)) throw EScError(seInvalidInputArgs);
    MulCt(R, P, s);
    SecureZero(s.data(), sizeof s);
    return Encode(R);
  }

  TBytes Agree(const uint8_t* priv, size_t privLen, const uint8_t* peer, size_t peerLen) const override {
    Jac<N> P, R;
    if (!Decode(P, peer, peerLen)) throw EScError(seWrongECPointFormat);
    Num<N> d;
    if (!S.FromBytes(d, priv, privLen)) throw EScError(seInvalidInputArgs);
    MulCt(R, P, d);
    SecureZero(d.data(), sizeof d);
    Num<N> x;
    AffineX(x, R);  // R is finite: P has prime order n and 0 < d < n
    TBytes out(FFieldSize);
    ToBigEndian<N>(out.data(), out.size(), x);
    SecureZero(x.data(), sizeof x);
    SecureZero(&R, sizeof R);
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
      Num<N> k;
      S.Random(rand, k);
      Jac<N> R;
      MulBaseCt(R, k);
      Num<N> x;
      AffineX(x, R);
      // r = x mod n (x < p; p < 2n for every named curve, but loop anyway)
      while (!Less<N>(x, S.m)) Sub<N>(x, x, S.m);
      if (S.SignWith(x, k, dm, em, r, s)) break;
    }
    SecureZero(d.data(), sizeof d);
    SecureZero(dm.data(), sizeof dm);
  }

  bool Verify(const uint8_t* digest, size_t digestLen, const uint8_t* r, size_t rLen, const uint8_t* s, size_t sLen,
              const uint8_t* point, size_t pointLen) const override {
    Jac<N> Q;
    if (!Decode(Q, point, pointLen)) return false;
    Num<N> rv, sv;
    if (!S.FromBytes(rv, r, rLen) || !S.FromBytes(sv, s, sLen)) return false;
    Num<N> e;
    S.FromDigest(e, digest, digestLen);
    Num<N> u1, u2;
    S.VerifyScalars(u1, u2, e, rv, sv);
    Jac<N> R;
    MulTwoVartime(R, u1, Q, u2);
    if (IsZeroMask<N>(R.Z) != 0) return false;
    // x(R) = X / Z^2 equals r modulo n: compare X with c * Z^2 for each
    // c = r + j*n below p, with no inversion.
    Num<N> zz, cm, t;
    F.Sqr(zz, R.Z);
    Num<N> c = rv;
    while (Less<N>(c, F.m)) {
      F.ToMont(cm, c);
      F.Mul(t, cm, zz);
      if (t == R.X) return true;
      if (AddNum<N>(c, c, S.m) != 0) break;
    }
    return false;
  }

 private:
  bool OnCurve(const Num<N>& x, const Num<N>& y) const {
    Num<N> lhs, rhs, t;
    F.Sqr(lhs, y);
    F.Sqr(rhs, x);
    F.Add(rhs, rhs, FA);
    F.Mul(rhs, rhs, x);
    F.Add(rhs, rhs, FB);
    (void)t;
    return lhs == rhs;
  }

  bool Decode(Jac<N>& P, const uint8_t* data, size_t count) const {
    if (data == nullptr || count != static_cast<size_t>(2 * FFieldSize + 1) || data[0] != 4) return false;
    Num<N> x, y;
    FromBigEndian<N>(x, data + 1, FFieldSize);
    FromBigEndian<N>(y, data + 1 + FFieldSize, FFieldSize);
    if (!Less<N>(x, F.m) || !Less<N>(y, F.m)) return false;
    F.ToMont(P.X, x);
    F.ToMont(P.Y, y);
    P.Z = F.one;
    return OnCurve(P.X, P.Y);  // (0, 0) is refused here unless b = 0
  }

  TBytes Encode(const Jac<N>& P) const {
    Num<N> x, y;
    ToAffine(x, y, P);
    TBytes out(2 * FFieldSize + 1);
    out[0] = 4;
    ToBigEndian<N>(out.data() + 1, FFieldSize, x);
    ToBigEndian<N>(out.data() + 1 + FFieldSize, FFieldSize, y);
    return out;
  }

  // ToAffine: plain (non-Montgomery) x and y; the point must be finite.
  void ToAffine(Num<N>& x, Num<N>& y, const Jac<N>& P) const {
    if (IsZeroMask<N>(P.Z) != 0) throw EScError(sePointInfinitive);
    Num<N> zi, zi2, zi3;
    F.Inv(zi, P.Z);
    F.Sqr(zi2, zi);
    F.Mul(zi3, zi2, zi);
    F.Mul(x, P.X, zi2);
    F.Mul(y, P.Y, zi3);
    F.FromMont(x, x);
    F.FromMont(y, y);
  }

  // AffineX: the plain x of a finite point, when y is not wanted.
  void AffineX(Num<N>& x, const Jac<N>& P) const {
    if (IsZeroMask<N>(P.Z) != 0) throw EScError(sePointInfinitive);
    Num<N> zi, zi2;
    F.Inv(zi, P.Z);
    F.Sqr(zi2, zi);
    F.Mul(x, P.X, zi2);
    F.FromMont(x, x);
    SecureZero(zi.data(), sizeof zi);
    SecureZero(zi2.data(), sizeof zi2);
  }

  void Double(Jac<N>& R, const Jac<N>& P) const {
    Num<N> t1, t2, t3, t4;
    if (FAIsMinus3) {
      // With y2 = 2Y: 4 gamma = y2^2, Z3 = y2 Z, 4 beta = X (4 gamma),
      // alpha = 3 (X - delta)(X + delta), X3 = alpha^2 - 8 beta and
      // Y3 = alpha (4 beta - X3) - (4 gamma)^2 / 2.
      // The steps interleave the two chains (from Z and from Y) so that
      // each product has work beside it that does not wait for it.
      Num<N> delta, y2, gamma4, beta4, beta8, alpha, g;
      F.Sqr(delta, P.Z);
      F.Add(y2, P.Y, P.Y);
      F.SubMod(t1, P.X, delta);
      F.Add(t2, P.X, delta);
      F.Sqr(gamma4, y2);
      F.Mul(t3, t1, t2);
      F.Mul(beta4, P.X, gamma4);
      F.Add(alpha, t3, t3);
      F.Add(alpha, alpha, t3);
      F.Mul(R.Z, y2, P.Z);  // R may alias P: P.X, P.Y and P.Z are not read again
      F.Sqr(R.X, alpha);
      F.Add(beta8, beta4, beta4);
      F.Sqr(g, gamma4);
      F.SubMod(R.X, R.X, beta8);
      Half(g, g);
      F.SubMod(t1, beta4, R.X);
      F.Mul(t1, alpha, t1);
      F.SubMod(R.Y, t1, g);
    } else {
      Num<N> XX, YY, YYYY, ZZ, Sv, M;
      F.Sqr(XX, P.X);
      F.Sqr(YY, P.Y);
      F.Sqr(YYYY, YY);
      F.Sqr(ZZ, P.Z);
      F.Add(t1, P.X, YY);
      F.Sqr(t1, t1);
      F.SubMod(t1, t1, XX);
      F.SubMod(t1, t1, YYYY);
      F.Add(Sv, t1, t1);
      F.Add(M, XX, XX);
      F.Add(M, M, XX);
      F.Sqr(t2, ZZ);
      F.Mul(t2, t2, FA);
      F.Add(M, M, t2);
      F.Add(t3, P.Y, P.Z);
      F.Sqr(t3, t3);
      F.SubMod(t3, t3, YY);
      F.SubMod(R.Z, t3, ZZ);
      F.Sqr(t1, M);
      F.SubMod(t1, t1, Sv);
      F.SubMod(t1, t1, Sv);
      R.X = t1;
      F.SubMod(t2, Sv, t1);
      F.Mul(t2, M, t2);
      F.Add(t4, YYYY, YYYY);
      F.Add(t4, t4, t4);
      F.Add(t4, t4, t4);
      F.SubMod(R.Y, t2, t4);
    }
  }

  // AddCore: P + Q for finite, distinct, non-opposite P and Q (the other
  // cases are the callers'). Also returns H and r so that AddFull can tell:
  // both are zero when P = Q, only r is nonzero when P = -Q.
  void AddCore(Jac<N>& R, const Jac<N>& P, const Jac<N>& Q, Num<N>* hOut = nullptr, Num<N>* rOut = nullptr) const {
    Num<N> Z1Z1, Z2Z2, U1, U2, S1, S2, H, HH, HHH, r, V, t;
    F.Sqr(Z1Z1, P.Z);
    F.Sqr(Z2Z2, Q.Z);
    F.Mul(U1, P.X, Z2Z2);
    F.Mul(U2, Q.X, Z1Z1);
    F.Mul(S1, P.Y, Q.Z);
    F.Mul(S1, S1, Z2Z2);
    F.Mul(S2, Q.Y, P.Z);
    F.Mul(S2, S2, Z1Z1);
    F.SubMod(H, U2, U1);
    F.SubMod(r, S2, S1);
    F.Sqr(HH, H);
    F.Mul(HHH, H, HH);
    F.Mul(V, U1, HH);
    Num<N> X3, Y3, Z3;
    F.Sqr(X3, r);
    F.SubMod(X3, X3, HHH);
    F.Add(t, V, V);
    F.SubMod(X3, X3, t);
    F.SubMod(t, V, X3);
    F.Mul(Y3, r, t);
    F.Mul(t, S1, HHH);
    F.SubMod(Y3, Y3, t);
    F.Mul(Z3, P.Z, Q.Z);
    F.Mul(Z3, Z3, H);
    if (hOut) *hOut = H;
    if (rOut) *rOut = r;
    R.X = X3;
    R.Y = Y3;
    R.Z = Z3;
  }

  // Half: a / 2 modulo p (p is added first when a is odd).
  void Half(Num<N>& r, const Num<N>& a) const {
    const u64 odd = 0 - (a[0] & 1);
    Num<N> pm, s;
    for (int i = 0; i < N; ++i) pm[i] = F.m[i] & odd;
    const u64 carry = AddNum<N>(s, a, pm);
    for (int i = 0; i < N - 1; ++i) r[i] = (s[i] >> 1) | (s[i + 1] << 63);
    r[N - 1] = (s[N - 1] >> 1) | (carry << 63);
  }

  // AddCt: P + Q where either may be infinity, chosen by masks.
  void AddCt(Jac<N>& R, const Jac<N>& P, const Jac<N>& Q) const {
    Jac<N> sum;
    AddCore(sum, P, Q);
    const u64 pInf = IsZeroMask<N>(P.Z), qInf = IsZeroMask<N>(Q.Z);
    SelectPoint<N>(sum, Q, pInf);
    SelectPoint<N>(sum, P, qInf & ~pInf);
    R = sum;
  }

  // AddFull: any P and Q, public values (variable time).
  void AddFull(Jac<N>& R, const Jac<N>& P, const Jac<N>& Q) const {
    if (IsZeroMask<N>(P.Z)) {
      R = Q;
      return;
    }
    if (IsZeroMask<N>(Q.Z)) {
      R = P;
      return;
    }
    Num<N> H, r;
    AddCore(R, P, Q, &H, &r);
    if (IsZeroMask<N>(H)) {
      if (IsZeroMask<N>(r))
        Double(R, P);
      else
        R.Z.fill(0);
    }
  }

  // BoothDigit: the signed 5-bit digit of k at window w: bits 5w-1 .. 5w+4
  // read as b(5w-1) + b(5w) + 2 b(5w+1) + .. + 8 b(5w+3) - 16 b(5w+4), as a
  // magnitude in [0, 16] and a sign mask (all ones for a negative digit).
  // The window's position is public; nothing branches on k's bits.
  static void BoothDigit(const Num<N>& k, int w, u64& magnitude, u64& negative) {
    const int pos = 5 * w - 1;
    u64 bits;
    if (pos < 0) {
      bits = (k[0] << 1) & 63;
    } else {
      const int limb = pos / 64, off = pos % 64;
      bits = k[limb] >> off;
      if (off > 58 && limb + 1 < N) bits |= k[limb + 1] << (64 - off);
      bits &= 63;
    }
    const u64 u = (bits + 1) >> 1;  // b(5w-1) + the five bits from 5w
    negative = 0 - (bits >> 5);
    magnitude = (u & ~negative) | ((32 - u) & negative);
  }

  // MulCt: R = k*P, k < n, P finite of order n (or infinity for k = 0).
  // Signed 5-bit windows from the top over the table P .. 16P; each digit's
  // entry is found by reading all 16 entries and negated by a mask. Below
  // the last window the running multiple 32m (m >= 1) is never +-d for a
  // digit |d| <= 16 modulo n; at the last window it can equal the digit's
  // multiple (k within 32 of n), so that addition also computes the
  // doubling and takes it by mask when the sum degenerates.
  void MulCt(Jac<N>& R, const Jac<N>& P, const Num<N>& k) const {
    static_assert(sizeof(Jac<N>) == 3 * sizeof(Num<N>), "a point's limbs are contiguous (LookupCt)");
    Jac<N> T[17];
    T[0].X = F.one;
    T[0].Y = F.one;
    T[0].Z.fill(0);
    T[1] = P;
    for (int i = 2; i <= 16; ++i) {
      if (i % 2 == 0)
        Double(T[i], T[i / 2]);
      else
        AddCore(T[i], T[i - 1], P);
    }
    const int windows = FOrderBits / 5 + 1;  // the top window's sign bit is above n
    Num<N> zero{};
    Jac<N> acc = T[0];
    for (int w = windows - 1; w >= 0; --w) {
      if (w != windows - 1)
        for (int i = 0; i < 5; ++i) Double(acc, acc);
      u64 magnitude, negative;
      BoothDigit(k, w, magnitude, negative);
      Jac<N> sel;
      LookupCt<3 * N>(sel.X.data(), T[0].X.data(), 17, 0, magnitude);
      Num<N> negY;
      F.SubMod(negY, zero, sel.Y);
      Select<N>(sel.Y, negY, negative);
      if (w != 0) {
        AddCt(acc, acc, sel);
      } else {
        Jac<N> sum, twice;
        Num<N> h, r;
        AddCore(sum, acc, sel, &h, &r);
        Double(twice, sel);
        const u64 pInf = IsZeroMask<N>(acc.Z), qInf = IsZeroMask<N>(sel.Z);
        SelectPoint<N>(sum, twice, IsZeroMask<N>(h) & IsZeroMask<N>(r) & ~pInf & ~qInf);
        SelectPoint<N>(sum, sel, pInf);
        SelectPoint<N>(sum, acc, qInf & ~pInf);
        acc = sum;
        SecureZero(&twice, sizeof twice);
        SecureZero(h.data(), sizeof h);
        SecureZero(r.data(), sizeof r);
      }
      SecureZero(&sel, sizeof sel);
    }
    R = acc;
    SecureZero(T, sizeof T);
    SecureZero(&acc, sizeof acc);
  }

  struct Affine {
    Num<N> x, y;
  };
  static_assert(sizeof(Affine) == 2 * sizeof(Num<N>), "an entry's limbs are contiguous (LookupCt)");

  // BaseTable: entry [i][j - 1] = j * 32^i * G (j = 1 .. 16) in affine
  // form, one row per signed 5-bit window, built on first use with one
  // batched inversion.
  const std::vector<std::array<Affine, 16>>& BaseTable() const {
    CallOnce(FBaseOnce, [this] {
      const int windows = FOrderBits / 5 + 1;
      std::vector<Jac<N>> pts(static_cast<size_t>(windows) * 16);
      Jac<N> rowBase = FG;
      for (int i = 0; i < windows; ++i) {
        Jac<N>* row = &pts[static_cast<size_t>(i) * 16];
        row[0] = rowBase;
        for (int j = 2; j <= 16; ++j) {
          if (j % 2 == 0)
            Double(row[j - 1], row[j / 2 - 1]);
          else
            AddCore(row[j - 1], row[j - 2], rowBase);
        }
        Double(rowBase, row[15]);  // 32 * rowBase
      }
      // Batched inversion of every Z.
      std::vector<Num<N>> prefix(pts.size());
      Num<N> acc = F.one;
      for (size_t i = 0; i < pts.size(); ++i) {
        prefix[i] = acc;
        F.Mul(acc, acc, pts[i].Z);
      }
      Num<N> inv;
      F.Inv(inv, acc);
      FBase.assign(static_cast<size_t>(windows), {});
      for (size_t i = pts.size(); i-- > 0;) {
        Num<N> zi, zi2, zi3;
        F.Mul(zi, inv, prefix[i]);
        F.Mul(inv, inv, pts[i].Z);
        F.Sqr(zi2, zi);
        F.Mul(zi3, zi2, zi);
        Affine& a = FBase[i / 16][i % 16];
        F.Mul(a.x, pts[i].X, zi2);
        F.Mul(a.y, pts[i].Y, zi3);
      }
    });
    return FBase;
  }

  // MulBaseCt: R = k*G, k < n: one mixed addition per signed 5-bit digit
  // from the lowest window up, the table row read in full for every digit
  // and the entry negated by a mask. The running sum S below window w is
  // less than 0.52 * 32^w in size and the digit's multiple at least 32^w
  // and at most 16 * 32^w, so S = +-(digit's multiple) modulo n would need
  // a multiple of n below 16.52 * 32^w: none exists below the top two
  // windows. There the addition also computes the doubling and takes it
  // by mask when the sum degenerates.
  void MulBaseCt(Jac<N>& R, const Num<N>& k) const {
    const auto& table = BaseTable();
    const int windows = static_cast<int>(table.size());
    Num<N> zero{};
    Jac<N> acc;
    acc.X = F.one;
    acc.Y = F.one;
    acc.Z.fill(0);
    for (int w = 0; w < windows; ++w) {
      u64 magnitude, negative;
      BoothDigit(k, w, magnitude, negative);
      Affine sel;  // zero for a zero digit: that sum is not kept
      LookupCt<2 * N>(sel.x.data(), table[w][0].x.data(), 16, 1, magnitude);
      Num<N> negY;
      F.SubMod(negY, zero, sel.y);
      Select<N>(sel.y, negY, negative);
      Jac<N> sum;
      Num<N> h, r;
      MixedAdd(sum, acc, sel, &h, &r);
      const u64 accInf = IsZeroMask<N>(acc.Z);
      const u64 digitZero = 0 - static_cast<u64>((magnitude - 1) >> 63);
      Jac<N> selJ{sel.x, sel.y, F.one};
      if (w >= windows - 2) {
        Jac<N> twice;
        Double(twice, selJ);
        SelectPoint<N>(sum, twice, IsZeroMask<N>(h) & IsZeroMask<N>(r) & ~accInf);
        SecureZero(&twice, sizeof twice);
      }
      SelectPoint<N>(sum, selJ, accInf);
      SelectPoint<N>(sum, acc, digitZero);
      acc = sum;
      SecureZero(&sel, sizeof sel);
      SecureZero(&selJ, sizeof selJ);
      SecureZero(h.data(), sizeof h);
      SecureZero(r.data(), sizeof r);
    }
    R = acc;
    SecureZero(&acc, sizeof acc);
  }

  // MixedAdd: P + (x2, y2) for P finite and distinct from +-(x2, y2); H
  // and r as AddCore's.
  void MixedAdd(Jac<N>& R, const Jac<N>& P, const Affine& Q, Num<N>* hOut = nullptr, Num<N>* rOut = nullptr) const {
    Num<N> Z1Z1, U2, S2, H, HH, HHH, r, V, t;
    F.Sqr(Z1Z1, P.Z);
    F.Mul(U2, Q.x, Z1Z1);
    F.Mul(S2, Q.y, P.Z);
    F.Mul(S2, S2, Z1Z1);
    F.SubMod(H, U2, P.X);
    F.SubMod(r, S2, P.Y);
    F.Sqr(HH, H);
    F.Mul(HHH, H, HH);
    F.Mul(V, P.X, HH);
    Num<N> X3, Y3, Z3;
    F.Sqr(X3, r);
    F.SubMod(X3, X3, HHH);
    F.Add(t, V, V);
    F.SubMod(X3, X3, t);
    F.SubMod(t, V, X3);
    F.Mul(Y3, r, t);
    F.Mul(t, P.Y, HHH);
    F.SubMod(Y3, Y3, t);
    F.Mul(Z3, P.Z, H);
    if (hOut) *hOut = H;
    if (rOut) *rOut = r;
    R.X = X3;
    R.Y = Y3;
    R.Z = Z3;
  }

  // --- verification: public scalars, variable time --------------------------

  // MixedAddFull: P + (x2, y2) for any P and affine Q (public values).
  void MixedAddFull(Jac<N>& R, const Jac<N>& P, const Affine& Q) const {
    if (IsZeroMask<N>(P.Z)) {
      R = Jac<N>{Q.x, Q.y, F.one};
      return;
    }
    Num<N> H, r;
    MixedAdd(R, P, Q, &H, &r);
    if (IsZeroMask<N>(H)) {
      if (IsZeroMask<N>(r))
        Double(R, Jac<N>{Q.x, Q.y, F.one});
      else
        R.Z.fill(0);
    }
  }

  // OddBaseTable: G, 3G, .., (2*kBaseOdd - 1)G in affine form.
  static constexpr int kBaseWindow = 7, kBaseOdd = 1 << (kBaseWindow - 2);
  const std::array<Affine, kBaseOdd>& OddBaseTable() const {
    CallOnce(FOddOnce, [this] {
      Jac<N> g2, cur = FG, next;
      Double(g2, FG);
      for (int i = 0; i < kBaseOdd; ++i) {
        Num<N> zi, zi2, zi3;
        F.Inv(zi, cur.Z);
        F.Sqr(zi2, zi);
        F.Mul(zi3, zi2, zi);
        F.Mul(FOdd[i].x, cur.X, zi2);
        F.Mul(FOdd[i].y, cur.Y, zi3);
        AddFull(next, cur, g2);
        cur = next;
      }
    });
    return FOdd;
  }

  // Wnaf: the width-w non-adjacent form of a public k, least significant
  // digit first: odd digits in (-2^(w-1), 2^(w-1)) or 0. Returns the count.
  static int Wnaf(int8_t* out, const Num<N>& k, int w) {
    Num<N + 1> v{};
    for (int i = 0; i < N; ++i) v[i] = k[i];
    const u64 full = u64(1) << w, half = full >> 1;
    int n = 0;
    while (IsZeroMask<N + 1>(v) == 0) {
      int d = 0;
      if (v[0] & 1) {
        const u64 low = v[0] & (full - 1);
        Num<N + 1> dv{};
        if (low >= half) {  // negative digit: v += 2^w - low
          d = static_cast<int>(low) - static_cast<int>(full);
          dv[0] = full - low;
          AddNum<N + 1>(v, v, dv);
        } else {
          d = static_cast<int>(low);
          dv[0] = low;
          Sub<N + 1>(v, v, dv);
        }
      }
      out[n++] = static_cast<int8_t>(d);
      for (int i = 0; i < N; ++i) v[i] = (v[i] >> 1) | (v[i + 1] << 63);
      v[N] >>= 1;
    }
    return n;
  }

  // MulTwoVartime: R = a*G + b*Q with shared doublings (Straus): width-7
  // digits of a over the affine odd multiples of G, width-5 digits of b
  // over 8 odd multiples of Q.
  void MulTwoVartime(Jac<N>& R, const Num<N>& a, const Jac<N>& Q, const Num<N>& b) const {
    const auto& tg = OddBaseTable();
    Jac<N> tq[8], q2, t;
    tq[0] = Q;
    Double(q2, Q);
    for (int i = 1; i < 8; ++i) AddFull(tq[i], tq[i - 1], q2);
    int8_t da[64 * N + 2], db[64 * N + 2];
    const int na = Wnaf(da, a, kBaseWindow), nb = Wnaf(db, b, 5);
    Num<N> zero{};
    R.X = F.one;
    R.Y = F.one;
    R.Z.fill(0);
    for (int i = (na > nb ? na : nb) - 1; i >= 0; --i) {
      if (IsZeroMask<N>(R.Z) == 0) Double(R, R);
      const int dg = i < na ? da[i] : 0, dq = i < nb ? db[i] : 0;
      if (dq != 0) {
        Jac<N> e = tq[(dq < 0 ? -dq : dq) / 2];
        if (dq < 0) F.SubMod(e.Y, zero, e.Y);
        AddFull(t, R, e);
        R = t;
      }
      if (dg != 0) {
        Affine e = tg[(dg < 0 ? -dg : dg) / 2];
        if (dg < 0) F.SubMod(e.y, zero, e.y);
        MixedAddFull(t, R, e);
        R = t;
      }
    }
  }

  mutable TOnceFlag FBaseOnce;
  mutable TOnceFlag FOddOnce;
  mutable std::array<Affine, kBaseOdd> FOdd{};
  mutable std::vector<std::array<Affine, 16>> FBase;
  Fld F;              // the field
  ScalarField<N> S;   // the scalars modulo n
  Num<N> FA{}, FB{};
  bool FAIsMinus3 = false;
  Jac<N> FG{};
  int FFieldSize = 0;
  int FOrderBits = 0;
};

template <int N>
std::unique_ptr<TPrimeCurveEngine> Build(const TBytes& p, const TBytes& a, const TBytes& b, const TBytes& gx,
                                         const TBytes& gy, const TBytes& n, int fieldSize) {
  Num<N> P, A, B, GX, GY, NN;
  if (!FromBigEndian<N>(P, p.data(), p.size()) || !FromBigEndian<N>(A, a.data(), a.size()) ||
      !FromBigEndian<N>(B, b.data(), b.size()) || !FromBigEndian<N>(GX, gx.data(), gx.size()) ||
      !FromBigEndian<N>(GY, gy.data(), gy.size()) || !FromBigEndian<N>(NN, n.data(), n.size()))
    throw EScError(seWrongEllipticCurvesParameters);
  if ((P[0] & 1) == 0 || (NN[0] & 1) == 0 || !Less<N>(A, P) || !Less<N>(B, P))
    throw EScError(seWrongEllipticCurvesParameters);
  if constexpr (N == 4) {
    if (P256Field::IsP256(P)) {
#if defined(__x86_64__)
      if (bigint::KernelSetAvailable(bigint::TKernelSet::BmiAdx))
        return std::make_unique<Engine<4, P256FieldAdx>>(P, A, B, GX, GY, NN, fieldSize);
#endif
      return std::make_unique<Engine<4, P256Field>>(P, A, B, GX, GY, NN, fieldSize);
    }
  }
  if constexpr (N == 9) {
    if (P521Field::IsP521(P)) return std::make_unique<Engine<9, P521Field>>(P, A, B, GX, GY, NN, fieldSize);
  }
  return std::make_unique<Engine<N>>(P, A, B, GX, GY, NN, fieldSize);
}

}  // namespace

TBytes CurveParameterBytes(StringView hex) {
  std::string h;
  for (char16_t c : hex) h.push_back(static_cast<char>(c));
  if (h.size() % 2) h.insert(h.begin(), '0');
  TBytes out(h.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw EScError(seWrongEllipticCurvesParameters);
  };
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nib(h[2 * i]) * 16 + nib(h[2 * i + 1]));
  while (!out.empty() && out[0] == 0) out.erase(out.begin());
  return out;
}

std::unique_ptr<TPrimeCurveEngine> TPrimeCurveEngine::Create(StringView p, StringView a, StringView b, StringView gx,
                                                             StringView gy, StringView n) {
  const TBytes P = CurveParameterBytes(p), A = CurveParameterBytes(a), B = CurveParameterBytes(b),
               GX = CurveParameterBytes(gx), GY = CurveParameterBytes(gy), NN = CurveParameterBytes(n);
  const int fieldSize = static_cast<int>(P.size());
  const size_t words = (std::max(P.size(), NN.size()) + 7) / 8;
  if (fieldSize == 0) throw EScError(seWrongEllipticCurvesParameters);
  if (words <= 3) return Build<3>(P, A, B, GX, GY, NN, fieldSize);
  if (words <= 4) return Build<4>(P, A, B, GX, GY, NN, fieldSize);
  if (words <= 6) return Build<6>(P, A, B, GX, GY, NN, fieldSize);
  if (words <= 9) return Build<9>(P, A, B, GX, GY, NN, fieldSize);
  throw EScError(seWrongEllipticCurvesParameters);
}

namespace {
// The engines of the curves met so far (each built once, under the build
// lock; freed at unload).
std::unique_ptr<TPrimeCurveEngine> gPrimeEngines[kCurveCount];
TOnceFlag gPrimeEnginesMade[kCurveCount];
}  // namespace

const TPrimeCurveEngine* TPrimeCurveEngine::ForCurve(TScECName curve) {
  if (curve >= kCurveCount) throw EScError(seUnknownEllipticCurveId);
  const TScECParameters& c = CurveParameters(curve);
  if (c.CryptographyClass != TScECCurveClass::PrimeField) return nullptr;
  CallOnce(gPrimeEnginesMade[curve], [&] { gPrimeEngines[curve] = Create(c.p, c.a, c.b, c.Gx, c.Gy, c.n); });
  return gPrimeEngines[curve].get();
}

uint64_t EcArithmeticCount() { return ecnum::tlsArithmeticCount; }

// --- DER signatures -------------------------------------------------------

namespace {

void PutInteger(TBytes& out, const TBytes& v) {
  size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0) ++i;
  const bool empty = i >= v.size();
  const bool pad = !empty && (v[i] & 0x80) != 0;  // a leading zero keeps it non-negative
  const size_t len = empty ? 1 : v.size() - i + (pad ? 1 : 0);
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(len));  // at most 67 bytes
  if (empty || pad) out.push_back(0);
  if (!empty) out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
}

// ReadLength: a DER length at data[pos]; False when not minimal or beyond.
bool ReadLength(const uint8_t* data, size_t count, size_t& pos, size_t& len) {
  if (pos >= count) return false;
  uint8_t b = data[pos++];
  if (b < 0x80) {
    len = b;
    return true;
  }
  if (b != 0x81 || pos >= count) return false;  // signatures fit in 255 bytes
  len = data[pos++];
  return len >= 0x80;
}

bool ReadInteger(const uint8_t* data, size_t count, size_t& pos, TBytes& v) {
  if (pos >= count || data[pos++] != 0x02) return false;
  size_t len;
  if (!ReadLength(data, count, pos, len) || len == 0 || len > count - pos) return false;
  const uint8_t* p = data + pos;
  if (p[0] & 0x80) return false;                         // negative
  if (len > 1 && p[0] == 0 && !(p[1] & 0x80)) return false;  // not minimal
  v.assign(p, p + len);
  pos += len;
  return true;
}

}  // namespace

TBytes EcdsaDerEncode(const TBytes& r, const TBytes& s) {
  TBytes body;
  PutInteger(body, r);
  PutInteger(body, s);
  TBytes out;
  out.push_back(0x30);
  if (body.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool EcdsaDerDecode(const uint8_t* data, size_t count, TBytes& r, TBytes& s) {
  if (data == nullptr || count < 2) return false;
  size_t pos = 0;
  if (data[pos++] != 0x30) return false;
  size_t len;
  if (!ReadLength(data, count, pos, len) || len != count - pos) return false;
  if (!ReadInteger(data, count, pos, r) || !ReadInteger(data, count, pos, s)) return false;
  return pos == count;
}

}  // namespace jvo
