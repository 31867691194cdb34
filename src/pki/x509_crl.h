// TCertificateRevocationList: one X.509 CRL (RFC 5280) kept as DER, with the
// questions revocation checking asks of it: does it cover a certificate, is
// the certificate on it and why, is the list itself properly issued and
// signed, and is one list the delta of another. The extension list and the
// revoked entries decode on first use under the item lock; a malformed one
// raises seWrongCertContext.
#pragma once

#include <memory>

#include "pki/x509_certificate.h"

namespace jvo {

class TRevokedCertificate : public TCloneableItem {
  JVO_CLASS(TRevokedCertificate, TCloneableItem)
 public:
  const String& SerialNumber() const { return FSerialNumber; }
  TDateTime RevocationDate() const { return FRevocationDate; }
  TCertificateExtensions& Extensions() { return FExtensions; }
  const TCertificateExtensions& Extensions() const { return FExtensions; }
  void SetSerialNumber(StringView Value) { FSerialNumber = String(Value); }
  void SetRevocationDate(TDateTime Value) { FRevocationDate = Value; }

  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 private:
  String FSerialNumber;
  TDateTime FRevocationDate = 0;
  TCertificateExtensions FExtensions;
};

class TRevokedCertificateList : public TCheckedObjectList {
  JVO_CLASS(TRevokedCertificateList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TRevokedCertificate::ClassInfo(); }
  TRevokedCertificate* GetItem(int Index) const {
    return static_cast<TRevokedCertificate*>(TCheckedObjectList::GetItem(Index));
  }
};

class TCertificateRevocationList : public TStorageItem {
  JVO_CLASS(TCertificateRevocationList, TStorageItem)
 public:
  // The most revoked entries a list may hold: a longer one is refused on
  // import (seWrongCRLContext naming the count), before it is decoded, so
  // that the memory and time a list from outside costs stay bounded.
  static constexpr size_t kMaxRevokedEntries = 100000;

  explicit TCertificateRevocationList(TStorageItemList* List = nullptr);
  ~TCertificateRevocationList() override;

  // ImportFrom: PEM ("X509 CRL", then "CRL") or DER; seWrongCRLContext when
  // the data is not a CRL.
  void ImportFrom(TStream& Stream, const String& Password = String());
  void ImportFromFile(const String& FileName, const String& Password = String());
  void ImportFromBytes(const TBytes& Data);
  // DownloadCrl: an HTTP GET of Url, imported into a new list named by
  // TCrlList::NameFromUrl(Url); the caller owns the result. Network and
  // HTTP failures come from the HTTP client unchanged.
  static std::unique_ptr<TCertificateRevocationList> DownloadCrl(const String& Url);
  void ExportTo(TStream& Stream, int Format);
  void ExportToFile(const String& FileName, int Format);
  bool Equals(TCertificateRevocationList* Other);

  int GetVersion();
  TBytes GetSignature();
  TSignatureAlgorithmIdentifier* GetSignatureAlgorithm();
  TDistinguishedName* GetIssuerName();
  String GetIssuer();
  TDateTime GetThisUpdate();
  // GetNextUpdate: 0 when absent.
  TDateTime GetNextUpdate();
  TCertificateExtensions* GetExtensions();
  TRevokedCertificateList* GetRevokedCertificates();

  bool CheckIssuer(TScCertificate* Certificate, const TDistributionPoint* Point);
  bool IsRevoked(TScCertificate* Certificate, TScCRLReason& Reason);
  void Verify(TScCertificate* Issuer, TScCertificateStatusSet& Status);
  bool IsDeltaFor(TCertificateRevocationList* Other);
  bool CheckSignature(TScCertificate* Issuer);
  TBytes GetRawData();

  void CheckReady();

 protected:
  void AssignData(const TStorageItem* Source) override;
  void ClearData() override;

 private:
  void Load(const TBytes& Der);

  std::unique_ptr<TASN1Codec> FCodec;
  TBytes FData;
  std::unique_ptr<TSignatureAlgorithmIdentifier> FSignatureAlgorithm;
  std::unique_ptr<TDistinguishedName> FIssuerName;
  std::unique_ptr<TCertificateExtensions> FExtensions;
  std::unique_ptr<TRevokedCertificateList> FRevokedCertificates;
};

}  // namespace jvo
