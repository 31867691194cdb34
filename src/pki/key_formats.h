// Internal interface between TAsymmetricKey and the key arithmetic and key
// file formats. Readers and writers run with the key's lock held (or on a key
// no other thread sees) on a key that was cleared before: a reader that
// understands its structure fills the key's record, sets the algorithm and
// marks the key ready; one that does not recognise the data leaves the key
// not ready and raises nothing, unless its entry says otherwise.
//
// Key-file text is single-byte, one byte per character. The text of a key
// file being read lives only in self-wiping buffers (TSecureBytes, its lines
// in TSecureLines, the base64 body in TSecureText); the helpers below look
// into it through string views and make no copies of their own.
// Passphrases arrive as String and are turned into UTF-8 (or ASCII for PuTTY)
// byte arrays that are wiped when the operation ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/secure_bytes.h"
#include "pki/asn1.h"
#include "pki/asymmetric_key.h"
#include "pki/ec_curve.h"

namespace jvo::keys {

// --- shared helpers (key_util.cpp) -----------------------------------------
// TWipe: wipes the referenced byte array when the scope ends.
class TWipe {
 public:
  explicit TWipe(TBytes& b) : FB(b) {}
  ~TWipe();
  TWipe(const TWipe&) = delete;
  TWipe& operator=(const TWipe&) = delete;

 private:
  TBytes& FB;
};

TBytes HashOf(TScHashAlgorithm Algorithm, const TBytes& Data);
TBytes PassphraseUtf8(const String& Passphrase);
TBytes PassphraseAscii(const String& Passphrase);
TBytes BytesOf(const std::string& s);
std::string TextOf(const TBytes& b);
// Trim: the view without leading and trailing blanks and control bytes.
std::string_view Trim(std::string_view s);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool EqualsNoCase(std::string_view a, std::string_view b);
// SplitLines: the lines of a text (CR, LF or CRLF ends a line).
TSecureLines SplitLines(std::string_view text);
// Base64Decode: the bytes of a base64 text; the copy handed to the decoder
// is wiped.
TBytes Base64Decode(std::string_view text);
std::string Base64Encode(const TBytes& data);
// BigOf: a non-negative number from big-endian bytes (empty gives 0).
TBigIntegerPtr BigOf(const TBytes& bytes);
TBigIntegerPtr Copy(const TBigIntegerPtr& v);
// ParseDer: the codec's Parse, with a malformed length field (which the
// codec raises) reported as "does not match" like any other mismatch.
bool ParseDer(TASN1Codec& Codec, int Template, const TBytes& Data);
// BigElement: the named INTEGER element of a codec as a number.
TBigIntegerPtr BigElement(TASN1Codec& c, const char16_t* name);
// PositiveElement: BigElement for a value that must be a positive INTEGER
// (a public key's numbers): a negative one is a broken key, not read as
// unsigned.
TBigIntegerPtr PositiveElement(TASN1Codec& c, const char16_t* name);
// SetInt: the named INTEGER element set from a number (a missing number is a
// broken key).
void SetInt(TASN1Codec& c, const char16_t* name, const TBigIntegerPtr& v);
// RandomBytes: from GlobalRandom ("Internal Error" without one).
TBytes RandomBytes(size_t count);
// CipherRun: en/decrypts data in place with the registry's cipher (its own
// mode), key and IV; a length the block mode cannot take raises 125.
void CipherRun(TScSymmetricAlgorithm Cipher, const TBytes& Key, const TBytes& IV, TBytes& Data, bool Encrypt);
// PadToBlock: PKCS#7 padding; always 1..block bytes (an aligned body gets a
// whole block, as RFC 1423 and RFC 8018 6.1.1 require).
void PadToBlock(TBytes& Data, size_t Block);
// StripPadding: removes a well-formed PKCS#7 tail; false when malformed.
bool StripPadding(TBytes& Data, size_t Block);

// --- RSA and DSA arithmetic (rsa_dsa.cpp) ----------------------------------
int32_t GetModulusSize(const TAsymmetricKey& Key);
TBytes RsaPublicOperation(const TAsymmetricKey& Key, const TBytes& Data);
TBytes RsaPrivateOperation(const TAsymmetricKey& Key, const TBytes& Data);
TBytes RsaEncryptPad(TAsymmetricKey& Key, const TBytes& Data, TScPaddingScheme Padding);
TBytes RsaDecryptUnpad(TAsymmetricKey& Key, const TBytes& Block, TScPaddingScheme Padding);
TBytes RsaSignPad(TAsymmetricKey& Key, const TBytes& Digest, TScHashAlgorithm Hash, TScPaddingScheme Padding);
bool RsaVerifyPad(TAsymmetricKey& Key, const TBytes& Digest, const TBytes& Block, TScHashAlgorithm Hash,
                  TScPaddingScheme Padding);
TBytes RsaSign(TAsymmetricKey& Key, const TBytes& Digest, TScHashAlgorithm Hash, TScPaddingScheme Padding);
bool RsaVerify(TAsymmetricKey& Key, const TBytes& Digest, const TBytes& Signature, TScHashAlgorithm Hash,
               TScPaddingScheme Padding);
TBytes DsaSign(const TAsymmetricKey& Key, const TBytes& Digest);
bool DsaVerify(const TAsymmetricKey& Key, const TBytes& Digest, const TBytes& Signature);
TBytes Mgf1(const TBytes& Seed, size_t Length, TScHashAlgorithm Hash);
void GenerateRSAKey(TAsymmetricKey& Key, int32_t BitCount, const IScRandomPtr& Random);
void GenerateDSAKey(TAsymmetricKey& Key, int32_t BitCount, const IScRandomPtr& Random);
void FixRSACRTValues(TAsymmetricKey& Key);
// GenerateDSAParameters: q of N bits and p of L bits with p = 1 (mod 2q),
// candidates screened by residues against the primes below 16000.
void GenerateDSAParameters(int32_t L, int32_t N, const IScRandomPtr& Random, TBigIntegerPtr& P, TBigIntegerPtr& Q);
void ComputeDSAPublic(TAsymmetricKey& Key);

// --- PEM (key_pem.cpp) ------------------------------------------------------
std::string PemBegin(const std::string& Label);
std::string PemEnd(const std::string& Label);
std::string Rfc4716Begin(const std::string& Label);
std::string Rfc4716End(const std::string& Label);
TBytes ReadPemBody(const TSecureLines& Lines, const std::string& EndLine, std::string& Comment);
TBytes ReadPemBodyEncrypted(const TSecureLines& Lines, const String& Passphrase, const std::string& EndLine,
                            std::string& Comment);
// WritePemEncryption: the header lines (with the empty line) as text, Body
// padded and encrypted in place.
std::string WritePemEncryption(const String& Passphrase, TScSymmetricAlgorithm Cipher, TBytes& Body);
TBytes DeriveKey(TScHashAlgorithm Hash, const TBytes& Passphrase, const TBytes& Salt, size_t KeyLength,
                 int Iterations, bool DataFirst);

// --- RSA and DSA DER structures (key_rsa_dsa_der.cpp) ------------------------
void ReadRsaDsaDer(TAsymmetricKey& Key, const TBytes& Data, TScAsymmetricAlgorithm Algorithm, bool PublicOnly);
TBytes WriteRsaDsaDer(const TAsymmetricKey& Key, bool PublicOnly);
// SetRsaPrivateNumbers: the RSAPrivateKey sequence in a codec whose template
// holds one (tRSAPrivateKey, or tPKCS8RSA's PrivateKey): Version (the
// sequence's own version element) 0 and the key's eight numbers.
void SetRsaPrivateNumbers(TASN1Codec& c, TASN1Element* Version, const TRSAData& r);
bool SniffDer(const TBytes& Data, TScAsymmetricAlgorithm& Algorithm, bool& PublicOnly);
void ReadKeyInfo(TAsymmetricKey& Key, const TBytes& Data, bool PublicOnly);
// SetDsaFromCertificate: a DSA public key from a certificate's key bits (one
// INTEGER Y) and algorithm parameters (SEQUENCE {P, Q, G}); 125 otherwise.
void SetDsaFromCertificate(TAsymmetricKey& Key, const TBytes& PublicKeyBits, const TBytes& AlgorithmParameters);

// --- elliptic curves (key_ec.cpp) -----------------------------------------
// The curve object of an EC key (205 when it has none).
TEllipticCurve& EcCurve(const TAsymmetricKey& Key);
bool IsCurve25519Key(const TAsymmetricKey& Key);
// SetEcNamedCurve: the key becomes an EC key on a named curve (Kind for the
// Curve25519 family); SetEcPublicValue decodes its public point.
void SetEcNamedCurve(TAsymmetricKey& Key, TScECName CurveId, TCurve25519Kind Kind = ckX25519);
void SetEcPublicValue(TAsymmetricKey& Key, const TBytes& Value);
// ReadEcParameters: a named curve or explicit parameters; 202 for forms that
// cannot be read.
void ReadEcParameters(TAsymmetricKey& Key, const TBytes& Data);
void ReadEcParametersElement(TAsymmetricKey& Key, TASN1Element* Element);
TBytes WriteEcParameters(const TAsymmetricKey& Key);
TBytes WriteCurve25519Parameters(const TAsymmetricKey& Key);
void ReadEcPublicInfo(TAsymmetricKey& Key, const TBytes& Data);
// ReadEcPrivateKey: SEC 1; the public point is recomputed from the private
// value. SeparateParameters serve a key without its own [0] parameters.
void ReadEcPrivateKey(TAsymmetricKey& Key, const TBytes& Data, const TBytes& SeparateParameters);
void ReadCurve25519PrivateKey(TAsymmetricKey& Key, const TBytes& Data, TCurve25519Kind Kind);
TBytes EcPrivateValue(const TAsymmetricKey& Key);
TBytes EcPublicValue(const TAsymmetricKey& Key);
TBytes WriteEcPublicInfo(const TAsymmetricKey& Key);
TBytes WriteEcPrivateKey(const TAsymmetricKey& Key, bool WithParameters);
TBytes WriteEcDer(const TAsymmetricKey& Key, bool PublicOnly);

// --- PKCS#8 (key_pkcs8.cpp) ------------------------------------------------
// RaiseUnsupportedKeyAlgorithm: EScError "Unsupported key algorithm: <name>"
// for a well-formed key of an algorithm the readers do not take (the name
// of a known OID, else the OID).
[[noreturn]] void RaiseUnsupportedKeyAlgorithm(const String& Oid);
// UnsupportedKeyInfoOid: the algorithm OID of a SubjectPublicKeyInfo that
// parses but names no algorithm the readers take; empty otherwise.
String UnsupportedKeyInfoOid(const TBytes& Der);
void ReadPrivateKeyInfo(TAsymmetricKey& Key, const TBytes& Data);
TBytes WritePrivateKeyInfo(const TAsymmetricKey& Key);
void ReadEncryptedPrivateKeyInfo(TAsymmetricKey& Key, const TBytes& Data, const String& Passphrase);
TBytes WriteEncryptedPrivateKeyInfo(const TAsymmetricKey& Key, const String& Passphrase,
                                    TScSymmetricAlgorithm Cipher);
TBytes Pbkdf2(const TBytes& Passphrase, const TBytes& Salt, size_t KeyLength, int Iterations,
              TScHMACAlgorithm Prf = hmacSHA1);

// --- Work of the password-based key derivations (key_util.cpp) ------------
// TKdfLimits: the most work a key file may ask of its key derivation; a file
// that asks for more is refused before any of it is done. The defaults are
// for users: OpenSSH keys take bcrypt rounds up to 1000 (ssh-keygen's
// default is 16 and 100, about a second, the usual "-a" advice; 1000 take
// about ten seconds), encrypted PKCS#8 and legacy PBES1 files up to ten
// million PBKDF iterations (OpenSSL writes 2048).
struct TKdfLimits {
  uint32_t MaxBcryptRounds = 1000;
  int64_t MaxPbkdfIterations = 10000000;
};
// KdfLimits / SetKdfLimits: the limits of the process, defaults unless set.
// A process that reads hostile files by the thousand (the fuzz targets)
// lowers them so that one input costs milliseconds; each limit is read and
// written atomically.
TKdfLimits KdfLimits();
void SetKdfLimits(const TKdfLimits& Limits);

// --- SSH (key_ssh.cpp) -----------------------------------------------------
void ReadSshPublicBlob(TAsymmetricKey& Key, const TBytes& Blob);
TBytes GetSSHPublicBlob(const TAsymmetricKey& Key);
TBytes ReadOpenSshLine(std::string_view Line, std::string& Comment);
std::string WriteOpenSshLine(const TAsymmetricKey& Key, const std::string& Comment);
void ReadOpenSshPrivateKey(TAsymmetricKey& Key, const TBytes& Data, const String& Passphrase);
TBytes BcryptPbkdf(const TBytes& Passphrase, const TBytes& Salt, uint32_t Rounds, size_t Length);
void ReadSsh2PrivateKey(TAsymmetricKey& Key, const TBytes& Data, const String& Passphrase);
TBytes WriteSsh2PrivateKey(const TAsymmetricKey& Key, const String& Passphrase);

// --- PuTTY and CryptoAPI (key_putty.cpp, key_cryptoapi.cpp) -----------------
void ReadPuttyKey(TAsymmetricKey& Key, const TSecureLines& Lines, const String& Passphrase,
                  std::string& Comment);
void ReadCryptoApiBlob(TAsymmetricKey& Key, const TBytes& Blob);

}  // namespace jvo::keys
