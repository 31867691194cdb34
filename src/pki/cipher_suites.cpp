#include "pki/cipher_suites.h"

#include <array>

#include "crypto/aes.h"
#include "crypto/des.h"
#include "crypto/rc4.h"

namespace jvo {

namespace {

constexpr TScSSLProtocols S30 = ProtocolBit(tpSsl30), T10 = ProtocolBit(tpTls10), T11 = ProtocolBit(tpTls11),
                          T12 = ProtocolBit(tpTls12), T13 = ProtocolBit(tpTls13);
constexpr TScSSLProtocols UpTo12 = S30 | T10 | T11 | T12;

using X = TSuiteKeyExchange;
using U = TSuiteAuthentication;

// TSuiteCipher: the cipher class of a row, named so that the table is a
// constant (the class objects are not).
enum class TSuiteCipher : uint8_t { None, Rc4, Des, TripleDes, Aes };
using C = TSuiteCipher;

// TSuiteRow: one suite: its constant, name, IANA code, key exchange,
// authentication, cipher (class, mode, key bytes taken and after export
// expansion), hash of its MAC or PRF, export flag and the versions it may
// be used with.
struct TSuiteRow {
  TTlsCipherSuite Suite;
  const char16_t* Name;
  uint16_t Code;
  TSuiteKeyExchange KeyExchange;
  TSuiteAuthentication Authentication;
  TSuiteCipher Cipher;
  TCipherMode Mode;
  int32_t KeyMaterialLength;
  int32_t ExpandedKeyLength;
  TScHashAlgorithm Hash;
  bool Exportable;
  TScSSLProtocols Protocols;
};

// Names and wire codes of RFC 5246, 4492/8422, 5288, 5289 and 8446. The
// suites with SHA-256 or SHA-384 as their PRF/MAC hash and CBC are defined
// for TLS 1.2 only (RFC 5246 A.5, RFC 5289 3.2), so they carry only TLS 1.2.
constexpr TSuiteRow kSuites[kCipherSuiteCount] = {
    {tcsNone, u"NONE", 0x0000, X::None, U::None, C::None, cmCBC, 0, 0, haSHA1, true, 0},
    {tcsRsaExportWithRc4_40Md5, u"RSA_RC4_40_MD5", 0x0003, X::Rsa, U::Rsa, C::Rc4, cmECB, 5, 16, haMD5, true, S30},
    {tcsRsaWithRc4_128Md5, u"RSA_RC4_128_MD5", 0x0004, X::Rsa, U::Rsa, C::Rc4, cmECB, 16, 16, haMD5, false, S30},
    {tcsRsaWithRc4_128Sha, u"RSA_RC4_128_SHA", 0x0005, X::Rsa, U::Rsa, C::Rc4, cmECB, 16, 16, haSHA1, false, S30 | T10},
    {tcsRsaExportWithDes40CbcSha, u"RSA_DES_40_CBC_SHA", 0x0008, X::Rsa, U::Rsa, C::Des, cmCBC, 5, 8, haSHA1, true, S30 | T10},
    {tcsRsaWithDesCbcSha, u"RSA_DES_56_CBC_SHA", 0x0009, X::Rsa, U::Rsa, C::Des, cmCBC, 8, 8, haSHA1, false, S30 | T10 | T11},
    {tcsRsaWith3desEdeCbcSha, u"RSA_3DES_168_CBC_SHA", 0x000A, X::Rsa, U::Rsa, C::TripleDes, cmCBC, 24, 24, haSHA1, false, UpTo12},
    {tcsRsaWithAes128CbcSha, u"RSA_AES_128_CBC_SHA", 0x002F, X::Rsa, U::Rsa, C::Aes, cmCBC, 16, 16, haSHA1, false, UpTo12},
    {tcsRsaWithAes256CbcSha, u"RSA_AES_256_CBC_SHA", 0x0035, X::Rsa, U::Rsa, C::Aes, cmCBC, 32, 32, haSHA1, false, UpTo12},
    {tcsRsaWithAes128CbcSha256, u"RSA_AES_128_CBC_SHA256", 0x003C, X::Rsa, U::Rsa, C::Aes, cmCBC, 16, 16, haSHA2_256, false, T12},
    {tcsRsaWithAes256CbcSha256, u"RSA_AES_256_CBC_SHA256", 0x003D, X::Rsa, U::Rsa, C::Aes, cmCBC, 32, 32, haSHA2_256, false, T12},
    {tcsRsaWithAes128GcmSha256, u"RSA_AES_128_GCM_SHA256", 0x009C, X::Rsa, U::Rsa, C::Aes, cmGCM, 16, 16, haSHA2_256, false, T12},
    {tcsRsaWithAes256GcmSha384, u"RSA_AES_256_GCM_SHA384", 0x009D, X::Rsa, U::Rsa, C::Aes, cmGCM, 32, 32, haSHA2_384, false, T12},
    {tcsDheRsaWithDesCbcSha, u"DHE_RSA_DES_56_CBC_SHA", 0x0015, X::Dhe, U::Rsa, C::Des, cmCBC, 8, 8, haSHA1, false, UpTo12},
    {tcsDheRsaWith3desEdeCbcSha, u"DHE_RSA_3DES_168_CBC_SHA", 0x0016, X::Dhe, U::Rsa, C::TripleDes, cmCBC, 24, 24, haSHA1, false, UpTo12},
    {tcsDheRsaWithAes128CbcSha, u"DHE_RSA_AES_128_CBC_SHA", 0x0033, X::Dhe, U::Rsa, C::Aes, cmCBC, 16, 16, haSHA1, false, UpTo12},
    {tcsDheRsaWithAes256CbcSha, u"DHE_RSA_AES_256_CBC_SHA", 0x0039, X::Dhe, U::Rsa, C::Aes, cmCBC, 32, 32, haSHA1, false, UpTo12},
    {tcsDheRsaWithAes128CbcSha256, u"DHE_RSA_AES_128_CBC_SHA256", 0x0067, X::Dhe, U::Rsa, C::Aes, cmCBC, 16, 16, haSHA2_256, false, T12},
    {tcsDheRsaWithAes256CbcSha256, u"DHE_RSA_AES_256_CBC_SHA256", 0x006B, X::Dhe, U::Rsa, C::Aes, cmCBC, 32, 32, haSHA2_256, false, T12},
    {tcsDheRsaWithAes128GcmSha256, u"DHE_RSA_AES_128_GCM_SHA256", 0x009E, X::Dhe, U::Rsa, C::Aes, cmGCM, 16, 16, haSHA2_256, false, T12},
    {tcsDheRsaWithAes256GcmSha384, u"DHE_RSA_AES_256_GCM_SHA384", 0x009F, X::Dhe, U::Rsa, C::Aes, cmGCM, 32, 32, haSHA2_384, false, T12},
    {tcsEcdheRsaWithRc4_128Sha, u"ECDHE_RSA_RC4_128_CBC_SHA", 0xC011, X::Ecdhe, U::Rsa, C::Rc4, cmECB, 16, 16, haSHA1, false, S30},
    {tcsEcdheRsaWith3desEdeCbcSha, u"ECDHE_RSA_3DES_168_CBC_SHA", 0xC012, X::Ecdhe, U::Rsa, C::TripleDes, cmCBC, 24, 24, haSHA1, false, UpTo12},
    {tcsEcdheRsaWithAes128CbcSha, u"ECDHE_RSA_AES_128_CBC_SHA", 0xC013, X::Ecdhe, U::Rsa, C::Aes, cmCBC, 16, 16, haSHA1, false, UpTo12},
    {tcsEcdheRsaWithAes256CbcSha, u"ECDHE_RSA_AES_256_CBC_SHA", 0xC014, X::Ecdhe, U::Rsa, C::Aes, cmCBC, 32, 32, haSHA1, false, UpTo12},
    {tcsEcdheRsaWithAes128CbcSha256, u"ECDHE_RSA_AES_128_CBC_SHA256", 0xC027, X::Ecdhe, U::Rsa, C::Aes, cmCBC, 16, 16, haSHA2_256, false, T12},
    {tcsEcdheRsaWithAes256CbcSha384, u"ECDHE_RSA_AES_256_CBC_SHA384", 0xC028, X::Ecdhe, U::Rsa, C::Aes, cmCBC, 32, 32, haSHA2_384, false, T12},
    {tcsEcdheRsaWithAes128GcmSha256, u"ECDHE_RSA_AES_128_GCM_SHA256", 0xC02F, X::Ecdhe, U::Rsa, C::Aes, cmGCM, 16, 16, haSHA2_256, false, T12},
    {tcsEcdheRsaWithAes256GcmSha384, u"ECDHE_RSA_AES_256_GCM_SHA384", 0xC030, X::Ecdhe, U::Rsa, C::Aes, cmGCM, 32, 32, haSHA2_384, false, T12},
    {tcsEcdheEcdsaWithRc4_128Sha, u"ECDHE_ECDSA_RC4_128_SHA", 0xC007, X::Ecdhe, U::Ecdsa, C::Rc4, cmECB, 16, 16, haSHA1, false, S30},
    {tcsEcdheEcdsaWith3desEdeCbcSha, u"ECDHE_ECDSA_3DES_168_CBC_SHA", 0xC008, X::Ecdhe, U::Ecdsa, C::TripleDes, cmCBC, 24, 24, haSHA1, false, UpTo12},
    {tcsEcdheEcdsaWithAes128CbcSha, u"ECDHE_ECDSA_AES_128_CBC_SHA", 0xC009, X::Ecdhe, U::Ecdsa, C::Aes, cmCBC, 16, 16, haSHA1, false, UpTo12},
    {tcsEcdheEcdsaWithAes256CbcSha, u"ECDHE_ECDSA_AES_256_CBC_SHA", 0xC00A, X::Ecdhe, U::Ecdsa, C::Aes, cmCBC, 32, 32, haSHA1, false, UpTo12},
    {tcsEcdheEcdsaWithAes128CbcSha256, u"ECDHE_ECDSA_AES_128_CBC_SHA256", 0xC023, X::Ecdhe, U::Ecdsa, C::Aes, cmCBC, 16, 16, haSHA2_256, false, T12},
    {tcsEcdheEcdsaWithAes256CbcSha384, u"ECDHE_ECDSA_AES_256_CBC_SHA384", 0xC024, X::Ecdhe, U::Ecdsa, C::Aes, cmCBC, 32, 32, haSHA2_384, false, T12},
    {tcsEcdheEcdsaWithAes128GcmSha256, u"ECDHE_ECDSA_AES_128_GCM_SHA256", 0xC02B, X::Ecdhe, U::Ecdsa, C::Aes, cmGCM, 16, 16, haSHA2_256, false, T12},
    {tcsEcdheEcdsaWithAes256GcmSha384, u"ECDHE_ECDSA_AES_256_GCM_SHA384", 0xC02C, X::Ecdhe, U::Ecdsa, C::Aes, cmGCM, 32, 32, haSHA2_384, false, T12},
    {tcsAes128GcmSha256, u"AES_128_GCM_SHA256", 0x1301, X::Tls13, U::Certificate, C::Aes, cmGCM, 16, 16, haSHA2_256, false, T13},
    {tcsAes256GcmSha384, u"AES_256_GCM_SHA384", 0x1302, X::Tls13, U::Certificate, C::Aes, cmGCM, 32, 32, haSHA2_384, false, T13},
};

// Group codes of RFC 8422 (the curves) and RFC 7919 (finite fields).
struct TGroupRow {
  TTlsNamedGroup Group;
  uint16_t Code;
};
constexpr TGroupRow kGroups[kNamedGroupCount] = {
    {ngSecp160r1, 16},    {ngSecp160r2, 17},    {ngSecp160k1, 15},    {ngSecp192r1, 19},    {ngSecp192k1, 18},
    {ngSecp224r1, 21},    {ngSecp224k1, 20},    {ngSecp256r1, 23},    {ngSecp256k1, 22},    {ngSecp384r1, 24},
    {ngSecp521r1, 25},    {ngSect163r1, 2},     {ngSect163r2, 3},     {ngSect163k1, 1},     {ngSect193r1, 4},
    {ngSect193r2, 5},     {ngSect233r1, 7},     {ngSect233k1, 6},     {ngSect239k1, 8},     {ngSect283r1, 10},
    {ngSect283k1, 9},     {ngSect409r1, 12},    {ngSect409k1, 11},    {ngSect571r1, 14},    {ngSect571k1, 13},
    {ngX25519, 29},       {ngFfdhe2048, 0x0100}, {ngFfdhe3072, 0x0101}, {ngFfdhe4096, 0x0102}, {ngFfdhe6144, 0x0103},
    {ngFfdhe8192, 0x0104},
};

// Scheme codes and names of RFC 8446 section 4.2.3.
struct TSchemeRow {
  TTlsSignatureScheme Scheme;
  uint16_t Code;
  const char16_t* Name;
};
constexpr TSchemeRow kSchemes[kSignatureSchemeCount] = {
    {ssRsaPkcs1Sha256, 0x0401, u"rsa_pkcs1_sha256"},
    {ssRsaPkcs1Sha384, 0x0501, u"rsa_pkcs1_sha384"},
    {ssRsaPkcs1Sha512, 0x0601, u"rsa_pkcs1_sha512"},
    {ssEcdsaSecp256r1Sha256, 0x0403, u"ecdsa_secp256r1_sha256"},
    {ssEcdsaSecp384r1Sha384, 0x0503, u"ecdsa_secp384r1_sha384"},
    {ssEcdsaSecp521r1Sha512, 0x0603, u"ecdsa_secp521r1_sha512"},
    {ssRsaPssRsaeSha256, 0x0804, u"rsa_pss_rsae_sha256"},
    {ssRsaPssRsaeSha384, 0x0805, u"rsa_pss_rsae_sha384"},
    {ssRsaPssRsaeSha512, 0x0806, u"rsa_pss_rsae_sha512"},
    {ssRsaPssPssSha256, 0x0809, u"rsa_pss_pss_sha256"},
    {ssRsaPssPssSha384, 0x080A, u"rsa_pss_pss_sha384"},
    {ssRsaPssPssSha512, 0x080B, u"rsa_pss_pss_sha512"},
    {ssEd25519, 0x0807, u"ed25519"},
    {ssRsaPkcs1Sha1, 0x0201, u"rsa_pkcs1_sha1"},
    {ssEcdsaSha1, 0x0203, u"ecdsa_sha1"},
};

// Every row stands at the index its constant names, so that an index is the
// row it says.
constexpr bool SuitesInPlace() {
  for (int i = 0; i < kCipherSuiteCount; ++i)
    if (kSuites[i].Suite != i) return false;
  return true;
}
constexpr bool GroupsInPlace() {
  for (int i = 0; i < kNamedGroupCount; ++i)
    if (kGroups[i].Group != i) return false;
  return true;
}
constexpr bool SchemesInPlace() {
  for (int i = 0; i < kSignatureSchemeCount; ++i)
    if (kSchemes[i].Scheme != i) return false;
  return true;
}
static_assert(SuitesInPlace() && GroupsInPlace() && SchemesInPlace(), "a table row is not at its constant's index");

const TSymmetricAlgorithmClass* CipherClass(TSuiteCipher Cipher) {
  switch (Cipher) {
    case TSuiteCipher::Rc4: return TCipher_RC4::ClassInfo();
    case TSuiteCipher::Des: return TCipher_1DES::ClassInfo();
    case TSuiteCipher::TripleDes: return TCipher_3DES::ClassInfo();
    case TSuiteCipher::Aes: return TCipher_Rijndael::ClassInfo();
    case TSuiteCipher::None: break;
  }
  return TSymmetricAlgorithm::ClassInfo();
}

// Curve parameters of SEC 2 (version 2) and RFC 7748, as
// `openssl ecparam -param_enc explicit -text` prints them.
const TScECParameters kCurves[kCurveCount] = {
    {0, u"secp160r1", TScECCurveClass::PrimeField, 20,
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFF",
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFC",
     u"1C97BEFC54BD7A8B65ACF89F81D4D4ADC565FA45",
     u"4A96B5688EF573284664698968C38BB913CBFC82",
     u"23A628553168947D59DCC912042351377AC5FB32",
     u"100000000000000000001F4C8F927AED3CA752257",
     u"1.3.132.0.8", u""},
    {1, u"secp160r2", TScECCurveClass::PrimeField, 20,
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC73",
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC70",
     u"B4E134D3FB59EB8BAB57274904664D5AF50388BA",
     u"52DCB034293A117E1F4FF11B30F7199D3144CE6D",
     u"FEAFFEF2E331F296E071FA0DF9982CFEA7D43F2E",
     u"100000000000000000000351EE786A818F3A1A16B",
     u"1.3.132.0.30", u""},
    {2, u"secp160k1", TScECCurveClass::PrimeField, 20,
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC73",
     u"0",
     u"7",
     u"3B4C382CE37AA192A4019E763036F4F5DD4D7EBB",
     u"938CF935318FDCED6BC28286531733C3F03C4FEE",
     u"100000000000000000001B8FA16DFAB9ACA16B6B3",
     u"1.3.132.0.9", u""},
    {3, u"secp192r1", TScECCurveClass::PrimeField, 24,
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     u"64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
     u"188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
     u"7192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
     u"FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831",
     u"1.2.840.10045.3.1.1", u"nistp192"},
    {4, u"secp192k1", TScECCurveClass::PrimeField, 24,
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37",
     u"0",
     u"3",
     u"DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D",
     u"9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D",
     u"FFFFFFFFFFFFFFFFFFFFFFFE26F2FC170F69466A74DEFD8D",
     u"1.3.132.0.31", u""},
    {5, u"secp224r1", TScECCurveClass::PrimeField, 28,
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     u"B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     u"B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     u"BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D",
     u"1.3.132.0.33", u"nistp224"},
    {6, u"secp224k1", TScECCurveClass::PrimeField, 28,
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D",
     u"0",
     u"5",
     u"A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C",
     u"7E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5",
     u"10000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7",
     u"1.3.132.0.32", u""},
    {7, u"secp256r1", TScECCurveClass::PrimeField, 32,
     u"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     u"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     u"5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     u"6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     u"4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     u"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
     u"1.2.840.10045.3.1.7", u"nistp256"},
    {8, u"secp256k1", TScECCurveClass::PrimeField, 32,
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F",
     u"0",
     u"7",
     u"79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
     u"483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
     u"1.3.132.0.10", u""},
    {9, u"secp384r1", TScECCurveClass::PrimeField, 48,
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     u"B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     u"AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     u"3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973",
     u"1.3.132.0.34", u"nistp384"},
    {10, u"secp521r1", TScECCurveClass::PrimeField, 66,
     u"1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     u"1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
     u"51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C34F1EF451FD46B503F00",
     u"C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66",
     u"11839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650",
     u"1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409",
     u"1.3.132.0.35", u"nistp521"},
    {11, u"sect163r1", TScECCurveClass::BinaryField, 21,
     u"800000000000000000000000000000000000000C9",
     u"7B6882CAAEFA84F9554FF8428BD88E246D2782AE2",
     u"713612DCDDCB40AAB946BDA29CA91F73AF958AFD9",
     u"369979697AB43897789566789567F787A7876A654",
     u"435EDB42EFAFB2989D51FEFCE3C80988F41FF883",
     u"3FFFFFFFFFFFFFFFFFFFF48AAB689C29CA710279B",
     u"1.3.132.0.2", u""},
    {12, u"sect163r2", TScECCurveClass::BinaryField, 21,
     u"800000000000000000000000000000000000000C9",
     u"1",
     u"20A601907B8C953CA1481EB10512F78744A3205FD",
     u"3F0EBA16286A2D57EA0991168D4994637E8343E36",
     u"D51FBC6C71A0094FA2CDD545B11C5C0C797324F1",
     u"40000000000000000000292FE77E70C12A4234C33",
     u"1.3.132.0.15", u""},
    {13, u"sect163k1", TScECCurveClass::BinaryField, 21,
     u"800000000000000000000000000000000000000C9",
     u"1",
     u"1",
     u"2FE13C0537BBC11ACAA07D793DE4E6D5E5C94EEE8",
     u"289070FB05D38FF58321F2E800536D538CCDAA3D9",
     u"4000000000000000000020108A2E0CC0D99F8A5EF",
     u"1.3.132.0.1", u"nistk163"},
    {14, u"sect193r1", TScECCurveClass::BinaryField, 25,
     u"2000000000000000000000000000000000000000000008001",
     u"17858FEB7A98975169E171F77B4087DE098AC8A911DF7B01",
     u"FDFB49BFE6C3A89FACADAA7A1E5BBC7CC1C2E5D831478814",
     u"1F481BC5F0FF84A74AD6CDF6FDEF4BF6179625372D8C0C5E1",
     u"25E399F2903712CCF3EA9E3A1AD17FB0B3201B6AF7CE1B05",
     u"1000000000000000000000000C7F34A778F443ACC920EBA49",
     u"1.3.132.0.24", u""},
    {15, u"sect193r2", TScECCurveClass::BinaryField, 25,
     u"2000000000000000000000000000000000000000000008001",
     u"163F35A5137C2CE3EA6ED8667190B0BC43ECD69977702709B",
     u"C9BB9E8927D4D64C377E2AB2856A5B16E3EFB7F61D4316AE",
     u"D9B67D192E0367C803F39E1A7E82CA14A651350AAE617E8F",
     u"1CE94335607C304AC29E7DEFBD9CA01F596F927224CDECF6C",
     u"10000000000000000000000015AAB561B005413CCD4EE99D5",
     u"1.3.132.0.25", u""},
    {16, u"sect233r1", TScECCurveClass::BinaryField, 30,
     u"20000000000000000000000000000000000000004000000000000000001",
     u"1",
     u"66647EDE6C332C7F8C0923BB58213B333B20E9CE4281FE115F7D8F90AD",
     u"FAC9DFCBAC8313BB2139F1BB755FEF65BC391F8B36F8F8EB7371FD558B",
     u"1006A08A41903350678E58528BEBF8A0BEFF867A7CA36716F7E01F81052",
     u"1000000000000000000000000000013E974E72F8A6922031D2603CFE0D7",
     u"1.3.132.0.27", u"nistb233"},
    {17, u"sect233k1", TScECCurveClass::BinaryField, 30,
     u"20000000000000000000000000000000000000004000000000000000001",
     u"0",
     u"1",
     u"17232BA853A7E731AF129F22FF4149563A419C26BF50A4C9D6EEFAD6126",
     u"1DB537DECE819B7F70F555A67C427A8CD9BF18AEB9B56E0C11056FAE6A3",
     u"8000000000000000000000000000069D5BB915BCD46EFB1AD5F173ABDF",
     u"1.3.132.0.26", u"nistk233"},
    {18, u"sect239k1", TScECCurveClass::BinaryField, 30,
     u"800000000000000000004000000000000000000000000000000000000001",
     u"0",
     u"1",
     u"29A0B6A887A983E9730988A68727A8B2D126C44CC2CC7B2A6555193035DC",
     u"76310804F12E549BDB011C103089E73510ACB275FC312A5DC6B76553F0CA",
     u"2000000000000000000000000000005A79FEC67CB6E91F1C1DA800E478A5",
     u"1.3.132.0.3", u""},
    {19, u"sect283r1", TScECCurveClass::BinaryField, 36,
     u"800000000000000000000000000000000000000000000000000000000000000000010A1",
     u"1",
     u"27B680AC8B8596DA5A4AF8A19A0303FCA97FD7645309FA2A581485AF6263E313B79A2F5",
     u"5F939258DB7DD90E1934F8C70B0DFEC2EED25B8557EAC9C80E2E198F8CDBECD86B12053",
     u"3676854FE24141CB98FE6D4B20D02B4516FF702350EDDB0826779C813F0DF45BE8112F4",
     u"3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEF90399660FC938A90165B042A7CEFADB307",
     u"1.3.132.0.17", u""},
    {20, u"sect283k1", TScECCurveClass::BinaryField, 36,
     u"800000000000000000000000000000000000000000000000000000000000000000010A1",
     u"0",
     u"1",
     u"503213F78CA44883F1A3B8162F188E553CD265F23C1567A16876913B0C2AC2458492836",
     u"1CCDA380F1C9E318D90F95D07E5426FE87E45C0E8184698E45962364E34116177DD2259",
     u"1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE9AE2ED07577265DFF7F94451E061E163C61",
     u"1.3.132.0.16", u"nistk283"},
    {21, u"sect409r1", TScECCurveClass::BinaryField, 52,
     u"2000000000000000000000000000000000000000000000000000000000000000000000000000000008000000000000000000001",
     u"1",
     u"21A5C2C8EE9FEB5C4B9A753B7B476B7FD6422EF1F3DD674761FA99D6AC27C8A9A197B272822F6CD57A55AA4F50AE317B13545F",
     u"15D4860D088DDB3496B0C6064756260441CDE4AF1771D4DB01FFE5B34E59703DC255A868A1180515603AEAB60794E54BB7996A7",
     u"61B1CFAB6BE5F32BBFA78324ED106A7636B9C5A7BD198D0158AA4F5488D08F38514F1FDF4B4F40D2181B3681C364BA0273C706",
     u"10000000000000000000000000000000000000000000000000001E2AAD6A612F33307BE5FA47C3C9E052F838164CD37D9A21173",
     u"1.3.132.0.37", u"nistb409"},
    {22, u"sect409k1", TScECCurveClass::BinaryField, 52,
     u"2000000000000000000000000000000000000000000000000000000000000000000000000000000008000000000000000000001",
     u"0",
     u"1",
     u"60F05F658F49C1AD3AB1890F7184210EFD0987E307C84C27ACCFB8F9F67CC2C460189EB5AAAA62EE222EB1B35540CFE9023746",
     u"1E369050B7C4E42ACBA1DACBF04299C3460782F918EA427E6325165E9EA10E3DA5F6C42E9C55215AA9CA27A5863EC48D8E0286B",
     u"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE5F83B2D4EA20400EC4557D5ED3E3E7CA5B4B5C83B8E01E5FCF",
     u"1.3.132.0.36", u"nistk409"},
    {23, u"sect571r1", TScECCurveClass::BinaryField, 72,
     u"80000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000425",
     u"1",
     u"2F40E7E2221F295DE297117B7F3D62F5C6A97FFCB8CEFF1CD6BA8CE4A9A18AD84FFABBD8EFA59332BE7AD6756A66E294AFD185A78FF12AA520E4DE739BACA0C7FFEFF7F2955727A",
     u"303001D34B856296C16C0D40D3CD7750A93D1D2955FA80AA5F40FC8DB7B2ABDBDE53950F4C0D293CDD711A35B67FB1499AE60038614F1394ABFA3B4C850D927E1E7769C8EEC2D19",
     u"37BF27342DA639B6DCCFFFEB73D69D78C6C27A6009CBBCA1980F8533921E8A684423E43BAB08A576291AF8F461BB2A8B3531D2F0485C19B16E2F1516E23DD3C1A4827AF1B8AC15B",
     u"3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE661CE18FF55987308059B186823851EC7DD9CA1161DE93D5174D66E8382E9BB2FE84E47",
     u"1.3.132.0.39", u""},
    {24, u"sect571k1", TScECCurveClass::BinaryField, 72,
     u"80000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000425",
     u"0",
     u"1",
     u"26EB7A859923FBC82189631F8103FE4AC9CA2970012D5D46024804801841CA44370958493B205E647DA304DB4CEB08CBBD1BA39494776FB988B47174DCA88C7E2945283A01C8972",
     u"349DC807F4FBF374F4AEADE3BCA95314DD58CEC9F307A54FFC61EFC006D8A2C9D4979C0AC44AEA74FBEBBB9F772AEDCB620B01A7BA7AF1B320430C8591984F601CD4C143EF1C7A3",
     u"20000000000000000000000000000000000000000000000000000000000000000000000131850E1F19A63E4B391A8DB917F4138B630D84BE5D639381E91DEB45CFE778F637C1001",
     u"1.3.132.0.38", u"nistt571"},
    {25, u"Curve25519", TScECCurveClass::Curve25519, 32,
     u"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",
     u"", u"", u"", u"", u"",
     u"1.3.101.110", u"ssh-ed25519"},
};

void CheckIndex(int i, int count) {
  if (i < 0 || i >= count) RaiseScError(seInvalidInputArgs);
}

bool Fits(const TBytes& b, int32_t pos, int32_t n) {
  return pos >= 0 && static_cast<size_t>(pos) <= b.size() && b.size() - static_cast<size_t>(pos) >= static_cast<size_t>(n);
}

uint16_t Be16(const TBytes& b, int32_t pos) {
  return static_cast<uint16_t>(b[static_cast<size_t>(pos)] << 8 | b[static_cast<size_t>(pos) + 1]);
}

const TSuiteRow& SuiteRow(int index) {
  CheckIndex(index, kCipherSuiteCount);
  return kSuites[index];
}

}  // namespace

const TCipherDefinition& CipherDefinition(int index) {
  CheckIndex(index, kCipherSuiteCount);
  // Built once from the rows (the cipher classes are objects, not constants).
  static const auto definitions = [] {
    std::array<TCipherDefinition, kCipherSuiteCount> d{};
    for (int i = 0; i < kCipherSuiteCount; ++i) {
      const TSuiteRow& r = kSuites[i];
      d[static_cast<size_t>(i)] = {CipherClass(r.Cipher), r.Mode, r.KeyMaterialLength, r.ExpandedKeyLength, r.Hash, r.Exportable, r.Protocols};
    }
    return d;
  }();
  return definitions[static_cast<size_t>(index)];
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gCipherSuitesAtLoad = (static_cast<void>(CipherDefinition(0)), true);
}  // namespace

TSuiteKeyExchange CipherSuiteKeyExchange(int index) { return SuiteRow(index).KeyExchange; }

TSuiteAuthentication CipherSuiteAuthentication(int index) { return SuiteRow(index).Authentication; }

const TScECParameters& CurveParameters(TScECName index) {
  CheckIndex(index, kCurveCount);
  return kCurves[index];
}

uint16_t NamedGroupCode(int index) {
  CheckIndex(index, kNamedGroupCount);
  return kGroups[index].Code;
}

uint16_t SignatureSchemeCode(int index) {
  CheckIndex(index, kSignatureSchemeCount);
  return kSchemes[index].Code;
}

const char16_t* SignatureSchemeName(int index) {
  CheckIndex(index, kSignatureSchemeCount);
  return kSchemes[index].Name;
}

uint16_t CipherSuiteCode(int index) {
  CheckIndex(index, kCipherSuiteCount);
  return kSuites[index].Code;
}

int TCipherSuites::ParseCipherSuite(const TBytes& Data, int32_t Pos) {
  if (!Fits(Data, Pos, 2)) RaiseScError(seInvalidInputArgs);
  const uint16_t code = Be16(Data, Pos);
  for (int i = 0; i < kCipherSuiteCount; ++i)
    if (kSuites[i].Code == code) return i;
  return 0;
}

void TCipherSuites::WriteCipherSuite(int Index, TBytes& Buffer, int32_t Pos) {
  CheckIndex(Index, kCipherSuiteCount);
  if (!Fits(Buffer, Pos, 2)) RaiseScError(seInvalidInputArgs);
  Buffer[static_cast<size_t>(Pos)] = static_cast<uint8_t>(kSuites[Index].Code >> 8);
  Buffer[static_cast<size_t>(Pos) + 1] = static_cast<uint8_t>(kSuites[Index].Code);
}

String TCipherSuites::CipherSuiteName(int Index) {
  CheckIndex(Index, kCipherSuiteCount);
  return kSuites[Index].Name;
}

int TCipherSuites::CipherSuiteByName(StringView Name) {
  String n(Name);
  for (auto& c : n) {
    if (c == u'-') c = u'_';
    else if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  for (int i = 0; i < kCipherSuiteCount; ++i)
    if (n == kSuites[i].Name) return i;
  RaiseScError(seInvalidCipherAlgorithm);
}

int TCipherSuites::ParseSignatureScheme(const TBytes& Data, int32_t Pos) {
  if (!Fits(Data, Pos, 2)) RaiseScError(seInvalidInputArgs);
  const uint16_t code = Be16(Data, Pos);
  for (int i = 0; i < kSignatureSchemeCount; ++i)
    if (kSchemes[i].Code == code) return i;
  return kUnknownSignatureScheme;
}

TScECName TCipherSuites::ParseNamedGroup(const TBytes& Data, int32_t Pos) {
  if (!Fits(Data, Pos, 2)) RaiseScError(seInvalidInputArgs);
  const uint16_t code = Be16(Data, Pos);
  for (int i = 0; i < kCurveCount; ++i)
    if (kGroups[i].Code == code) return static_cast<TScECName>(i);
  RaiseScError(seInvalidEllipticCurveName);
}

void TCipherSuites::WriteNamedGroup(int Index, TBytes& Buffer, int32_t Pos) {
  CheckIndex(Index, kNamedGroupCount);
  if (!Fits(Buffer, Pos, 2)) RaiseScError(seInvalidInputArgs);
  Buffer[static_cast<size_t>(Pos)] = static_cast<uint8_t>(kGroups[Index].Code >> 8);
  Buffer[static_cast<size_t>(Pos) + 1] = static_cast<uint8_t>(kGroups[Index].Code);
}

TScECName TCipherSuites::CurveByOid(StringView Oid) {
  for (int i = 0; i < kCurveCount; ++i)
    if (Oid == kCurves[i].OID) return static_cast<TScECName>(i);
  RaiseScError(seUnknownEllipticCurveId);
}

String TCipherSuites::CurveOid(TScECName Index) { return CurveParameters(Index).OID; }

TScECName TCipherSuites::CurveBySshName(StringView SshName) {
  for (int i = 0; i < kCurveCount; ++i)
    if (SshName == kCurves[i].SSHName) return static_cast<TScECName>(i);
  RaiseScError(seUnknownEllipticCurveId);
}

String TCipherSuites::CurveSshName(TScECName Index) { return CurveParameters(Index).SSHName; }

}  // namespace jvo
