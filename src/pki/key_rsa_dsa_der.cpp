// The DER structures of RSA and DSA keys: PKCS#1 RSAPublicKey and
// RSAPrivateKey, the DSA public values and private key sequence, the RSA and
// DSA key-info forms, and a DSA public key taken from a certificate.
#include "pki/asn1.h"
#include "pki/asn1_templates.h"
#include "pki/key_formats.h"

namespace jvo::keys {

namespace {

// ReadRsaPrivateNumbers: the numbers of a parsed RSAPrivateKey sequence; the
// CRT exponents are computed from them, not taken from the file.
void ReadRsaPrivateNumbers(TASN1Codec& c, TAsymmetricKey& Key) {
  // Elements are looked up by name, which lets the bare RSAPrivateKey and the key-info form share
  // this function. The codec must already hold a successful parse.
  TRSAData& r = Key.RSA();
  r.PubMod = BigElement(c, u"PubMod");
  r.PubExp = BigElement(c, u"PubExp");
  r.D = BigElement(c, u"D");
  r.P = BigElement(c, u"P");
  r.Q = BigElement(c, u"Q");
  r.U = BigElement(c, u"U");
  FixRSACRTValues(Key);
}

}  // namespace

// The caller passes the Version element itself instead of having it looked up here; the eight
// numbers are found by name in c, which must be initialised with a template that has them.
void SetRsaPrivateNumbers(TASN1Codec& c, TASN1Element* Version, const TRSAData& r) {
  Version->SetAsInteger(0);
  SetInt(c, u"PubMod", r.PubMod);
  SetInt(c, u"PubExp", r.PubExp);
  SetInt(c, u"D", r.D);
  SetInt(c, u"P", r.P);
  SetInt(c, u"Q", r.Q);
  SetInt(c, u"DP", r.DP);
  SetInt(c, u"DQ", r.DQ);
  SetInt(c, u"U", r.U);
}

// Data that does not parse as the chosen RSA or DSA template makes this return quietly with the
// algorithm set but without SetKeyReady, so the caller has to test Key.Ready(). Data that parses
// but holds unusable numbers raises instead.
void ReadRsaDsaDer(TAsymmetricKey& Key, const TBytes& Data, TScAsymmetricAlgorithm Algorithm, bool PublicOnly) {
  Key.SetAlgorithm(Algorithm);
  TASN1Codec c;
  if (Algorithm == aaRSA) {
    TRSAData& r = Key.RSA();
    if (PublicOnly) {
      if (!ParseDer(c, tRSAPublicKey, Data)) return;
      // Starting from an empty record drops private numbers left from an earlier load, which would
      // otherwise sit beside the new public ones.
      r = TRSAData();
      r.PubMod = PositiveElement(c, u"PubMod");
      r.PubExp = PositiveElement(c, u"PubExp");
    } else {
      if (!ParseDer(c, tRSAPrivateKey, Data)) return;
      ReadRsaPrivateNumbers(c, Key);
    }
    // DER integers are signed, so zero and negative values can be encoded and must be refused. The
    // test serves both the public and the private branch.
    if (r.PubMod->IsNegativeOrZero() || r.PubExp->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
  } else if (Algorithm == aaDSA) {
    TDSAData& d = Key.DSA();
    if (!ParseDer(c, PublicOnly ? tDSAPublicValues : tDSAPrivateKey, Data)) return;
    d = TDSAData();
    d.P = BigElement(c, u"P");
    d.Q = BigElement(c, u"Q");
    d.G = BigElement(c, u"G");
    d.Y = BigElement(c, u"Y");
    if (!PublicOnly) d.X = BigElement(c, u"X");
    if (d.P->IsNegativeOrZero() || d.Q->IsNegativeOrZero() || d.G->IsNegativeOrZero())
      TAsymmetricKey::RaiseBrokenKey();
    // A stored public value that does not belong to the private one would
    // give signatures that fail against the key's own public half.
    if (!PublicOnly && d.G->ModPow(*d.X, *d.P)->NotEqual(*d.Y)) TAsymmetricKey::RaiseBrokenKey();
  } else {
    if (PublicOnly) {
      ReadEcPublicInfo(Key, Data);
    } else {
      ReadEcPrivateKey(Key, Data, TBytes());
      // The Curve25519 reader gets its turn only if the first reader left the key not ready.
      if (!Key.Ready()) ReadCurve25519PrivateKey(Key, Data, ckX25519);
    }
    return;
  }
  Key.SetKeyReady();
}

TBytes WriteRsaDsaDer(const TAsymmetricKey& Key, bool PublicOnly) {
  if (!Key.Ready()) RaiseScError(seKeyNotReady);
  TASN1Codec c;
  if (Key.Algorithm() == aaRSA) {
    const TRSAData& r = Key.RSA();
    if (PublicOnly) {
      c.Init(tRSAPublicKey);
      SetInt(c, u"PubMod", r.PubMod);
      SetInt(c, u"PubExp", r.PubExp);
    } else {
      c.Init(tRSAPrivateKey);
      // This template has its Version at the top level, so it can be fetched by name and handed
      // over.
      SetRsaPrivateNumbers(c, c.GetElement(u"Version"), r);
    }
    return c.Encode();
  }
  if (Key.Algorithm() == aaDSA) {
    const TDSAData& d = Key.DSA();
    c.Init(PublicOnly ? tDSAPublicValues : tDSAPrivateKey);
    SetInt(c, u"P", d.P);
    SetInt(c, u"Q", d.Q);
    SetInt(c, u"G", d.G);
    SetInt(c, u"Y", d.Y);
    // Version and X are filled in for the private template alone; the public one carries just the
    // four values above.
    if (!PublicOnly) {
      c.GetElement(u"Version")->SetAsInteger(0);
      SetInt(c, u"X", d.X);
    }
    return c.Encode();
  }
  // Whatever is neither RSA nor DSA is left to the EC writer, matching the last branch of
  // ReadRsaDsaDer.
  return WriteEcDer(Key, PublicOnly);
}

// Finds the type by trial parsing. The two results fit the Algorithm and PublicOnly arguments of
// ReadRsaDsaDer; when nothing matches, both are left as the caller had them.
bool SniffDer(const TBytes& Data, TScAsymmetricAlgorithm& Algorithm, bool& PublicOnly) {
  struct TTry {
    int Template;
    TScAsymmetricAlgorithm Algorithm;
    bool Public;
  };
  // Order matters, since the first template that parses decides. The last entry reports a
  // SubjectPublicKeyInfo as a public EC key, the form ReadRsaDsaDer passes to ReadEcPublicInfo.
  static const TTry kTries[] = {{tRSAPrivateKey, aaRSA, false},       {tDSAPrivateKey, aaDSA, false},
                                {tDSAPublicValues, aaDSA, true},      {tRSAPublicKey, aaRSA, true},
                                {tECPrivateKey, aaEC, false},         {tSubjectPublicKeyInfo, aaEC, true}};
  for (const auto& t : kTries) {
    // A new codec for each attempt keeps remains of a failed parse out of the next one.
    TASN1Codec c;
    if (ParseDer(c, t.Template, Data)) {
      Algorithm = t.Algorithm;
      PublicOnly = t.Public;
      return true;
    }
  }
  return false;
}

// Tries the RSA forms first and DSA next. If none parses it returns without an error and without
// touching Key, so the caller can try another reader.
void ReadKeyInfo(TAsymmetricKey& Key, const TBytes& Data, bool PublicOnly) {
  TASN1Codec c;
  if (PublicOnly) {
    // The second parse runs only when the first fails, so c ends up holding whichever template
    // matched, and the names below work for both.
    if (ParseDer(c, tRSAKeyInfoPublic, Data) || ParseDer(c, tRSASubjectPublicKeyInfo, Data)) {
      Key.SetAlgorithm(aaRSA);
      TRSAData& r = Key.RSA();
      r = TRSAData();
      r.PubMod = PositiveElement(c, u"PubMod");
      r.PubExp = PositiveElement(c, u"PubExp");
      if (r.PubMod->IsNegativeOrZero() || r.PubExp->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
    } else if (ParseDer(c, tDSASubjectPublicKeyInfo, Data)) {
      Key.SetAlgorithm(aaDSA);
      TDSAData& d = Key.DSA();
      d = TDSAData();
      d.P = BigElement(c, u"P");
      d.Q = BigElement(c, u"Q");
      d.G = BigElement(c, u"G");
      d.Y = BigElement(c, u"Y");
      if (d.P->IsNegativeOrZero() || d.Q->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
    } else {
      return;
    }
  } else {
    if (ParseDer(c, tRSAPrivateKeyInfo, Data)) {
      Key.SetAlgorithm(aaRSA);
      ReadRsaPrivateNumbers(c, Key);
    } else if (ParseDer(c, tDSAPrivateKeyInfo, Data)) {
      Key.SetAlgorithm(aaDSA);
      TDSAData& d = Key.DSA();
      d.P = BigElement(c, u"P");
      d.Q = BigElement(c, u"Q");
      d.G = BigElement(c, u"G");
      d.X = BigElement(c, u"X");
      if (d.P->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
      // This form stores no Y, so it is derived from the other numbers. P is the modulus of that
      // computation and is therefore checked first.
      ComputeDSAPublic(Key);
    } else {
      return;
    }
  }
  Key.SetKeyReady();
}

void SetDsaFromCertificate(TAsymmetricKey& Key, const TBytes& PublicKeyBits, const TBytes& AlgorithmParameters) {
  TASN1Codec y, p;
  // A certificate keeps Y in the key bits and P, Q and G in the algorithm parameters, hence two
  // codecs. Both are parsed before Key is changed, so a parse failure leaves it as it was.
  if (!ParseDer(y, tDSAPublicValue, PublicKeyBits) || !ParseDer(p, tDSADomainParameters, AlgorithmParameters))
    TAsymmetricKey::RaiseBrokenKey();
  Key.SetAlgorithm(aaDSA);
  TDSAData& d = Key.DSA();
  d = TDSAData();
  d.Y = PositiveElement(y, u"Y");
  d.P = PositiveElement(p, u"P");
  d.Q = PositiveElement(p, u"Q");
  d.G = PositiveElement(p, u"G");
  if (d.P->IsNegativeOrZero() || d.Q->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
  Key.SetKeyReady();
}

}  // namespace jvo::keys
