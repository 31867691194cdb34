// The constant tables of the TLS client and the key code: cipher suites (39,
// index 0 = none), named groups (31: the 26 curves, then ffdhe2048..8192),
// signature schemes (15) and named curves (26), and TCipherSuites, the class
// methods that convert indices to and from wire codes, names, OIDs and SSH
// names. All lookups scan in index order; the first match wins. The tables
// never change, so every operation may run on any thread.
//
// Code names a row by its constant (tcs..., ng..., ss...), whose value is
// the row's index; each row carries its own name, wire code and, for a
// suite, key exchange, authentication, cipher and hash, so nothing follows
// from where a row stands. A compile-time check holds every row at the
// index its constant gives.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/hmac.h"
#include "crypto/symmetric_algorithm.h"
#include "pki/sc_algorithms.h"
#include "pki/sc_error.h"

namespace jvo {

constexpr int kCipherSuiteCount = 39;
constexpr int kNamedGroupCount = 31;
constexpr int kSignatureSchemeCount = 15;
constexpr int kCurveCount = 26;
constexpr uint8_t kUnknownSignatureScheme = 255;

// TTlsCipherSuite: the suite table's rows, under their IANA names
// (TLS_RSA_WITH_AES_128_CBC_SHA is tcsRsaWithAes128CbcSha).
enum TTlsCipherSuite : uint8_t {
  tcsNone = 0,
  tcsRsaExportWithRc4_40Md5 = 1,
  tcsRsaWithRc4_128Md5 = 2,
  tcsRsaWithRc4_128Sha = 3,
  tcsRsaExportWithDes40CbcSha = 4,
  tcsRsaWithDesCbcSha = 5,
  tcsRsaWith3desEdeCbcSha = 6,
  tcsRsaWithAes128CbcSha = 7,
  tcsRsaWithAes256CbcSha = 8,
  tcsRsaWithAes128CbcSha256 = 9,
  tcsRsaWithAes256CbcSha256 = 10,
  tcsRsaWithAes128GcmSha256 = 11,
  tcsRsaWithAes256GcmSha384 = 12,
  tcsDheRsaWithDesCbcSha = 13,
  tcsDheRsaWith3desEdeCbcSha = 14,
  tcsDheRsaWithAes128CbcSha = 15,
  tcsDheRsaWithAes256CbcSha = 16,
  tcsDheRsaWithAes128CbcSha256 = 17,
  tcsDheRsaWithAes256CbcSha256 = 18,
  tcsDheRsaWithAes128GcmSha256 = 19,
  tcsDheRsaWithAes256GcmSha384 = 20,
  tcsEcdheRsaWithRc4_128Sha = 21,
  tcsEcdheRsaWith3desEdeCbcSha = 22,
  tcsEcdheRsaWithAes128CbcSha = 23,
  tcsEcdheRsaWithAes256CbcSha = 24,
  tcsEcdheRsaWithAes128CbcSha256 = 25,
  tcsEcdheRsaWithAes256CbcSha384 = 26,
  tcsEcdheRsaWithAes128GcmSha256 = 27,
  tcsEcdheRsaWithAes256GcmSha384 = 28,
  tcsEcdheEcdsaWithRc4_128Sha = 29,
  tcsEcdheEcdsaWith3desEdeCbcSha = 30,
  tcsEcdheEcdsaWithAes128CbcSha = 31,
  tcsEcdheEcdsaWithAes256CbcSha = 32,
  tcsEcdheEcdsaWithAes128CbcSha256 = 33,
  tcsEcdheEcdsaWithAes256CbcSha384 = 34,
  tcsEcdheEcdsaWithAes128GcmSha256 = 35,
  tcsEcdheEcdsaWithAes256GcmSha384 = 36,
  tcsAes128GcmSha256 = 37,  // TLS 1.3
  tcsAes256GcmSha384 = 38,  // TLS 1.3
};

// TTlsNamedGroup: the group table's rows; a curve's group has the curve's
// index (TScECName).
enum TTlsNamedGroup : uint8_t {
  ngSecp160r1 = 0,
  ngSecp160r2 = 1,
  ngSecp160k1 = 2,
  ngSecp192r1 = 3,
  ngSecp192k1 = 4,
  ngSecp224r1 = 5,
  ngSecp224k1 = 6,
  ngSecp256r1 = 7,
  ngSecp256k1 = 8,
  ngSecp384r1 = 9,
  ngSecp521r1 = 10,
  ngSect163r1 = 11,
  ngSect163r2 = 12,
  ngSect163k1 = 13,
  ngSect193r1 = 14,
  ngSect193r2 = 15,
  ngSect233r1 = 16,
  ngSect233k1 = 17,
  ngSect239k1 = 18,
  ngSect283r1 = 19,
  ngSect283k1 = 20,
  ngSect409r1 = 21,
  ngSect409k1 = 22,
  ngSect571r1 = 23,
  ngSect571k1 = 24,
  ngX25519 = 25,
  ngFfdhe2048 = 26,
  ngFfdhe3072 = 27,
  ngFfdhe4096 = 28,
  ngFfdhe6144 = 29,
  ngFfdhe8192 = 30,
};

// TTlsSignatureScheme: the scheme table's rows, under their RFC 8446 names.
enum TTlsSignatureScheme : uint8_t {
  ssRsaPkcs1Sha256 = 0,
  ssRsaPkcs1Sha384 = 1,
  ssRsaPkcs1Sha512 = 2,
  ssEcdsaSecp256r1Sha256 = 3,
  ssEcdsaSecp384r1Sha384 = 4,
  ssEcdsaSecp521r1Sha512 = 5,
  ssRsaPssRsaeSha256 = 6,
  ssRsaPssRsaeSha384 = 7,
  ssRsaPssRsaeSha512 = 8,
  ssRsaPssPssSha256 = 9,
  ssRsaPssPssSha384 = 10,
  ssRsaPssPssSha512 = 11,
  ssEd25519 = 12,
  ssRsaPkcs1Sha1 = 13,
  ssEcdsaSha1 = 14,
};

// TSuiteKeyExchange / TSuiteAuthentication: how a suite agrees on its keys
// and how the server proves them (TLS 1.3 suites leave both to the
// handshake's extensions and the certificate).
enum class TSuiteKeyExchange : uint8_t { None, Rsa, Dhe, Ecdhe, Tls13 };
enum class TSuiteAuthentication : uint8_t { None, Rsa, Ecdsa, Certificate };

using TScECName = uint8_t;

// TCipherDefinition: one suite's record (key lengths in bytes).
struct TCipherDefinition {
  const TSymmetricAlgorithmClass* CipherAlgorithmClass;
  TCipherMode CipherMode;
  int32_t KeyMaterialLength;
  int32_t ExpandedKeyLength;
  TScHashAlgorithm HashAlgorithm;
  bool Exportable;
  TScSSLProtocols SupportedProtocols;
};

// TScECCurveClass: which curve implementation serves a curve (prime field,
// binary field, or Curve25519/Ed25519).
enum class TScECCurveClass : uint8_t { PrimeField, BinaryField, Curve25519 };

// TScECParameters: one named curve. p is the prime or the reduction
// polynomial; a, b, the base point and the order are upper-case hexadecimal
// without leading zeros (empty for Curve25519, which has no Weierstrass form).
struct TScECParameters {
  TScECName ECName;
  const char16_t* CurveName;
  TScECCurveClass CryptographyClass;
  int32_t Size;
  const char16_t* p;
  const char16_t* a;
  const char16_t* b;
  const char16_t* Gx;
  const char16_t* Gy;
  const char16_t* n;
  const char16_t* OID;
  const char16_t* SSHName;
};

const TCipherDefinition& CipherDefinition(int index);
TSuiteKeyExchange CipherSuiteKeyExchange(int index);
TSuiteAuthentication CipherSuiteAuthentication(int index);
const TScECParameters& CurveParameters(TScECName index);
uint16_t NamedGroupCode(int index);
uint16_t SignatureSchemeCode(int index);
// SignatureSchemeName: the RFC 8446 name of a scheme index.
const char16_t* SignatureSchemeName(int index);
// IsRsaPssPssScheme: rsa_pss_pss_sha256/384/512, the RSA-PSS schemes of a
// key whose certificate names RSASSA-PSS (RFC 8446 section 4.2.3).
constexpr bool IsRsaPssPssScheme(int index) {
  return index == ssRsaPssPssSha256 || index == ssRsaPssPssSha384 || index == ssRsaPssPssSha512;
}
// CipherSuiteCode: the two wire bytes as one big-endian number.
uint16_t CipherSuiteCode(int index);

class TCipherSuites {
 public:
  // ParseCipherSuite: the index whose wire code is the two bytes at Pos, 0
  // when none; seInvalidInputArgs when fewer than two bytes are there.
  static int ParseCipherSuite(const TBytes& Data, int32_t Pos);
  static void WriteCipherSuite(int Index, TBytes& Buffer, int32_t Pos);
  static String CipherSuiteName(int Index);
  // CipherSuiteByName: "-" read as "_", compared upper-cased;
  // seInvalidCipherAlgorithm when no name matches.
  static int CipherSuiteByName(StringView Name);
  static int ParseSignatureScheme(const TBytes& Data, int32_t Pos);
  // ParseNamedGroup: a curve index only; finite-field and unknown codes
  // raise seInvalidEllipticCurveName.
  static TScECName ParseNamedGroup(const TBytes& Data, int32_t Pos);
  static void WriteNamedGroup(int Index, TBytes& Buffer, int32_t Pos);
  static TScECName CurveByOid(StringView Oid);
  static String CurveOid(TScECName Index);
  static TScECName CurveBySshName(StringView SshName);
  static String CurveSshName(TScECName Index);
};

// TKeyMaterial: the cipher and MAC objects of one key expansion, handed to
// the record layer; it owns them. The MACs are absent for AEAD suites and
// the fixed IVs empty otherwise.
class TKeyMaterial : public TObject {
  JVO_CLASS(TKeyMaterial, TObject)
 public:
  std::unique_ptr<TSymmetricAlgorithm> FClientCipher;
  std::unique_ptr<TSymmetricAlgorithm> FServerCipher;
  std::unique_ptr<TKeyedHashAlgorithm> FClientMac;
  std::unique_ptr<TKeyedHashAlgorithm> FServerMac;
  TBytes FClientIV;
  TBytes FServerIV;
};

}  // namespace jvo
