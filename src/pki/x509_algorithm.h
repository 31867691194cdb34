// X.509 AlgorithmIdentifier values. TSignatureAlgorithmIdentifier works out,
// whenever its OID or parameters change, which hash and which padding the
// signature of a certificate or revocation list uses (and for RSASSA-PSS the
// PSS parameters); signature checks read them through GetSignatureParameters.
#pragma once

#include "pki/asymmetric_key.h"
#include "pki/x509_name.h"

namespace jvo {

class TAlgorithmIdentifier : public TCloneableItem {
  JVO_CLASS(TAlgorithmIdentifier, TCloneableItem)
 public:
  TAlgorithmIdentifier() = default;
  ~TAlgorithmIdentifier() override = default;

  const TOid& Algorithm() const { return FAlgorithm; }
  // Parameters: the complete DER of the parameters (header included), empty
  // when absent.
  const TBytes& Parameters() const { return FParameters; }

  void SetReadOnly(bool Flag);
  bool ReadOnly() const { return FReadOnly; }
  void CheckReadOnly() const;
  void SetAlgorithm(const TOid* Algorithm);
  void SetParameters(const TBytes& Parameters);
  void SetRsaEncryption();
  void Clear();

  // Decode: from an element holding "Algorithm" and "Parameters"; the
  // read-only state is switched off for the decoding and restored after it.
  void Decode(TASN1Element* Element);

  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 protected:
  virtual TAlgorithmIdentifier* NewInstance() const { return new TAlgorithmIdentifier(); }
  virtual void AlgorithmChanged() {}

  TOid FAlgorithm;
  TBytes FParameters;
  bool FReadOnly = false;
};

class TSignatureAlgorithmIdentifier : public TAlgorithmIdentifier {
  JVO_CLASS(TSignatureAlgorithmIdentifier, TAlgorithmIdentifier)
 public:
  TScHashAlgorithm HashAlgorithm() const { return FHashAlgorithm; }
  TScPaddingScheme PaddingScheme() const { return FPaddingScheme; }
  const TPssParameters& PssParameters() const { return FPssParameters; }
  // GetSignatureParameters: the padding, and the hash that counts (the PSS
  // parameters' hash for RSASSA-PSS).
  static void GetSignatureParameters(const TSignatureAlgorithmIdentifier* Identifier, TScHashAlgorithm& Hash,
                                     TScPaddingScheme& Padding);

 protected:
  TAlgorithmIdentifier* NewInstance() const override { return new TSignatureAlgorithmIdentifier(); }
  // AlgorithmChanged: seUnknownHashAlgorithm for an OID outside the table
  // (hash and padding then stay as they were).
  void AlgorithmChanged() override;

 private:
  TScHashAlgorithm FHashAlgorithm = haNone;
  TScPaddingScheme FPaddingScheme = psPKCS1;
  TPssParameters FPssParameters;
};

class TAlgorithmIdentifierList : public TCheckedObjectList {
  JVO_CLASS(TAlgorithmIdentifierList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TAlgorithmIdentifier::ClassInfo(); }
  TAlgorithmIdentifier* GetItem(int Index) const {
    return static_cast<TAlgorithmIdentifier*>(TCheckedObjectList::GetItem(Index));
  }
};

}  // namespace jvo
