// TBigInteger as a GF(2) polynomial: reduction polynomials and field
// arithmetic in small fields where every answer can be checked by hand.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/bigint.h"
#include "rtl/exception.h"

namespace jvo {
namespace {

// Poly: the polynomial with the given exponents.
TBigIntegerPtr Poly(std::initializer_list<int> exps) {
  auto p = std::make_unique<TBigInteger>(0);
  for (int e : exps) p->SetBit(e);
  return p;
}

String Gf2mErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return u"";
}

TEST(GF2m, ReductionPolynomialsMustBeTrinomialsOrPentanomials) {
  EXPECT_EQ(Poly({163, 7, 6, 3, 0})->GetSetBitsArray(), (TIntArr{163, 7, 6, 3, 0}));
  EXPECT_EQ(Poly({233, 74, 0})->GetSetBitsArray(), (TIntArr{233, 74, 0}));
  EXPECT_EQ(Poly({4, 1, 0})->GetSetBitsArray(), (TIntArr{4, 1, 0}));
  EXPECT_EQ(Gf2mErrorOf([] { Poly({4, 2, 1, 0})->PrepareForGF2mCalc(); }), u"Invalid input arguments");
  EXPECT_EQ(Gf2mErrorOf([] { Poly({4, 0})->PrepareForGF2mCalc(); }), u"Invalid input arguments");
  EXPECT_EQ(Gf2mErrorOf([] { Poly({5, 2, 1})->PrepareForGF2mCalc(); }), u"Invalid input arguments");  // no x^0
  EXPECT_EQ(Gf2mErrorOf([] { TBigInteger(-19).PrepareForGF2mCalc(); }), u"Invalid input arguments");
  // A failed preparation leaves the value unprepared, so it cannot serve.
  auto bad = Poly({4, 2, 1, 0});
  EXPECT_THROW(bad->PrepareForGF2mCalc(), Exception);
  EXPECT_EQ(Gf2mErrorOf([&] { TBigInteger(3).Mod_GF2m(bad.get()); }), u"Invalid input arguments");
  // Unprepared or missing moduli are refused.
  auto f = Poly({4, 1, 0});
  EXPECT_EQ(Gf2mErrorOf([&] { TBigInteger(3).ModMul_GF2m(f.get(), f.get()); }), u"Invalid input arguments");
  EXPECT_EQ(Gf2mErrorOf([&] { TBigInteger(3).Mod_GF2m(nullptr); }), u"Invalid input arguments");
  // A modulus prepared for Barrett reduction is not a polynomial.
  auto n = Poly({4, 1, 0});
  n->PrepareForBarrettReduction();
  EXPECT_EQ(Gf2mErrorOf([&] { TBigInteger(3).Mod_GF2m(n.get()); }), u"Invalid input arguments");
}

TEST(GF2m, ArithmeticInGF16) {
  auto f = Poly({4, 1, 0});  // x^4 + x + 1
  f->PrepareForGF2mCalc();
  auto x = Poly({1}), x3 = Poly({3});
  EXPECT_TRUE(x3->ModMul_GF2m(x.get(), f.get())->Equal(*Poly({1, 0})));      // x^3 * x = x + 1
  EXPECT_TRUE(x->ModInv_GF2m(f.get())->Equal(*Poly({3, 0})));                // x^-1 = x^3 + 1
  EXPECT_TRUE(Poly({4})->Mod_GF2m(f.get())->Equal(*Poly({1, 0})));           // x^4 = x + 1
  EXPECT_TRUE(Poly({40, 4, 0})->Mod_GF2m(f.get())->Equal(*Poly({40})->Mod_GF2m(f.get())->Xor_(*Poly({1}))));
  EXPECT_TRUE(TBigInteger(0).Mod_GF2m(f.get())->Equal(TBigInteger(0)));
  EXPECT_EQ(Gf2mErrorOf([&] { TBigInteger(0).ModInv_GF2m(f.get()); }), u"Invalid input arguments");
  EXPECT_EQ(Gf2mErrorOf([&] { TBigInteger(-3).ModSqr_GF2m(f.get()); }), u"Invalid input arguments");
  // Every non-zero element: a * a^-1 = 1, a / a = 1, a*a = a^2.
  for (int v = 1; v < 16; ++v) {
    SCOPED_TRACE(v);
    TBigInteger a(v);
    auto inv = a.ModInv_GF2m(f.get());
    EXPECT_TRUE(a.ModMul_GF2m(inv.get(), f.get())->Equal(TBigInteger(1)));
    EXPECT_TRUE(a.ModDiv_GF2m(&a, f.get())->Equal(TBigInteger(1)));
    EXPECT_TRUE(a.ModMul_GF2m(&a, f.get())->Equal(*a.ModSqr_GF2m(f.get())));
    TBigInteger copy(a);
    EXPECT_TRUE(a.ModMul_GF2m(&copy, f.get())->Equal(*a.ModSqr_GF2m(f.get())));
  }
  TBigInteger zero(0);
  EXPECT_EQ(Gf2mErrorOf([&] { TBigInteger(5).ModDiv_GF2m(&zero, f.get()); }), u"Invalid input arguments");
}

}  // namespace
}  // namespace jvo
