// Point arithmetic of TPrimeFieldCurve on big integers: Jacobian
// coordinates, x = X/Z^2, y = Y/Z^3 (IEEE 1363 addition and doubling).
// Used for public computations; private scalars go through the engine.
#include "pki/ec_curve.h"
#include "pki/sc_error.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// A missing coordinate counts as zero, so a point whose FZ is null is handled as the point at
// infinity.
bool IsZeroV(const TBigIntegerPtr& v) { return !v || v->BitCount() == 0; }
bool IsOneV(const TBigIntegerPtr& v) { return v && v->BitCount() == 1; }

}  // namespace

// Drops both engine pointers and clears the tried flag, so the next Engine() call chooses again
// for the current parameters.
void TPrimeFieldCurve::InitField() {
  if (!FP) throw EScError(seECCryptographyNotInitialized);
  FP->PrepareForBarrettReduction();
  FEngine.reset();
  FSharedEngine = nullptr;
  FEngineTried = false;
}

// The choice is made once and cached. The flag is set before the attempt, so a refused curve is
// not retried; the result is then null and the caller must use the big-integer path.
const TCurveEngine* TPrimeFieldCurve::Engine() {
  if (!FEngineTried) {
    FEngineTried = true;
    // A named curve shares the engine (and its table of G's multiples) of
    // its row; explicit parameters get their own.
    const int id = NamedCurveId(TScECCurveClass::PrimeField);
    if (id >= 0) {
      FSharedEngine = TPrimeCurveEngine::ForCurve(static_cast<TScECName>(id));
    } else if (FP && FA && FB && FN && FG && FG->FX && FG->FY) {
      try {
        // FA and FB are reduced first because Create refuses coefficients that are not below p.
        FEngine = TPrimeCurveEngine::Create(FP->ToString(16), FA->Mod_(*FP)->ToString(16), FB->Mod_(*FP)->ToString(16),
                                            FG->FX->ToString(16), FG->FY->ToString(16), FN->ToString(16));
      } catch (const EScError&) {
        FEngine.reset();  // parameters the engine cannot take: big-integer path
      }
    }
  }
  return FSharedEngine ? FSharedEngine : FEngine.get();
}

// Replaces Y by p - (Y mod p). Infinity and Y = 0 are their own negatives and stay as they are.
void TPrimeFieldCurve::NegatePoint(TEcProjectivePoint& p) {
  if (IsZeroV(p.FY) || IsZeroV(p.FZ)) return;
  p.FY = FP->Minus(*p.FY->Mod_(*FP));
}

// One inversion of Z serves both coordinates: X is multiplied by Z^-2 and Y by Z^-3. A point with
// Z = 1 returns early, with X and Y left unreduced.
void TPrimeFieldCurve::ToAffine(TEcProjectivePoint& p) {
  if (IsZeroV(p.FZ)) throw EScError(sePointInfinitive);
  if (IsOneV(p.FZ)) return;
  auto i = p.FZ->ModInverse(*FP);
  auto i2 = i->ModMul(*i, *FP);
  auto i3 = i2->ModMul(*i, *FP);
  p.FX = p.FX->ModMul(*i2, *FP);
  p.FY = p.FY->ModMul(*i3, *FP);
  p.FZ = std::make_unique<TBigInteger>(int64_t{1});
}

// With M = 3X^2 + aZ^4 and S = 4XY^2, the result is X3 = M^2 - 2S, Y3 = M(S - X3) - 8Y^4, Z3 =
// 2YZ. The fields of r are written last, so r may be the same object as p. Y = 0 gives Z3 = 0,
// which is infinity.
void TPrimeFieldCurve::DoublePoint(const TEcProjectivePoint& p, TEcProjectivePoint& r) {
  if (IsZeroV(p.FZ)) {
    SetPointAtInfinity(r);
    return;
  }
  const TBigInteger& P = *FP;
  auto mul = [&](const TBigInteger& a, const TBigInteger& b) { return a.ModMul(b, P); };
  auto red = [&](const TBigIntegerPtr& a) { return a->Mod_(P); };
  const bool zOne = IsOneV(p.FZ);
  auto x2 = mul(*p.FX, *p.FX);
  TBigIntegerPtr m = x2->Add(*x2->Add(*x2));
  if (zOne) {
    m = red(m->Add(*FA));
  } else {
    auto z2 = mul(*p.FZ, *p.FZ);
    auto z4 = mul(*z2, *z2);
    m = red(m->Add(*mul(*FA->Mod_(P), *z4)));
  }
  auto z3 = zOne ? red(p.FY->Shl_(1)) : red(mul(*p.FY, *p.FZ)->Shl_(1));
  auto y2 = mul(*p.FY, *p.FY);
  auto s = red(mul(*p.FX, *y2)->Shl_(2));
  auto x3 = red(mul(*m, *m)->Minus(*s->Shl_(1)));
  auto t = red(mul(*y2, *y2)->Shl_(3));
  auto v = red(s->Minus(*x3));
  auto y3 = red(mul(*m, *v)->Minus(*t));
  r.FX = std::move(x3);
  r.FY = std::move(y3);
  r.FZ = std::move(z3);
}

void TPrimeFieldCurve::AddPoints(const TEcProjectivePoint& p1, const TEcProjectivePoint& p2, TEcProjectivePoint& r) {
  if (&p1 == &p2 || p1.Equals(&p2)) {
    DoublePoint(p1, r);
    return;
  }
  if (IsZeroV(p1.FZ)) {
    CopyPoint(p2, r);
    return;
  }
  if (IsZeroV(p2.FZ)) {
    CopyPoint(p1, r);
    return;
  }
  const TBigInteger& P = *FP;
  auto mul = [&](const TBigInteger& a, const TBigInteger& b) { return a.ModMul(b, P); };
  auto red = [&](const TBigIntegerPtr& a) { return a->Mod_(P); };
  const bool z1One = IsOneV(p1.FZ), z2One = IsOneV(p2.FZ);
  TBigIntegerPtr u1, s1, u2, s2;
  // Cross-multiplying by the other point's Z powers brings both points to a common denominator, so
  // u1, u2 and s1, s2 compare directly. Z = 1 saves those products.
  if (z2One) {
    u1 = red(std::make_unique<TBigInteger>(*p1.FX));
    s1 = red(std::make_unique<TBigInteger>(*p1.FY));
  } else {
    auto z2 = mul(*p2.FZ, *p2.FZ);
    u1 = mul(*p1.FX, *z2);
    s1 = mul(*p1.FY, *mul(*z2, *p2.FZ));
  }
  if (z1One) {
    u2 = red(std::make_unique<TBigInteger>(*p2.FX));
    s2 = red(std::make_unique<TBigInteger>(*p2.FY));
  } else {
    auto z2 = mul(*p1.FZ, *p1.FZ);
    u2 = mul(*p2.FX, *z2);
    s2 = mul(*p2.FY, *mul(*z2, *p1.FZ));
  }
  auto h = red(u1->Minus(*u2));
  auto rr = red(s1->Minus(*s2));
  // Equal x leaves two cases: a different y means opposite points, whose sum is infinity; the same
  // y means one point under different Z values, which the formula below cannot add, so it is
  // doubled.
  if (h->BitCount() == 0) {
    if (rr->BitCount() != 0)
      SetPointAtInfinity(r);
    else
      DoublePoint(p1, r);
    return;
  }
  auto t = u1->Add(*u2);
  auto m = s1->Add(*s2);
  TBigIntegerPtr z3;
  if (z1One && z2One)
    z3 = std::make_unique<TBigInteger>(*h);
  else if (z1One)
    z3 = mul(*p2.FZ, *h);
  else if (z2One)
    z3 = mul(*p1.FZ, *h);
  else
    z3 = mul(*mul(*p1.FZ, *p2.FZ), *h);
  auto h2 = mul(*h, *h);
  auto th2 = mul(*red(t), *h2);
  auto x3 = red(mul(*rr, *rr)->Minus(*th2));
  auto v = red(th2->Minus(*red(x3->Shl_(1))));
  auto h3 = mul(*h2, *h);
  auto y = red(mul(*v, *rr)->Minus(*mul(*red(m), *h3)));
  // y holds 2*Y3, so it must be halved modulo the odd p. Adding p makes an odd value even: for p =
  // 7 and y = 3, (3 + 7) / 2 = 5, and 2 * 5 = 3 mod 7.
  if (y->IsOdd()) y = y->Add(P);
  auto y3 = y->Shr_(1);
  r.FX = std::move(x3);
  r.FY = std::move(y3);
  r.FZ = std::move(z3);
}

// Tests y^2 = x^3 + ax + b on FX and FY alone. FZ is not read, so the point must already be
// affine.
bool TPrimeFieldCurve::IsOnCurve(const TEcProjectivePoint& p) const {
  if (!FP || !FA || !FB || !p.FX || !p.FY) throw Exception(u"Assertion failure");
  const TBigInteger& P = *FP;
  auto x = p.FX->Mod_(P), y = p.FY->Mod_(P);
  auto rhs = x->ModMul(*x, P)->ModMul(*x, P)->Add(*FA->Mod_(P)->ModMul(*x, P))->Add(*FB)->Mod_(P);
  return rhs->Equal(*y->ModMul(*y, P));
}

}  // namespace jvo
