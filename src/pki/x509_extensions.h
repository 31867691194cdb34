// Certificate, revocation-list and revocation-entry extensions. The base
// class keeps the OID, the critical flag and the DER of the value; a class
// per known extension decodes that value into fields when it is constructed
// (a value that does not match raises seWrongCertContext). The list's factory
// picks the class by OID alone; an OID it does not know stays a plain
// TCertificateExtension with its value undecoded.
//
// A known extension whose value does not decode fails the whole list (and so
// the certificate or revocation list that holds it) with seWrongCertContext
// naming the OID: dropping it silently would let a malformed critical
// extension, or a malformed constraint, pass unseen.
#pragma once

#include <memory>
#include <vector>

#include "pki/x509_name.h"

namespace jvo {

class TCertificateExtension : public TCloneableItem {
  JVO_CLASS(TCertificateExtension, TCloneableItem)
 public:
  TCertificateExtension(StringView Oid, bool Critical, const TBytes& RawValue);

  const TOid& Oid() const { return FOid; }
  bool Critical() const { return FCritical; }
  const TBytes& RawValue() const { return FRawValue; }
  // ToString: the raw value as lower-case hexadecimal digits.
  virtual String ToString() const;

  TCloneableItem* Clone() const override;
  // Assign: any extension; its value is decoded with this class's decoder.
  void Assign(const TCloneableItem* Source) override;

 protected:
  // Does nothing here, so an extension of the base class keeps only its raw bytes. An override
  // cannot be reached by a virtual call from the base constructor, since the derived part does not
  // exist yet; for that reason the macro below has each subclass constructor call its own
  // Cls::DecodeValue once the parent and the fields are built.
  virtual void DecodeValue(const TBytes& RawValue) { (void)RawValue; }
  // ParseValue: the codec parsed with the template; seWrongCertContext when
  // the value does not match.
  static void ParseValue(TASN1Codec& Codec, int Template, const TBytes& RawValue);

  TOid FOid;
  bool FCritical;
  // Kept beside the decoded fields because the macro's Clone passes these bytes to the constructor
  // again. A copy is therefore decoded afresh and not copied field by field, so a field that
  // DecodeValue does not set will not reach a clone.
  TBytes FRawValue;
};

// Each subclass declares its constructor (which decodes) and Clone.
#define JVO_X509_EXTENSION(Cls, Parent)                                               \
  JVO_CLASS(Cls, Parent)                                                              \
 public:                                                                              \
  Cls(StringView Oid, bool Critical, const TBytes& RawValue) : Parent(Oid, Critical, RawValue) { \
    Cls::DecodeValue(RawValue);                                                       \
  }                                                                                   \
  TCloneableItem* Clone() const override { return new Cls(FOid.Value(), FCritical, FRawValue); } \
                                                                                      \
 private:

// The values are bit positions, not masks, numbered like the bits of the KeyUsage BIT STRING.
// Position 8 does not fit in a byte, so the set type below is 16 bits wide.
enum TScKeyUsageFlag : uint8_t {
  kuDigitalSignature = 0,
  kuNonRepudiation = 1,
  kuKeyEncipherment = 2,
  kuDataEncipherment = 3,
  kuKeyAgreement = 4,
  kuKeyCertSign = 5,
  kuCrlSign = 6,
  kuEncipherOnly = 7,
  kuDecipherOnly = 8,
};
using TScKeyUsageFlags = uint16_t;
// Turns a position into its mask: kuKeyCertSign (5) gives 0x20 and kuDecipherOnly (8) gives 0x100.
// Combine masks with |, never the enum values themselves.
constexpr TScKeyUsageFlags KeyUsageBit(TScKeyUsageFlag f) { return static_cast<TScKeyUsageFlags>(1u << f); }

class TBasicConstraintsExtension : public TCertificateExtension {
  // The macro ends in a private section, so a class with accessors has to reopen public after it.
  JVO_X509_EXTENSION(TBasicConstraintsExtension, TCertificateExtension)
 public:
  bool CA() const { return FCA; }
  bool HasPathLenConstraint() const { return FHasPathLenConstraint; }
  // Meaningful only when HasPathLenConstraint is true. Zero is a real limit, allowing no further
  // intermediate CA below this one, and it is also the initial value of the field, so the number
  // alone cannot tell "limit 0" from "no limit".
  int32_t PathLenConstraint() const { return FPathLenConstraint; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  // These initial values are set before the constructor body runs the decoder, so they stand for
  // whatever the decoder does not assign. False is also the standard's default for a CA flag that
  // is left out.
  bool FCA = false;
  bool FHasPathLenConstraint = false;
  int32_t FPathLenConstraint = 0;
};

class TKeyUsageExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TKeyUsageExtension, TCertificateExtension)
 public:
  TScKeyUsageFlags KeyUsage() const { return FKeyUsage; }
  // Tests one bit of the set: with FKeyUsage 0x60 (kuKeyCertSign and kuCrlSign), Has(kuCrlSign)
  // masks with 0x40 and is true, while Has(kuDigitalSignature) masks with 0x01 and is false.
  bool Has(TScKeyUsageFlag f) const { return (FKeyUsage & KeyUsageBit(f)) != 0; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TScKeyUsageFlags FKeyUsage = 0;
};

class TExtendedKeyUsageExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TExtendedKeyUsageExtension, TCertificateExtension)
 public:
  // Holds the purposes as OIDs, not as a flag set like KeyUsage, because the standard lets anyone
  // define further purposes. A caller has to search the list for the one it needs.
  const TOidList& KeyPurposes() const { return FKeyPurposes; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TOidList FKeyPurposes;
};

class TSubjectKeyIdentifierExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TSubjectKeyIdentifierExtension, TCertificateExtension)
 public:
  const String& KeyIdentifier() const { return FKeyIdentifier; }
  String ToString() const override { return FKeyIdentifier; }

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  String FKeyIdentifier;
};

// Each of the three parts is optional in the standard, so a caller must be ready for one that was
// not sent before it matches an issuer on it. Issuer and serial number identify a certificate only
// as a pair.
class TAuthorityKeyIdentifierExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TAuthorityKeyIdentifierExtension, TCertificateExtension)
 public:
  const String& KeyIdentifier() const { return FKeyIdentifier; }
  const String& SerialNumber() const { return FSerialNumber; }
  const TGeneralNames& CertIssuer() const { return FCertIssuer; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  String FKeyIdentifier;
  String FSerialNumber;
  TGeneralNames FCertIssuer;
};

// Made of plain strings, so the vector in TPolicyInformation copies it member by member and it
// needs no Clone or Assign of its own.
struct TPolicyQualifierInfo {
  String QualifierId;
  String CpsUri;
  String Organization;
  String ExplicitText;
};

class TPolicyInformation : public TCloneableItem {
  JVO_CLASS(TPolicyInformation, TCloneableItem)
 public:
  String PolicyIdentifier;
  // Held by value, unlike the items of the object lists in this header. Adding an entry may move
  // the others, so do not keep a pointer to one across a change.
  std::vector<TPolicyQualifierInfo> Qualifiers;
  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;
};

class TPolicyInformationList : public TCheckedObjectList {
  JVO_CLASS(TPolicyInformationList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TPolicyInformation::ClassInfo(); }
  // The cast is unchecked and relies on the list holding only objects of the class GetItemClass
  // names. The two have to be changed together; the same holds for the other typed lists below.
  TPolicyInformation* GetItem(int Index) const {
    return static_cast<TPolicyInformation*>(TCheckedObjectList::GetItem(Index));
  }
};

class TCertificatePoliciesExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TCertificatePoliciesExtension, TCertificateExtension)
 public:
  const TPolicyInformationList& Policies() const { return FPolicies; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TPolicyInformationList FPolicies;
};

// The pair has no setters: after construction only Assign replaces the two OIDs. The direction
// matters, because the first OID belongs to the issuer's policy domain and the second to the
// subject's, and swapping them maps the wrong way.
class TPolicyMapping : public TCloneableItem {
  JVO_CLASS(TPolicyMapping, TCloneableItem)
 public:
  TPolicyMapping() = default;
  TPolicyMapping(StringView IssuerOid, StringView SubjectOid) : FIssuerDomainPolicy(IssuerOid), FSubjectDomainPolicy(SubjectOid) {}
  const TOid& IssuerDomainPolicy() const { return FIssuerDomainPolicy; }
  const TOid& SubjectDomainPolicy() const { return FSubjectDomainPolicy; }
  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 private:
  TOid FIssuerDomainPolicy;
  TOid FSubjectDomainPolicy;
};

class TPolicyMappingList : public TCheckedObjectList {
  JVO_CLASS(TPolicyMappingList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TPolicyMapping::ClassInfo(); }
  TPolicyMapping* GetItem(int Index) const { return static_cast<TPolicyMapping*>(TCheckedObjectList::GetItem(Index)); }
};

class TPolicyMappingsExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TPolicyMappingsExtension, TCertificateExtension)
 public:
  const TPolicyMappingList& PolicyMappings() const { return FPolicyMappings; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TPolicyMappingList FPolicyMappings;
};

// Holds the decoder and the field for extensions whose value is a GeneralNames list. The
// alternative-name classes below add only their own class identity.
class TGeneralNamesExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TGeneralNamesExtension, TCertificateExtension)
 public:
  const TGeneralNames& Names() const { return FNames; }
  String ToString() const override { return FNames.ToString(); }

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TGeneralNames FNames;
};

// For an object of this class the inherited decoder runs twice, first from the parent's
// constructor and then from this one. TGeneralNames::Decode appends, so the decoder must empty
// FNames before it fills it, or every name would be held twice. TIssuerAltNameExtension is built
// the same way.
class TSubjectAltNameExtension : public TGeneralNamesExtension {
  JVO_X509_EXTENSION(TSubjectAltNameExtension, TGeneralNamesExtension)
};

class TIssuerAltNameExtension : public TGeneralNamesExtension {
  JVO_X509_EXTENSION(TIssuerAltNameExtension, TGeneralNamesExtension)
};

class TSubjectDirectoryAttributesExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TSubjectDirectoryAttributesExtension, TCertificateExtension)
 public:
  const TX509AttributeList& Attributes() const { return FAttributes; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TX509AttributeList FAttributes;
};

// The non-const accessors return references to the members, so code that builds an entry can fill
// the OID and the location in place. A reader that reaches the entry through a const reference
// gets the const pair.
class TAccessDescription : public TCloneableItem {
  JVO_CLASS(TAccessDescription, TCloneableItem)
 public:
  const TOid& AccessMethod() const { return FAccessMethod; }
  TOid& AccessMethod() { return FAccessMethod; }
  const TGeneralName& AccessLocation() const { return FAccessLocation; }
  TGeneralName& AccessLocation() { return FAccessLocation; }
  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 private:
  TOid FAccessMethod;
  TGeneralName FAccessLocation;
};

class TAccessDescriptionList : public TCheckedObjectList {
  JVO_CLASS(TAccessDescriptionList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TAccessDescription::ClassInfo(); }
  TAccessDescription* GetItem(int Index) const {
    return static_cast<TAccessDescription*>(TCheckedObjectList::GetItem(Index));
  }
};

class TAuthorityInfoAccessExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TAuthorityInfoAccessExtension, TCertificateExtension)
 public:
  const TAccessDescriptionList& AccessDescriptions() const { return FAccessDescriptions; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TAccessDescriptionList FAccessDescriptions;
};

// Has the same shape as TAuthorityInfoAccessExtension but is a class of its own, not a descendant,
// so that a lookup by class tells the two apart.
class TSubjectInfoAccessExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TSubjectInfoAccessExtension, TCertificateExtension)
 public:
  const TAccessDescriptionList& AccessDescriptions() const { return FAccessDescriptions; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TAccessDescriptionList FAccessDescriptions;
};

// ---- revocation-list extensions and distribution points ----------------------

enum TScCRLReason : uint8_t {
  // These are positions in a reason mask and not the reason codes of a revocation entry. The first
  // eight equal the ReasonFlags bit minus one: keyCompromise is bit 1 and stands here as 0,
  // aACompromise is bit 8 and stands as 7. An entry's code needs translating and must not be cast:
  // certificateHold is code 6 in the standard but 5 here.
  crKeyCompromise = 0,
  crCACompromise = 1,
  crAffiliationChanged = 2,
  crSuperseded = 3,
  crCessationOfOperation = 4,
  crCertificateHold = 5,
  crPrivilegeWithdrawn = 6,
  crAACompromise = 7,
  // This value and the next have no bit in the standard's ReasonFlags; they are needed for the
  // reason of a single revocation entry.
  crRemoveFromCRL = 8,
  crUnspecified = 9,
};
using TScCRLReasons = uint16_t;
// Gives the mask of one reason: crCertificateHold (5) becomes 0x20. The highest, crUnspecified
// (9), becomes 0x200, which is why the set type has 16 bits.
constexpr TScCRLReasons CRLReasonBit(TScCRLReason r) { return static_cast<TScCRLReasons>(1u << r); }
String CRLReasonText(TScCRLReason Reason);

class TDistributionPoint : public TCloneableItem {
  JVO_CLASS(TDistributionPoint, TCloneableItem)
 public:
  TGeneralNames& DistributionPointName() { return FDistributionPointName; }
  const TGeneralNames& DistributionPointName() const { return FDistributionPointName; }
  TScCRLReasons Reasons() const { return FReasons; }
  void SetReasons(TScCRLReasons Value) { FReasons = Value; }
  TGeneralNames& CRLIssuer() { return FCRLIssuer; }
  const TGeneralNames& CRLIssuer() const { return FCRLIssuer; }

  // DecodeReasons: ReasonFlags bits 1 to 8 of a BIT STRING element.
  static TScCRLReasons DecodeReasons(TASN1Element* Element);
  // Takes a mask built from CRLReasonBit values; a single TScCRLReason goes to CRLReasonText
  // instead.
  static String ReasonsToString(TScCRLReasons Reasons);
  // DecodeName: the full name or the name relative to the CRL issuer of a
  // "DistributionPoint" element, appended to Names.
  static void DecodeName(TASN1Element* Element, TGeneralNames& Names);

  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 private:
  TGeneralNames FDistributionPointName;
  // Zero means that no reason bit is stored. In the standard a point that leaves its reasons out
  // covers all reasons, so do not read zero as a point that covers none.
  TScCRLReasons FReasons = 0;
  // In the standard this is present when someone other than the certificate's issuer signs the
  // revocation list.
  TGeneralNames FCRLIssuer;
};

class TDistributionPointList : public TCheckedObjectList {
  JVO_CLASS(TDistributionPointList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TDistributionPoint::ClassInfo(); }
  TDistributionPoint* GetItem(int Index) const {
    return static_cast<TDistributionPoint*>(TCheckedObjectList::GetItem(Index));
  }
};

class TCrlDistributionPointsExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TCrlDistributionPointsExtension, TCertificateExtension)
 public:
  const TDistributionPointList& DistributionPoints() const { return FDistributionPoints; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TDistributionPointList FDistributionPoints;
};

// The class differs from its parent only in identity, and FindByClass matches the exact class, so
// a search for TCrlDistributionPointsExtension does not return this one. As with the alternative
// names, the decoder runs once per constructor level and must replace the list, not add to it.
class TFreshestCrlExtension : public TCrlDistributionPointsExtension {
  JVO_X509_EXTENSION(TFreshestCrlExtension, TCrlDistributionPointsExtension)
};

class TCrlNumberExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TCrlNumberExtension, TCertificateExtension)
 public:
  const String& CrlNumber() const { return FCrlNumber; }
  String ToString() const override { return u"CRL Number: " + FCrlNumber; }

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  // Held as text because the standard allows numbers of up to 20 bytes, too long for a built-in
  // integer. Plain text order is not numeric order ("10" sorts before "9"), so compare lengths or
  // convert before deciding which list is newer.
  String FCrlNumber;
};

// The number is that of the base list the delta builds on, not the delta's own, which is carried
// by the CRL number extension.
class TDeltaCrlIndicatorExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TDeltaCrlIndicatorExtension, TCertificateExtension)
 public:
  const String& CrlNumber() const { return FCrlNumber; }
  String ToString() const override { return u"Base CRL Number: " + FCrlNumber; }

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  String FCrlNumber;
};

class TIssuingDistributionPointExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TIssuingDistributionPointExtension, TCertificateExtension)
 public:
  const TGeneralNames& DistributionPointName() const { return FDistributionPointName; }
  TScCRLReasons OnlySomeReasons() const { return FOnlySomeReasons; }
  bool IndirectCRL() const { return FIndirectCRL; }
  bool OnlyContainsUserCerts() const { return FOnlyContainsUserCerts; }
  bool OnlyContainsCACerts() const { return FOnlyContainsCACerts; }
  bool OnlyContainsAttributeCerts() const { return FOnlyContainsAttributeCerts; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TGeneralNames FDistributionPointName;
  // Zero stands for no restriction by reason, as for TDistributionPoint; the flags after it start
  // as false, which is the standard's default for each when it is absent.
  TScCRLReasons FOnlySomeReasons = 0;
  bool FIndirectCRL = false;
  bool FOnlyContainsUserCerts = false;
  bool FOnlyContainsCACerts = false;
  bool FOnlyContainsAttributeCerts = false;
};

class TCrlReasonExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TCrlReasonExtension, TCertificateExtension)
 public:
  TScCRLReason Reason() const { return FReason; }
  String ToString() const override { return u"CRL Reason: " + CRLReasonText(FReason); }

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  // The initial value has to be written out: crUnspecified is 9, and a zeroed field would read as
  // crKeyCompromise.
  TScCRLReason FReason = crUnspecified;
};

class TInvalidityDateExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TInvalidityDateExtension, TCertificateExtension)
 public:
  TDateTime InvalidityDate() const { return FInvalidityDate; }
  String ToString() const override;

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TDateTime FInvalidityDate = 0;
};

// In the standard this applies to the entry that carries it and to the entries after it, up to the
// next one that has the extension. Code that looks at one entry alone cannot tell its certificate
// issuer from this object.
class TCertificateIssuerExtension : public TCertificateExtension {
  JVO_X509_EXTENSION(TCertificateIssuerExtension, TCertificateExtension)
 public:
  const TGeneralNames& CertificateIssuer() const { return FCertificateIssuer; }
  String ToString() const override { return u"Certificate Issuer: \r\n" + FCertificateIssuer.ToString(); }

 protected:
  void DecodeValue(const TBytes& RawValue) override;

 private:
  TGeneralNames FCertificateIssuer;
};

// TCertificateExtensions: the extension list of a certificate, revocation
// list or revocation entry.
class TCertificateExtensions : public TCheckedObjectList {
  JVO_CLASS(TCertificateExtensions, TCheckedObjectList)
 public:
  // Names the base class, so the one list can hold extensions of all the classes above as well as
  // undecoded ones.
  const TClassInfo* GetItemClass() const override { return TCertificateExtension::ClassInfo(); }
  TCertificateExtension* GetItem(int Index) const {
    return static_cast<TCertificateExtension*>(TCheckedObjectList::GetItem(Index));
  }
  // FindByClass: the first item of exactly that class (not a descendant).
  TCertificateExtension* FindByClass(const TClassInfo* Cls) const;
  // Typed form of FindByClass. The static_cast is valid because the match is on exactly T's class,
  // and a null pointer stays null through it. Since descendants do not match,
  // Find<TGeneralNamesExtension>() does not return a TSubjectAltNameExtension; ask for the
  // concrete class.
  template <class T>
  T* Find() const {
    return static_cast<T*>(FindByClass(T::ClassInfo()));
  }
  // Decode: the factory over an Extensions element (absent: empty list).
  void Decode(TASN1Element* Element);
  // CreateExtension: the object of the OID's class (seWrongCertContext for a
  // known OID whose value does not decode).
  static TCertificateExtension* CreateExtension(StringView Oid, bool Critical, const TBytes& RawValue);
};

}  // namespace jvo
