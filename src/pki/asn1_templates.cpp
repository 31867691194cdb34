// The template texts. Recurring structures are written once as macros and
// spelled out in full in each text that uses them.
#include "pki/asn1_templates.h"

#include "pki/sc_error.h"

namespace jvo {

namespace {

// Holds the ASN.1 structures of certificates, CRLs, keys and CMS messages as constant text in the
// codec's template language. The macros expand to string literals that the compiler joins with
// their neighbours, so a change to one reaches each text containing it, directly or through
// another macro. ASN1TemplateText picks a text by number, and CompileASN1Template turns such a
// text into an element tree at run time. A syntax mistake inside a text therefore shows up when
// that template is compiled, not when the program is built.
#define ALGORITHM_IDENTIFIER R"(SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY})"
// AttrValue is ANY because its type depends on the OID before it; the encoder copies its value
// without adding a header, so the value must bring its own tag and length.
#define ATTRIBUTE_TYPE_AND_VALUE R"(SEQ {"AttrType" OID, "AttrValue" ANY})"
// Two repeated levels: the outer SEQ[] holds one item per SET, and each SET[] holds one or more
// type and value pairs. The closing braces end the SET and then the SEQ, since the spliced macro
// closes its own.
#define NAME R"(SEQ[] {"Attrs" SET[] {"Attr" )" ATTRIBUTE_TYPE_AND_VALUE "}}"
// WriteTimestamp refuses UTCTIME for years outside 1950 to 2049, so a date in 2050 has to select
// the GENTIME alternative. Being a CHOICE, this macro can follow a name or OPTIONAL but not
// IMPLICIT, which the template compiler refuses there.
#define TIME "CHOICE {UTCTIME, GENTIME}"
// Critical is optional because DER leaves out a value equal to its default, here FALSE; an unset
// element is skipped by the encoder. ExtnValue has no body, so its content stays plain bytes, to
// be handled with a separate template for the extension type.
#define EXTENSIONS R"(SEQ[] {SEQ {"ExtnID" OID, "Critical" OPTIONAL BOOL, "ExtnValue" OCTSTR}})"
// The BIT has no member list because the key's layout depends on the algorithm. Its value is
// written as it stands, so it must already begin with the unused-bits byte.
#define SUBJECT_PUBLIC_KEY_INFO R"(SEQ {"Algorithm" )" ALGORITHM_IDENTIFIER R"(, "SubjectPublicKey" BIT})"
// The tag on Version is explicit: value 2 is written A0 03 02 01 02, the [0] header around a
// complete INTEGER. The unique IDs are IMPLICIT, so 81 and 82 replace the BIT STRING tag, while
// Extensions keeps its SEQUENCE header inside A3. The element called Signature is an algorithm
// identifier, not signature bytes.
#define TBS_CERTIFICATE                                                                                         \
  R"(SEQ {"Version" OPTIONAL [0] INT, "SerialNumber" INT, "Signature" )" ALGORITHM_IDENTIFIER R"(, "Issuer" )" \
      NAME R"(, "Validity" SEQ {"NotBefore" )" TIME R"(, "NotAfter" )" TIME R"(}, "Subject" )" NAME            \
      R"(, "SubjectPublicKeyInfo" )" SUBJECT_PUBLIC_KEY_INFO                                                    \
      R"(, "IssuerUniqueID" OPTIONAL [1] IMPLICIT BIT, "SubjectUniqueID" OPTIONAL [2] IMPLICIT BIT, "Extensions" OPTIONAL [3] )" EXTENSIONS "}"
// The signature is computed over the encoded TBSCertificate, so the order and tags of the members
// in that part decide the signed bytes. The algorithm appears twice, once inside the signed part
// and once beside the signature.
#define CERTIFICATE                                                                                     \
  R"(SEQ {"TBSCertificate" )" TBS_CERTIFICATE R"(, "SignatureAlgorithm" )" ALGORITHM_IDENTIFIER \
      R"(, "SignatureValue" BIT})"
// Version is untagged here, unlike in a certificate; its INTEGER tag 02 tells it from the SEQUENCE
// 30 that follows when it is absent. CrlExtensions needs its [0] because RevokedCertificates, also
// optional, is a SEQUENCE too. The first two braces after CrlEntryExtensions close one revoked
// entry and then the list.
#define CERTIFICATE_LIST                                                                                        \
  R"(SEQ {"TBSCertList" SEQ {"Version" OPTIONAL INT, "Signature" )" ALGORITHM_IDENTIFIER R"(, "Issuer" )" NAME \
      R"(, "ThisUpdate" )" TIME R"(, "NextUpdate" OPTIONAL )" TIME                                             \
      R"(, "RevokedCertificates" OPTIONAL SEQ[] {SEQ {"UserCertificate" INT, "RevocationDate" )" TIME          \
      R"(, "CrlEntryExtensions" OPTIONAL )" EXTENSIONS R"(}}, "CrlExtensions" OPTIONAL [0] )" EXTENSIONS         \
      R"(}, "SignatureAlgorithm" )" ALGORITHM_IDENTIFIER R"(, "SignatureValue" BIT})"
// The three outer alternatives are told apart by their tags, 06 for Named, 30 for Specified and 05
// for ImplicitCA, so a named curve encodes as the bare OID. The quoted "NULL" is an element name
// and the word after it the keyword. The comma before the closing brace of Curve is harmless, as
// CompileList skips commas before it checks for the end.
#define EC_PARAMETERS                                                                                             \
  R"(CHOICE {"Named" OID, "Specified" SEQ {"Version" INT, "FieldID" SEQ {"FieldType" OID, "Params" CHOICE {"PrimeP" INT, "CharacteristicTwo" SEQ {"M" INT, "Basis" OID, "Params" CHOICE {"NULL" NULL, "Trinomial" INT, "Pentanomial" SEQ {"k1" INT, "k2" INT, "k3" INT}, "Other" ANY}}}}, "Curve" SEQ {"A" OCTSTR, "B" OCTSTR, "Seed" OPTIONAL BIT,}, "Base" OCTSTR, "Order" INT, "Cofactor" OPTIONAL INT, "Hash" OPTIONAL )" \
      ALGORITHM_IDENTIFIER R"(}, "ImplicitCA" NULL})"
// Params must keep an explicit [0], since the template compiler refuses IMPLICIT on a CHOICE. A
// named curve is therefore written as A0, a length and the complete OID. PublicKey likewise keeps
// its BIT STRING header inside A1.
#define EC_PRIVATE_KEY \
  R"(SEQ {"Version" INT, "PrivateKey" OCTSTR, "Params" OPTIONAL [0] )" EC_PARAMETERS R"(, "PublicKey" OPTIONAL [1] BIT})"
// The elements are all INTEGERs, so nothing but their position tells them apart in the encoding;
// reordering them would still encode without an error and give a different key. There is no
// element for the additional primes of a multi-prime key.
#define RSA_PRIVATE_KEY \
  R"(SEQ {"Version" INT, "PubMod" INT, "PubExp" INT, "D" INT, "P" INT, "Q" INT, "DP" INT, "DQ" INT, "U" INT})"
// The context number identifies the alternative, which matters because three of them are IA5STR:
// an e-mail name starts with 81, a DNS name with 82 and a URL with 86. DirectoryName is explicit,
// so A4 encloses the complete SEQUENCE of the name. An IMPLICIT SEQ gets 0xA0 plus its number,
// hence A5 for EdiPartyName.
#define GENERAL_NAME                                                                                              \
  R"(CHOICE {"OtherName" [0] IMPLICIT SEQ {"TypeId" OID, "Value" [0] ANY}, "Rfc822Name" [1] IMPLICIT IA5STR, "DNSName" [2] IMPLICIT IA5STR, "X400Address" [3] IMPLICIT SEQ {ANY}, "DirectoryName" [4] )" \
      NAME                                                                                                        \
      R"(, "EdiPartyName" [5] IMPLICIT SEQ {"NameAssigner" OPTIONAL [0] ANY, "PartyName" [1] ANY}, "URL" [6] IMPLICIT IA5STR, "IPAddress" [7] IMPLICIT OCTSTR, "RegisteredID" [8] IMPLICIT OID})"
// This starts with SEQ, not CHOICE, so a use may put an IMPLICIT tag in front; [2] IMPLICIT then
// writes A2 in place of 30.
#define GENERAL_NAMES R"(SEQ[] {"Name" )" GENERAL_NAME "}"
// Values is a SET even for an attribute with one value, so a single value still sits inside its
// own 31 header.
#define ATTRIBUTES R"(SET[] {SEQ {"Type" OID, "Values" SET[] {"Value" ANY}}})"
// The SEQUENCE tag 30 lets this stand untagged in a CHOICE beside alternatives that carry context
// tags.
#define ISSUER_AND_SERIAL_NUMBER R"(SEQ {"Issuer" )" NAME R"(, "SerialNumber" INT})"
// A first byte of 30 means issuer and serial number, 80 a key identifier. T29 uses the same choice
// to name a recipient, so a change here affects signed and enveloped messages.
#define SIGNER_IDENTIFIER \
  R"(CHOICE {"IssuerAndSerialNumber" )" ISSUER_AND_SERIAL_NUMBER R"(, "SubjectKeyIdentifier" [0] IMPLICIT OCTSTR})"
// Inside this structure the [0] IMPLICIT tag makes SignedAttrs start with A0, but CMS computes the
// signature over the attributes encoded with the SET tag 31. Entry 68 of the table gives the same
// attributes with that tag, and entry 69 the tagged form.
#define SIGNER_INFO                                                                                             \
  R"(SEQ {"Version" INT, "Sid" )" SIGNER_IDENTIFIER R"(, "DigestAlgorithm" )" ALGORITHM_IDENTIFIER            \
      R"(, "SignedAttrs" OPTIONAL [0] IMPLICIT )" ATTRIBUTES R"(, "SignatureAlgorithm" )" ALGORITHM_IDENTIFIER \
      R"(, "Signature" OCTSTR, "UnsignedAttrs" OPTIONAL [1] IMPLICIT )" ATTRIBUTES "}"
// Each member begins with 30 for a plain certificate or A0 to A3 for the other kinds. CERTIFICATE
// is expanded twice, so the texts for signed and enveloped data grow by two copies of whatever is
// added to it.
#define CERTIFICATE_SET                                                                                            \
  R"(SET[] {"CertificateDesc" CHOICE {"Certificate" )" CERTIFICATE                                               \
      R"(, "ExtendedCertificate" [0] IMPLICIT SEQ {"ExtendedCertificateInfo" SEQ {"Version" INT, "Certificate" )" \
      CERTIFICATE R"(, "Attributes" )" ATTRIBUTES R"(}, "SignatureAlgorithm" )" ALGORITHM_IDENTIFIER            \
      R"(, "Signature" BIT}, "v1AttrCert" [1] IMPLICIT SEQ {ANY}, "v2AttrCert" [2] IMPLICIT SEQ {"Acinfo" ANY, "SignatureAlgorithm" )" \
      ALGORITHM_IDENTIFIER                                                                                       \
      R"(, "SignatureValue" BIT}, "Other" [3] IMPLICIT SEQ {"OtherCertFormat" OID, "OtherCert" ANY}}})"
// An untagged CRL begins with 30 and the other form with A1. The numbering starts at [1] here, and
// renumbering it would change the encoded bytes.
#define REVOCATION_INFO_CHOICES \
  R"(SET[] {CHOICE {"Crl" )" CERTIFICATE_LIST R"(, "Other" [1] IMPLICIT SEQ {"OtherRevInfoFormat" OID, "OtherRevInfo" ANY}}})"
// Used behind [0] IMPLICIT, where A0 replaces the SEQUENCE tag. T31 spells out the same layout
// itself because its first element has another name, KeyIdentifier; a change to the layout has to
// be made in both places.
#define KEY_IDENTIFIER_INFO \
  R"(SEQ {"SubjectKeyIdentifier" OCTSTR, "Date" OPTIONAL GENTIME, "OtherKeyAttribute" OPTIONAL SEQ {"KeyAttrId" OID, "KeyAttr" OPTIONAL ANY}})"
// Because this is a CHOICE, entries 57 and 61 put an explicit [0] before it. A full name thus
// begins with two A0 headers: the outer one from the use, the inner one replacing the SEQUENCE tag
// of the name list.
#define DISTRIBUTION_POINT_NAME                                                                \
  R"(CHOICE {"FullName" [0] IMPLICIT )" GENERAL_NAMES                                        \
      R"(, "NameRelativeToCRLIssuer" [1] IMPLICIT SET[] {"Attr" )" ATTRIBUTE_TYPE_AND_VALUE "}}"

// Among the RecipientInfo alternatives of entry 33 this is the one without a context tag, so it
// starts with 30 while the others carry [1] to [4].
#define T29                                                                                            \
  R"(SEQ {"Version" INT, "RecipientIdentifier" )" SIGNER_IDENTIFIER R"(, "KeyEncryptionAlgorithm" )" \
      ALGORITHM_IDENTIFIER R"(, "EncryptedKey" OCTSTR})"
// The text begins with its tag, so a use can put a name in front, as "kari" does in entry 33, but
// not a second tag: CompileList reads one tag per element. Rid inside each recipient key offers
// the key identifier form with date and attribute, unlike Originator, whose identifier is a plain
// OCTSTR.
#define T30                                                                                                       \
  R"([1] SEQ {"Version" INT, "Originator" [0] CHOICE {"IssuerAndSerialNumber" )" ISSUER_AND_SERIAL_NUMBER      \
      R"(, "SubjectKeyIdentifier" [0] IMPLICIT OCTSTR, "PublicKey" [1] SEQ {"Algorithm" )" ALGORITHM_IDENTIFIER \
      R"(, "PublicKey" BIT}}, "Ukm" OPTIONAL [1] OCTSTR, "KeyEncryptionAlgorithm" )" ALGORITHM_IDENTIFIER       \
      R"(, "RecipientEncryptedKeys" SEQ[] {"RecipientEncryptedKey" SEQ {"Rid" CHOICE {"IssuerAndSerialNumber" )" \
      ISSUER_AND_SERIAL_NUMBER R"(, "KeyId" [0] IMPLICIT )" KEY_IDENTIFIER_INFO R"(}, "EncryptedKey" OCTSTR}}})"
// The key is named by an identifier both sides already share, with no issuer or certificate
// involved; the date and the other attribute are dropped from the output when unset.
#define T31                                                                                                          \
  R"([2] SEQ {"Version" INT, "KEKIdentifier" SEQ {"KeyIdentifier" OCTSTR, "Date" OPTIONAL GENTIME, "OtherKeyAttribute" OPTIONAL SEQ {"KeyAttrId" OID, "KeyAttr" OPTIONAL ANY}}, "KeyEncryptionAlgorithm" )" \
      ALGORITHM_IDENTIFIER R"(, "EncryptedKey" OCTSTR})"
// KeyDerivationAlgorithm is optional because in CMS its absence means that the key-encryption key
// comes from elsewhere instead of being derived from a password.
#define T32                                                                                                 \
  R"([3] SEQ {"Version" INT, "KeyDerivationAlgorithm" OPTIONAL [0] )" ALGORITHM_IDENTIFIER              \
      R"(, "KeyEncryptionAlgorithm" )" ALGORITHM_IDENTIFIER R"(, "EncryptedKey" OCTSTR})"

// The position in the array is the template's number; the numbers in the comments are labels that
// the compiler does not check. An entry inserted in the middle shifts the ones after it away from
// TASN1Template. Too many entries fail to build, but too few leave empty views at the end. A fixed
// OID, as in entry 11, clears the empty mark on itself and its ancestors, so it is encoded without
// being set by the caller. Entry 18 lists two elements at the top level, which are written one
// after the other with no enclosing header.
constexpr std::string_view kTemplates[kASN1TemplateCount] = {
    /* 0 */ CERTIFICATE,
    /* 1 */ R"(SEQ {"R" INT, "S" INT})",
    /* 2 */ R"("Parameters" ENUM)",
    /* 3 */ EC_PARAMETERS,
    /* 4 */ R"(SEQ {"PubMod" INT, "PubExp" INT})",
    /* 5 */ RSA_PRIVATE_KEY,
    /* 6 */ R"(SEQ {"P" INT, "Q" INT, "G" INT, "Y" INT})",
    /* 7 */ R"(SEQ {"Version" INT, "P" INT, "Q" INT, "G" INT, "Y" INT, "X" INT})",
    /* 8 */ SUBJECT_PUBLIC_KEY_INFO,
    /* 9 */ "OCTSTR",
    /* 10 */ EC_PRIVATE_KEY,
    /* 11 */ R"(SEQ {"Version" INT, "PrivateKeyAlgorithm" SEQ {"Algorithm" OID(1.2.840.113549.1.1.1), "Parameters" NULL}, "PrivateKey" OCTSTR {)" RSA_PRIVATE_KEY "}}",
    /* 12 */ R"(SEQ {"Version" INT, "PrivateKeyAlgorithm" SEQ {"Algorithm" OID(1.2.840.10040.4.1), "Parameters" SEQ {"P" INT, "Q" INT, "G" INT}}, "PrivateKey" OCTSTR {"X" INT}})",
    /* 13 */ R"(SEQ {"Version" INT, "PrivateKeyAlgorithm" SEQ {"Algorithm" OID(1.3.101.112), "Parameters" ANY}, "PrivateKey" OCTSTR {"PrivateKeyPoint" OCTSTR}})",
    /* 14 */ R"(SEQ {"Version" INT, "PrivateKeyAlgorithm" SEQ {"Algorithm" OID(1.2.840.10045.2.1), "Parameters" ANY}, "PrivateKey" OCTSTR {)" EC_PRIVATE_KEY "}}",
    /* 15 */ R"(SEQ {"EncryptionAlgorithm" SEQ {"Algorithm" OID(1.2.840.113549.1.5.13), "Parameters" SEQ {"KeyDerivationFunc" SEQ {OID(1.2.840.113549.1.5.12), SEQ {"Salt" OCTSTR, "Iters" INT}}, "EncryptionScheme" SEQ {"Algo" OID, "IV" OCTSTR}}}, "EncryptedData" OCTSTR})",
    /* 16 */ R"(SEQ {"HashAlgorithm" OPTIONAL [0] )" ALGORITHM_IDENTIFIER R"(, "MaskGenAlgorithm" OPTIONAL [1] SEQ {"Algorithm" OID, "Parameters" OPTIONAL )" ALGORITHM_IDENTIFIER R"(}, "PSourceAlgorithm" OPTIONAL [2] ANY})",
    /* 17 */ R"(SEQ {"HashAlgorithm" OPTIONAL [0] )" ALGORITHM_IDENTIFIER R"(, "MaskGenAlgorithm" OPTIONAL [1] SEQ {"Algorithm" OID, "Parameters" OPTIONAL )" ALGORITHM_IDENTIFIER R"(}, "SaltLength" OPTIONAL [2] INT, "TrailerField" OPTIONAL [3] INT})",
    /* 18 */ R"("AttrType" OID, "AttrValue" ANY)",
    /* 19 */ R"(SEQ {"Type" OID, "Values" SET[] {"Value" ANY}})",
    /* 20 */ R"(SET[] {"Attr" )" ATTRIBUTE_TYPE_AND_VALUE "}",
    /* 21 */ NAME,
    /* 22 */ ISSUER_AND_SERIAL_NUMBER,
    /* 23 */ "[0] IMPLICIT OCTSTR",
    /* 24 */ "[0] IMPLICIT " KEY_IDENTIFIER_INFO,
    /* 25 */ R"([1] SEQ {"Algorithm" )" ALGORITHM_IDENTIFIER R"(, "PublicKey" BIT})",
    /* 26 */ R"("Attrs" ARRAY[] {SEQ {"AttrType" OID, "AttrValue" OPTIONAL ANY}})",
    /* 27 */ SIGNER_INFO,
    /* 28 */ R"(SEQ {"ContentType" OID, "Content" [0] SEQ {"Version" INT, "DigestAlgorithms" SET[] {)" ALGORITHM_IDENTIFIER R"(}, "EncapContentInfo" SEQ {"eContentType" OID, "eContent" OPTIONAL [0] OCTSTR}, "Certificates" OPTIONAL [0] IMPLICIT )" CERTIFICATE_SET R"(, "Crls" OPTIONAL [1] IMPLICIT )" REVOCATION_INFO_CHOICES R"(, "SignerInfos" SET[] {)" SIGNER_INFO "}}}",
    /* 29 */ T29,
    /* 30 */ T30,
    /* 31 */ T31,
    /* 32 */ T32,
    /* 33 */ R"(SEQ {"ContentType" OID, "Content" [0] SEQ {"Version" INT, "OriginatorInfo" OPTIONAL [0] IMPLICIT SEQ {"Certificates" OPTIONAL [0] IMPLICIT )" CERTIFICATE_SET R"(, "Crls" OPTIONAL [1] IMPLICIT )" REVOCATION_INFO_CHOICES R"(}, "RecipientInfos" SET[] {"RecipientInfo" CHOICE {"ktri" )" T29 R"(, "kari" )" T30 R"(, "kekri" )" T31 R"(, "pwri" )" T32 R"(, "ori" [4] SEQ {"OriType" OID, "OriValue" ANY}}}, "EncryptedContentInfo" SEQ {"ContentType" OID, "ContentEncryptionAlgorithm" )" ALGORITHM_IDENTIFIER R"(, "EncryptedContent" OPTIONAL [0] IMPLICIT OCTSTR}, "UnprotectedAttributes" OPTIONAL [1] IMPLICIT )" ATTRIBUTES "}}",
    /* 34 */ R"("Names" )" NAME,
    /* 35 */ R"(SEQ {"EcDomain" )" EC_PARAMETERS R"(, "EccAlgorithms" SEQ[] {)" ALGORITHM_IDENTIFIER "}}",
    /* 36 */ R"(SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL}, OCTSTR {SEQ {"Version" INT, "PubMod" INT, "PubExp" INT}}})",
    /* 37 */ R"(SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL}, BIT {SEQ {"PubMod" INT, "PubExp" INT}}})",
    /* 38 */ R"(SEQ {SEQ {OID(1.2.840.10040.4.1), SEQ {"P" INT, "Q" INT, "G" INT}} BIT {"Y" INT}})",
    /* 39 */ R"(SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL}, OCTSTR {)" RSA_PRIVATE_KEY "}}",
    /* 40 */ R"(SEQ {SEQ {OID(1.2.840.10040.4.1), SEQ {"P" INT, "Q" INT, "G" INT}}, OCTSTR {"X" INT}})",
    /* 41 */ R"("Y" INT)",
    /* 42 */ R"(SEQ {"P" INT, "Q" INT, "G" INT})",
    /* 43 */ R"(SEQ {"Version" INT, "PrivateKeyAlgorithm" )" ALGORITHM_IDENTIFIER R"(, "PrivateKey" OCTSTR})",
    /* 44 */ R"("X" INT)",
    /* 45 */ R"(SEQ {"EncryptionAlgorithm" )" ALGORITHM_IDENTIFIER R"(, "EncryptedData" OCTSTR})",
    /* 46 */ R"(SEQ {"KeyDerivationFunc" SEQ {OID(1.2.840.113549.1.5.12), SEQ {"Salt" OCTSTR, "Iters" INT}}, "EncryptionScheme" SEQ {"Algo" OID, "IV" OCTSTR}})",
    /* 47 */ R"(SEQ {"Salt" OCTSTR, "Iters" INT})",
    /* 48 */ R"("Info" SEQ {"SubjectType" OPTIONAL BIT, "Len" OPTIONAL INT})",
    /* 49 */ R"("Info" SEQ {"CA" OPTIONAL BOOL, "Len" OPTIONAL INT})",
    /* 50 */ R"("Data" BIT)",
    /* 51 */ R"("Usage" SEQ[] {"ID" OID})",
    /* 52 */ R"("Data" OCTSTR)",
    /* 53 */ R"("Policies" SEQ[] {SEQ {"Identifier" OID, "Qualifiers" OPTIONAL SEQ[] {SEQ {"QualifierId" OID, "Qualifier" CHOICE {"CPSuri" IA5STR, "UserNotice" SEQ {"NoticeRef" OPTIONAL SEQ {"Organization" CHOICE {IA5STR, VISIBLESTR, BMPSTR, UTF8STR}, "NoticeNumbers" SEQ[] {INT}}, "ExplicitText" OPTIONAL CHOICE {IA5STR, VISIBLESTR, BMPSTR, UTF8STR}}}}}}})",
    /* 54 */ R"("PolicyMappings" SEQ[] {SEQ {"IssuerDomainPolicy" OID, "SubjectDomainPolicy" OID}})",
    /* 55 */ R"("GeneralNames" )" GENERAL_NAMES,
    /* 56 */ R"("Attributes" )" ATTRIBUTES,
    /* 57 */ R"("CRLDistributionPoints" SEQ[] {SEQ {"DistributionPoint" OPTIONAL [0] )" DISTRIBUTION_POINT_NAME R"(, "Reasons" OPTIONAL [1] IMPLICIT BIT, "CRLIssuer" OPTIONAL [2] IMPLICIT )" GENERAL_NAMES "}}",
    /* 58 */ R"("AuthorityInfoAccess" SEQ[] {"AccessDescription" SEQ {"AccessMethod" OID, "AccessLocation" )" GENERAL_NAME "}}",
    /* 59 */ R"("SubjectInfoAccess" SEQ[] {"AccessDescription" SEQ {"AccessMethod" OID, "AccessLocation" )" GENERAL_NAME "}}",
    /* 60 */ R"("CRLNumber" INT)",
    /* 61 */ R"("IssuingDistributionPoint" SEQ {"DistributionPoint" OPTIONAL [0] )" DISTRIBUTION_POINT_NAME R"(, "OnlyContainsUserCerts" OPTIONAL [1] IMPLICIT BOOL, "OnlyContainsCACerts" OPTIONAL [2] IMPLICIT BOOL, "OnlySomeReasons" OPTIONAL [3] IMPLICIT BIT, "IndirectCRL" OPTIONAL [4] IMPLICIT BOOL, "OnlyContainsAttributeCerts" OPTIONAL [5] IMPLICIT BOOL,})",
    /* 62 */ R"("CRLReason" ENUM)",
    /* 63 */ R"("InvalidityDate" )" TIME,
    /* 64 */ R"("CertificateIssuer" )" GENERAL_NAMES,
    /* 65 */ CERTIFICATE_LIST,
    /* 66 */ R"(SEQ {"KeyID" OPTIONAL [0] IMPLICIT OCTSTR, "Issuer" OPTIONAL [1] IMPLICIT )" GENERAL_NAMES R"(, "SerialNumber" OPTIONAL [2] IMPLICIT INT})",
    /* 67 */ R"(SEQ {"KeyID" OPTIONAL [0] IMPLICIT OCTSTR, "Issuer" OPTIONAL [1] IMPLICIT SEQ[] {"DirectoryName" )" NAME R"(}, "SerialNumber" OPTIONAL [2] IMPLICIT INT})",
    /* 68 */ ATTRIBUTES,
    /* 69 */ "[0] IMPLICIT " ATTRIBUTES,
    /* 70 */ "[1] IMPLICIT " ATTRIBUTES,
};

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run and the caller
// has nothing to free.
std::string_view ASN1TemplateText(int no) {
  // Checked before the array is indexed, because no is a plain int and can hold numbers outside
  // the enum: -1 and 71 both raise seInvalidInputArgs, while 70 is the last one accepted.
  if (no < 0 || no >= kASN1TemplateCount) RaiseScError(seInvalidInputArgs);
  return kTemplates[no];
}

}  // namespace jvo
