/*
 * Holds an algorithm OID with its encoded parameters and, for signatures, derives the hash and
 * padding they imply. Changes to the content first pass the read-only check, or lift it for
 * decoding, then store the new values and call the virtual AlgorithmChanged. The signature class
 * overrides that hook to look the OID up in a fixed table and refresh its derived fields, so
 * readers find them already worked out.
 */
#include "pki/x509_algorithm.h"

namespace jvo {

void TAlgorithmIdentifier::SetReadOnly(bool Flag) {
  FReadOnly = Flag;
  // The OID object carries its own flag, so both must switch together; Decode relies on this to
  // unlock the two at once.
  FAlgorithm.SetReadOnly(Flag);
}

void TAlgorithmIdentifier::CheckReadOnly() const {
  if (FReadOnly) RaiseScError(seChangingReadOnlyObject);
}

void TAlgorithmIdentifier::SetAlgorithm(const TOid* Algorithm) {
  CheckReadOnly();
  FAlgorithm.Assign(Algorithm);
  AlgorithmChanged();
}

void TAlgorithmIdentifier::SetParameters(const TBytes& Parameters) {
  CheckReadOnly();
  FParameters = Parameters;
  AlgorithmChanged();
}

void TAlgorithmIdentifier::SetRsaEncryption() {
  CheckReadOnly();
  FAlgorithm.SetValue(u"1.2.840.113549.1.1.1");
  // The two bytes are a DER NULL, the parameters that RSA keys carry.
  FParameters = TBytes{0x05, 0x00};
  AlgorithmChanged();
}

void TAlgorithmIdentifier::Clear() {
  CheckReadOnly();
  FAlgorithm.SetValue(u"");
  FParameters.clear();
  AlgorithmChanged();
}

void TAlgorithmIdentifier::Decode(TASN1Element* Element) {
  const bool wasReadOnly = FReadOnly;
  SetReadOnly(false);
  try {
    FAlgorithm.SetValue(Element->FindElement(u"Algorithm")->GetAsOID());
    TASN1Element* p = Element->FindElement(u"Parameters");
    // Keeps the header bytes too, so the parameters can be compared or decoded later as one whole
    // element.
    FParameters = p->GetIsEmpty() ? TBytes() : p->GetEncodedData();
    AlgorithmChanged();
  } catch (...) {
    // A failed decode must not leave a locked object writable.
    SetReadOnly(wasReadOnly);
    throw;
  }
  SetReadOnly(wasReadOnly);
}

TCloneableItem* TAlgorithmIdentifier::Clone() const {
  // The virtual NewInstance keeps the signature class when cloning. The read-only flag is not
  // copied, so a clone of a locked object can be changed.
  TAlgorithmIdentifier* r = NewInstance();
  try {
    r->Assign(this);
  } catch (...) {
    delete r;
    throw;
  }
  return r;
}

void TAlgorithmIdentifier::Assign(const TCloneableItem* Source) {
  // The class check must come first, as it is what makes the static_cast below valid.
  if (Source == nullptr || !IsClassByName(Source, TAlgorithmIdentifier::ClassInfo())) RaiseAssignError(Source, this);
  CheckReadOnly();
  if (Source == this) return;
  const auto* s = static_cast<const TAlgorithmIdentifier*>(Source);
  FAlgorithm.Assign(&s->FAlgorithm);
  FParameters = s->FParameters;
  // Derived values are recomputed, not copied, because Source may be a plain identifier that has
  // none.
  AlgorithmChanged();
}

namespace {

struct TSignatureRow {
  const char16_t* Oid;
  TScHashAlgorithm Hash;
  TScPaddingScheme Padding;
};

// haNone marks signatures without a separate hash step. The hash in the psPSS row is not the one
// reported, since PSS names its hash in the parameters.
constexpr TSignatureRow kSignatureRows[] = {
    {u"1.3.101.112", haNone, psNone},
    {u"1.3.101.110", haNone, psNone},
    {u"1.2.840.113549.1.1.5", haSHA1, psPKCS1},
    {u"1.2.840.10040.4.3", haSHA1, psNone},
    {u"1.2.840.10045.4.1", haSHA1, psNone},
    {u"1.2.840.113549.1.1.10", haSHA1, psPSS},
    {u"1.2.840.113549.1.1.11", haSHA2_256, psPKCS1},
    {u"2.16.840.1.101.3.4.3.2", haSHA2_256, psNone},
    {u"1.2.840.10045.4.3.2", haSHA2_256, psNone},
    {u"1.2.840.113549.1.1.14", haSHA2_224, psPKCS1},
    {u"2.16.840.1.101.3.4.3.1", haSHA2_224, psNone},
    {u"1.2.840.10045.4.3.1", haSHA2_224, psNone},
    {u"1.2.840.113549.1.1.13", haSHA2_512, psPKCS1},
    {u"1.2.840.10045.4.3.4", haSHA2_512, psNone},
    {u"1.2.840.113549.1.1.12", haSHA2_384, psPKCS1},
    {u"1.2.840.10045.4.3.3", haSHA2_384, psNone},
    {u"1.2.840.113549.1.1.4", haMD5, psPKCS1},
    {u"1.2.840.113549.1.1.3", haMD4, psPKCS1},
    {u"1.2.840.113549.1.1.2", haMD2, psPKCS1},
};

}  // namespace

void TSignatureAlgorithmIdentifier::AlgorithmChanged() {
  const TSignatureRow* row = nullptr;
  for (const TSignatureRow& r : kSignatureRows)
    if (FAlgorithm.Value() == r.Oid) {
      row = &r;
      break;
    }
  if (row == nullptr) RaiseScError(seUnknownHashAlgorithm);
  FHashAlgorithm = row->Hash;
  FPaddingScheme = row->Padding;
  if (FPaddingScheme == psPSS) {
    // PSS cannot be judged without parameters, so they must be in place before its OID is set
    // through SetAlgorithm.
    if (FParameters.empty()) RaiseScError(seInvalidInputArgs);
    TPssParameters p;
    p.Decode(FParameters);
    FPssParameters.Assign(&p);
  } else {
    // Resets what an earlier PSS algorithm may have left behind.
    TPssParameters defaults;
    FPssParameters.Assign(&defaults);
  }
}

void TSignatureAlgorithmIdentifier::GetSignatureParameters(const TSignatureAlgorithmIdentifier* Identifier,
                                                           TScHashAlgorithm& Hash, TScPaddingScheme& Padding) {
  Padding = Identifier->FPaddingScheme;
  // For example, a PSS identifier whose parameters name SHA-256 gives haSHA2_256, although its
  // table row says haSHA1.
  Hash = Padding == psPSS ? Identifier->FPssParameters.HashAlgorithm : Identifier->FHashAlgorithm;
}

}  // namespace jvo
