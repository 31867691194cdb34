// PKCS#8 PrivateKeyInfo (RFC 5208) and EncryptedPrivateKeyInfo with PBES2 /
// PBKDF2 (RFC 8018) in both directions and PBES1 (DES-CBC) for reading.
#include <algorithm>

#include "crypto/ct_utils.h"
#include "pki/algorithm_support.h"
#include "pki/asn1.h"
#include "pki/asn1_templates.h"
#include "pki/key_formats.h"

namespace jvo::keys {

namespace {

constexpr char16_t kRsaOid[] = u"1.2.840.113549.1.1.1";
constexpr char16_t kDsaOid[] = u"1.2.840.10040.4.1";
constexpr char16_t kEcOid[] = u"1.2.840.10045.2.1";
constexpr char16_t kX25519Oid[] = u"1.3.101.110";
constexpr char16_t kEd25519Oid[] = u"1.3.101.112";
constexpr char16_t kPbes2Oid[] = u"1.2.840.113549.1.5.13";
constexpr char16_t kPbkdf2Oid[] = u"1.2.840.113549.1.5.12";
constexpr char16_t kPbeMd5DesOid[] = u"1.2.840.113549.1.5.3";
constexpr char16_t kPbeSha1DesOid[] = u"1.2.840.113549.1.5.10";
// Used for the derivation and written into the file; if the two differed, the file could not be
// decrypted again.
constexpr int kPbkdf2Iterations = 2048;

// PBKDF2's PRF from the optional AlgorithmIdentifier after the iteration
// count (RFC 8018 A.2); HMAC-SHA1 when absent.
TScHMACAlgorithm PrfFromOid(const String& oid) {
  if (oid.empty() || oid == u"1.2.840.113549.2.7") return hmacSHA1;
  if (oid == u"1.2.840.113549.2.9") return hmacSHA2_256;
  if (oid == u"1.2.840.113549.2.10") return hmacSHA2_384;
  if (oid == u"1.2.840.113549.2.11") return hmacSHA2_512;
  if (oid == u"1.2.840.113549.2.8") return hmacSHA2_224;
  // Raises instead of returning a failure, so a file with an unknown PRF is reported as
  // unsupported and not as unrecognised.
  RaiseScError(seCipherNotSupported);
}

// ReadPbkdf2Params: salt, iterations and PRF of a PBKDF2-params SEQUENCE
// (RFC 8018 A.2), read with the packet-independent DER walker below since
// the fixed template has no room for the optional key length and PRF.
struct TDer {
  // A reference, so the array must outlive the walker.
  const TBytes& b;
  // Absolute offsets into b, end being one past the last byte. A nested walker is therefore built
  // straight from the start and length that Next returned.
  size_t pos, end;
  // Steps over one element and reports where its content lies. For 30 03 02 01 05 it gives tag
  // 0x30, start 2, length 3 and moves pos to 5. On false pos has not moved, but tag may already be
  // overwritten.
  bool Next(uint8_t& tag, size_t& start, size_t& len) {
    if (pos + 2 > end) return false;
    tag = b[pos];
    size_t p = pos + 1;
    size_t l = b[p++];
    if (l & 0x80) {
      const size_t n = l & 0x7F;
      // Long form: 82 01 0A has n = 2 and length 266. A zero n is the indefinite form, which DER
      // does not allow; more than 4 length bytes are refused.
      if (n == 0 || n > 4 || p + n > end) return false;
      l = 0;
      for (size_t i = 0; i < n; ++i) l = (l << 8) | b[p++];
    }
    // Compared with the bytes left, not as p + l > end, so that a huge length cannot wrap around.
    if (l > end - p) return false;
    start = p;
    len = l;
    pos = p + l;
    return true;
  }
};

// Returns false when the structure does not fit. The iteration count is only decoded here; its
// range, zero included, is the caller's to check.
bool ParsePbkdf2(const TBytes& params, TBytes& salt, int64_t& iters, TScHMACAlgorithm& prf) {
  TDer outer{params, 0, params.size()};
  uint8_t tag;
  size_t s, l;
  if (!outer.Next(tag, s, l) || tag != 0x30) return false;
  TDer seq{params, s, s + l};
  if (!seq.Next(tag, s, l) || tag != 0x04) return false;
  salt.assign(params.begin() + static_cast<std::ptrdiff_t>(s), params.begin() + static_cast<std::ptrdiff_t>(s + l));
  // One to four bytes with the top bit clear keep the count within 0 to 2^31 - 1, which the later
  // cast to int depends on. 02 02 08 00 gives 2048.
  if (!seq.Next(tag, s, l) || tag != 0x02 || l == 0 || l > 4 || (params[s] & 0x80)) return false;
  iters = 0;
  for (size_t i = 0; i < l; ++i) iters = (iters << 8) | params[s + i];
  prf = hmacSHA1;
  // Both remaining fields are optional. Only the OID of the PRF's AlgorithmIdentifier is read; its
  // parameters are passed over.
  while (seq.pos < seq.end) {
    if (!seq.Next(tag, s, l)) return false;
    if (tag == 0x02) continue;  // keyLength: the cipher decides
    if (tag != 0x30) return false;
    TDer alg{params, s, s + l};
    if (!alg.Next(tag, s, l) || tag != 0x06) return false;
    prf = PrfFromOid(TASN1Decoder::ReadOid(params.data() + s, l));
  }
  return true;
}

}  // namespace

// Each block is the XOR of Iterations chained HMACs, the first taken over the salt and block
// number. A 32-byte key with HMAC-SHA1 needs two 20-byte blocks, and the last 8 bytes are cut off.
TBytes Pbkdf2(const TBytes& Passphrase, const TBytes& Salt, size_t KeyLength, int Iterations, TScHMACAlgorithm Prf) {
  auto mac = TAlgorithmSupport::CreateHMAC(Prf, Passphrase);
  const size_t hLen = static_cast<size_t>(TAlgorithmSupport::GetMACSize(Prf));
  TBytes out;
  for (uint32_t block = 1; out.size() < KeyLength; ++block) {
    TBytes u = Salt;
    // The block number follows the salt as four big-endian bytes, starting at 1: 00 00 00 01.
    for (int i = 0; i < 4; ++i) u.push_back(static_cast<uint8_t>(block >> (24 - 8 * i)));
    u = mac->ComputeHash(u);
    TBytes t = u;
    // Starts at 1 because the first HMAC is already in t; 2048 iterations make 2047 passes here.
    for (int i = 1; i < Iterations; ++i) {
      TBytes next = mac->ComputeHash(u);
      SecureZero(u);
      u = std::move(next);
      for (size_t j = 0; j < hLen; ++j) t[j] ^= u[j];
    }
    SecureZero(u);
    out.insert(out.end(), t.begin(), t.end());
    SecureZero(t);
  }
  SecureZero(out.data() + KeyLength, out.size() - KeyLength);
  out.resize(KeyLength);
  return out;
}

// RaiseUnsupportedKeyAlgorithm: a well-formed key of an algorithm this
// reader does not take, named rather than called broken.
[[noreturn]] void RaiseUnsupportedKeyAlgorithm(const String& Oid) {
  static const struct {
    const char16_t* Oid;
    const char16_t* Name;
  } kKnown[] = {
      {u"1.2.840.113549.1.1.10", u"RSA-PSS"}, {u"1.3.101.111", u"X448"}, {u"1.3.101.113", u"Ed448"},
      {u"1.2.840.10046.2.1", u"DH"},         {u"1.2.156.10197.1.301", u"SM2"},
  };
  String name = Oid;
  for (const auto& k : kKnown)
    if (Oid == k.Oid) name = k.Name;
  throw EScError(u"Unsupported key algorithm: " + name, seUnknownAlgorithm);
}

String UnsupportedKeyInfoOid(const TBytes& Der) {
  TASN1Codec c;
  if (!ParseDer(c, tSubjectPublicKeyInfo, Der)) return String();
  String oid;
  try {
    oid = c.GetElement(u"Algorithm")->FindElement(u"Algorithm")->GetAsOID();
  } catch (const EScError&) {
    return String();
  }
  // Keep this list in step with the algorithms the readers take; one missing here would be
  // reported as unsupported although it can be read.
  if (oid == kRsaOid || oid == kDsaOid || oid == kEcOid || oid == kX25519Oid || oid == kEd25519Oid) return String();
  return oid;
}

// The algorithm OID selects the reader for the inner key bytes. Data that is no PrivateKeyInfo
// returns with the key not ready, while a well-formed key of another algorithm raises.
void ReadPrivateKeyInfo(TAsymmetricKey& Key, const TBytes& Data) {
  TASN1Codec c;
  if (!ParseDer(c, tPrivateKeyInfo, Data)) return;
  const String oid = c.GetElement(u"PrivateKeyAlgorithm")->FindElement(u"Algorithm")->GetAsOID();
  TBytes inner = c.GetElement(u"PrivateKey")->GetAsBytes();
  TWipe wipeInner(inner);
  if (oid == kRsaOid) {
    ReadRsaDsaDer(Key, inner, aaRSA, false);
  } else if (oid == kDsaOid) {
    TASN1Codec p, x;
    TASN1Element* params = c.GetElement(u"PrivateKeyAlgorithm")->FindElement(u"Parameters");
    // Parameters and private value are both parsed before the key is touched, so a mismatch leaves
    // it as it was.
    if (params->GetIsEmpty() || !ParseDer(p, tDSADomainParameters, params->GetEncodedData()) ||
        !ParseDer(x, tDSAPrivateValue, inner))
      return;
    Key.SetAlgorithm(aaDSA);
    TDSAData& d = Key.DSA();
    d.P = BigElement(p, u"P");
    d.Q = BigElement(p, u"Q");
    d.G = BigElement(p, u"G");
    d.X = BigElement(x, u"X");
    // Must precede ComputeDSAPublic: the file holds only X, and the public value is calculated
    // modulo P.
    if (d.P->IsNegativeOrZero() || d.Q->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
    ComputeDSAPublic(Key);
    Key.SetKeyReady();
  } else if (oid == kEcOid) {
    TASN1Element* params = c.GetElement(u"PrivateKeyAlgorithm")->FindElement(u"Parameters");
    // Without algorithm parameters an empty array is passed, and the curve has to come from the
    // inner key's own parameters.
    ReadEcPrivateKey(Key, inner, params->GetIsEmpty() ? TBytes() : params->GetEncodedData());
  } else if (oid == kX25519Oid || oid == kEd25519Oid) {
    ReadCurve25519PrivateKey(Key, inner, oid == kEd25519Oid ? ckEd25519 : ckX25519);
  } else {
    RaiseUnsupportedKeyAlgorithm(oid);
  }
}

TBytes WritePrivateKeyInfo(const TAsymmetricKey& Key) {
  if (!Key.Ready()) RaiseScError(seKeyNotReady);
  TASN1Codec c;
  if (Key.Algorithm() == aaRSA) {
    c.Init(tPKCS8RSA);
    c.GetElement(u"Version")->SetAsInteger(0);
    // There are two Version elements: the one set above belongs to PrivateKeyInfo, this one to the
    // RSAPrivateKey nested in PrivateKey.
    SetRsaPrivateNumbers(c, c.GetElement(u"PrivateKey")->FindElement(u"Version"), Key.RSA());
    return c.Encode();
  }
  if (Key.Algorithm() == aaDSA) {
    c.Init(tPKCS8DSA);
    c.GetElement(u"Version")->SetAsInteger(0);
    const TDSAData& d = Key.DSA();
    // The public value is not written; ReadPrivateKeyInfo computes it again from these four
    // numbers.
    SetInt(c, u"P", d.P);
    SetInt(c, u"Q", d.Q);
    SetInt(c, u"G", d.G);
    SetInt(c, u"X", d.X);
    return c.Encode();
  }
  // Elliptic curves: the key type's own OID (RFC 8410 for X25519 and
  // Ed25519, each its own), the curve in the algorithm parameters.
  TBytes inner;
  TWipe wipeInner(inner);
  c.Init(tPrivateKeyInfo);
  c.GetElement(u"Version")->SetAsInteger(0);
  TASN1Element* alg = c.GetElement(u"PrivateKeyAlgorithm");
  if (IsCurve25519Key(Key)) {
    // The cast holds only because IsCurve25519Key was tested first.
    const auto& curve = static_cast<const TCurve25519&>(EcCurve(Key));
    // Parameters stay unset in this branch, as RFC 8410 requires them to be absent.
    alg->FindElement(u"Algorithm")->SetAsOID(curve.FKind == ckEd25519 ? kEd25519Oid : kX25519Oid);
    inner = WriteEcDer(Key, false);
  } else {
    alg->FindElement(u"Algorithm")->SetAsOID(kEcOid);
    alg->FindElement(u"Parameters")->SetEncodedData(WriteEcParameters(Key));
    // False leaves the curve out of the inner key, since the algorithm parameters already name it.
    inner = WriteEcPrivateKey(Key, false);
  }
  c.GetElement(u"PrivateKey")->SetAsBytes(inner);
  return c.Encode();
}

// Derives key and IV according to the scheme's OID, decrypts body in place, strips the padding and
// passes the result to ReadPrivateKeyInfo. An unfamiliar structure returns with the key not ready;
// an unsupported scheme, bad values or a failed decryption raise.
void ReadEncryptedPrivateKeyInfo(TAsymmetricKey& Key, const TBytes& Data, const String& Passphrase) {
  TASN1Codec c;
  if (!ParseDer(c, tEncryptedPrivateKeyInfo, Data)) return;
  TASN1Element* alg = c.GetElement(u"EncryptionAlgorithm");
  const String oid = alg->FindElement(u"Algorithm")->GetAsOID();
  TASN1Element* paramsElement = alg->FindElement(u"Parameters");
  if (paramsElement->GetIsEmpty()) return;
  const TBytes params = paramsElement->GetEncodedData();
  TBytes body = c.GetElement(u"EncryptedData")->GetAsBytes();
  TWipe wipeBody(body);
  TBytes pass = PassphraseUtf8(Passphrase);
  TWipe wipePass(pass);
  TBytes key, iv;
  TWipe wipeKey(key);
  TScSymmetricAlgorithm cipher;
  size_t block;
  if (oid == kPbes2Oid) {
    // PBES2-params: SEQ { keyDerivationFunc AlgorithmIdentifier, encryptionScheme AlgorithmIdentifier }.
    TDer outer{params, 0, params.size()};
    uint8_t tag;
    size_t s, l;
    if (!outer.Next(tag, s, l) || tag != 0x30) return;
    TDer seq{params, s, s + l};
    size_t kdfS, kdfL, encS, encL;
    // Both calls share tag, so the order matters: the first tag is tested before the second Next
    // overwrites it.
    if (!seq.Next(tag, kdfS, kdfL) || tag != 0x30 || !seq.Next(tag, encS, encL) || tag != 0x30) return;
    TDer kdf{params, kdfS, kdfS + kdfL};
    if (!kdf.Next(tag, s, l) || tag != 0x06 || TASN1Decoder::ReadOid(params.data() + s, l) != kPbkdf2Oid) return;
    // After the OID, pos stands at the KDF parameters. They are copied out because ParsePbkdf2
    // reads its array from offset 0.
    const size_t kdfParamsStart = kdf.pos;
    TBytes kdfParams(params.begin() + static_cast<std::ptrdiff_t>(kdfParamsStart),
                     params.begin() + static_cast<std::ptrdiff_t>(kdfS + kdfL));
    TBytes salt;
    int64_t iters;
    TScHMACAlgorithm prf;
    if (!ParsePbkdf2(kdfParams, salt, iters, prf)) return;
    // A hostile file must not make an import run for hours (KdfLimits).
    if (iters < 1 || iters > KdfLimits().MaxPbkdfIterations) TAsymmetricKey::RaiseBrokenKey();
    TDer enc{params, encS, encS + encL};
    if (!enc.Next(tag, s, l) || tag != 0x06) return;
    cipher = TAlgorithmSupport::CipherFromOid(TASN1Decoder::ReadOid(params.data() + s, l));
    // Only schemes whose parameter is a bare OCTET STRING IV are read; another form counts as
    // unrecognised.
    if (!enc.Next(tag, s, l) || tag != 0x04) return;
    iv.assign(params.begin() + static_cast<std::ptrdiff_t>(s), params.begin() + static_cast<std::ptrdiff_t>(s + l));
    block = static_cast<size_t>(TAlgorithmSupport::GetCipherBlockSize(cipher));
    if (iv.size() != block) TAsymmetricKey::RaiseBrokenKey();
    key = Pbkdf2(pass, salt, static_cast<size_t>(TAlgorithmSupport::GetCipherKeySize(cipher)),
                 static_cast<int>(iters), prf);
    CipherRun(cipher, key, iv, body, false);
  } else if (oid == kPbeMd5DesOid || oid == kPbeSha1DesOid) {
    TASN1Codec p;
    if (!ParseDer(p, tPBES1Parameters, params)) return;
    const TBytes salt = p.GetElement(u"Salt")->GetAsBytes();
    const int64_t iters = p.GetElement(u"Iters")->GetAsInteger();
    if (salt.size() != 8 || iters < 1 || iters > KdfLimits().MaxPbkdfIterations) TAsymmetricKey::RaiseBrokenKey();
    // PBES1 takes key and IV from one 16-byte result: bytes 0 to 7 are the DES key, 8 to 15 the
    // IV. MD5 yields exactly 16 bytes, SHA-1 yields 20 and the last 4 are dropped.
    TBytes dk = DeriveKey(oid == kPbeMd5DesOid ? haMD5 : haSHA1, pass, salt, 16, static_cast<int>(iters), false);
    TWipe wipeDk(dk);
    key.assign(dk.begin(), dk.begin() + 8);
    iv.assign(dk.begin() + 8, dk.end());
    block = 8;
    // Single DES-CBC: the 3DES cipher with K1 = K2 = K3 is single DES.
    TBytes k3 = key;
    // With three equal keys the middle decryption step undoes the first encryption, leaving one
    // DES pass.
    k3.insert(k3.end(), key.begin(), key.end());
    k3.insert(k3.end(), key.begin(), key.end());
    TWipe wipeK3(k3);
    CipherRun(saTripleDES_cbc, k3, iv, body, false);
  } else {
    static const struct {
      const char16_t* Oid;
      const char16_t* Name;
    } kKnown[] = {
        {u"1.2.840.113549.1.12.1.1", u"PBE-SHA1-RC4-128"}, {u"1.2.840.113549.1.12.1.2", u"PBE-SHA1-RC4-40"},
        {u"1.2.840.113549.1.12.1.3", u"PBE-SHA1-3DES"},    {u"1.2.840.113549.1.12.1.4", u"PBE-SHA1-2DES"},
        {u"1.2.840.113549.1.12.1.5", u"PBE-SHA1-RC2-128"}, {u"1.2.840.113549.1.12.1.6", u"PBE-SHA1-RC2-40"},
    };
    String name = oid;
    for (const auto& k : kKnown)
      if (oid == k.Oid) name = k.Name;
    throw EScError(u"Unsupported key encryption: " + name, seCipherNotSupported);
  }
  // First sign of a wrong passphrase. About one random tail in 256 still looks like padding, so
  // the parse below is the second test.
  if (!StripPadding(body, block)) throw EScError(String(u"Key is broken: wrong passphrase or damaged key file"), seBrokenKey);
  ReadPrivateKeyInfo(Key, body);
  // ReadPrivateKeyInfo returns silently on data it does not recognise; after decryption that means
  // a wrong passphrase or damage, so it is raised here.
  if (!Key.Ready()) throw EScError(String(u"Key is broken: wrong passphrase or damaged key file"), seBrokenKey);
}

TBytes WriteEncryptedPrivateKeyInfo(const TAsymmetricKey& Key, const String& Passphrase,
                                    TScSymmetricAlgorithm Cipher) {
  const String cipherOid = TAlgorithmSupport::CipherToOid(Cipher);
  TBytes body = WritePrivateKeyInfo(Key);
  TWipe wipeBody(body);
  const size_t block = static_cast<size_t>(TAlgorithmSupport::GetCipherBlockSize(Cipher));
  // Padding is added whatever the cipher's mode, because the reader strips it in every case.
  PadToBlock(body, block);
  // Fresh values per call, so the same key and passphrase encrypt differently each time. The salt
  // takes the block's length, 16 bytes for AES and 8 for 3DES.
  TBytes salt = RandomBytes(block), iv = RandomBytes(block);
  TBytes pass = PassphraseUtf8(Passphrase);
  TWipe wipePass(pass);
  // Uses the default PRF, HMAC-SHA1. No PRF is set in the structure below, and ParsePbkdf2 takes
  // an absent one as HMAC-SHA1; another PRF here would have to be recorded there.
  TBytes key = Pbkdf2(pass, salt, static_cast<size_t>(TAlgorithmSupport::GetCipherKeySize(Cipher)), kPbkdf2Iterations);
  TWipe wipeKey(key);
  // From here on body holds ciphertext, which is what EncryptedData receives.
  CipherRun(Cipher, key, iv, body, true);
  TASN1Codec c;
  c.Init(tPKCS8EncryptedPBES2);
  c.GetElement(u"Salt")->SetAsBytes(salt);
  c.GetElement(u"Iters")->SetAsInteger(kPbkdf2Iterations);
  c.GetElement(u"Algo")->SetAsOID(cipherOid);
  c.GetElement(u"IV")->SetAsBytes(iv);
  c.GetElement(u"EncryptedData")->SetAsBytes(body);
  return c.Encode();
}

}  // namespace jvo::keys
