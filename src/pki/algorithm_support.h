// TAlgorithmSupport: turns the library's algorithm identifiers into cipher,
// hash and keyed-hash objects and maps them to and from their sizes, SSH
// wire names and object identifiers. Names and OIDs compare exactly and
// case-sensitively, in table order; the first match wins. An identifier
// outside its table raises the error named at each operation. No state, so
// every operation may run on any thread.
#pragma once

#include <memory>

#include "crypto/hash_algorithm.h"
#include "crypto/symmetric_algorithm.h"
#include "pki/cipher_suites.h"
#include "pki/sc_algorithms.h"

namespace jvo {

class TAlgorithmSupport {
 public:
  // CreateCipher: a new cipher of the row's class, mode set, then the key,
  // then the IV (seInvalidCipherAlgorithm).
  static std::unique_ptr<TSymmetricAlgorithm> CreateCipher(TScSymmetricAlgorithm Algorithm, const TBytes& Key,
                                                           const TBytes& IV);
  static std::unique_ptr<THashAlgorithm> CreateHash(TScHashAlgorithm Algorithm);  // seInvalidHashAlgorithm (also haNone)
  static std::unique_ptr<THashAlgorithm> CreateHMAC(TScHMACAlgorithm Algorithm, const TBytes& Key);
  static int GetMACSize(TScHMACAlgorithm Algorithm);
  static int GetCipherKeySize(TScSymmetricAlgorithm Algorithm);
  static int GetCipherBlockSize(TScSymmetricAlgorithm Algorithm);
  static int GetHashSize(TScHashAlgorithm Algorithm);  // 0 for haNone
  static String CipherToSshName(TScSymmetricAlgorithm Algorithm);
  static TScSymmetricAlgorithm CipherFromSshName(StringView Name);
  static String KeyAlgorithmToSshShortName(TScAsymmetricAlgorithm Algorithm);
  // PublicKeyAlgorithmToSshName: "ssh-dss", "ssh-rsa", or "ecdsa-sha2-" and
  // the curve's SSH name (Curve25519's SSH name alone); seUnknownEllipticCurveId
  // for a curve without an SSH name.
  static String PublicKeyAlgorithmToSshName(TScAsymmetricAlgorithm Algorithm, TScECName Curve);
  static String SshSignatureNames(TScAsymmetricAlgorithm Algorithm);
  static TScHashAlgorithm DefaultSignatureHash(TScAsymmetricAlgorithm Algorithm, TScECName Curve);
  static TScAsymmetricAlgorithm PublicKeyAlgorithmFromSshName(StringView Name);
  static TScHashAlgorithm HashFromSshSignatureName(StringView Name);
  static String KeyAlgorithmToName(TScAsymmetricAlgorithm Algorithm);
  static TScAsymmetricAlgorithm KeyAlgorithmFromName(StringView Name);
  static String HMACToSshName(TScHMACAlgorithm Algorithm);
  static TScHMACAlgorithm HMACFromSshName(StringView Name);
  static String CompressionToSshName(TScCompressionAlgorithm Algorithm);
  static TScCompressionAlgorithm CompressionFromSshName(StringView Name);
  static String KeyExchangeToSshName(TScKeyExchangeAlgorithm Algorithm);
  static TScKeyExchangeAlgorithm KeyExchangeFromSshName(StringView Name);
  static TScHashAlgorithm HashFromOid(StringView Oid);  // empty gives haNone; seUnknownHashAlgorithm
  static String HashToOid(TScHashAlgorithm Algorithm);  // 1..8; seUnknownHashAlgorithm
  // Signature identifiers 0..19 by OID (empty OID is 0); seUnknownSignatureAlgorithm.
  static int SignatureFromOid(StringView Oid);
  static String SignatureToOid(int Signature);
  static TScHashAlgorithm SignatureHash(int Signature);
  // CipherFromOid / CipherToOid: 3DES-CBC and AES-CBC only; seCipherNotSupported.
  static TScSymmetricAlgorithm CipherFromOid(StringView Oid);
  static String CipherToOid(TScSymmetricAlgorithm Algorithm);
};

}  // namespace jvo
