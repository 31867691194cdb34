// Point arithmetic of TBinaryFieldCurve, y^2 + xy = x^3 + a x^2 + b over
// GF(2^m) in polynomial basis, on the GF(2^m) big integers: Lopez-Dahab
// coordinates (x = X/Z, y = Y/Z^2) with an affine second operand when a is
// 0 or 1, affine formulas with one division per operation otherwise.
#include "pki/ec_curve.h"
#include "pki/sc_error.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// A null pointer counts as zero, so a point whose FZ is not set is treated as infinity, just like
// one with Z = 0.
bool IsZeroV(const TBigIntegerPtr& v) { return !v || v->BitCount() == 0; }
bool IsOneV(const TBigIntegerPtr& v) { return v && v->BitCount() == 1; }
TBigIntegerPtr One() { return std::make_unique<TBigInteger>(int64_t{1}); }

}  // namespace

// FABitCount selects the formulas later: 0 means a = 0, 1 means a = 1, and 2 or more (a = 2 or 3
// gives 2) forces the affine path. Dropping the engines here makes Engine() choose again for the
// new parameters; a pointer it returned from FEngine dangles afterwards.
void TBinaryFieldCurve::InitField() {
  if (!FP || !FA) throw EScError(seECCryptographyNotInitialized);
  FP->PrepareForGF2mCalc();
  FABitCount = FA->BitCount();
  FEngine.reset();
  FSharedEngine = nullptr;
  FEngineTried = false;
}

const TCurveEngine* TBinaryFieldCurve::Engine() {
  if (!FEngineTried) {
    // Set before the attempt, so a failure is remembered too: later calls return null without
    // building again until InitField() clears the flag.
    FEngineTried = true;
    const int id = NamedCurveId(TScECCurveClass::BinaryField);
    if (id >= 0) {
      // The shared engine belongs to the global table, hence a plain pointer here; only an engine
      // built from custom parameters is owned, by FEngine.
      FSharedEngine = TBinaryCurveEngine::ForCurve(static_cast<TScECName>(id));
    } else if (FP && FA && FB && FN && FG && FG->FX && FG->FY) {
      try {
        FEngine = TBinaryCurveEngine::Create(FP->ToString(16), FA->ToString(16), FB->ToString(16),
                                             FG->FX->ToString(16), FG->FY->ToString(16), FN->ToString(16), FSize);
      } catch (const EScError&) {
        FEngine.reset();  // parameters the engine cannot take: big-integer path
      }
    }
  }
  return FSharedEngine ? FSharedEngine : FEngine.get();
}

void TBinaryFieldCurve::ToAffine(TEcProjectivePoint& p) {
  if (IsZeroV(p.FZ)) throw EScError(sePointInfinitive);
  if (IsOneV(p.FZ)) return;
  const TBigInteger* m = FP.get();
  // One inversion serves both coordinates: x = X * i and y = Y * i^2.
  auto i = p.FZ->ModInv_GF2m(m);
  p.FX = p.FX->ModMul_GF2m(i.get(), m);
  p.FY = p.FY->ModMul_GF2m(i->ModSqr_GF2m(m).get(), m);
  p.FZ = One();
}

void TBinaryFieldCurve::NegatePoint(TEcProjectivePoint& p) {
  if (IsZeroV(p.FZ)) return;
  // -(x, y) is (x, x + y). The XOR holds only for Z = 1, since X and Y otherwise carry different
  // denominators, Z and Z^2.
  if (!IsOneV(p.FZ)) ToAffine(p);
  p.FY = p.FY->Xor_(*p.FX);
}

namespace {

// AffineAdd: the chord-and-tangent formulas on affine (x, y).
void AffineAdd(const TBigInteger* m, const TBigInteger& a, const TEcProjectivePoint& p1, const TEcProjectivePoint& p2,
               TEcProjectivePoint& r) {
  const TBigInteger &x1 = *p1.FX, &y1 = *p1.FY, &x2 = *p2.FX, &y2 = *p2.FY;
  TBigIntegerPtr x3, y3;
  if (!x1.Equal(x2)) {
    auto lambda = y1.Xor_(y2)->ModDiv_GF2m(x1.Xor_(x2).get(), m);
    x3 = lambda->ModSqr_GF2m(m)->Xor_(*lambda)->Xor_(a)->Xor_(x1)->Xor_(x2);
    y3 = lambda->ModMul_GF2m(x1.Xor_(*x3).get(), m)->Xor_(*x3)->Xor_(y1);
  } else if (!y1.Equal(y2) || x1.BitCount() == 0) {
    // Equal x with different y means the points are inverses. A point with x = 0 is its own
    // inverse, and leaving here also keeps the tangent below from dividing by zero.
    SetPointAtInfinity(r);
    return;
  } else {
    auto lambda = x1.Xor_(*y1.ModDiv_GF2m(&x1, m));
    x3 = lambda->ModSqr_GF2m(m)->Xor_(*lambda)->Xor_(a);
    TBigInteger one(int64_t{1});
    y3 = x1.ModSqr_GF2m(m)->Xor_(*lambda->Xor_(one)->ModMul_GF2m(x3.get(), m));
  }
  // Written only after the last read of the inputs, so r may be the same object as p1 or p2.
  r.FX = std::move(x3);
  r.FY = std::move(y3);
  r.FZ = std::make_unique<TBigInteger>(int64_t{1});
}

}  // namespace

void TBinaryFieldCurve::DoublePoint(const TEcProjectivePoint& p, TEcProjectivePoint& r) {
  if (IsZeroV(p.FZ)) {
    SetPointAtInfinity(r);
    return;
  }
  const TBigInteger* m = FP.get();
  if (FABitCount > 1) {
    TEcProjectivePoint q;
    CopyPoint(p, q);
    ToAffine(q);
    AffineAdd(m, *FA, q, q, r);
    return;
  }
  // Z3 = X^2 Z^2, X3 = X^4 + b Z^4 and Y3 = b Z^4 Z3 + X3 (a Z3 + Y^2 + b Z^4). X = 0 gives Z3 =
  // 0, which is infinity, without a separate test.
  auto x2 = p.FX->ModSqr_GF2m(m);
  auto z2 = p.FZ->ModSqr_GF2m(m);
  auto z3 = x2->ModMul_GF2m(z2.get(), m);
  auto bz4 = FB->ModMul_GF2m(z2->ModSqr_GF2m(m).get(), m);
  auto x3 = x2->ModSqr_GF2m(m)->Xor_(*bz4);
  auto inner = p.FY->ModSqr_GF2m(m)->Xor_(*bz4);
  if (FABitCount == 1) inner = inner->Xor_(*z3);
  auto y3 = bz4->ModMul_GF2m(z3.get(), m)->Xor_(*x3->ModMul_GF2m(inner.get(), m));
  r.FX = std::move(x3);
  r.FY = std::move(y3);
  r.FZ = std::move(z3);
}

void TBinaryFieldCurve::AddPoints(const TEcProjectivePoint& p1, const TEcProjectivePoint& p2, TEcProjectivePoint& r) {
  if (IsZeroV(p1.FZ)) {
    CopyPoint(p2, r);
    return;
  }
  if (IsZeroV(p2.FZ)) {
    CopyPoint(p1, r);
    return;
  }
  const TBigInteger* m = FP.get();
  if (FABitCount > 1) {
    TEcProjectivePoint a, b;
    CopyPoint(p1, a);
    CopyPoint(p2, b);
    ToAffine(a);
    ToAffine(b);
    AffineAdd(m, *FA, a, b, r);
    return;
  }
  // The formulas below treat p2 as affine; p1 may have any nonzero Z.
  if (!IsOneV(p2.FZ)) throw EScError(seInvalidInputArgs);
  const TBigInteger &x2 = *p2.FX, &y2 = *p2.FY;
  auto B = p1.FZ->ModMul_GF2m(&x2, m);
  auto C = p1.FX->Xor_(*B);
  auto z1sq = p1.FZ->ModSqr_GF2m(m);
  auto E = z1sq->ModMul_GF2m(&y2, m);
  auto A = p1.FY->Xor_(*E);
  // C = Z1 (x1 + x2) and A = Z1^2 (y1 + y2), so zero tests compare the affine points without a
  // division. C = 0 with A nonzero means inverses; both zero means equal points, so p2 is doubled
  // in place of p1.
  if (C->BitCount() == 0) {
    if (A->BitCount() != 0) {
      SetPointAtInfinity(r);
    } else {
      TEcProjectivePoint q;
      CopyPoint(p2, q);
      DoublePoint(q, r);
    }
    return;
  }
  auto z1c = p1.FZ->ModMul_GF2m(C.get(), m);
  auto z3 = z1c->ModSqr_GF2m(m);
  auto F = z1c->ModMul_GF2m(A.get(), m);
  // G = Z1 C + a Z1^2; for a = 0 the copy gives both branches an owning pointer.
  auto G = FABitCount == 1 ? z1c->Xor_(*z1sq) : std::make_unique<TBigInteger>(*z1c);
  auto x3 = C->ModSqr_GF2m(m)->ModMul_GF2m(G.get(), m)->Xor_(*A->ModSqr_GF2m(m))->Xor_(*F);
  auto y3 = F->Xor_(*z3)
                ->ModMul_GF2m(x2.ModMul_GF2m(z3.get(), m)->Xor_(*x3).get(), m)
                ->Xor_(*x2.Xor_(y2)->ModMul_GF2m(z3->ModSqr_GF2m(m).get(), m));
  r.FX = std::move(x3);
  r.FY = std::move(y3);
  r.FZ = std::move(z3);
}

// Z is not read: X and Y are taken as affine, so a projective point must go through ToAffine()
// first. Both sides of the equation are XORed together, and a zero sum means they are equal.
bool TBinaryFieldCurve::IsOnCurve(const TEcProjectivePoint& p) const {
  if (!FP || !FA || !FB || !p.FX || !p.FY) throw Exception(u"Assertion failure");
  const TBigInteger* m = FP.get();
  const TBigInteger &x = *p.FX, &y = *p.FY;
  auto x2 = x.ModSqr_GF2m(m);
  auto sum = y.ModSqr_GF2m(m)
                 ->Xor_(*x.ModMul_GF2m(&y, m))
                 ->Xor_(*x2->ModMul_GF2m(&x, m))
                 ->Xor_(*FA->ModMul_GF2m(x2.get(), m))
                 ->Xor_(*FB);
  return sum->BitCount() == 0;
}

}  // namespace jvo
