// Elliptic curves and their points: the point classes, the abstract curve
// (key pairs, scalar multiplication, point coding, signing and verifying a
// digest), the short Weierstrass curves over prime and binary fields on big
// integers, and TCurve25519, which hands its work to curve25519.h.
//
// Every operation with a private scalar (key generation, MultiplyPoint for
// ECDH, ECDSA signing) goes through the constant-time engine of the curve's
// field (ec_prime_field.h, ec_binary_engine.h); a TBigInteger scalar is
// moved into the engine's fixed-length form and reduced there without
// looking at its value. Verification and point checks use the engines too.
// The big-integer point arithmetic (Jacobian and Lopez-Dahab, below) serves
// the class interface and explicit parameters no engine takes (a binary
// polynomial with a middle term within 64 degrees of m).
//
// Whatever a curve returns is new and belongs to the caller; a curve never
// frees the points or values it is given. A curve, point or value object
// belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/bigint.h"
#include "crypto/random.h"
#include "pki/cipher_suites.h"
#include "pki/ec_binary_engine.h"
#include "pki/ec_prime_field.h"
#include "rtl/classinfo.h"

namespace jvo {

// T32BytesField: the private value of a Curve25519-family key (an X25519
// scalar or an Ed25519 seed); wiped when destroyed.
class T32BytesField : public TObject {
  JVO_CLASS(T32BytesField, TObject)
 public:
  T32BytesField() = default;
  // From bytes: the first 32 when there are at least 32, else all zero.
  explicit T32BytesField(const TBytes& data);
  ~T32BytesField() override;
  void Assign(const TObject* source);
  bool Equal(const T32BytesField& other) const;
  TBytes GetBytes() const { return TBytes(FValue, FValue + 32); }

  uint8_t FValue[32] = {};
};

class TEcPoint : public TObject {
  JVO_CLASS(TEcPoint, TObject)
 public:
  virtual void Assign(const TEcPoint* source) = 0;
  virtual bool Equals(const TEcPoint* other) const = 0;
};

// TEcProjectivePoint: (X, Y, Z) in the curve's coordinates; Z = 1 is an
// affine point, Z = 0 the point at infinity. Any coordinate may be null.
class TEcProjectivePoint : public TEcPoint {
  JVO_CLASS(TEcProjectivePoint, TEcPoint)
 public:
  TEcProjectivePoint() = default;
  TEcProjectivePoint(TBigIntegerPtr x, TBigIntegerPtr y, TBigIntegerPtr z)
      : FX(std::move(x)), FY(std::move(y)), FZ(std::move(z)) {}
  void Assign(const TEcPoint* source) override;
  bool Equals(const TEcPoint* other) const override;

  TBigIntegerPtr FX, FY, FZ;
};

class TEc25519Point : public TEcPoint {
  JVO_CLASS(TEc25519Point, TEcPoint)
 public:
  void Assign(const TEcPoint* source) override;
  bool Equals(const TEcPoint* other) const override;

  uint8_t FValue[32] = {};
};

class TEllipticCurve : public TObject {
  JVO_CLASS(TEllipticCurve, TObject)
 public:
  // GenerateKeyPair: a new private value (TBigInteger or T32BytesField) and
  // its public point; a null random uses GlobalRandom.
  virtual void GenerateKeyPair(const IScRandomPtr& random, std::unique_ptr<TObject>& privateKey,
                               std::unique_ptr<TEcPoint>& publicPoint) = 0;
  virtual int32_t GetBitSize() const = 0;
  virtual void Assign(const TEllipticCurve* source) = 0;
  virtual bool Equals(const TEllipticCurve* other) const = 0;
  virtual const TClassInfo* GetPointClass() const = 0;
  virtual const TClassInfo* GetScalarClass() const = 0;
  virtual std::unique_ptr<TEcPoint> MultiplyPoint(const TEcPoint* point, const TObject* scalar) = 0;
  virtual std::unique_ptr<TEcPoint> DecodePoint(const TBytes& data, int32_t offset, int32_t count) = 0;
  virtual TBytes EncodePoint(const TEcPoint* point) = 0;
  virtual TBytes SignHash(const TBytes& digest, const TObject* privateKey, const TEcPoint* publicPoint) = 0;
  // VerifyHashSign: False for a signature that does not verify, malformed
  // signature bytes included.
  virtual bool VerifyHashSign(const TBytes& digest, const TBytes& signature, const TEcPoint* publicPoint) = 0;

  bool FIsNamed = false;
  int32_t FSize = 0;
  bool FSshSignatureFormat = false;
};

// CreateCurve: the curve object of a named-curve record.
std::unique_ptr<TEllipticCurve> CreateCurve(TScECName name);

class TWeierstrassCurve : public TEllipticCurve {
  JVO_CLASS(TWeierstrassCurve, TEllipticCurve)
 public:
  void GenerateKeyPair(const IScRandomPtr& random, std::unique_ptr<TObject>& privateKey,
                       std::unique_ptr<TEcPoint>& publicPoint) override;
  int32_t GetBitSize() const override;
  void Assign(const TEllipticCurve* source) override;
  bool Equals(const TEllipticCurve* other) const override;
  const TClassInfo* GetPointClass() const override { return TEcProjectivePoint::ClassInfo(); }
  const TClassInfo* GetScalarClass() const override { return TBigInteger::ClassInfo(); }
  std::unique_ptr<TEcPoint> MultiplyPoint(const TEcPoint* point, const TObject* scalar) override;
  std::unique_ptr<TEcPoint> DecodePoint(const TBytes& data, int32_t offset, int32_t count) override;
  TBytes EncodePoint(const TEcPoint* point) override;
  TBytes SignHash(const TBytes& digest, const TObject* privateKey, const TEcPoint* publicPoint) override;
  bool VerifyHashSign(const TBytes& digest, const TBytes& signature, const TEcPoint* publicPoint) override;

  // Field-specific point arithmetic (ec_prime_curve.cpp, ec_binary_curve.cpp).
  virtual void InitField() = 0;
  virtual void NegatePoint(TEcProjectivePoint& p) = 0;
  virtual void AddPoints(const TEcProjectivePoint& p1, const TEcProjectivePoint& p2, TEcProjectivePoint& r) = 0;
  virtual void DoublePoint(const TEcProjectivePoint& p, TEcProjectivePoint& r) = 0;
  virtual void ToAffine(TEcProjectivePoint& p) = 0;
  virtual bool KeepPrecomputedAffine() const { return false; }
  virtual bool IsOnCurve(const TEcProjectivePoint& p) const = 0;

  // IsPrivateScalar: d in [1, n-1]; with an engine the check runs on the
  // fixed-length form in fixed time.
  bool IsPrivateScalar(const TBigInteger& d);

  // MultiplyPointVartime: the width-5 signed-digit multiplication on big
  // integers; for public scalars only.
  std::unique_ptr<TEcProjectivePoint> MultiplyPointVartime(const TEcProjectivePoint& p, const TBigInteger& k);

  TBigIntegerPtr FP, FA, FB, FN;
  std::unique_ptr<TEcProjectivePoint> FG;
  TBytes FSeed;
  int32_t FCofactor = 0;
  int32_t FABitCount = 0;

 protected:
  void FromRecord(const TScECParameters& record);
  // Engine: the constant-time engine of the curve (null for parameters no
  // engine takes).
  virtual const TCurveEngine* Engine() { return nullptr; }
  // NamedCurveId: the row of the curve table with this curve's parameters,
  // -1 for explicit parameters that match none.
  int NamedCurveId(TScECCurveClass family) const;
  // PointFromEngine: an encoding the engine produced, as a point (no checks).
  std::unique_ptr<TEcProjectivePoint> PointFromEngine(const TBytes& encoded) const;
  // MayHaveCofactor: n is shorter than the field, so decoded points are
  // checked for order n.
  bool MayHaveCofactor() const;

 public:
  // RandomScalar: uniform in [1, n-1] (rejection sampling, no modulo bias);
  // a null random uses GlobalRandom.
  TBigIntegerPtr RandomScalar(const IScRandomPtr& random) const;
};

class TPrimeFieldCurve : public TWeierstrassCurve {
  JVO_CLASS(TPrimeFieldCurve, TWeierstrassCurve)
 public:
  TPrimeFieldCurve() = default;
  explicit TPrimeFieldCurve(const TScECParameters& record) {
    FromRecord(record);
    InitField();
  }
  void InitField() override;
  void NegatePoint(TEcProjectivePoint& p) override;
  void AddPoints(const TEcProjectivePoint& p1, const TEcProjectivePoint& p2, TEcProjectivePoint& r) override;
  void DoublePoint(const TEcProjectivePoint& p, TEcProjectivePoint& r) override;
  void ToAffine(TEcProjectivePoint& p) override;
  bool IsOnCurve(const TEcProjectivePoint& p) const override;

 protected:
  const TCurveEngine* Engine() override;

 private:
  std::unique_ptr<TPrimeCurveEngine> FEngine;  // explicit parameters
  const TCurveEngine* FSharedEngine = nullptr;  // a named curve's (ForCurve)
  bool FEngineTried = false;
};

class TBinaryFieldCurve : public TWeierstrassCurve {
  JVO_CLASS(TBinaryFieldCurve, TWeierstrassCurve)
 public:
  TBinaryFieldCurve() = default;
  explicit TBinaryFieldCurve(const TScECParameters& record) {
    FromRecord(record);
    InitField();
  }
  void InitField() override;
  void NegatePoint(TEcProjectivePoint& p) override;
  void AddPoints(const TEcProjectivePoint& p1, const TEcProjectivePoint& p2, TEcProjectivePoint& r) override;
  void DoublePoint(const TEcProjectivePoint& p, TEcProjectivePoint& r) override;
  void ToAffine(TEcProjectivePoint& p) override;
  bool KeepPrecomputedAffine() const override { return true; }
  bool IsOnCurve(const TEcProjectivePoint& p) const override;

 protected:
  const TCurveEngine* Engine() override;

 private:
  std::unique_ptr<TBinaryCurveEngine> FEngine;  // explicit parameters
  const TCurveEngine* FSharedEngine = nullptr;  // a named curve's (ForCurve)
  bool FEngineTried = false;
};

enum TCurve25519Kind : uint8_t { ckX25519 = 0, ckEd25519 = 1 };

class TCurve25519 : public TEllipticCurve {
  JVO_CLASS(TCurve25519, TEllipticCurve)
 public:
  TCurve25519() { FSize = 32; }
  void GenerateKeyPair(const IScRandomPtr& random, std::unique_ptr<TObject>& privateKey,
                       std::unique_ptr<TEcPoint>& publicPoint) override;
  int32_t GetBitSize() const override { return 8 * FSize; }
  void Assign(const TEllipticCurve* source) override;
  bool Equals(const TEllipticCurve* other) const override;
  const TClassInfo* GetPointClass() const override { return TEc25519Point::ClassInfo(); }
  const TClassInfo* GetScalarClass() const override { return T32BytesField::ClassInfo(); }
  // MultiplyPoint: X25519; an all-zero result (a small-order peer value)
  // raises EScError seWrongECPointFormat.
  std::unique_ptr<TEcPoint> MultiplyPoint(const TEcPoint* point, const TObject* scalar) override;
  std::unique_ptr<TEcPoint> DecodePoint(const TBytes& data, int32_t offset, int32_t count) override;
  TBytes EncodePoint(const TEcPoint* point) override;
  // SignHash: Ed25519 of the whole message in digest; a public point that
  // does not belong to the seed raises EScError seInvalidInputArgs.
  TBytes SignHash(const TBytes& digest, const TObject* privateKey, const TEcPoint* publicPoint) override;
  bool VerifyHashSign(const TBytes& digest, const TBytes& signature, const TEcPoint* publicPoint) override;

  TCurve25519Kind FKind = ckX25519;
};

inline TBigIntegerPtr RandomScalarBelowOrder(const TWeierstrassCurve& curve, const IScRandomPtr& random) {
  return curve.RandomScalar(random);
}
// ComputeNaf: the width-5 signed digits of k >= 0, least significant first.
std::vector<int32_t> ComputeNaf(const TBigInteger& k);
void CopyPoint(const TEcProjectivePoint& source, TEcProjectivePoint& destination);
void SetPointAtInfinity(TEcProjectivePoint& point);
// EcIntegerToBytes: big-endian bytes, left-padded to FSize.
TBytes EcIntegerToBytes(const TEllipticCurve& curve, const TBigInteger& value);
std::unique_ptr<TEc25519Point> DeriveCurve25519PublicKey(const TCurve25519& curve, const T32BytesField& privateKey);

}  // namespace jvo
