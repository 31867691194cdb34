// TAsymmetricKey: one public or private key of DSA, RSA or an elliptic curve,
// with everything the certificate, storage and TLS code do with a key:
// generate, import from any supported key file (the format is recognised
// from the data), export, fingerprint, compare, sign and verify, encrypt and
// decrypt. TKeyHelper holds the narrow entry points of the TLS units.
//
// Ownership: a key owns its big integers and its parameter objects; every
// value handed out is a new object owned by the caller. Private values live
// in TBigInteger, whose words are wiped when freed.
//
// Failures raise EScError with the codes named at each operation. A failed
// import leaves the key cleared and not ready. A signature that does not
// verify is a false result, not an error.
//
// Threads: import, generation, signing, verification, encryption and
// decryption hold the item's lock for their whole work, so one key may be
// shared between threads.
//
// Elliptic-curve keys: the EC record holds the curve object (ec_curve.h), the
// public point and the private value; the readers and writers of every
// format fill and read it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/bigint.h"
#include "foundation/stream.h"
#include "pki/sc_algorithms.h"
#include "pki/sc_error.h"
#include "pki/storage_item.h"

namespace jvo {

enum TScPaddingScheme : uint8_t { psPKCS1 = 0, psPKCS1Encryption = 1, psOAEP = 2, psPSS = 3, psNone = 4 };

enum TScKeyFormat : uint8_t {
  kfDefault = 0,
  kfPKCS8Der = 1,
  kfPKCS8 = 2,
  kfPKCS8Encrypted = 3,
  kfIETF = 4,
  kfPEM = 5,
};

// TDSAData: the DSA values; nil (null) when absent.
struct TDSAData {
  TBigIntegerPtr X, G, P, Q, Y;
};

namespace keys {
struct TRsaBlinding;
}

// TRSAData: the RSA values; U = Q^-1 mod P, DP = D mod (P-1), DQ = D mod.
// Blinding is the private operation's blinding pair, kept between calls
// under the key's lock and made anew when it was made for another modulus.
struct TRSAData {
  TBigIntegerPtr D, P, Q, U, DP, DQ, PubExp, PubMod;
  mutable std::shared_ptr<keys::TRsaBlinding> Blinding = nullptr;
};

// TECData: the elliptic-curve record. The curve, point and private value are
// objects of the curve classes; they stay null until those are linked in.
struct TECData {
  uint8_t CurveId = 0;
  std::unique_ptr<TObject> Curve;
  std::unique_ptr<TObject> PublicPoint;
  std::unique_ptr<TObject> PrivateKey;
};

// TOaepParameters: RSAES-OAEP parameters (RFC 8017 A.2.1); the label is
// always empty.
class TOaepParameters : public TObject {
  JVO_CLASS(TOaepParameters, TObject)
 public:
  TScHashAlgorithm HashAlgorithm() const { return FHashAlgorithm; }
  void SetHashAlgorithm(TScHashAlgorithm Value);
  String MaskGenAlgorithm = u"1.2.840.113549.1.1.8";
  TScHashAlgorithm MaskGenHashAlgorithm = haSHA1;

  // Assign: a null source raises EScError 2.
  void Assign(const TOaepParameters* Source);
  // GetLabelHash: the digest of the empty label under HashAlgorithm.
  const TBytes& GetLabelHash();
  // Encode / Decode: RSAES-OAEP-params DER. Decode: empty data 2, data that
  // does not match 148, an unknown mask generation function 197.
  TBytes Encode() const;
  void Decode(const TBytes& Data);

 private:
  TScHashAlgorithm FHashAlgorithm = haSHA1;
  TBytes FLabelHash;
};

// TPssParameters: RSASSA-PSS parameters (RFC 8017 A.2.3).
class TPssParameters : public TObject {
  JVO_CLASS(TPssParameters, TObject)
 public:
  TScHashAlgorithm HashAlgorithm = haSHA1;
  String MaskGenAlgorithm = u"1.2.840.113549.1.1.8";
  TScHashAlgorithm MaskGenHashAlgorithm = haSHA1;
  int32_t SaltLength = 20;
  int32_t TrailerField = 0;

  void Assign(const TPssParameters* Source);
  TBytes Encode() const;
  void Decode(const TBytes& Data);
};

constexpr int32_t kMaxRsaModulusBits = 16384;
constexpr int32_t kMaxRsaSmallModulusBits = 3072;
constexpr int32_t kMaxRsaLargeExponentBits = 64;
constexpr int32_t kMaxDsaPrimeBits = 10000;

class TAsymmetricKey : public TStorageItem {
  JVO_CLASS(TAsymmetricKey, TStorageItem)
 public:
  explicit TAsymmetricKey(TStorageItemList* List = nullptr);
  ~TAsymmetricKey() override;

  // Generate: a DSA or RSA key of BitCount bits (a positive multiple of 128,
  // else 133; aaEC raises 134). A null Random uses GlobalRandom.
  void Generate(TScAsymmetricAlgorithm Algorithm, int32_t BitCount, IScRandomPtr Random = nullptr);
  // GenerateEC: a key pair on a named curve (needs the curve classes).
  void GenerateEC(uint8_t CurveId, IScRandomPtr Random = nullptr);

  // ImportFrom: reads at most 1 MiB from the stream's position (a file: from
  // its start) and loads the key from whatever supported format it holds;
  // Comment receives the comment of formats that carry one. Nothing usable:
  // EScError 125. Every copy of the key's text is wiped when the import
  // ends.
  void ImportFrom(TStream& Stream, const String& Passphrase, String& Comment);
  void ImportFrom(TStream& Stream, const String& Passphrase = String());
  void ImportFromFile(const String& FileName, const String& Passphrase, String& Comment);
  void ImportFromFile(const String& FileName, const String& Passphrase = String());

  // ExportTo: writes the key in KeyFormat (see TScKeyFormat); errors 124,
  // 137 to 140, 146, 152 for combinations the format cannot hold.
  void ExportTo(TStream& Stream, bool PublicKeyOnly, const String& Passphrase = String(),
                TScSymmetricAlgorithm Cipher = saTripleDES_cbc, TScKeyFormat KeyFormat = kfDefault,
                const String& Comment = String());
  void ExportToFile(const String& FileName, bool PublicKeyOnly, const String& Passphrase = String(),
                    TScSymmetricAlgorithm Cipher = saTripleDES_cbc, TScKeyFormat KeyFormat = kfDefault,
                    const String& Comment = String());

  // GetFingerprint: the digest of the SSH public-key blob; the text form is
  // lower-case hex pairs joined by ":".
  void GetFingerprint(TScHashAlgorithm HashAlgorithm, TBytes& Fingerprint);
  void GetFingerprintText(TScHashAlgorithm HashAlgorithm, String& Text);

  // Equals: same algorithm and public values; when both are private, the
  // private values too.
  bool Equals(TAsymmetricKey* Other);

  TBytes Sign(const TBytes& Data, TScHashAlgorithm HashAlgorithm, TScPaddingScheme Padding = psPKCS1);
  TBytes SignHash(const TBytes& Digest, TScHashAlgorithm HashAlgorithm, TScPaddingScheme Padding = psPKCS1);
  bool VerifySign(const TBytes& Data, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                  TScPaddingScheme Padding = psPKCS1);
  bool VerifyHashSign(const TBytes& Digest, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                      TScPaddingScheme Padding = psPKCS1);
  TBytes Encrypt(const TBytes& Data, TScPaddingScheme Padding = psPKCS1Encryption);
  // Decrypt: every padding failure raises EScError 127 with one text.
  TBytes Decrypt(const TBytes& Data, TScPaddingScheme Padding = psPKCS1Encryption);

  TScAsymmetricAlgorithm Algorithm() const { return FAlgorithm; }
  int32_t BitCount() const;
  bool IsPrivate() const;
  TPssParameters& PssParameters() { return FPssParameters; }
  TOaepParameters& OaepParameters() { return FOaepParameters; }
  void SetPssParameters(const TPssParameters* Value) { FPssParameters.Assign(Value); }
  void SetOaepParameters(const TOaepParameters* Value) { FOaepParameters.Assign(Value); }

  // GetSSHPublicBlob: the RFC 4253 section 6.6 public-key blob.
  TBytes GetSSHPublicBlob() const;
  [[noreturn]] static void RaiseBrokenKey();

  // The records, for the format readers and writers and the RSA/DSA code.
  TRSAData& RSA() { return FRSAData; }
  const TRSAData& RSA() const { return FRSAData; }
  TDSAData& DSA() { return FDSAData; }
  const TDSAData& DSA() const { return FDSAData; }
  TECData& EC() { return FECData; }
  const TECData& EC() const { return FECData; }
  void SetAlgorithm(TScAsymmetricAlgorithm Value) { FAlgorithm = Value; }
  // SetKeyReady: a reader or generator filled the record completely. Sizes
  // whose use would cost unbounded work are refused first (EScError
  // seErrorPublicKeyLength, the key stays not ready): an RSA modulus above
  // kMaxRsaModulusBits, a public exponent above kMaxRsaLargeExponentBits
  // with a modulus above kMaxRsaSmallModulusBits, a public exponent not
  // below the modulus, a DSA prime above kMaxDsaPrimeBits, a DSA subprime
  // of other than 160, 224 or 256 bits, a DSA generator or public value not
  // below the prime (as OpenSSL bounds the keys it works with).
  void SetKeyReady();
  // Clear: drops the payload (no lock; the caller holds it or owns the key).
  void Clear() {
    ClearData();
    FReady = false;
  }
  TCriticalSection& Lock() { return FLock; }
  void CheckReady();

 protected:
  void AssignData(const TStorageItem* Source) override;
  void ClearData() override;

 private:
  // ImportBytes: the import of ImportFrom over bytes already read (taken
  // under the key's lock); ImportLocked reads them with the lock held.
  void ImportBytes(std::span<const uint8_t> Raw, const String& Passphrase, String& Comment);
  void ImportLocked(std::span<const uint8_t> Raw, const String& Passphrase, String& Comment);

  TScAsymmetricAlgorithm FAlgorithm = aaRSA;
  TPssParameters FPssParameters;
  TOaepParameters FOaepParameters;
  TDSAData FDSAData;
  TRSAData FRSAData;
  TECData FECData;
};

// TPrimeSieve: the odd primes below a bound; bit i stands for 2i + 3 and is
// set when that number is composite.
class TPrimeSieve : public TObject {
  JVO_CLASS(TPrimeSieve, TObject)
 public:
  explicit TPrimeSieve(int32_t Bound);
  // Count: 2 + the number of odd primes in the sieve.
  int32_t Count() const;
  // NextPrime: the smallest prime above N (2 for N < 2), 0 past the sieve.
  int32_t NextPrime(int32_t N) const;

 private:
  bool Composite(int64_t i) const { return (FBits[static_cast<size_t>(i / 32)] >> (i % 32)) & 1; }
  std::vector<uint32_t> FBits;
};

// TKeyHelper: the entry points of the TLS units.
class TKeyHelper {
 public:
  TKeyHelper() = delete;
  // SetRsaComponents: the key takes the values (unset ones stay null) and
  // becomes a ready RSA key. No lock: only for a key no other thread sees.
  static void SetRsaComponents(TAsymmetricKey& Key, TRSAData Values);
  static void ImportSSHBlob(TAsymmetricKey& Key, const TBytes& Blob);
  static TBytes GetSSHBlob(TAsymmetricKey& Key);
  // ImportDER: Kind 0 the algorithm's own DER, 1 PKCS#8 PrivateKeyInfo, 2
  // the RSA/DSA key-info forms, 3 a CryptoAPI blob; other kinds 148; nothing
  // loaded 125.
  static void ImportDER(TAsymmetricKey& Key, const TBytes& Data, int Kind, TScAsymmetricAlgorithm Algorithm,
                        bool PublicOnly);
  static TBytes ExportDER(TAsymmetricKey& Key);
  static void ImportCryptoAPIBlob(TAsymmetricKey& Key, const TBytes& Blob);
};

}  // namespace jvo
