// The curve classes: named curves of every family agree with themselves
// (ECDH both ways, ECDSA round trips), the constant-time engine and the
// big-integer multiplication give the same points, the point arithmetic
// edges (doubling through addition, P + (-P), Lopez-Dahab against the
// chord formulas), point decoding checks, signed digits, value classes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "crypto/sha256.h"
#include "pki/ec_curve.h"
#include "pki/peer_util.h"
#include "pki/sc_error.h"
#include "pki/storage_item.h"
#include "rtl/exception.h"

namespace jvo::test {
namespace {

TScECName CurveNamed(const std::u16string& name) {
  for (int i = 0; i < kCurveCount; ++i)
    if (name == CurveParameters(static_cast<TScECName>(i)).CurveName) return static_cast<TScECName>(i);
  throw std::runtime_error("no curve");
}

TScErrorCode CurveCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return static_cast<TScErrorCode>(0);
}

TEST(EcCurve, EveryNamedCurveAgreesAndSigns) {
  TBytes digest = THash_SHA2_256().ComputeHash(TBytes{'a', 'b', 'c'});
  for (int i = 0; i < kCurveCount; ++i) {
    auto curve = CreateCurve(static_cast<TScECName>(i));
    SCOPED_TRACE(i);
    if (auto* c = dynamic_cast<TCurve25519*>(curve.get())) c->FKind = ckX25519;
    std::unique_ptr<TObject> d1, d2;
    std::unique_ptr<TEcPoint> q1, q2;
    curve->GenerateKeyPair(nullptr, d1, q1);
    curve->GenerateKeyPair(nullptr, d2, q2);
    TBytes e1 = curve->EncodePoint(q1.get());
    auto back = curve->DecodePoint(e1, 0, static_cast<int32_t>(e1.size()));
    EXPECT_TRUE(back->Equals(q1.get()));
    auto s1 = curve->MultiplyPoint(q2.get(), d1.get());
    auto s2 = curve->MultiplyPoint(q1.get(), d2.get());
    EXPECT_TRUE(s1->Equals(s2.get()));
    if (auto* c = dynamic_cast<TCurve25519*>(curve.get())) {
      c->FKind = ckEd25519;
      curve->GenerateKeyPair(nullptr, d1, q1);
    }
    TBytes sig = curve->SignHash(digest, d1.get(), q1.get());
    EXPECT_TRUE(curve->VerifyHashSign(digest, sig, q1.get()));
    TBytes other = digest;
    other[0] ^= 0x80;
    EXPECT_FALSE(curve->VerifyHashSign(other, sig, q1.get()));
    TBytes bad = sig;
    bad.back() ^= 1;
    EXPECT_FALSE(curve->VerifyHashSign(digest, bad, q1.get()));
    EXPECT_FALSE(curve->VerifyHashSign(digest, TBytes{0x30, 0x00}, q1.get()));
  }
}

TEST(EcCurve, EngineAndBigIntegerMultiplicationAgree) {
  for (const char16_t* name : {u"secp160r1", u"secp224k1", u"secp256r1", u"secp384r1", u"secp521r1"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)).c_str());
    auto curve = CreateCurve(CurveNamed(name));
    auto* w = static_cast<TWeierstrassCurve*>(curve.get());
    for (int round = 0; round < 3; ++round) {
      std::unique_ptr<TObject> d;
      std::unique_ptr<TEcPoint> q;
      curve->GenerateKeyPair(nullptr, d, q);
      auto slow = w->MultiplyPointVartime(*w->FG, static_cast<TBigInteger&>(*d));
      EXPECT_TRUE(slow->Equals(q.get()));
      // k > n reduces modulo n.
      auto big = static_cast<TBigInteger&>(*d).Add(*w->FN);
      auto again = curve->MultiplyPoint(w->FG.get(), big.get());
      EXPECT_TRUE(again->Equals(q.get()));
    }
  }
}

TEST(EcCurve, PrimePointArithmeticEdges) {
  auto curve = CreateCurve(CurveNamed(u"secp256r1"));
  auto* w = static_cast<TWeierstrassCurve*>(curve.get());
  TEcProjectivePoint sum, dbl, neg;
  w->AddPoints(*w->FG, *w->FG, sum);
  w->DoublePoint(*w->FG, dbl);
  w->ToAffine(sum);
  w->ToAffine(dbl);
  EXPECT_TRUE(sum.Equals(&dbl));
  TBigInteger two(int64_t{2});
  EXPECT_TRUE(curve->MultiplyPoint(w->FG.get(), &two)->Equals(&dbl));
  CopyPoint(*w->FG, neg);
  w->NegatePoint(neg);
  TEcProjectivePoint zero;
  w->AddPoints(*w->FG, neg, zero);
  EXPECT_EQ(zero.FZ->BitCount(), 0);
  EXPECT_EQ(CurveCodeOf([&] { w->ToAffine(zero); }), sePointInfinitive);
  TBigInteger one(int64_t{1}), k0(int64_t{0});
  EXPECT_TRUE(curve->MultiplyPoint(w->FG.get(), &one)->Equals(w->FG.get()));
  EXPECT_EQ(CurveCodeOf([&] { curve->MultiplyPoint(w->FG.get(), &k0); }), sePointInfinitive);
  EXPECT_EQ(CurveCodeOf([&] { curve->MultiplyPoint(w->FG.get(), w->FN.get()); }), sePointInfinitive);
  EXPECT_EQ(CurveCodeOf([&] { w->MultiplyPointVartime(*w->FG, *w->FN); }), sePointInfinitive);
  // Coordinates congruent to a curve point pass IsOnCurve; (0, 0) does not.
  TEcProjectivePoint shifted;
  CopyPoint(*w->FG, shifted);
  shifted.FX = shifted.FX->Add(*w->FP);
  EXPECT_TRUE(w->IsOnCurve(shifted));
  TEcProjectivePoint origin(std::make_unique<TBigInteger>(int64_t{0}), std::make_unique<TBigInteger>(int64_t{0}),
                            std::make_unique<TBigInteger>(int64_t{1}));
  EXPECT_FALSE(w->IsOnCurve(origin));
  // Wrong classes of point or scalar.
  TEc25519Point x;
  EXPECT_EQ(CurveCodeOf([&] { curve->MultiplyPoint(&x, &one); }), seInvalidInputArgs);
  EXPECT_EQ(CurveCodeOf([&] { curve->MultiplyPoint(w->FG.get(), &x); }), seInvalidInputArgs);
}

TEST(EcCurve, SshSignatureForm) {
  // Two SSH mpints in place of the DER sequence: r and s as non-negative,
  // minimal integers (a zero byte in front of a set top bit), nothing after.
  TBytes digest = THash_SHA2_256().ComputeHash(TBytes{'s', 's', 'h'});
  auto raw = [](const TBytes& v) {
    TBytes out{0, 0, 0, static_cast<uint8_t>(v.size())};
    // sized up front: growing a vector made from a few bytes makes GCC 12 at -O3 warn falsely of a copy past them
    out.reserve(out.size() + v.size());
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  auto strip = [](TBytes v) {
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    return v;
  };
  auto mpint = [&](TBytes v) {
    v = strip(v);
    if (v[0] & 0x80) {
      v.reserve(v.size() + 1);  // (GCC 12 at -O3 warns falsely of the shift otherwise)
      v.insert(v.begin(), 0);
    }
    return raw(v);
  };
  auto join = [](TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  for (const char16_t* name : {u"secp256r1", u"secp521r1", u"sect283k1"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)).c_str());
    auto curve = CreateCurve(CurveNamed(name));
    std::unique_ptr<TObject> d;
    std::unique_ptr<TEcPoint> q;
    curve->GenerateKeyPair(nullptr, d, q);
    const TBytes der = curve->SignHash(digest, d.get(), q.get());
    TBytes r, s;
    ASSERT_TRUE(EcdsaDerDecode(der.data(), der.size(), r, s));
    const TBytes ssh = join(mpint(r), mpint(s));
    curve->FSshSignatureFormat = true;
    const TBytes own = curve->SignHash(digest, d.get(), q.get());
    EXPECT_TRUE(curve->VerifyHashSign(digest, own, q.get()));
    EXPECT_TRUE(curve->VerifyHashSign(digest, ssh, q.get()));
    EXPECT_FALSE(curve->VerifyHashSign(digest, der, q.get()));
    TBytes rLong = strip(r);  // one zero byte too many in front
    rLong.insert(rLong.begin(), 2, 0);
    const TBytes bad[] = {join(ssh, TBytes{0}), TBytes(ssh.begin(), ssh.end() - 1), TBytes{},
                          join(raw(rLong), mpint(s)), join(raw(TBytes{0x80, 1}), mpint(s))};
    for (size_t i = 0; i < std::size(bad); ++i) EXPECT_FALSE(curve->VerifyHashSign(digest, bad[i], q.get())) << i;
    curve->FSshSignatureFormat = false;
    EXPECT_FALSE(curve->VerifyHashSign(digest, own, q.get()));
  }
}

TEST(EcCurve, DecodingRefusesBadPoints) {
  auto curve = CreateCurve(CurveNamed(u"secp256r1"));
  auto* w = static_cast<TWeierstrassCurve*>(curve.get());
  TBytes g = curve->EncodePoint(w->FG.get());
  TBytes compressed(g.begin(), g.begin() + 33);
  compressed[0] = 2;
  TBytes zeros(65, 0);
  zeros[0] = 4;
  TBytes noPrefix(g.begin() + 1, g.end());
  for (const TBytes& bad : {TBytes{0}, compressed, zeros, noPrefix}) {
    EXPECT_EQ(CurveCodeOf([&] { curve->DecodePoint(bad, 0, static_cast<int32_t>(bad.size())); }), seWrongECPointFormat);
  }
  EXPECT_EQ(CurveCodeOf([&] { curve->DecodePoint(g, 1, 65); }), seWrongECPointFormat);  // beyond the array
  // Binary curve with cofactor 2: the point of order 2, (0, sqrt(b)), is on
  // the curve but outside the subgroup of G.
  auto bin = CreateCurve(CurveNamed(u"sect163r2"));
  auto* b = static_cast<TWeierstrassCurve*>(bin.get());
  TBigIntegerPtr y = std::make_unique<TBigInteger>(*b->FB);
  for (int i = 0; i < 162; ++i) y = y->ModSqr_GF2m(b->FP.get());  // b^(2^(m-1)) = sqrt(b)
  TEcProjectivePoint order2(std::make_unique<TBigInteger>(int64_t{0}), std::move(y),
                            std::make_unique<TBigInteger>(int64_t{1}));
  ASSERT_TRUE(b->IsOnCurve(order2));
  TBytes enc = bin->EncodePoint(&order2);
  EXPECT_EQ(CurveCodeOf([&] { bin->DecodePoint(enc, 0, static_cast<int32_t>(enc.size())); }), seWrongECPointFormat);
  TBytes gb = bin->EncodePoint(b->FG.get());
  EXPECT_NO_THROW(bin->DecodePoint(gb, 0, static_cast<int32_t>(gb.size())));
}

TEST(EcCurve, LopezDahabMatchesChordFormulas) {
  auto curve = CreateCurve(CurveNamed(u"sect163r2"));  // a = 1
  auto* w = static_cast<TWeierstrassCurve*>(curve.get());
  ASSERT_EQ(w->FABitCount, 1);
  TBigInteger three(int64_t{3}), five(int64_t{5});
  auto p3 = w->MultiplyPointVartime(*w->FG, three);
  auto p5 = w->MultiplyPointVartime(*w->FG, five);
  // Projective first operand: 2G before ToAffine.
  TEcProjectivePoint g2, sum;
  w->DoublePoint(*w->FG, g2);
  ASSERT_NE(g2.FZ->BitCount(), 1);
  w->AddPoints(g2, *p3, sum);
  w->ToAffine(sum);
  EXPECT_TRUE(sum.Equals(p5.get()));
  // Chord formulas: x3 = l^2 + l + a + x1 + x2 with l = (y1 + y2)/(x1 + x2).
  TEcProjectivePoint a2;
  CopyPoint(g2, a2);
  w->ToAffine(a2);
  const TBigInteger* m = w->FP.get();
  auto l = a2.FY->Xor_(*p3->FY)->ModDiv_GF2m(a2.FX->Xor_(*p3->FX).get(), m);
  auto x3 = l->ModSqr_GF2m(m)->Xor_(*l)->Xor_(*w->FA)->Xor_(*a2.FX)->Xor_(*p3->FX);
  EXPECT_TRUE(x3->Equal(*p5->FX));
  // A second operand that is neither affine nor infinity.
  EXPECT_EQ(CurveCodeOf([&] { w->AddPoints(*p3, g2, sum); }), seInvalidInputArgs);
  // Negation of infinity leaves it; of a projective point makes it affine.
  TEcProjectivePoint inf;
  SetPointAtInfinity(inf);
  w->NegatePoint(inf);
  EXPECT_EQ(inf.FZ->BitCount(), 0);
  TEcProjectivePoint n2;
  CopyPoint(g2, n2);
  w->NegatePoint(n2);
  EXPECT_EQ(n2.FZ->BitCount(), 1);
}

// Scripted: hands out whole draws from a list, then zeros.
class Scripted : public IScRandom {
 public:
  explicit Scripted(std::vector<uint8_t> fill) : FFill(std::move(fill)) {}
  void Randomize(const TBytes&) override {}
  void Random(TBytes& buf, int32_t offset, int32_t count) override { Random(buf.data() + offset, count); }
  void Random(void* buf, int32_t count) override {
    uint8_t v = FNext < FFill.size() ? FFill[FNext++] : 0;
    std::memset(buf, v, static_cast<size_t>(count));
  }

 private:
  std::vector<uint8_t> FFill;
  size_t FNext = 0;
};

TEST(EcCurve, RandomScalarIsDrawnAgainNotBent) {
  // P-256: an all-0xFF draw is above n and is drawn again (not clamped into
  // range, which would favour small values); the second draw is used as is.
  auto curve = CreateCurve(CurveNamed(u"secp256r1"));
  auto& w = static_cast<TWeierstrassCurve&>(*curve);
  auto d = RandomScalarBelowOrder(w, std::make_shared<Scripted>(std::vector<uint8_t>{0xFF, 0x00, 0x42}));
  EXPECT_TRUE(d->Equal(TBigInteger(TBytes(32, 0x42))));
  // P-521: the top byte is masked to the bit length of n (one bit).
  auto c521 = CreateCurve(CurveNamed(u"secp521r1"));
  auto d521 = RandomScalarBelowOrder(static_cast<TWeierstrassCurve&>(*c521),
                                     std::make_shared<Scripted>(std::vector<uint8_t>{0x11}));
  TBytes expect(66, 0x11);
  expect[0] = 0x01;
  EXPECT_TRUE(d521->Equal(TBigInteger(expect)));
}

TEST(EcCurve, ComputeNaf) {
  auto d31 = ComputeNaf(TBigInteger(int64_t{31}));
  EXPECT_EQ(d31, (std::vector<int32_t>{15, 0, 0, 0, 1}));
  auto d55 = ComputeNaf(TBigInteger(int64_t{55}));
  EXPECT_EQ(d55, (std::vector<int32_t>{-9, 0, 0, 0, 0, 0, 1}));
  // Digits recombine to k for a long random value.
  TBigInteger k(u"F123456789ABCDEF0FEDCBA98765432100112233445566778899AABBCCDDEEFF", 16);
  auto digits = ComputeNaf(k);
  auto sum = std::make_unique<TBigInteger>(int64_t{0});
  for (size_t i = digits.size(); i-- > 0;) {
    sum = sum->Shl_(1)->Add(digits[i]);
    EXPECT_TRUE(digits[i] == 0 || (digits[i] % 2 != 0 && digits[i] >= -15 && digits[i] <= 15));
  }
  EXPECT_TRUE(sum->Equal(k));
}

TEST(EcCurve, Curve25519Class) {
  TCurve25519 c;
  EXPECT_EQ(c.GetBitSize(), 256);
  EXPECT_EQ(CurveCodeOf([&] { c.DecodePoint(TBytes(31), 0, 31); }), seWrongECPointFormat);
  EXPECT_EQ(CurveCodeOf([&] { c.DecodePoint(TBytes(33), 0, 33); }), seWrongECPointFormat);
  T32BytesField k(TBytes(32, 7));
  TEc25519Point zero;
  EXPECT_EQ(CurveCodeOf([&] { c.MultiplyPoint(&zero, &k); }), seWrongECPointFormat);
  c.FKind = static_cast<TCurve25519Kind>(2);
  try {
    DeriveCurve25519PublicKey(c, k);
    FAIL();
  } catch (const EScError& e) {
    EXPECT_TRUE(e.Message() == u"This PreHash type is not supported");
  }
  c.FKind = ckEd25519;
  auto pub = DeriveCurve25519PublicKey(c, k);
  T32BytesField other(TBytes(32, 8));
  auto otherPub = DeriveCurve25519PublicKey(c, other);
  EXPECT_EQ(CurveCodeOf([&] { c.SignHash(TBytes{1}, &k, otherPub.get()); }), seInvalidInputArgs);
  EXPECT_TRUE(c.VerifyHashSign(TBytes{1}, c.SignHash(TBytes{1}, &k, pub.get()), pub.get()));
}

TEST(EcCurve, ValueClassesAndAssignment) {
  T32BytesField shortValue(TBytes(31, 5)), longValue(TBytes(40, 6));
  EXPECT_EQ(shortValue.GetBytes(), TBytes(32, 0));
  EXPECT_EQ(longValue.GetBytes(), TBytes(32, 6));
  auto prime = CreateCurve(CurveNamed(u"secp256r1"));
  auto binary = CreateCurve(CurveNamed(u"sect163k1"));
  EXPECT_THROW(prime->Assign(binary.get()), EConvertError);
  EXPECT_FALSE(prime->Equals(binary.get()));
  TPrimeFieldCurve copy;
  copy.Assign(prime.get());
  EXPECT_TRUE(copy.Equals(prime.get()));
  TPrimeFieldCurve empty;
  EXPECT_EQ(CurveCodeOf([&] { empty.InitField(); }), seECCryptographyNotInitialized);
  TBinaryFieldCurve emptyBinary;
  emptyBinary.FP = std::make_unique<TBigInteger>(*static_cast<TWeierstrassCurve&>(*binary).FP);
  EXPECT_EQ(CurveCodeOf([&] { emptyBinary.InitField(); }), seECCryptographyNotInitialized);
}

}  // namespace
}  // namespace jvo::test
