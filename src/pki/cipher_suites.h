// The constant tables of the TLS client and the key code: cipher suites (39,
// index 0 = none), named groups (31: the 26 curves, then ffdhe2048..8192),
// signature schemes (15) and named curves (26), and TCipherSuites, the class
// methods that convert indices to and from wire codes, names, OIDs and SSH
// names. All lookups scan in index order; the first match wins. The tables
// never change, so every operation may run on any thread.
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
const TScECParameters& CurveParameters(TScECName index);
uint16_t NamedGroupCode(int index);
uint16_t SignatureSchemeCode(int index);
// SignatureSchemeName: the RFC 8446 name of a scheme index.
const char16_t* SignatureSchemeName(int index);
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
