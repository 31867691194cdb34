// The fixed-size curve engines: the binary engine gives the points of the
// big-integer arithmetic on every named binary curve (with and without the
// carry-less multiply instruction), refuses points outside the order-n
// subgroup, private operations of both engines run the same number of
// field and scalar multiplications whatever the scalar, and the P-256 and
// P-521 fields' own reductions give the generic Montgomery arithmetic's
// results.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "crypto/bigint_mpn.h"
#include "crypto/cpu_features.h"
#include "pki/ec_curve.h"
#include "pki/ec_p256_field.h"
#include "pki/ec_p521_field.h"
#include "pki/sc_error.h"
#include "pki/storage_item.h"

namespace jvo::test {
namespace {

TScECName EngineCurveNamed(const std::u16string& name) {
  for (int i = 0; i < kCurveCount; ++i)
    if (name == CurveParameters(static_cast<TScECName>(i)).CurveName) return static_cast<TScECName>(i);
  throw std::runtime_error("no curve");
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TScErrorCode EngineCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return static_cast<TScErrorCode>(0);
}

// EdgeScalars: 1, 2, n-2, n-1, 2^(t-1), alternating bits below n, and a
// random value, as big integers below n.
std::vector<TBigIntegerPtr> EdgeScalars(const TBigInteger& n) {
  std::vector<TBigIntegerPtr> out;
  out.push_back(std::make_unique<TBigInteger>(int64_t{1}));
  out.push_back(std::make_unique<TBigInteger>(int64_t{2}));
  out.push_back(n.Minus(2));
  out.push_back(n.Minus(1));
  out.push_back(TBigInteger(int64_t{1}).Shl_(n.BitCount() - 1));
  TBytes alt(static_cast<size_t>((n.BitCount() + 7) / 8), 0x55);
  out.push_back(TBigInteger(alt).Mod_(n));
  TBytes rnd(alt.size());
  GlobalRandom()->Random(rnd, 0, static_cast<int32_t>(rnd.size()));
  out.push_back(TBigInteger(rnd).Mod_(n));
  return out;
}

std::unique_ptr<TBinaryCurveEngine> EngineOf(const TScECParameters& c) {
  return TBinaryCurveEngine::Create(c.p, c.a, c.b, c.Gx, c.Gy, c.n, c.Size);
}

TEST(BinaryEngine, AgreesWithTheBigIntegerArithmeticOnEveryNamedCurve) {
  for (int i = 0; i < kCurveCount; ++i) {
    const TScECParameters& c = CurveParameters(static_cast<TScECName>(i));
    if (c.CryptographyClass != TScECCurveClass::BinaryField) continue;
    auto curve = CreateCurve(static_cast<TScECName>(i));
    auto* w = static_cast<TWeierstrassCurve*>(curve.get());
    const TBytes g = curve->EncodePoint(w->FG.get());
    // A second base: a multiple of G, through the big integers.
    TBigInteger three(int64_t{3});
    auto q = w->MultiplyPointVartime(*w->FG, three);
    const TBytes qEnc = curve->EncodePoint(q.get());
    // The big integers' products (slow under the sanitizers) once per curve;
    // the engine is checked against them with and without the carry-less
    // multiply instruction.
    struct TCase {
      TBigIntegerPtr k;
      TBytes timesG, timesQ;
    };
    std::vector<TCase> cases;
    for (auto& k : EdgeScalars(*w->FN)) {
      TBytes timesG = curve->EncodePoint(w->MultiplyPointVartime(*w->FG, *k).get());
      TBytes timesQ = curve->EncodePoint(w->MultiplyPointVartime(*q, *k).get());
      cases.push_back({std::move(k), std::move(timesG), std::move(timesQ)});
    }
    for (bool software : {false, true}) {
      SetCpuFeaturesDisabled(software);
      SCOPED_TRACE(Narrow(c.CurveName) + (software ? " (software products)" : ""));
      auto engine = EngineOf(c);
      ASSERT_NE(engine, nullptr);
      for (const TCase& t : cases) {
        const TBytes kb = t.k->GetBytes(engine->OrderSize());
        EXPECT_EQ(engine->Multiply(g.data(), g.size(), kb.data(), kb.size()), t.timesG) << Narrow(t.k->ToString(16));
        EXPECT_EQ(engine->Multiply(qEnc.data(), qEnc.size(), kb.data(), kb.size()), t.timesQ)
            << Narrow(t.k->ToString(16));
        EXPECT_EQ(engine->PublicKey(kb.data(), kb.size()), t.timesG) << Narrow(t.k->ToString(16));
      }
      TBytes d, pub, r, s;
      engine->GenerateKey(*GlobalRandom(), d, pub);
      const TBytes digest(32, 0xA5);
      engine->Sign(digest.data(), digest.size(), d.data(), d.size(), *GlobalRandom(), r, s);
      EXPECT_TRUE(engine->Verify(digest.data(), digest.size(), r.data(), r.size(), s.data(), s.size(), pub.data(),
                                 pub.size()));
      r.back() ^= 1;
      EXPECT_FALSE(engine->Verify(digest.data(), digest.size(), r.data(), r.size(), s.data(), s.size(), pub.data(),
                                  pub.size()));
    }
    SetCpuFeaturesDisabled(false);
  }
  SetCpuFeaturesDisabled(false);
}

TEST(BinaryEngine, PointsOutsideTheSubgroupAreRefused) {
  for (const char16_t* name : {u"sect163k1", u"sect233k1", u"sect283r1", u"sect571k1"}) {
    SCOPED_TRACE(Narrow(name));
    auto curve = CreateCurve(EngineCurveNamed(name));
    auto* w = static_cast<TWeierstrassCurve*>(curve.get());
    const TScECParameters& c = CurveParameters(EngineCurveNamed(name));
    const TBinaryCurveEngine* engine = TBinaryCurveEngine::ForCurve(EngineCurveNamed(name));
    ASSERT_NE(engine, nullptr);
    // T = (0, sqrt(b)) has order 2; G + T has order 2n.
    const int m = w->FP->BitCount() - 1;
    TBigIntegerPtr root = std::make_unique<TBigInteger>(*w->FB);
    for (int i = 0; i < m - 1; ++i) root = root->ModSqr_GF2m(w->FP.get());
    TEcProjectivePoint t(std::make_unique<TBigInteger>(int64_t{0}), std::move(root),
                         std::make_unique<TBigInteger>(int64_t{1}));
    ASSERT_TRUE(w->IsOnCurve(t));
    TEcProjectivePoint mixed;
    w->AddPoints(*w->FG, t, mixed);
    w->ToAffine(mixed);
    ASSERT_TRUE(w->IsOnCurve(mixed));
    TBigInteger k(int64_t{5});
    for (const TEcProjectivePoint* p : {&t, &mixed}) {
      const TBytes enc = curve->EncodePoint(p);
      EXPECT_FALSE(engine->IsValidPoint(enc.data(), enc.size()));
      EXPECT_EQ(EngineCodeOf([&] { curve->DecodePoint(enc, 0, static_cast<int32_t>(enc.size())); }), seWrongECPointFormat);
      EXPECT_EQ(EngineCodeOf([&] { curve->MultiplyPoint(p, &k); }), seWrongECPointFormat);
    }
    // A coordinate of degree m or more is no field element.
    TBytes g = curve->EncodePoint(w->FG.get());
    g[1] |= static_cast<uint8_t>(0x80);
    if (8 * c.Size > m) {
      EXPECT_FALSE(engine->IsValidPoint(g.data(), g.size()));
    }
  }
}

// The P-256 field against the generic Montgomery arithmetic on values that
// drive every carry of its reduction: 0, 1, p - 1, p - 2, all-ones limbs,
// single limbs, R mod p, and random values; both the portable field and
// the one with the BMI2/ADX product.
template <class Field>
void CheckP256FieldAgainstGeneric() {
  using ecnum::Num;
  const Num<4> p{~0ULL, 0x00000000FFFFFFFFULL, 0, 0xFFFFFFFF00000001ULL};
  Field fast;
  ecnum::Mont<4> slow;
  fast.Init(p);
  slow.Init(p);
  slow.adx = false;
  std::vector<Num<4>> values = {{0, 0, 0, 0},
                                {1, 0, 0, 0},
                                {p[0] - 1, p[1], p[2], p[3]},
                                {p[0] - 2, p[1], p[2], p[3]},
                                {~0ULL, ~0ULL, ~0ULL, 0xFFFFFFFF00000000ULL},
                                {~0ULL, 0, 0, 0},
                                {0, 0, 0, 0xFFFFFFFF00000000ULL},
                                {0, 0xFFFFFFFF00000000ULL, ~0ULL, 0},
                                slow.one};
  for (int i = 0; i < 24; ++i) {
    TBytes rnd(32);
    GlobalRandom()->Random(rnd, 0, 32);
    Num<4> v;
    ecnum::FromBigEndian<4>(v, rnd.data(), rnd.size());
    if (i % 2) {
      v[3] &= 0x7FFFFFFFFFFFFFFFULL;  // below 2^255
    } else if (!ecnum::Less<4>(v, p)) {
      ecnum::Sub<4>(v, v, p);  // the whole range below p
    }
    values.push_back(v);
  }
  for (const auto& a : values) {
    Num<4> f, s;
    fast.Sqr(f, a);
    slow.Sqr(s, a);
    EXPECT_EQ(f, s);
    fast.FromMont(f, a);
    slow.FromMont(s, a);
    EXPECT_EQ(f, s);
    if (ecnum::IsZeroMask<4>(a) == 0) {
      fast.Inv(f, a);
      slow.Inv(s, a);
      EXPECT_EQ(f, s);
    }
    for (const auto& b : values) {
      fast.Mul(f, a, b);
      slow.Mul(s, a, b);
      EXPECT_EQ(f, s);
      fast.Add(f, a, b);
      slow.Add(s, a, b);
      EXPECT_EQ(f, s);
      fast.SubMod(f, a, b);
      slow.SubMod(s, a, b);
      EXPECT_EQ(f, s);
    }
  }
}

TEST(P256Field, AgreesWithTheGenericMontgomeryArithmetic) { CheckP256FieldAgainstGeneric<ecnum::P256Field>(); }

TEST(P256Field, AdxProductAgreesWithTheGenericMontgomeryArithmetic) {
#if defined(__x86_64__)
  if (!bigint::KernelSetAvailable(bigint::TKernelSet::BmiAdx)) GTEST_SKIP() << "the CPU has no BMI2 and ADX";
  CheckP256FieldAgainstGeneric<ecnum::P256FieldAdx>();
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// The four-limb Montgomery product by MULX/ADCX/ADOX against the portable
// one for moduli of every shape a four-limb engine meets (all-ones top
// limbs, P-256's order, a 224-bit prime): 0, 1, m - 1, m - 2, R mod m,
// random values below m, and ToMont of values up to 2^256 - 1 (scalars
// reduced that way are not below m).
TEST(MontgomeryArithmetic, AdxProductAgreesWithThePortableOne) {
#if defined(__x86_64__)
  if (!bigint::KernelSetAvailable(bigint::TKernelSet::BmiAdx)) GTEST_SKIP() << "the CPU has no BMI2 and ADX";
  using ecnum::Num;
  const Num<4> moduli[] = {
      {0xF3B9CAC2FC632551ULL, 0xBCE6FAADA7179E84ULL, ~0ULL, 0xFFFFFFFF00000000ULL},  // P-256 order
      {0xFFFFFFFEFFFFFC2FULL, ~0ULL, ~0ULL, ~0ULL},                                // 2^256 - 2^32 - 977
      {1, 0xFFFFFFFF00000000ULL, ~0ULL, 0xFFFFFFFFULL},                            // 2^224 - 2^96 + 1
  };
  for (const Num<4>& m : moduli) {
    SCOPED_TRACE(m[3]);
    ecnum::Mont<4> fast, slow;
    fast.Init(m);
    slow.Init(m);
    ASSERT_TRUE(fast.adx);
    slow.adx = false;
    Num<4> m1 = m, m2 = m;
    m1[0] -= 1;
    m2[0] -= 2;
    std::vector<Num<4>> values = {{0, 0, 0, 0}, {1, 0, 0, 0}, m1, m2, slow.one, slow.rr};
    for (int i = 0; i < 16; ++i) {
      TBytes rnd(32);
      GlobalRandom()->Random(rnd, 0, 32);
      Num<4> v;
      ecnum::FromBigEndian<4>(v, rnd.data(), rnd.size());
      while (!ecnum::Less<4>(v, m)) v[3] >>= 1;
      values.push_back(v);
    }
    for (const auto& a : values) {
      Num<4> f, s;
      fast.Sqr(f, a);
      slow.Sqr(s, a);
      EXPECT_EQ(f, s);
      fast.Inv(f, a);
      slow.Inv(s, a);
      EXPECT_EQ(f, s);
      for (const auto& b : values) {
        fast.Mul(f, a, b);
        slow.Mul(s, a, b);
        EXPECT_EQ(f, s);
      }
    }
    for (const Num<4>& wide : {Num<4>{~0ULL, ~0ULL, ~0ULL, ~0ULL}, m, Num<4>{0, 0, 0, 1ULL << 63}}) {
      Num<4> f, s;
      fast.ToMont(f, wide);
      slow.ToMont(s, wide);
      EXPECT_EQ(f, s);
    }
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// P-521 works in plain form: its product must be the generic Montgomery
// product taken through Montgomery form and back, on values that fill the
// top limb's 9 bits, p - 1, all-ones limbs and random values.
TEST(P521Field, AgreesWithTheGenericMontgomeryArithmetic) {
  using ecnum::Num;
  Num<9> p;
  p.fill(~0ULL);
  p[8] = 0x1FF;
  ecnum::P521Field fast;
  ecnum::Mont<9> slow;
  fast.Init(p);
  slow.Init(p);
  Num<9> pm1 = p, big = p, one{};
  pm1[0] -= 1;
  big[0] = 0;
  one[0] = 1;
  std::vector<Num<9>> values = {Num<9>{}, one, pm1, big, Num<9>{0, 0, 0, 0, 0, 0, 0, 0, 0x1FF},
                                Num<9>{~0ULL, 0, ~0ULL, 0, ~0ULL, 0, ~0ULL, 0, 0x100}};
  for (int i = 0; i < 12; ++i) {
    TBytes rnd(72);
    GlobalRandom()->Random(rnd, 0, 72);
    Num<9> v;
    ecnum::FromBigEndian<9>(v, rnd.data(), rnd.size());
    v[8] &= 0xFF;  // below p
    values.push_back(v);
  }
  auto slowMul = [&](const Num<9>& a, const Num<9>& b) {
    Num<9> am, bm, r;
    slow.ToMont(am, a);
    slow.ToMont(bm, b);
    slow.Mul(r, am, bm);
    slow.FromMont(r, r);
    return r;
  };
  for (const auto& a : values) {
    Num<9> f;
    fast.Sqr(f, a);
    EXPECT_EQ(f, slowMul(a, a));
    if (ecnum::IsZeroMask<9>(a) == 0) {
      Num<9> inv;
      fast.Inv(inv, a);
      EXPECT_EQ(slowMul(inv, a), one);
    }
    for (const auto& b : values) {
      fast.Mul(f, a, b);
      EXPECT_EQ(f, slowMul(a, b));
    }
  }
}

// Count: the engines' multiplications and squarings one call runs.
uint64_t Count(const std::function<void()>& f) {
  const uint64_t before = EcArithmeticCount();
  f();
  return EcArithmeticCount() - before;
}

TEST(CurveEngines, PrivateOperationsCostTheSameForEveryScalar) {
  for (const char16_t* name :
       {u"secp256r1", u"secp384r1", u"secp521r1", u"sect163k1", u"sect283k1", u"sect409r1", u"sect571r1"}) {
    SCOPED_TRACE(Narrow(name));
    auto curve = CreateCurve(EngineCurveNamed(name));
    auto* w = static_cast<TWeierstrassCurve*>(curve.get());
    std::unique_ptr<TObject> peerKey;
    std::unique_ptr<TEcPoint> peer;
    curve->GenerateKeyPair(nullptr, peerKey, peer);
    const TBytes digest(32, 0x3C);
    // The same operation on every scalar must take the same count; each
    // kind of operation gets its own expected value from the first scalar.
    std::map<std::string, uint64_t> expected;
    auto same = [&](const std::string& op, uint64_t count, const TBigInteger& k) {
      auto [it, first] = expected.emplace(op, count);
      EXPECT_GT(count, 0u) << op;
      if (!first) {
        EXPECT_EQ(it->second, count) << op << " with k = " << Narrow(k.ToString(16));
      }
    };
    for (const auto& k : EdgeScalars(*w->FN)) {
      same("base", Count([&] { curve->MultiplyPoint(w->FG.get(), k.get()); }), *k);
      same("ecdh", Count([&] { curve->MultiplyPoint(peer.get(), k.get()); }), *k);
      // Signing draws a nonce too; its cost does not depend on it either.
      same("sign", Count([&] { curve->SignHash(digest, k.get(), nullptr); }), *k);
    }
    // Key generation draws its scalar: the same count every time.
    for (int i = 0; i < 4; ++i) {
      std::unique_ptr<TObject> d;
      std::unique_ptr<TEcPoint> q;
      same("keygen", Count([&] { curve->GenerateKeyPair(nullptr, d, q); }), TBigInteger(int64_t{0}));
    }
  }
}

// The masked table read behind the scalar multiplications: the entry whose
// number matches, on an odd and an even width (the SSE2 path reads limbs
// in pairs and the odd one alone), and zero for a number outside the table,
// including one that differs only in the upper 32 bits.
template <int L>
void CheckLookup() {
  constexpr int kCount = 5;
  constexpr ecnum::u64 kFirst = 3;
  std::vector<ecnum::u64> table(kCount * L);
  for (size_t i = 0; i < table.size(); ++i) table[i] = 0x1111111111111111ULL * (i % 15 + 1) + i;
  for (ecnum::u64 index : {ecnum::u64{0}, kFirst - 1, kFirst, kFirst + 2, kFirst + kCount - 1, kFirst + kCount,
                           (ecnum::u64{1} << 32) + kFirst, ~ecnum::u64{0}}) {
    SCOPED_TRACE(index);
    std::vector<ecnum::u64> got(L, 0xA5A5A5A5A5A5A5A5ULL), want(L, 0);
    if (index >= kFirst && index < kFirst + kCount)
      for (int i = 0; i < L; ++i) want[static_cast<size_t>(i)] = table[static_cast<size_t>((index - kFirst) * L + i)];
    ecnum::LookupCt<L>(got.data(), table.data(), kCount, kFirst, index);
    EXPECT_EQ(got, want);
  }
}

TEST(CurveEngines, MaskedTableReadFindsTheNumberedEntry) {
  CheckLookup<9>();
  CheckLookup<12>();
}

}  // namespace
}  // namespace jvo::test
