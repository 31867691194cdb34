// Identifiers of the algorithms the key, certificate and TLS code names: one
// byte each, with the set types built on them, and the TLS protocol versions.
#pragma once

#include <cstdint>

namespace jvo {

enum TScSymmetricAlgorithm : uint8_t {
  saTripleDES_cbc = 0,
  saBlowfish_cbc = 1,
  saAES128_cbc = 2,
  saAES192_cbc = 3,
  saAES256_cbc = 4,
  saCast128_cbc = 5,
  saTripleDES_ctr = 6,
  saBlowfish_ctr = 7,
  saAES128_ctr = 8,
  saAES192_ctr = 9,
  saAES256_ctr = 10,
  saCast128_ctr = 11,
};

enum TScHashAlgorithm : uint8_t {
  haNone = 0,
  haSHA1 = 1,
  haSHA2_256 = 2,
  haSHA2_512 = 3,
  haSHA2_224 = 4,
  haSHA2_384 = 5,
  haMD5 = 6,
  haMD4 = 7,
  haMD2 = 8,
};

enum TScHMACAlgorithm : uint8_t {
  hmacSHA1 = 0,
  hmacSHA2_256 = 1,
  hmacSHA2_512 = 2,
  hmacSHA2_224 = 3,
  hmacSHA2_384 = 4,
  hmacMD5 = 5,
};

enum TScAsymmetricAlgorithm : uint8_t { aaDSA = 0, aaRSA = 1, aaEC = 2 };

enum TScKeyExchangeAlgorithm : uint8_t {
  keDHGroup1Sha1 = 0,
  keDHGroup14Sha1 = 1,
  keDHExchSha1 = 2,
  keDHExchSha256 = 3,
  keECDHSha2Nistp256 = 4,
  keECDHSha2Nistp384 = 5,
  keECDHSha2Nistp521 = 6,
  keCurve25519Sha256 = 7,
};

enum TScCompressionAlgorithm : uint8_t { caNone = 0, caZLib = 1, caZLibDelayed = 2 };

// Sets: bit (1 << ordinal).
using TScSymmetricAlgorithms = uint16_t;
using TScHashAlgorithms = uint16_t;
using TScHMACAlgorithms = uint8_t;
using TScKeyExchangeAlgorithms = uint8_t;
using TScAsymmetricAlgorithms = uint8_t;
using TScCompressionAlgorithms = uint8_t;

// TScSSLProtocol: the TLS versions; the set bit of each is 1 << ordinal.
enum TScSSLProtocol : uint8_t { tpTls10 = 0, tpTls11 = 1, tpTls12 = 2, tpTls13 = 3, tpSsl30 = 4 };
using TScSSLProtocols = uint8_t;
constexpr TScSSLProtocols ProtocolBit(TScSSLProtocol p) { return static_cast<TScSSLProtocols>(1u << p); }

}  // namespace jvo
