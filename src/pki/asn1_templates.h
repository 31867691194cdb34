// The ASN.1 template catalogue: 71 constant template texts, numbered 0 to
// 70; a caller names a template by its number (TASN1Codec::Init / Parse). The
// element names inside the texts are the names callers look elements up by.
#pragma once

#include <string_view>

namespace jvo {

constexpr int kASN1TemplateCount = 71;

// Numbers of the templates.
enum TASN1Template : int {
  tCertificate = 0,
  tDsaEcdsaSignature = 1,
  tEnumParameters = 2,
  tECParameters = 3,
  tRSAPublicKey = 4,
  tRSAPrivateKey = 5,
  tDSAPublicValues = 6,
  tDSAPrivateKey = 7,
  tSubjectPublicKeyInfo = 8,
  tOctetString = 9,
  tECPrivateKey = 10,
  tPKCS8RSA = 11,
  tPKCS8DSA = 12,
  tPKCS8Ed25519 = 13,
  tPKCS8EC = 14,
  tPKCS8EncryptedPBES2 = 15,
  tRSAESOAEPParams = 16,
  tRSASSAPSSParams = 17,
  tAttributeTypeAndValue = 18,
  tAttribute = 19,
  tRelativeDistinguishedName = 20,
  tName = 21,
  tIssuerAndSerialNumber = 22,
  tCmsSubjectKeyIdentifier = 23,
  tCmsRecipientKeyIdentifier = 24,
  tCmsOriginatorPublicKey = 25,
  tTypeAndValueRun = 26,
  tCmsSignerInfo = 27,
  tCmsSignedData = 28,
  tCmsKeyTransRecipientInfo = 29,
  tCmsKeyAgreeRecipientInfo = 30,
  tCmsKEKRecipientInfo = 31,
  tCmsPasswordRecipientInfo = 32,
  tCmsEnvelopedData = 33,
  tCertificateRequestNames = 34,
  tECDomainWithAlgorithms = 35,
  tRSAKeyInfoPublic = 36,
  tRSASubjectPublicKeyInfo = 37,
  tDSASubjectPublicKeyInfo = 38,
  tRSAPrivateKeyInfo = 39,
  tDSAPrivateKeyInfo = 40,
  tDSAPublicValue = 41,
  tDSADomainParameters = 42,
  tPrivateKeyInfo = 43,
  tDSAPrivateValue = 44,
  tEncryptedPrivateKeyInfo = 45,
  tPBES2Parameters = 46,
  tPBES1Parameters = 47,
  tBasicConstraintsOld = 48,
  tBasicConstraints = 49,
  tKeyUsage = 50,
  tExtKeyUsage = 51,
  tSubjectKeyIdentifier = 52,
  tCertificatePolicies = 53,
  tPolicyMappings = 54,
  tGeneralNames = 55,
  tSubjectDirectoryAttributes = 56,
  tCRLDistributionPoints = 57,
  tAuthorityInfoAccess = 58,
  tSubjectInfoAccess = 59,
  tCRLNumber = 60,
  tIssuingDistributionPoint = 61,
  tCRLReason = 62,
  tInvalidityDate = 63,
  tCertificateIssuer = 64,
  tCertificateList = 65,
  tAuthorityKeyIdentifier = 66,
  tAuthorityKeyIdentifierOld = 67,
  tAttributes = 68,
  tAttributesImplicit0 = 69,
  tAttributesImplicit1 = 70,
};

// ASN1TemplateText: the text of template no (0..70).
std::string_view ASN1TemplateText(int no);

}  // namespace jvo
