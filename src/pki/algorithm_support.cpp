/*
 * Answers questions about algorithms from constant tables in which the enum value is the row
 * index, so a lookup by identifier is a bounds check and an index, and a lookup by name or OID is
 * a scan whose position is cast back to the enum. Keyed hashes go through two tables: the HMAC row
 * names a hash, and that hash supplies the object or the digest size. Ciphers are built from the
 * class stored in their row, hashes by a switch. Table order and enum order must therefore change
 * together.
 */
#include "pki/algorithm_support.h"

#include "crypto/aes.h"
#include "crypto/blowfish.h"
#include "crypto/cast128.h"
#include "crypto/des.h"
#include "crypto/hmac.h"
#include "crypto/md2.h"
#include "crypto/md4.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"

namespace jvo {

namespace {

// One row for each cipher and mode. KeySize and BlockSize are in bytes, and Class creates the
// cipher object at run time, so several rows can share a class and differ in mode or key size, as
// the six Rijndael rows do.
struct TCipherRow {
  const TSymmetricAlgorithmClass* Class;
  TCipherMode Mode;
  int KeySize;
  int BlockSize;
  const char16_t* SshName;
  const char16_t* Oid;
};

// Blowfish has a 16-byte key in CBC and a 32-byte key in CTR, as the SSH
// cipher names define them.
const TCipherRow kCiphers[] = {
    {TCipher_3DES::ClassInfo(), cmCBC, 24, 8, u"3des-cbc", u"1.2.840.113549.3.7"},
    {TCipher_Blowfish::ClassInfo(), cmCBC, 16, 8, u"blowfish-cbc", u""},
    {TCipher_Rijndael::ClassInfo(), cmCBC, 16, 16, u"aes128-cbc", u"2.16.840.1.101.3.4.1.2"},
    {TCipher_Rijndael::ClassInfo(), cmCBC, 24, 16, u"aes192-cbc", u"2.16.840.1.101.3.4.1.22"},
    {TCipher_Rijndael::ClassInfo(), cmCBC, 32, 16, u"aes256-cbc", u"2.16.840.1.101.3.4.1.42"},
    {TCipher_Cast128::ClassInfo(), cmCBC, 16, 8, u"cast128-cbc", u""},
    {TCipher_3DES::ClassInfo(), cmCTR, 24, 8, u"3des-ctr", u""},
    {TCipher_Blowfish::ClassInfo(), cmCTR, 32, 8, u"blowfish-ctr", u""},
    {TCipher_Rijndael::ClassInfo(), cmCTR, 16, 16, u"aes128-ctr", u""},
    {TCipher_Rijndael::ClassInfo(), cmCTR, 24, 16, u"aes192-ctr", u""},
    {TCipher_Rijndael::ClassInfo(), cmCTR, 32, 16, u"aes256-ctr", u""},
    {TCipher_Cast128::ClassInfo(), cmCTR, 16, 8, u"cast128-ctr", u""},
};
// Doubles as the upper bound for identifiers, so a row added at the end is accepted by the range
// checks without further edits.
constexpr int kCipherCount = sizeof kCiphers / sizeof kCiphers[0];

// Size is the digest length in bytes. The row order has to agree with the cases in CreateHash,
// which does not read this table.
struct THashRow {
  int Size;
  const char16_t* Oid;
};
const THashRow kHashes[] = {
    {0, u""},
    {20, u"1.3.14.3.2.26"},
    {32, u"2.16.840.1.101.3.4.2.1"},
    {64, u"2.16.840.1.101.3.4.2.3"},
    {28, u"2.16.840.1.101.3.4.2.4"},
    {48, u"2.16.840.1.101.3.4.2.2"},
    {16, u"1.2.840.113549.2.5"},
    {16, u"1.2.840.113549.2.4"},
    {16, u"1.2.840.113549.2.2"},
};
// Counts the haNone row too, so GetHashSize accepts haNone while CreateHash rejects it.
constexpr int kHashCount = sizeof kHashes / sizeof kHashes[0];

// Hash is an index into kHashes, and the order here differs from the order there: SHA-1 is row 0
// here and row 1 in kHashes. An HMAC identifier must not be used as a hash identifier.
struct THmacRow {
  TScHashAlgorithm Hash;
  const char16_t* SshName;
};
const THmacRow kHmacs[] = {
    {haSHA1, u"hmac-sha1"},         {haSHA2_256, u"hmac-sha2-256"}, {haSHA2_512, u"hmac-sha2-512"},
    {haSHA2_224, u"hmac-sha2-224"}, {haSHA2_384, u"hmac-sha2-384"}, {haMD5, u"hmac-md5"},
};
constexpr int kHmacCount = sizeof kHmacs / sizeof kHmacs[0];

// This array and the next are indexed by key algorithm after CheckKey. KeyAlgorithmFromName scans
// with a literal 3, so a new entry needs that bound and the limit in CheckKey changed as well.
const char16_t* const kKeyNames[] = {u"DSA", u"RSA", u"EC"};
const char16_t* const kKeySshShort[] = {u"ssh-dss", u"ssh-rsa", u"ecdsa"};
// Indexed by key exchange identifier. The scan in KeyExchangeFromSshName has a literal 8 and
// KeyExchangeToSshName tests against the last enum value; both must follow a change in length.
const char16_t* const kKex[] = {u"diffie-hellman-group1-sha1",           u"diffie-hellman-group14-sha1",
                                u"diffie-hellman-group-exchange-sha1",   u"diffie-hellman-group-exchange-sha256",
                                u"ecdh-sha2-nistp256",                   u"ecdh-sha2-nistp384",
                                u"ecdh-sha2-nistp521",                   u"curve25519-sha256"};
// zlib started after authentication is the OpenSSH method of that name.
const char16_t* const kCompression[] = {u"none", u"zlib", u"zlib@openssh.com"};

// A row's position is the signature identifier, handed around as a plain int. Hash is haNone where
// the OID does not fix one, such as the bare RSA key OID or RSASSA-PSS, whose hash travels in its
// parameters.
struct TSignatureRow {
  const char16_t* Oid;
  TScHashAlgorithm Hash;
};
// The ECDSA identifiers (15..19) carry the hash their OID names
// (X9.62/RFC 5758); 15, ecdsa-with-SHA1.
const TSignatureRow kSignatures[] = {
    {u"", haNone},
    {u"1.2.840.113549.1.1.1", haNone},
    {u"1.2.840.113549.1.1.10", haNone},
    {u"1.2.840.113549.1.1.5", haSHA1},
    {u"1.2.840.113549.1.1.11", haSHA2_256},
    {u"1.2.840.113549.1.1.14", haSHA2_224},
    {u"1.2.840.113549.1.1.13", haSHA2_512},
    {u"1.2.840.113549.1.1.12", haSHA2_384},
    {u"1.2.840.113549.1.1.4", haMD5},
    {u"1.2.840.113549.1.1.3", haMD4},
    {u"1.2.840.113549.1.1.2", haMD2},
    {u"1.2.840.10040.4.1", haNone},
    {u"1.2.840.10040.4.3", haSHA1},
    {u"2.16.840.1.101.3.4.3.2", haSHA2_256},
    {u"2.16.840.1.101.3.4.3.1", haSHA2_224},
    {u"1.2.840.10045.4.1", haSHA1},
    {u"1.2.840.10045.4.3.1", haSHA2_224},
    {u"1.2.840.10045.4.3.2", haSHA2_256},
    {u"1.2.840.10045.4.3.3", haSHA2_384},
    {u"1.2.840.10045.4.3.4", haSHA2_512},
};
constexpr int kSignatureCount = sizeof kSignatures / sizeof kSignatures[0];

// The shared bounds check for cipher lookups; the reference it returns points into the constant
// table and stays valid.
const TCipherRow& Cipher(TScSymmetricAlgorithm a) {
  if (a >= kCipherCount) RaiseScError(seInvalidCipherAlgorithm);
  return kCiphers[a];
}

// Callers index kKeyNames and kKeySshShort straight after this, so it has to reject values past
// the last entry.
void CheckKey(TScAsymmetricAlgorithm a) {
  if (a > aaEC) RaiseScError(seInvalidPublicKeyAlgorithm);
}

}  // namespace

std::unique_ptr<TSymmetricAlgorithm> TAlgorithmSupport::CreateCipher(TScSymmetricAlgorithm Algorithm, const TBytes& Key,
                                                                     const TBytes& IV) {
  // The row is looked up first, so a bad identifier raises before an object exists. Key length is
  // not compared with the row's KeySize here; a caller can get the expected length from
  // GetCipherKeySize.
  const TCipherRow& row = Cipher(Algorithm);
  auto c = row.Class->Create();
  c->SetMode(row.Mode);
  c->SetKey(Key);
  c->SetIVValue(IV);
  return c;
}

std::unique_ptr<THashAlgorithm> TAlgorithmSupport::CreateHash(TScHashAlgorithm Algorithm) {
  switch (Algorithm) {
    case haSHA1: return std::make_unique<THash_SHA1>();
    case haSHA2_256: return std::make_unique<THash_SHA2_256>();
    case haSHA2_512: return std::make_unique<THash_SHA2_512>();
    case haSHA2_224: return std::make_unique<THash_SHA2_224>();
    case haSHA2_384: return std::make_unique<THash_SHA2_384>();
    case haMD5: return std::make_unique<THash_MD5>();
    case haMD4: return std::make_unique<THash_MD4>();
    case haMD2: return std::make_unique<THash_MD2>();
    // haNone has a row in kHashes but no class, so it ends here together with out-of-range values.
    default: RaiseScError(seInvalidHashAlgorithm);
  }
}

std::unique_ptr<THashAlgorithm> TAlgorithmSupport::CreateHMAC(TScHMACAlgorithm Algorithm, const TBytes& Key) {
  // The range test guards the index into kHmacs. The new THMAC is given a fresh hash object of its
  // own, so two keyed hashes do not share hash state.
  if (Algorithm >= kHmacCount) RaiseScError(seInvalidHashAlgorithm);
  return std::make_unique<THMAC>(CreateHash(kHmacs[Algorithm].Hash), Key);
}

int TAlgorithmSupport::GetMACSize(TScHMACAlgorithm Algorithm) {
  if (Algorithm >= kHmacCount) RaiseScError(seInvalidHashAlgorithm);
  // An HMAC is as long as the digest of its hash: hmac-sha2-256 leads to haSHA2_256, whose row
  // gives 32 bytes.
  return kHashes[kHmacs[Algorithm].Hash].Size;
}

int TAlgorithmSupport::GetCipherKeySize(TScSymmetricAlgorithm Algorithm) { return Cipher(Algorithm).KeySize; }
int TAlgorithmSupport::GetCipherBlockSize(TScSymmetricAlgorithm Algorithm) { return Cipher(Algorithm).BlockSize; }

int TAlgorithmSupport::GetHashSize(TScHashAlgorithm Algorithm) {
  if (Algorithm >= kHashCount) RaiseScError(seInvalidHashAlgorithm);
  return kHashes[Algorithm].Size;
}

String TAlgorithmSupport::CipherToSshName(TScSymmetricAlgorithm Algorithm) { return Cipher(Algorithm).SshName; }

TScSymmetricAlgorithm TAlgorithmSupport::CipherFromSshName(StringView Name) {
  for (int i = 0; i < kCipherCount; ++i)
    if (Name == kCiphers[i].SshName) return static_cast<TScSymmetricAlgorithm>(i);
  RaiseScError(seInvalidCipherAlgorithm);
}

String TAlgorithmSupport::KeyAlgorithmToSshShortName(TScAsymmetricAlgorithm Algorithm) {
  CheckKey(Algorithm);
  return kKeySshShort[Algorithm];
}

String TAlgorithmSupport::PublicKeyAlgorithmToSshName(TScAsymmetricAlgorithm Algorithm, TScECName Curve) {
  CheckKey(Algorithm);
  // The curve is ignored for DSA and RSA, so an out-of-range Curve does not raise for them.
  if (Algorithm != aaEC) return kKeySshShort[Algorithm];
  if (Curve >= kCurveCount) RaiseScError(seUnknownEllipticCurveId);
  const String ssh = TCipherSuites::CurveSshName(Curve);
  if (ssh.empty()) RaiseScError(seUnknownEllipticCurveId);
  // Curve names such as nistp256 become ecdsa-sha2-nistp256; curve 25 already has a complete name
  // and takes no prefix.
  return Curve == 25 ? ssh : u"ecdsa-sha2-" + ssh;
}

String TAlgorithmSupport::SshSignatureNames(TScAsymmetricAlgorithm Algorithm) {
  CheckKey(Algorithm);
  switch (Algorithm) {
    // Each result is a comma-separated SSH name list, where earlier names are preferred, so for
    // RSA the SHA-2 signatures come before ssh-rsa. CheckKey has run, which leaves aaEC for the
    // default branch.
    case aaDSA: return u"ssh-dss";
    case aaRSA: return u"rsa-sha2-256,rsa-sha2-512,ssh-rsa";
    default: return u"ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256";
  }
}

TScHashAlgorithm TAlgorithmSupport::DefaultSignatureHash(TScAsymmetricAlgorithm Algorithm, TScECName Curve) {
  CheckKey(Algorithm);
  if (Algorithm != aaEC) return haSHA1;
  if (Curve >= kCurveCount) RaiseScError(seUnknownEllipticCurveId);
  if (Curve == 25) return haNone;
  // Rounding to whole bytes matters for the limits below: a 66-byte curve counts as 528 bits and
  // gets SHA-512, 48 bytes is 384 bits and gets SHA-384, and 32 bytes is 256 bits and gets
  // SHA-256.
  const int bits = CurveParameters(Curve).Size * 8;
  if (bits > 384) return haSHA2_512;
  if (bits < 257) return haSHA2_256;
  return haSHA2_384;
}

TScAsymmetricAlgorithm TAlgorithmSupport::PublicKeyAlgorithmFromSshName(StringView Name) {
  // Accepts signature names as well as key names, since rsa-sha2-256 and rsa-sha2-512 are
  // signatures made with an ordinary RSA key. The first five characters are enough for ECDSA, so
  // the curve in the name is not checked here.
  if (Name == u"ssh-dss") return aaDSA;
  if (Name == u"ssh-rsa" || Name == u"rsa-sha2-256" || Name == u"rsa-sha2-512") return aaRSA;
  if (Name == u"curve25519-sha256" || Name == u"ssh-ed25519" || Name.substr(0, 5) == u"ecdsa") return aaEC;
  RaiseScError(seInvalidPublicKeyAlgorithm);
}

TScHashAlgorithm TAlgorithmSupport::HashFromSshSignatureName(StringView Name) {
  if (Name == u"rsa-sha2-256" || Name == u"ecdsa-sha2-nistp256") return haSHA2_256;
  if (Name == u"ecdsa-sha2-nistp384") return haSHA2_384;
  if (Name == u"rsa-sha2-512" || Name == u"ecdsa-sha2-nistp521") return haSHA2_512;
  // Names not listed above, such as ssh-rsa and ssh-dss, mean SHA-1. An unknown name also gets
  // this result and raises nothing, so callers have to validate the name beforehand.
  return haSHA1;
}

String TAlgorithmSupport::KeyAlgorithmToName(TScAsymmetricAlgorithm Algorithm) {
  CheckKey(Algorithm);
  return kKeyNames[Algorithm];
}

TScAsymmetricAlgorithm TAlgorithmSupport::KeyAlgorithmFromName(StringView Name) {
  for (int i = 0; i < 3; ++i)
    if (Name == kKeyNames[i]) return static_cast<TScAsymmetricAlgorithm>(i);
  RaiseScError(seInvalidPublicKeyAlgorithm);
}

String TAlgorithmSupport::HMACToSshName(TScHMACAlgorithm Algorithm) {
  if (Algorithm >= kHmacCount) RaiseScError(seInvalidHashAlgorithm);
  return kHmacs[Algorithm].SshName;
}

TScHMACAlgorithm TAlgorithmSupport::HMACFromSshName(StringView Name) {
  for (int i = 0; i < kHmacCount; ++i)
    if (Name == kHmacs[i].SshName) return static_cast<TScHMACAlgorithm>(i);
  RaiseScError(seInvalidHashAlgorithm);
}

String TAlgorithmSupport::CompressionToSshName(TScCompressionAlgorithm Algorithm) {
  // caZLibDelayed is the last entry of kCompression; the test keeps the index inside the three
  // names.
  if (Algorithm > caZLibDelayed) RaiseScError(seInvalidCompressionAlgorithm);
  return kCompression[Algorithm];
}

TScCompressionAlgorithm TAlgorithmSupport::CompressionFromSshName(StringView Name) {
  for (int i = 0; i < 3; ++i)
    if (Name == kCompression[i]) return static_cast<TScCompressionAlgorithm>(i);
  RaiseScError(seInvalidCompressionAlgorithm);
}

String TAlgorithmSupport::KeyExchangeToSshName(TScKeyExchangeAlgorithm Algorithm) {
  if (Algorithm > keCurve25519Sha256) RaiseScError(seInvalidKeyExchangeAlgorithm);
  return kKex[Algorithm];
}

TScKeyExchangeAlgorithm TAlgorithmSupport::KeyExchangeFromSshName(StringView Name) {
  for (int i = 0; i < 8; ++i)
    if (Name == kKex[i]) return static_cast<TScKeyExchangeAlgorithm>(i);
  RaiseScError(seInvalidKeyExchangeAlgorithm);
}

TScHashAlgorithm TAlgorithmSupport::HashFromOid(StringView Oid) {
  for (int i = 0; i < kHashCount; ++i)
    if (Oid == kHashes[i].Oid) return static_cast<TScHashAlgorithm>(i);
  RaiseScError(seUnknownHashAlgorithm);
}

String TAlgorithmSupport::HashToOid(TScHashAlgorithm Algorithm) {
  // haNone is refused explicitly because it lies inside the table and would pass the range test.
  if (Algorithm == haNone || Algorithm >= kHashCount) RaiseScError(seUnknownHashAlgorithm);
  return kHashes[Algorithm].Oid;
}

int TAlgorithmSupport::SignatureFromOid(StringView Oid) {
  for (int i = 0; i < kSignatureCount; ++i)
    if (Oid == kSignatures[i].Oid) return i;
  RaiseScError(seUnknownSignatureAlgorithm);
}

String TAlgorithmSupport::SignatureToOid(int Signature) {
  // Starts at 1, so identifier 0, which SignatureFromOid can return, has no way back to an OID.
  if (Signature < 1 || Signature >= kSignatureCount) RaiseScError(seUnknownSignatureAlgorithm);
  return kSignatures[Signature].Oid;
}

TScHashAlgorithm TAlgorithmSupport::SignatureHash(int Signature) {
  // Unlike its neighbours this does not raise: an identifier outside the table reads as having no
  // fixed hash, the same answer as for rows that hold haNone.
  if (Signature < 0 || Signature >= kSignatureCount) return haNone;
  return kSignatures[Signature].Hash;
}

TScSymmetricAlgorithm TAlgorithmSupport::CipherFromOid(StringView Oid) {
  // Tries four named rows instead of scanning the table, so no other cipher can be returned
  // whatever OID comes in.
  for (TScSymmetricAlgorithm a : {saTripleDES_cbc, saAES128_cbc, saAES192_cbc, saAES256_cbc})
    if (Oid == kCiphers[a].Oid) return a;
  RaiseScError(seCipherNotSupported);
}

String TAlgorithmSupport::CipherToOid(TScSymmetricAlgorithm Algorithm) {
  // The range test must come first, as the second test already reads the row. Ciphers whose row
  // has no OID raise the same error as unknown ones.
  if (Algorithm >= kCipherCount || kCiphers[Algorithm].Oid[0] == 0) RaiseScError(seCipherNotSupported);
  return kCiphers[Algorithm].Oid;
}

}  // namespace jvo
