/*
 * Turns the raw DER values of X.509 extensions into typed objects and those objects into readable
 * text. Control enters at TCertificateExtensions::Decode, which reads the OID, critical flag and
 * value bytes of each entry and passes them to CreateExtension, where a table keyed by OID chooses
 * the class. Each class's DecodeValue parses the bytes against an ASN.1 template with a codec
 * local to the call, then copies what it needs into its own fields, from which the text is later
 * built without parsing again. A value that does not fit its template raises seWrongCertContext.
 * The raw bytes stay in the base class, so Assign can rebuild an object from them.
 */
#include "pki/x509_extensions.h"

#include "pki/asn1_templates.h"
#include "pki/key_formats.h"
#include "pki/oid_registry.h"
#include "pki/x509_io.h"

namespace jvo {

namespace {

// This is a bare pointer, and two char16_t pointers cannot be added, so an expression that would
// start with a literal followed by kCrLf wraps the literal in String first.
constexpr const char16_t* kCrLf = u"\r\n";

// TextOf: the element's text; empty for an absent element.
String TextOf(TASN1Element* e) {
  if (e == nullptr || e->GetIsEmpty()) return String();
  return e->GetAsString();
}

String BoolText(bool b) { return b ? u"True" : u"False"; }

// BitBytes: the bits of a BIT STRING element (the codec drops the
// unused-bits byte); empty for an absent element.
TBytes BitBytes(TASN1Element* e) {
  if (e == nullptr || e->GetIsEmpty()) return TBytes();
  return e->GetAsBytes();
}

// Falls back to the dotted OID when the registry has no name for it, so the printed text still
// identifies the object.
String OidNameOrValue(StringView oid) {
  String n = OidToName(oid);
  return n.empty() ? String(oid) : n;
}

}  // namespace

// ---- base ----------------------------------------------------------------------------

TCertificateExtension::TCertificateExtension(StringView Oid, bool Critical, const TBytes& RawValue)
    : FOid(Oid), FCritical(Critical), FRawValue(RawValue) {}

// Hex of the undecoded value, which is what an extension whose OID has no row in kExtensionRows
// shows.
String TCertificateExtension::ToString() const { return BytesToHex(FRawValue); }

TCloneableItem* TCertificateExtension::Clone() const {
  return new TCertificateExtension(FOid.Value(), FCritical, FRawValue);
}

// Copies the three inputs an extension is built from and decodes again, so a derived class needs
// no copying code for its decoded fields. A null source or one that is not an extension ends in
// RaiseAssignError, and assigning an object to itself changes nothing.
void TCertificateExtension::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TCertificateExtension::ClassInfo())) RaiseAssignError(Source, this);
  if (Source == this) return;
  const auto* s = static_cast<const TCertificateExtension*>(Source);
  FOid.Assign(&s->FOid);
  FCritical = s->FCritical;
  FRawValue = s->FRawValue;
  // Has to come after FOid is set: the basic constraints and authority key identifier classes
  // choose their template by the OID.
  DecodeValue(FRawValue);
}

// Common entry for the DecodeValue methods: an empty value is refused before the parser sees it,
// and a value that does not match Template raises the same error. After it returns, the codec's
// elements can be looked up by their template names.
void TCertificateExtension::ParseValue(TASN1Codec& Codec, int Template, const TBytes& RawValue) {
  if (RawValue.empty() || !keys::ParseDer(Codec, Template, RawValue)) RaiseScError(seWrongCertContext);
}

// ---- basic constraints, key usage, key purposes, key identifiers ----------------

void TBasicConstraintsExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  const bool current = FOid.Value() == u"2.5.29.19";
  ParseValue(c, current ? tBasicConstraints : tBasicConstraintsOld, RawValue);
  if (current) {
    TASN1Element* ca = c.GetElement(u"CA");
    // The BOOLEAN defaults to false and DER leaves a default out, so an absent element means the
    // subject is not a CA.
    FCA = !ca->GetIsEmpty() && ca->GetAsBoolean();
  } else {
    TBytes bits = BitBytes(c.GetElement(u"SubjectType"));
    // The first bit of a BIT STRING is the top bit of its first byte: 0x80 gives a CA, while 0x40,
    // where only the second bit is set, gives an end entity.
    FCA = !bits.empty() && (bits[0] & 0x80) != 0;
  }
  TASN1Element* len = c.GetElement(u"Len");
  // Absence is kept apart from zero because they mean opposite things: no constraint leaves the
  // chain length open, while 0 allows no further intermediate CA below this one.
  FHasPathLenConstraint = !len->GetIsEmpty();
  FPathLenConstraint = 0;
  if (FHasPathLenConstraint) {
    // A path length outside 0..2^31-1 cannot be honoured: refuse it rather
    // than read it as another number (the codec reads INTEGER content as
    // unsigned, so a negative one would turn large).
    const TBytes raw = len->GetAsBytes();
    // Tests the sign bit of the DER content: FF, which is -1, is refused here, while 00 FF is 255
    // and passes because DER puts a zero byte before a positive number whose top bit is set.
    if (raw.empty() || (raw[0] & 0x80) != 0) RaiseScError(seWrongCertContext);
    const int64_t v = len->GetAsInteger();
    // The sign test alone does not bound the size: 00 80 00 00 00 has a clear top bit but is
    // 2147483648, one more than the field can hold.
    if (v > INT32_MAX) RaiseScError(seWrongCertContext);
    FPathLenConstraint = static_cast<int32_t>(v);
  }
}

String TBasicConstraintsExtension::ToString() const {
  return String(u"Subject Type=") + (FCA ? u"CA" : u"End Entity") + u"; Path Length Constraint=" +
         (FHasPathLenConstraint ? IntToStr(FPathLenConstraint) : String(u"None"));
}

void TKeyUsageExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tKeyUsage, RawValue);
  TBytes bits = BitBytes(c.GetElement(u"Data"));
  FKeyUsage = 0;
  // The BIT STRING counts from the top bit down and the flags from the lowest bit up, so the order
  // is reversed. For example 0x06 has the bits for i = 5 and i = 6 set and gives flags 0x60,
  // printed as "Certificate Signing, CRL Signing". An empty string leaves the flags at 0.
  if (!bits.empty())
    for (int i = 0; i < 8; ++i)
      if (bits[0] & (0x80 >> i)) FKeyUsage |= static_cast<TScKeyUsageFlags>(1u << i);
  // Decipher only is the ninth bit and so falls in a second byte, which DER omits when that bit is
  // clear; hence the size check.
  if (bits.size() >= 2 && (bits[1] & 0x80)) FKeyUsage |= KeyUsageBit(kuDecipherOnly);
}

String TKeyUsageExtension::ToString() const {
  // Indexed by flag bit number, so the order of the texts must follow the bits that DecodeValue
  // sets.
  static constexpr const char16_t* kTexts[] = {u"Digital Signature", u"Non-Repudiation",  u"Key Encipherment",
                                                u"Data Encipherment", u"Key Agreement",    u"Certificate Signing",
                                                u"CRL Signing",       u"Encipher Only",    u"Decipher Only"};
  String r;
  for (int i = 0; i < 9; ++i)
    if (FKeyUsage & (1u << i)) {
      if (!r.empty()) r += u", ";
      r += kTexts[i];
    }
  return r;
}

void TExtendedKeyUsageExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tExtKeyUsage, RawValue);
  // Lists are cleared before filling because Assign can run the decoding on an object that already
  // holds entries; without this the old ones would remain beside the new.
  FKeyPurposes.Clear();
  TASN1Element* usage = c.GetElement(u"Usage");
  for (int i = 0; i < usage->GetItemCount(); ++i)
    FKeyPurposes.Add(new TOid(usage->GetItem(i)->FindElement(u"ID")->GetAsOID()));
}

String TExtendedKeyUsageExtension::ToString() const {
  String r;
  for (int i = 0; i < FKeyPurposes.GetCount(); ++i) {
    if (i > 0) r += u", ";
    r += FKeyPurposes.GetItem(i)->GetDisplayName() + u" (" + FKeyPurposes.GetItem(i)->Value() + u")";
  }
  return r;
}

void TSubjectKeyIdentifierExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tSubjectKeyIdentifier, RawValue);
  // Stored as hex from BytesToHex, the same form the authority key identifier uses, so the two can
  // be compared as strings when matching a certificate to its issuer.
  FKeyIdentifier = BytesToHex(c.GetElement(u"Data")->GetAsBytes());
}

void TAuthorityKeyIdentifierExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  const bool current = FOid.Value() == u"2.5.29.35";
  ParseValue(c, current ? tAuthorityKeyIdentifier : tAuthorityKeyIdentifierOld, RawValue);
  TASN1Element* id = c.GetElement(u"KeyID");
  // The key identifier, issuer and serial number are each optional, and an absent identifier or
  // serial becomes an empty string. A caller has to check for that before matching on it.
  FKeyIdentifier = id->GetIsEmpty() ? String() : BytesToHex(id->GetAsBytes());
  FSerialNumber = TextOf(c.GetElement(u"SerialNumber"));
  FCertIssuer.Clear();
  TASN1Element* issuer = c.GetElement(u"Issuer");
  if (current) {
    FCertIssuer.Decode(issuer);
  } else if (!issuer->GetIsEmpty()) {
    for (int i = 0; i < issuer->GetItemCount(); ++i) {
      auto* n = new TGeneralName();
      // Added to the list before it is filled, so if the decoding below throws, the object is
      // already held by the list. The other decoding loops that create an object and then fill it
      // keep the same order.
      FCertIssuer.Add(n);
      n->DirectoryName().Decode(issuer->GetItem(i)->FindElement(u"DirectoryName"));
      // The name is filled through DirectoryName() and not through TGeneralName's own Decode, so
      // its text value has to be set separately.
      n->SetValue(n->DirectoryName().ToString());
    }
  }
}

// The KeyID label is printed even when the identifier is empty; the issuer and serial number parts
// appear only when they hold something.
String TAuthorityKeyIdentifierExtension::ToString() const {
  String r = u"KeyID=" + FKeyIdentifier;
  if (FCertIssuer.GetCount() > 0) r += String(u"; ") + kCrLf + u"Certificate Issuer: " + kCrLf + FCertIssuer.ToString();
  if (!FSerialNumber.empty()) r += String(u"; ") + kCrLf + u"Certificate SerialNumber=" + FSerialNumber;
  return r;
}

// ---- policies ---------------------------------------------------------------------------

TCloneableItem* TPolicyInformation::Clone() const {
  auto* r = new TPolicyInformation();
  r->Assign(this);
  return r;
}

void TPolicyInformation::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TPolicyInformation::ClassInfo())) RaiseAssignError(Source, this);
  const auto* s = static_cast<const TPolicyInformation*>(Source);
  PolicyIdentifier = s->PolicyIdentifier;
  Qualifiers = s->Qualifiers;
}

void TCertificatePoliciesExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tCertificatePolicies, RawValue);
  FPolicies.Clear();
  TASN1Element* policies = c.GetElement(u"Policies");
  for (int i = 0; i < policies->GetItemCount(); ++i) {
    TASN1Element* item = policies->GetItem(i);
    auto* p = new TPolicyInformation();
    FPolicies.Add(p);
    p->PolicyIdentifier = item->FindElement(u"Identifier")->GetAsOID();
    TASN1Element* qualifiers = item->FindElement(u"Qualifiers");
    // Qualifiers are optional; a policy without them stays in the list with an empty qualifier
    // vector.
    if (qualifiers->GetIsEmpty()) continue;
    for (int j = 0; j < qualifiers->GetItemCount(); ++j) {
      TASN1Element* qi = qualifiers->GetItem(j);
      TPolicyQualifierInfo q;
      q.QualifierId = qi->FindElement(u"QualifierId")->GetAsOID();
      TASN1Element* v = qi->FindElement(u"Qualifier");
      // Two qualifier types are understood: 1.3.6.1.5.5.7.2.1, a CPS URI, and 1.3.6.1.5.5.7.2.2, a
      // user notice. ToString tests the same two OIDs, so a new type has to be added in both
      // places.
      if (q.QualifierId == u"1.3.6.1.5.5.7.2.1") {
        // The qualifier's element name tells which alternative the parser matched. It has to agree
        // with the OID, so a CPS OID followed by a user notice structure is refused instead of
        // being read as a URI.
        if (!SameText(v->Name(), u"CPSuri")) RaiseScError(seWrongCertContext);
        q.CpsUri = v->GetAsString();
      } else if (q.QualifierId == u"1.3.6.1.5.5.7.2.2") {
        if (!SameText(v->Name(), u"UserNotice")) RaiseScError(seWrongCertContext);
        // Both parts of a user notice are optional and an absent one becomes an empty string.
        q.Organization = TextOf(v->FindElement(u"Organization"));
        q.ExplicitText = TextOf(v->FindElement(u"ExplicitText"));
      } else {
        // An unknown qualifier type fails the whole extension; it is not skipped.
        RaiseScError(seWrongCertContext);
      }
      p->Qualifiers.push_back(std::move(q));
    }
  }
}

String TCertificatePoliciesExtension::ToString() const {
  String r;
  for (int i = 0; i < FPolicies.GetCount(); ++i) {
    const TPolicyInformation* p = FPolicies.GetItem(i);
    const String n = IntToStr(i + 1);
    if (i > 0) r += String(u"; ") + kCrLf;
    r += u"[" + n + u"]Certificate Policy: " + kCrLf + u"Policy Identifier=" + OidNameOrValue(p->PolicyIdentifier);
    for (size_t j = 0; j < p->Qualifiers.size(); ++j) {
      const TPolicyQualifierInfo& q = p->Qualifiers[j];
      // Qualifiers are numbered within their policy, both counts starting at 1: the second
      // qualifier of the first policy is headed "[1,2]Policy Qualifier Info: ".
      r += String(u"; ") + kCrLf + u"[" + n + u"," + IntToStr(static_cast<int64_t>(j + 1)) +
           u"]Policy Qualifier Info: " + kCrLf + u"Policy Qualifier Id=" + OidNameOrValue(q.QualifierId) +
           u"; Qualifier: ";
      if (q.QualifierId == u"1.3.6.1.5.5.7.2.1") {
        r += q.CpsUri;
      } else if (q.QualifierId == u"1.3.6.1.5.5.7.2.2") {
        if (!q.Organization.empty()) r += u"Organization=" + q.Organization + u"; ";
        r += u"Explicit Text=" + q.ExplicitText;
      }
    }
  }
  return r;
}

TCloneableItem* TPolicyMapping::Clone() const {
  auto* r = new TPolicyMapping();
  r->Assign(this);
  return r;
}

void TPolicyMapping::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TPolicyMapping::ClassInfo())) RaiseAssignError(Source, this);
  const auto* s = static_cast<const TPolicyMapping*>(Source);
  FIssuerDomainPolicy.Assign(&s->FIssuerDomainPolicy);
  FSubjectDomainPolicy.Assign(&s->FSubjectDomainPolicy);
}

void TPolicyMappingsExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tPolicyMappings, RawValue);
  FPolicyMappings.Clear();
  TASN1Element* m = c.GetElement(u"PolicyMappings");
  for (int i = 0; i < m->GetItemCount(); ++i)
    FPolicyMappings.Add(new TPolicyMapping(m->GetItem(i)->FindElement(u"IssuerDomainPolicy")->GetAsOID(),
                                           m->GetItem(i)->FindElement(u"SubjectDomainPolicy")->GetAsOID()));
}

String TPolicyMappingsExtension::ToString() const {
  String r;
  for (int i = 0; i < FPolicyMappings.GetCount(); ++i) {
    if (i > 0) r += String(u"; ") + kCrLf;
    r += u"Issuer Domain Policy=" + FPolicyMappings.GetItem(i)->IssuerDomainPolicy().GetDisplayName() +
         u", Subject Domain Policy=" + FPolicyMappings.GetItem(i)->SubjectDomainPolicy().GetDisplayName();
  }
  return r;
}

// ---- names, attributes, access descriptions ----------------------------------------------

void x509::CheckNameCount(StringView Oid, const TBytes& Value) {
  // Steps over the DER elements without creating any name object, so the count costs little even
  // for a very long list. The first reader finds the outer SEQUENCE, and the second walks only its
  // content, from cs to ce.
  TDerReader top{Value, 0, Value.size()};
  uint8_t tag;
  size_t cs, ce, es;
  // A value that is not a readable SEQUENCE passes here; reporting it is left to the template
  // parsing that follows in CreateExtension.
  if (!top.Next(tag, cs, ce, es) || tag != 0x30) return;
  TDerReader names{Value, cs, ce};
  size_t count = 0;
  while (!names.AtEnd() && names.Next(tag, cs, ce, es)) ++count;
  // Exactly kMaxCertificateNames is still accepted. If the walk stopped at a malformed element,
  // only the names before it were counted.
  if (count <= kMaxCertificateNames) return;
  throw EScError(String(Oid == u"2.5.29.17" ? u"The certificate's subject alternative names" :
                                              u"The certificate's issuer alternative names") +
                     u" (extension " + String(Oid) + u") hold " + IntToStr(static_cast<int64_t>(count)) +
                     u" names, more than the " + IntToStr(static_cast<int64_t>(kMaxCertificateNames)) +
                     u" a certificate may carry",
                 seWrongCertContext);
}

void TGeneralNamesExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tGeneralNames, RawValue);
  FNames.Clear();
  FNames.Decode(c.GetElement(u"GeneralNames"));
}

void TSubjectDirectoryAttributesExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tSubjectDirectoryAttributes, RawValue);
  FAttributes.Decode(c.GetElement(u"Attributes"));
}

String TSubjectDirectoryAttributesExtension::ToString() const {
  String r;
  for (int i = 0; i < FAttributes.GetCount(); ++i) {
    const TX509Attribute* a = FAttributes.GetItem(i);
    if (i > 0) r += String(u"; ") + kCrLf;
    r += a->Type().GetDisplayName() + u": ";
    for (int j = 0; j < a->GetValueCount(); ++j) {
      if (j > 0) r += u", ";
      r += a->GetValue(j)->GetValueString();
    }
  }
  return r;
}

TCloneableItem* TAccessDescription::Clone() const {
  auto* r = new TAccessDescription();
  r->Assign(this);
  return r;
}

void TAccessDescription::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TAccessDescription::ClassInfo())) RaiseAssignError(Source, this);
  const auto* s = static_cast<const TAccessDescription*>(Source);
  FAccessMethod.Assign(&s->FAccessMethod);
  FAccessLocation.Assign(&s->FAccessLocation);
}

namespace {

// Shared by the authority and subject information access extensions, which differ here only in
// template and root element name. ParseValue comes in as a plain function pointer because this
// free function lies outside the extension classes; that requires ParseValue to stay a static
// member.
void DecodeAccess(const TBytes& RawValue, int Template, const char16_t* Root, TAccessDescriptionList& List,
                  void (*Parse)(TASN1Codec&, int, const TBytes&)) {
  TASN1Codec c;
  Parse(c, Template, RawValue);
  List.Clear();
  TASN1Element* all = c.GetElement(Root);
  for (int i = 0; i < all->GetItemCount(); ++i) {
    TASN1Element* item = all->GetItem(i);
    auto* d = new TAccessDescription();
    List.Add(d);
    d->AccessMethod().SetValue(item->FindElement(u"AccessMethod")->GetAsOID());
    d->AccessLocation().Decode(item->FindElement(u"AccessLocation"));
  }
}

String AccessText(const TAccessDescriptionList& List, const char16_t* Title) {
  String r;
  for (int i = 0; i < List.GetCount(); ++i) {
    const TAccessDescription* d = List.GetItem(i);
    if (i > 0) r += String(u"; ") + kCrLf;
    // '[' appended on its own: u"[" + IntToStr(...) makes GCC 12 at -O3 warn falsely of an overlapping memcpy.
    r += u'[';
    r += IntToStr(i + 1) + u"]" + Title + u" " + kCrLf + u"Access Method=" + d->AccessMethod().GetDisplayName() +
         u" (" + d->AccessMethod().Value() + u"); " + kCrLf + u"Alternative Name: " + d->AccessLocation().ToString();
  }
  return r;
}

}  // namespace

void TAuthorityInfoAccessExtension::DecodeValue(const TBytes& RawValue) {
  DecodeAccess(RawValue, tAuthorityInfoAccess, u"AuthorityInfoAccess", FAccessDescriptions, &ParseValue);
}

String TAuthorityInfoAccessExtension::ToString() const { return AccessText(FAccessDescriptions, u"Authority Info Access"); }

void TSubjectInfoAccessExtension::DecodeValue(const TBytes& RawValue) {
  DecodeAccess(RawValue, tSubjectInfoAccess, u"SubjectInfoAccess", FAccessDescriptions, &ParseValue);
}

String TSubjectInfoAccessExtension::ToString() const { return AccessText(FAccessDescriptions, u"Subject Info Access"); }

// ---- revocation lists: reasons and distribution points -----------------------------------------

String CRLReasonText(TScCRLReason Reason) {
  // Indexed by the value of TScCRLReason, whose order is not that of the codes in a CRL: privilege
  // withdrawn is index 6 here but code 9 in TCrlReasonExtension::DecodeValue. A change to the
  // enumeration has to be matched in this table.
  static constexpr const char16_t* kTexts[] = {
      u"Key Compromise",      u"CA Compromise",   u"Affiliation Changed", u"Superseded",      u"Cessation Of Operation",
      u"Certificate Hold",    u"Privilege Withdrawn", u"AA Compromise",   u"Remove From CRL", u"Unspecified"};
  // The comparison keeps the index inside the table as long as crUnspecified is the last value;
  // anything above it gives an empty string.
  return Reason <= crUnspecified ? String(kTexts[Reason]) : String();
}

TScCRLReasons TDistributionPoint::DecodeReasons(TASN1Element* Element) {
  TBytes bits = BitBytes(Element);
  TScCRLReasons r = 0;
  // An absent field and an empty one both give 0. For a distribution point RFC 5280 takes an
  // absent field to mean all reasons, so 0 must not be read as "covers none".
  if (bits.empty()) return r;
  // ReasonFlags bit 0 (unused) is the top bit of the first byte.
  for (int i = 0; i < 7; ++i)
    if (bits[0] & (0x40 >> i)) r |= static_cast<TScCRLReasons>(1u << i);
  // AA compromise is bit 8 of ReasonFlags, the top bit of the second byte. In the first byte, 0x60
  // gives key compromise (0x40, i = 0) and CA compromise (0x20, i = 1).
  if (bits.size() >= 2 && (bits[1] & 0x80)) r |= CRLReasonBit(crAACompromise);
  return r;
}

String TDistributionPoint::ReasonsToString(TScCRLReasons Reasons) {
  String r;
  for (int i = 0; i <= crUnspecified; ++i)
    if (Reasons & (1u << i)) {
      if (!r.empty()) r += u", ";
      r += CRLReasonText(static_cast<TScCRLReason>(i));
    }
  return r;
}

void TDistributionPoint::DecodeName(TASN1Element* Element, TGeneralNames& Names) {
  // Names is left as it was when there is no name, and it is not cleared here in any case; the
  // caller passes an empty list.
  if (Element == nullptr || Element->GetIsEmpty()) return;
  if (SameText(Element->Name(), u"FullName")) {
    Names.Decode(Element);
  } else if (SameText(Element->Name(), u"NameRelativeToCRLIssuer")) {
    TRelativeDistinguishedName rdn;
    rdn.Decode(Element);
    // A name relative to the CRL issuer is kept as one general name of kind "Relative Name"
    // holding just the text of that RDN; it is not joined to the issuer's name here.
    auto* n = new TGeneralName();
    Names.Add(n);
    n->SetKind(u"Relative Name");
    n->SetValue(rdn.ToString());
  }
}

TCloneableItem* TDistributionPoint::Clone() const {
  auto* r = new TDistributionPoint();
  r->Assign(this);
  return r;
}

void TDistributionPoint::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TDistributionPoint::ClassInfo())) RaiseAssignError(Source, this);
  const auto* s = static_cast<const TDistributionPoint*>(Source);
  FDistributionPointName.Assign(&s->FDistributionPointName);
  FReasons = s->FReasons;
  FCRLIssuer.Assign(&s->FCRLIssuer);
}

void TCrlDistributionPointsExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tCRLDistributionPoints, RawValue);
  FDistributionPoints.Clear();
  TASN1Element* all = c.GetElement(u"CRLDistributionPoints");
  for (int i = 0; i < all->GetItemCount(); ++i) {
    TASN1Element* item = all->GetItem(i);
    auto* p = new TDistributionPoint();
    FDistributionPoints.Add(p);
    TDistributionPoint::DecodeName(item->FindElement(u"DistributionPoint"), p->DistributionPointName());
    p->SetReasons(TDistributionPoint::DecodeReasons(item->FindElement(u"Reasons")));
    p->CRLIssuer().Decode(item->FindElement(u"CRLIssuer"));
  }
}

String TCrlDistributionPointsExtension::ToString() const {
  String r;
  for (int i = 0; i < FDistributionPoints.GetCount(); ++i) {
    const TDistributionPoint* p = FDistributionPoints.GetItem(i);
    if (i > 0) r += String(u"; ") + kCrLf;
    r += u'[';  // on its own for the reason given in AccessText
    r += IntToStr(i + 1) + u"]CRL Distribution Point " + kCrLf;
    const String name = p->DistributionPointName().ToString();
    if (!name.empty()) r += String(u"Distribution Point Name: ") + kCrLf + name;
    const String reasons = TDistributionPoint::ReasonsToString(p->Reasons());
    if (!reasons.empty()) r += String(u"; ") + kCrLf + u"CRL Reasons=" + reasons;
    const String issuer = p->CRLIssuer().ToString();
    if (!issuer.empty()) r += String(u"; ") + kCrLf + u"CRL Issuer: " + kCrLf + issuer;
  }
  return r;
}

void TCrlNumberExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tCRLNumber, RawValue);
  // Kept as text because a CRL number may be up to 20 octets long, far beyond a 64-bit integer.
  FCrlNumber = c.GetElement(u"CRLNumber")->GetAsString();
}

void TDeltaCrlIndicatorExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  // Uses the CRL number template because the delta indicator has the same syntax, a single
  // INTEGER. The number means something else, though: it is that of the base list the delta builds
  // on, not of the delta itself.
  ParseValue(c, tCRLNumber, RawValue);
  FCrlNumber = c.GetElement(u"CRLNumber")->GetAsString();
}

void TIssuingDistributionPointExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tIssuingDistributionPoint, RawValue);
  // Needed because DecodeName adds nothing for an absent name, so names from an earlier decoding
  // would otherwise survive.
  FDistributionPointName.Clear();
  TDistributionPoint::DecodeName(c.GetElement(u"DistributionPoint"), FDistributionPointName);
  FOnlySomeReasons = TDistributionPoint::DecodeReasons(c.GetElement(u"OnlySomeReasons"));
  // These BOOLEANs default to false and DER omits them then, so an absent element reads as false.
  auto flag = [&](const char16_t* name) {
    TASN1Element* e = c.GetElement(name);
    return !e->GetIsEmpty() && e->GetAsBoolean();
  };
  FIndirectCRL = flag(u"IndirectCRL");
  FOnlyContainsUserCerts = flag(u"OnlyContainsUserCerts");
  FOnlyContainsCACerts = flag(u"OnlyContainsCACerts");
  FOnlyContainsAttributeCerts = flag(u"OnlyContainsAttributeCerts");
}

String TIssuingDistributionPointExtension::ToString() const {
  String r = String(u"Issuing CRL Distribution Point ") + kCrLf;
  const String name = FDistributionPointName.ToString();
  if (!name.empty()) r += String(u"Distribution Point Name: ") + kCrLf + name + kCrLf;
  r += u"Only Contains User Certs=" + BoolText(FOnlyContainsUserCerts) + u"; " + kCrLf;
  r += u"Only Contains CA Certs=" + BoolText(FOnlyContainsCACerts) + u"; " + kCrLf;
  // Reasons are printed only when some are set, whereas the four flags are printed whether true or
  // false.
  const String reasons = TDistributionPoint::ReasonsToString(FOnlySomeReasons);
  if (!reasons.empty()) r += u"Only Some Reasons=" + reasons + u"; " + kCrLf;
  r += u"Indirect CRL=" + BoolText(FIndirectCRL) + u"; " + kCrLf;
  r += u"Only Contains Attribute Certs=" + BoolText(FOnlyContainsAttributeCerts);
  return r;
}

void TCrlReasonExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tCRLReason, RawValue);
  const int64_t code = c.GetElement(u"CRLReason")->GetAsInteger();
  // Maps the codes of RFC 5280 to the enumeration, which is ordered differently, so a cast would
  // give wrong reasons. Code 0, the unassigned 7 and unknown codes become crUnspecified and do not
  // raise an error.
  switch (code) {
    case 1: FReason = crKeyCompromise; break;
    case 2: FReason = crCACompromise; break;
    case 3: FReason = crAffiliationChanged; break;
    case 4: FReason = crSuperseded; break;
    case 5: FReason = crCessationOfOperation; break;
    case 6: FReason = crCertificateHold; break;
    case 8: FReason = crRemoveFromCRL; break;
    case 9: FReason = crPrivilegeWithdrawn; break;
    case 10: FReason = crAACompromise; break;
    default: FReason = crUnspecified; break;
  }
}

void TInvalidityDateExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tInvalidityDate, RawValue);
  // The template holds the date as a choice, so the timestamp is read from the alternative that
  // was matched.
  FInvalidityDate = c.GetElement(u"InvalidityDate")->GetChoiceValue()->GetAsTimestamp();
}

String TInvalidityDateExtension::ToString() const { return u"Invalidity Date: " + DateTimeToStr(FInvalidityDate); }

void TCertificateIssuerExtension::DecodeValue(const TBytes& RawValue) {
  TASN1Codec c;
  ParseValue(c, tCertificateIssuer, RawValue);
  FCertificateIssuer.Clear();
  FCertificateIssuer.Decode(c.GetElement(u"CertificateIssuer"));
}

// ---- the list and its factory -------------------------------------------------------------------

TCertificateExtension* TCertificateExtensions::FindByClass(const TClassInfo* Cls) const {
  // Matches the exact class name, so asking for a base class does not find an extension of a
  // derived class. When several match, the first in list order is returned; with none the result
  // is null, which callers must check.
  for (int i = 0; i < GetCount(); ++i)
    if (GetItem(i)->ClassType()->ClassName() == Cls->ClassName()) return GetItem(i);
  return nullptr;
}

namespace {

template <class T>
TCertificateExtension* Make(StringView Oid, bool Critical, const TBytes& Raw) {
  // The address of a constructor cannot be taken, so this wrapper gives each class a creation
  // function of the one pointer type the table stores.
  return new T(Oid, Critical, Raw);
}

struct TExtensionRow {
  const char16_t* Oid;
  TCertificateExtension* (*Create)(StringView, bool, const TBytes&);
};

// Basic constraints and authority key identifier appear twice, once for each of their layouts.
// Their DecodeValue compares FOid with the current OID only, so a further row for either class
// would be read in the older layout.
constexpr TExtensionRow kExtensionRows[] = {
    {u"2.5.29.19", &Make<TBasicConstraintsExtension>},
    {u"2.5.29.10", &Make<TBasicConstraintsExtension>},
    {u"2.5.29.15", &Make<TKeyUsageExtension>},
    {u"2.5.29.37", &Make<TExtendedKeyUsageExtension>},
    {u"2.5.29.14", &Make<TSubjectKeyIdentifierExtension>},
    {u"2.5.29.35", &Make<TAuthorityKeyIdentifierExtension>},
    {u"2.5.29.1", &Make<TAuthorityKeyIdentifierExtension>},
    {u"2.5.29.17", &Make<TSubjectAltNameExtension>},
    {u"2.5.29.18", &Make<TIssuerAltNameExtension>},
    {u"2.5.29.9", &Make<TSubjectDirectoryAttributesExtension>},
    {u"2.5.29.32", &Make<TCertificatePoliciesExtension>},
    {u"2.5.29.33", &Make<TPolicyMappingsExtension>},
    {u"2.5.29.31", &Make<TCrlDistributionPointsExtension>},
    {u"2.5.29.46", &Make<TFreshestCrlExtension>},
    {u"1.3.6.1.5.5.7.1.1", &Make<TAuthorityInfoAccessExtension>},
    {u"1.3.6.1.5.5.7.1.11", &Make<TSubjectInfoAccessExtension>},
    {u"2.5.29.20", &Make<TCrlNumberExtension>},
    {u"2.5.29.27", &Make<TDeltaCrlIndicatorExtension>},
    {u"2.5.29.28", &Make<TIssuingDistributionPointExtension>},
    {u"2.5.29.21", &Make<TCrlReasonExtension>},
    {u"2.5.29.24", &Make<TInvalidityDateExtension>},
    {u"2.5.29.29", &Make<TCertificateIssuerExtension>},
};

}  // namespace

// The caller takes ownership of the returned object. An OID without a row is not an error: the
// result is a plain TCertificateExtension that keeps the critical flag and raw bytes, leaving it
// to callers to decide what an unknown critical extension means.
TCertificateExtension* TCertificateExtensions::CreateExtension(StringView Oid, bool Critical, const TBytes& RawValue) {
  // Names are counted before they are decoded: the decoding costs far more
  // than the bytes of an empty name.
  if (Oid == u"2.5.29.17" || Oid == u"2.5.29.18") x509::CheckNameCount(Oid, RawValue);
  for (const TExtensionRow& row : kExtensionRows)
    if (Oid == row.Oid) {
      // The name count is checked outside this try, so its message with the numbers reaches the
      // caller unchanged. An Exception raised while the object is built is replaced by one that
      // names the OID, still with seWrongCertContext.
      try {
        return row.Create(Oid, Critical, RawValue);
      } catch (const Exception&) {
        throw EScError(String(ScErrorText(seWrongCertContext)) + u": the value of extension " + String(Oid) +
                           u" is malformed",
                       seWrongCertContext);
      }
    }
  return new TCertificateExtension(Oid, Critical, RawValue);
}

void TCertificateExtensions::Decode(TASN1Element* Element) {
  // Cleared before the null check, so an absent extension list leaves this one empty and does not
  // keep earlier entries.
  Clear();
  if (Element == nullptr || Element->GetIsEmpty()) return;
  for (int i = 0; i < Element->GetItemCount(); ++i) {
    TASN1Element* item = Element->GetItem(i);
    const String oid = item->FindElement(u"ExtnID")->GetAsOID();
    TASN1Element* crit = item->FindElement(u"Critical");
    // Critical defaults to false and is then left out of the DER, so a missing element means not
    // critical.
    const bool critical = !crit->GetIsEmpty() && crit->GetAsBoolean();
    // The content of the OCTET STRING is itself a DER value, the one the extension's own template
    // describes.
    const TBytes raw = item->FindElement(u"ExtnValue")->GetAsBytes();
    // Entries keep their order and repeated OIDs are all added. If one value is malformed the
    // exception ends the loop, and the extensions added before it remain in the list.
    Add(CreateExtension(oid, critical, raw));
  }
}

}  // namespace jvo
