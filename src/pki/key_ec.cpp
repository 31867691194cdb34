// Elliptic-curve keys: ECParameters (named or explicit, prime and
// characteristic-two fields), SubjectPublicKeyInfo, SEC 1 ECPrivateKey and
// the RFC 8410 forms of X25519 and Ed25519 keys.
#include <algorithm>

#include "pki/asn1_templates.h"
#include "pki/ec_curve.h"
#include "pki/key_formats.h"

namespace jvo::keys {

namespace {

const char16_t* const kEcPublicKeyOid = u"1.2.840.10045.2.1";
const char16_t* const kEcRestrictedOid = u"1.2.840.10045.2.2";
const char16_t* const kCurve25519FamilyOid = u"1.3.101.100";
const char16_t* const kX25519KeyOid = u"1.3.101.110";
const char16_t* const kEd25519KeyOid = u"1.3.101.112";
const char16_t* const kPrimeFieldOid = u"1.2.840.10045.1.1";
const char16_t* const kBinaryFieldOid = u"1.2.840.10045.1.2";
const char16_t* const kTrinomialOid = u"1.2.840.10045.1.2.3.2";
const char16_t* const kPentanomialOid = u"1.2.840.10045.1.2.3.3";
// One id serves both X25519 and Ed25519 keys; only the curve object's FKind tells them apart.
constexpr TScECName kCurve25519Id = 25;
// Explicit parameters come from outside; fields wider than the widest named
// curve (sect571, secp521r1) are refused before any arithmetic runs.
constexpr int32_t kMaxFieldBits = 571;

[[noreturn]] void RaiseUnknownParameters() { RaiseScError(seUnknownECParametersFormat); }

TBigIntegerPtr BigOfElement(TASN1Element* e) {
  if (e == nullptr || e->GetIsEmpty()) RaiseUnknownParameters();
  return BigOf(e->GetAsIntegerBytes());
}

// SmallInt: a non-negative INTEGER below 2^16 (degrees, exponents, cofactors).
int32_t SmallInt(TASN1Element* e) {
  // A null element is refused here too, so a caller may pass the result of FindElement for an
  // absent field, as ReadSpecified does with the cofactor.
  if (e == nullptr || e->GetIsEmpty()) RaiseUnknownParameters();
  // The size is tested on the encoding before any conversion, so an oversized INTEGER never
  // reaches GetAsInteger. 571 is 02 02 02 3B (4 bytes), while 40000 needs a leading zero, 02 03 00
  // 9C 40 (5 bytes). A set top bit in the first content byte means a negative number.
  const TBytes b = e->GetEncodedData();
  // Tag, one length byte, at most three content bytes.
  if (b.size() < 3 || b.size() > 5 || (b[2] & 0x80) != 0) RaiseUnknownParameters();
  const int64_t v = e->GetAsInteger();
  // Three content bytes can still hold values up to 0x7FFFFF, so the 16-bit limit needs its own
  // test.
  if (v < 0 || v > 0xFFFF) RaiseUnknownParameters();
  return static_cast<int32_t>(v);
}

// Raises instead of returning null, so results can be dereferenced at once and calls can be
// nested.
TASN1Element* Member(TASN1Element* e, const char16_t* name) {
  TASN1Element* m = e ? e->FindElement(name) : nullptr;
  if (m == nullptr) RaiseUnknownParameters();
  return m;
}

// ChoiceOf: the CHOICE element under a template root (lookups by name
// already hand out an unselected CHOICE itself).
TASN1Element* ChoiceOf(TASN1Element* e) {
  while (e != nullptr && e->GetDataType() != dtChoice && e->MemberCount() == 1) e = e->Member(0);
  if (e == nullptr || e->GetDataType() != dtChoice) RaiseUnknownParameters();
  return e;
}

// ChosenOf: the chosen alternative of a CHOICE; lookups by name return the
// alternative already.
TASN1Element* ChosenOf(TASN1Element* e) {
  if (e == nullptr) RaiseUnknownParameters();
  // An unnamed element with a single member is taken for a template root around the CHOICE.
  // Anything else that is not a CHOICE counts as the alternative itself and is returned unchanged.
  if (e->GetDataType() == dtChoice || (e->MemberCount() == 1 && e->Name().empty())) {
    TASN1Element* v = ChoiceOf(e)->GetChoiceValue();
    // A CHOICE with nothing selected, or one that yields another CHOICE, is refused, so callers
    // can go by the Name of the result.
    if (v == nullptr || v->GetDataType() == dtChoice) RaiseUnknownParameters();
    return v;
  }
  return e;
}

// Sets the curve but not the algorithm; each caller has already called SetAlgorithm(aaEC).
void SetCurve25519(TAsymmetricKey& Key, TCurve25519Kind Kind) {
  auto curve = std::make_unique<TCurve25519>();
  curve->FKind = Kind;
  Key.EC().CurveId = kCurve25519Id;
  Key.EC().Curve = std::move(curve);
}

// Builds an unnamed curve from explicit parameters. The field comes first, since the size limits
// on the order depend on it, and the base point comes last, since decoding it needs the finished
// curve. Anything that fails a check raises, and the half-built curve is freed by its unique_ptr.
std::unique_ptr<TEllipticCurve> ReadSpecified(TASN1Element* curveParams) {
  TASN1Element* field = Member(curveParams, u"FieldID");
  const String fieldType = Member(field, u"FieldType")->GetAsOID();
  TASN1Element* params = ChosenOf(Member(field, u"Params"));
  if (params == nullptr) RaiseUnknownParameters();
  std::unique_ptr<TWeierstrassCurve> curve;
  if (fieldType == kPrimeFieldOid) {
    if (params->Name() != u"PrimeP") RaiseUnknownParameters();
    auto c = std::make_unique<TPrimeFieldCurve>();
    c->FP = BigOfElement(params);
    if (c->FP->BitCount() < 3 || c->FP->BitCount() > 1024 || c->FP->GetBit(0) == 0) RaiseUnknownParameters();
    curve = std::move(c);
  } else if (fieldType == kBinaryFieldOid) {
    if (params->Name() != u"CharacteristicTwo") RaiseUnknownParameters();
    const int32_t m = SmallInt(Member(params, u"M"));
    if (m < 2 || m > kMaxFieldBits) RaiseUnknownParameters();
    TASN1Element* basis = ChosenOf(Member(params, u"Params"));
    if (basis == nullptr) RaiseUnknownParameters();
    std::vector<int32_t> bits;
    if (basis->Name() == u"Trinomial") {
      bits.push_back(SmallInt(basis));
    } else if (basis->Name() == u"Pentanomial") {
      bits = {SmallInt(Member(basis, u"k1")), SmallInt(Member(basis, u"k2")), SmallInt(Member(basis, u"k3"))};
    } else {
      RaiseUnknownParameters();
    }
    auto c = std::make_unique<TBinaryFieldCurve>();
    // The reduction polynomial is kept as an integer in which bit i is the coefficient of x^i.
    // Starting from 1 supplies the constant term. For m = 233 and k = 74 the set bits end up as 0,
    // 74 and 233, the form FillSpecified takes apart again.
    c->FP = std::make_unique<TBigInteger>(int64_t{1});
    c->FP->SetBit(m);
    for (int32_t k : bits) {
      // A middle exponent of 0 or m would fall on the constant or the leading term and change
      // nothing, leaving a polynomial with fewer terms than announced.
      if (k <= 0 || k >= m) RaiseUnknownParameters();
      c->FP->SetBit(k);
    }
    curve = std::move(c);
  } else {
    RaiseUnknownParameters();
  }
  curve->FIsNamed = false;
  // Bytes per field element. A binary polynomial of degree m has m + 1 bits, so one is taken off:
  // m = 233 gives (234 - 1 + 7) / 8 = 30. Without that, a degree divisible by 8 would come out one
  // byte too long. A 521-bit prime gives 528 / 8 = 66.
  curve->FSize = (curve->FP->BitCount() - (fieldType == kBinaryFieldOid ? 1 : 0) + 7) / 8;
  TASN1Element* shape = Member(curveParams, u"Curve");
  curve->FA = BigOf(Member(shape, u"A")->GetAsBytes());
  curve->FB = BigOf(Member(shape, u"B")->GetAsBytes());
  TASN1Element* seed = shape->FindElement(u"Seed");
  if (seed != nullptr && !seed->GetIsEmpty()) curve->FSeed = seed->GetAsBytes();
  curve->FN = BigOfElement(Member(curveParams, u"Order"));
  // By Hasse's bound a curve over a field of q elements has at most q + 1 + 2 * sqrt(q) points, so
  // the order can be at most one bit longer than the field size. The lower limit rules out orders
  // 0 and 1.
  if (curve->FN->BitCount() < 2 || curve->FN->BitCount() > curve->FP->BitCount() + 1) RaiseUnknownParameters();
  // The cofactor is optional in the syntax, but without it (or with a
  // value below 1) points of small order cannot be told from good ones.
  curve->FCofactor = SmallInt(curveParams->FindElement(u"Cofactor"));
  if (curve->FCofactor < 1) RaiseUnknownParameters();
  // Has to follow the assignments of the field, A, B, order and cofactor, and to precede
  // DecodePoint, which works on the prepared curve.
  curve->InitField();
  const TBytes base = Member(curveParams, u"Base")->GetAsBytes();
  auto g = curve->DecodePoint(base, 0, static_cast<int32_t>(base.size()));
  // DecodePoint returns a more general point type, so ownership is moved by release and reset with
  // a downcast.
  curve->FG.reset(static_cast<TEcProjectivePoint*>(g.release()));
  return curve;
}

void FillEcParameters(const TAsymmetricKey& Key, TASN1Element* choice);

// The writing counterpart of ReadSpecified. In each CHOICE the alternative must be selected before
// GetChoiceValue is asked for the element to fill.
void FillSpecified(const TWeierstrassCurve& curve, TASN1Element* choice) {
  choice->SelectChoice(u"Specified");
  TASN1Element* curveParams = choice->GetChoiceValue();
  Member(curveParams, u"Version")->SetAsInteger(1);
  TASN1Element* field = Member(curveParams, u"FieldID");
  TASN1Element* params = ChoiceOf(Member(field, u"Params"));
  if (IsClassByName(&curve, TBinaryFieldCurve::ClassInfo())) {
    Member(field, u"FieldType")->SetAsOID(kBinaryFieldOid);
    params->SelectChoice(u"CharacteristicTwo");
    TASN1Element* two = params->GetChoiceValue();
    TIntArr bits = curve.FP->GetSetBitsArray();
    std::sort(bits.begin(), bits.end());
    // After sorting, the last set bit is the degree m and the first must be 0, the constant term.
    // Bits 0, 74, 233 give a trinomial with k = 74; bits 0, 3, 6, 7, 163 give a pentanomial with
    // k1 = 3, k2 = 6, k3 = 7. Other shapes have no encoding here and raise.
    const int32_t m = bits.back();
    Member(two, u"M")->SetAsInteger(m);
    TASN1Element* basis = ChoiceOf(Member(two, u"Params"));
    if (bits.size() == 3 && bits[0] == 0) {
      Member(two, u"Basis")->SetAsOID(kTrinomialOid);
      basis->SelectChoice(u"Trinomial");
      basis->GetChoiceValue()->SetAsInteger(bits[1]);
    } else if (bits.size() == 5 && bits[0] == 0) {
      Member(two, u"Basis")->SetAsOID(kPentanomialOid);
      basis->SelectChoice(u"Pentanomial");
      TASN1Element* p = basis->GetChoiceValue();
      Member(p, u"k1")->SetAsInteger(bits[1]);
      Member(p, u"k2")->SetAsInteger(bits[2]);
      Member(p, u"k3")->SetAsInteger(bits[3]);
    } else {
      RaiseScError(seUnsupportedECParameters);
    }
  } else {
    Member(field, u"FieldType")->SetAsOID(kPrimeFieldOid);
    params->SelectChoice(u"PrimeP");
    params->GetChoiceValue()->SetAsIntegerBytes(curve.FP->GetBytes());
  }
  TASN1Element* shape = Member(curveParams, u"Curve");
  Member(shape, u"A")->SetAsBytes(EcIntegerToBytes(curve, *curve.FA));
  Member(shape, u"B")->SetAsBytes(EcIntegerToBytes(curve, *curve.FB));
  // The seed is optional. ReadSpecified leaves FSeed empty when there is none, and the field is
  // then left out again.
  if (!curve.FSeed.empty()) Member(shape, u"Seed")->SetAsBytes(curve.FSeed);
  Member(curveParams, u"Base")->SetAsBytes(const_cast<TWeierstrassCurve&>(curve).EncodePoint(curve.FG.get()));
  Member(curveParams, u"Order")->SetAsIntegerBytes(curve.FN->GetBytes());
  if (curve.FCofactor > 0) Member(curveParams, u"Cofactor")->SetAsInteger(curve.FCofactor);
}

void FillEcParameters(const TAsymmetricKey& Key, TASN1Element* choice) {
  // The argument may be a codec's root or the CHOICE found by name inside a larger structure;
  // ChoiceOf brings both to the CHOICE.
  choice = ChoiceOf(choice);
  const TEllipticCurve& curve = EcCurve(Key);
  const auto* w = dynamic_cast<const TWeierstrassCurve*>(&curve);
  if (w == nullptr) RaiseScError(seUnsupportedECParameters);
  // CurveId is consulted for named curves only. ReadEcParametersElement does not set it for
  // explicit ones, which are written out in full.
  if (w->FIsNamed) {
    choice->SelectChoice(u"Named");
    choice->GetChoiceValue()->SetAsOID(TCipherSuites::CurveOid(Key.EC().CurveId));
  } else {
    FillSpecified(*w, choice);
  }
}

// The curve must be set first, because it decides how the bytes are decoded; without one, EcCurve
// raises.
void SetPublicFromBytes(TAsymmetricKey& Key, const TBytes& Bits) {
  TEllipticCurve& curve = EcCurve(Key);
  Key.EC().PublicPoint = curve.DecodePoint(Bits, 0, static_cast<int32_t>(Bits.size()));
}

}  // namespace

// Kind matters only for the Curve25519 id and is ignored for the other curves.
void SetEcNamedCurve(TAsymmetricKey& Key, TScECName CurveId, TCurve25519Kind Kind) {
  Key.SetAlgorithm(aaEC);
  if (CurveId == kCurve25519Id) {
    SetCurve25519(Key, Kind);
  } else {
    Key.EC().CurveId = CurveId;
    Key.EC().Curve = CreateCurve(CurveId);
  }
}

void SetEcPublicValue(TAsymmetricKey& Key, const TBytes& Value) { SetPublicFromBytes(Key, Value); }

// Hands out a mutable curve even from a const key, and ReadEcPublicInfo relies on this to change
// FKind. A dynamic_cast of a null pointer gives null, so a key without a curve ends in the same
// error as one holding some other object.
TEllipticCurve& EcCurve(const TAsymmetricKey& Key) {
  auto* c = dynamic_cast<TEllipticCurve*>(Key.EC().Curve.get());
  if (c == nullptr) RaiseScError(seECCryptographyNotInitialized);
  return *c;
}

bool IsCurve25519Key(const TAsymmetricKey& Key) {
  return dynamic_cast<const TCurve25519*>(Key.EC().Curve.get()) != nullptr;
}

void ReadEcParametersElement(TAsymmetricKey& Key, TASN1Element* Element) {
  // A key takes its curve once; a second set of parameters is refused rather than replacing the
  // first.
  if (Key.EC().Curve) RaiseUnknownParameters();
  TASN1Element* v = ChosenOf(Element);
  if (v->Name() == u"Named") {
    const TScECName id = TCipherSuites::CurveByOid(v->GetAsOID());
    Key.EC().CurveId = id;
    Key.EC().Curve = CreateCurve(id);
  } else if (v->Name() == u"Specified") {
    Key.EC().Curve = ReadSpecified(v);
  } else {
    RaiseUnknownParameters();
  }
}

void ReadEcParameters(TAsymmetricKey& Key, const TBytes& Data) {
  TASN1Codec c;
  // Unlike the key readers below, which return quietly on data that does not parse, unparsable
  // parameters raise.
  if (!ParseDer(c, tECParameters, Data)) RaiseUnknownParameters();
  ReadEcParametersElement(Key, c.Root());
}

TBytes WriteEcParameters(const TAsymmetricKey& Key) {
  TASN1Codec c;
  c.Init(tECParameters);
  FillEcParameters(Key, c.Root());
  return c.Encode();
}

TBytes WriteCurve25519Parameters(const TAsymmetricKey& Key) {
  // The cast is unchecked, so callers must make sure that the key is on Curve25519, for instance
  // with IsCurve25519Key.
  const auto& curve = static_cast<const TCurve25519&>(EcCurve(Key));
  TASN1Codec c;
  c.Init(tEnumParameters);
  // The same numbers are read back by ReadEcPublicInfo: 1 for X25519, 2 for Ed25519.
  c.GetRootElement()->SetAsInteger(curve.FKind == ckX25519 ? 1 : 2);
  return c.Encode();
}

void ReadEcPublicInfo(TAsymmetricKey& Key, const TBytes& Data) {
  Key.SetAlgorithm(aaEC);
  TASN1Codec c;
  // Data that is not a SubjectPublicKeyInfo raises nothing here: the key keeps the algorithm aaEC
  // but SetKeyReady is not reached. Callers have to look at the key's readiness as well as catch
  // errors.
  if (!ParseDer(c, tSubjectPublicKeyInfo, Data)) return;
  TASN1Element* alg = c.GetElement(u"Algorithm");
  const String oid = alg->FindElement(u"Algorithm")->GetAsOID();
  TASN1Element* params = alg->FindElement(u"Parameters");
  const bool hasParams = params != nullptr && !params->GetIsEmpty();
  if (oid == kEcPublicKeyOid) {
    if (!hasParams) RaiseUnknownParameters();
    ReadEcParameters(Key, params->GetEncodedData());
  } else if (oid == kEcRestrictedOid) {
    TASN1Codec w;
    if (!hasParams || !ParseDer(w, tECDomainWithAlgorithms, params->GetEncodedData())) RaiseUnknownParameters();
    // The domain sits inside an outer structure, so the element is passed on directly instead of
    // being parsed a second time. It belongs to w, which must live until the call returns.
    ReadEcParametersElement(Key, w.GetElement(u"EcDomain"));
  } else if (oid == kCurve25519FamilyOid || oid == kX25519KeyOid || oid == kEd25519KeyOid) {
    // The OID gives a first kind, with the family OID counting as X25519. If parameters are
    // present, their number then overrides it, so the family OID with the value 2 yields an
    // Ed25519 key.
    SetCurve25519(Key, oid == kEd25519KeyOid ? ckEd25519 : ckX25519);
    if (hasParams) {
      TASN1Codec e;
      if (!ParseDer(e, tEnumParameters, params->GetEncodedData())) RaiseUnknownParameters();
      const int64_t kind = e.GetRootElement()->GetAsInteger();
      if (kind != 1 && kind != 2) RaiseUnknownParameters();
      static_cast<TCurve25519&>(EcCurve(Key)).FKind = kind == 1 ? ckX25519 : ckEd25519;
    }
  } else {
    RaiseUnknownParameters();
  }
  // Comes after the branches because each of them must have set the curve that decodes the point.
  // The key is marked ready only once the point has been accepted.
  SetPublicFromBytes(Key, c.GetElement(u"SubjectPublicKey")->GetAsBytes());
  Key.SetKeyReady();
}

void ReadEcPrivateKey(TAsymmetricKey& Key, const TBytes& Data, const TBytes& SeparateParameters) {
  Key.SetAlgorithm(aaEC);
  TASN1Codec c;
  if (!ParseDer(c, tECPrivateKey, Data)) return;
  TASN1Element* params = c.GetElement(u"Params");
  // Parameters inside the key take precedence, and SeparateParameters is used only when they are
  // absent. With neither, the scalar has no curve and the call raises.
  if (params != nullptr && !params->GetIsEmpty()) {
    ReadEcParametersElement(Key, params);
  } else {
    if (SeparateParameters.empty()) RaiseUnknownParameters();
    ReadEcParameters(Key, SeparateParameters);
  }
  auto* curve = dynamic_cast<TWeierstrassCurve*>(&EcCurve(Key));
  // This structure is accepted for Weierstrass curves only, since the steps below need a base
  // point and a range check on the scalar.
  if (curve == nullptr) RaiseUnknownParameters();
  TBytes priv = c.GetElement(u"PrivateKey")->GetAsBytes();
  TWipe w(priv);
  auto d = BigOf(priv);
  // A private value outside [1, n-1] is not a key of this curve.
  if (!curve->IsPrivateScalar(*d)) TAsymmetricKey::RaiseBrokenKey();
  // The public point is computed as d * G, not taken from the optional field in the data, so it
  // matches the private value. This must come before d is moved into the key.
  Key.EC().PublicPoint = curve->MultiplyPoint(curve->FG.get(), d.get());
  Key.EC().PrivateKey = std::move(d);
  Key.SetKeyReady();
}

void ReadCurve25519PrivateKey(TAsymmetricKey& Key, const TBytes& Data, TCurve25519Kind Kind) {
  Key.SetAlgorithm(aaEC);
  TASN1Codec c;
  if (!ParseDer(c, tOctetString, Data)) return;
  TBytes priv = c.GetRootElement()->GetAsBytes();
  TWipe w(priv);
  // A wrong length leaves the key without a curve and not ready, again without an error.
  if (priv.size() != 32) return;
  SetCurve25519(Key, Kind);
  auto value = std::make_unique<T32BytesField>(priv);
  // The public key is derived while value is still owned here; the next line moves it into the
  // key.
  Key.EC().PublicPoint = DeriveCurve25519PublicKey(static_cast<TCurve25519&>(EcCurve(Key)), *value);
  Key.EC().PrivateKey = std::move(value);
  Key.SetKeyReady();
}

TBytes EcPrivateValue(const TAsymmetricKey& Key) {
  const TEllipticCurve& curve = EcCurve(Key);
  const TObject* p = Key.EC().PrivateKey.get();
  // Curve25519 keys hold their 32 bytes as they were read, while other curves hold an integer that
  // EcIntegerToBytes turns into bytes. Without a private part both casts give null, and the key is
  // reported as not private.
  if (const auto* f = dynamic_cast<const T32BytesField*>(p)) return f->GetBytes();
  const auto* d = dynamic_cast<const TBigInteger*>(p);
  if (d == nullptr) RaiseScError(seKeyNotPrivate);
  return EcIntegerToBytes(curve, *d);
}

TBytes EcPublicValue(const TAsymmetricKey& Key) {
  if (!Key.EC().PublicPoint) TAsymmetricKey::RaiseBrokenKey();
  return EcCurve(Key).EncodePoint(static_cast<const TEcPoint*>(Key.EC().PublicPoint.get()));
}

TBytes WriteEcPublicInfo(const TAsymmetricKey& Key) {
  TASN1Codec c;
  c.Init(tSubjectPublicKeyInfo);
  TASN1Element* alg = c.GetElement(u"Algorithm");
  if (IsCurve25519Key(Key)) {
    // RFC 8410: the algorithm OID names the key type; no parameters.
    const auto& curve = static_cast<const TCurve25519&>(EcCurve(Key));
    alg->FindElement(u"Algorithm")->SetAsOID(curve.FKind == ckEd25519 ? kEd25519KeyOid : kX25519KeyOid);
  } else {
    alg->FindElement(u"Algorithm")->SetAsOID(kEcPublicKeyOid);
    // WriteEcParameters returns a complete DER element, so it is inserted as encoded data and not
    // wrapped again.
    alg->FindElement(u"Parameters")->SetEncodedData(WriteEcParameters(Key));
  }
  c.GetElement(u"SubjectPublicKey")->SetAsBytes(EcPublicValue(Key));
  return c.Encode();
}

TBytes WriteEcPrivateKey(const TAsymmetricKey& Key, bool WithParameters) {
  TASN1Codec c;
  c.Init(tECPrivateKey);
  c.GetElement(u"Version")->SetAsInteger(1);
  TBytes priv = EcPrivateValue(Key);
  TWipe w(priv);
  c.GetElement(u"PrivateKey")->SetAsBytes(priv);
  // When the parameters are left out, ReadEcPrivateKey can load the result only if it is given
  // them separately. When they are asked for, FillEcParameters raises for a curve that is not
  // Weierstrass.
  if (WithParameters) FillEcParameters(Key, c.GetElement(u"Params"));
  c.GetElement(u"PublicKey")->SetAsBytes(EcPublicValue(Key));
  return c.Encode();
}

TBytes WriteEcDer(const TAsymmetricKey& Key, bool PublicOnly) {
  if (!Key.Ready()) RaiseScError(seKeyNotReady);
  if (PublicOnly) return WriteEcPublicInfo(Key);
  // A Curve25519 private key is written as a bare OCTET STRING, the form ReadCurve25519PrivateKey
  // takes. It does not record whether the key is X25519 or Ed25519, so that has to be stored
  // elsewhere and passed back as Kind.
  if (IsCurve25519Key(Key)) {
    TASN1Codec c;
    c.Init(tOctetString);
    TBytes priv = EcPrivateValue(Key);
    TWipe w(priv);
    c.GetRootElement()->SetAsBytes(priv);
    return c.Encode();
  }
  return WriteEcPrivateKey(Key, true);
}

}  // namespace jvo::keys
