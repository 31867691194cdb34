// RSA (PKCS#1 v2.2, RFC 8017) and DSA (FIPS 186-4) arithmetic behind
// TAsymmetricKey, with the OAEP and PSS parameter objects.
//
// Private RSA operations run in CRT form on a blinded input and the result
// is checked with the public exponent before it leaves, so a faulty CRT
// computation never discloses a factor. Decryption reports every padding
// failure with one error after a scan that does not branch on the block.
#include <algorithm>
#include <cmath>

#include "crypto/ct_utils.h"
#include "pki/algorithm_support.h"
#include "pki/asn1.h"
#include "pki/asn1_templates.h"
#include "pki/key_formats.h"

namespace jvo {

namespace {

constexpr char16_t kMgf1Oid[] = u"1.2.840.113549.1.1.8";

// DigestInfo prefixes of RFC 8017 section 9.2, note 1.
TBytes DigestInfoPrefix(TScHashAlgorithm Hash) {
  // Each prefix ends in the digest length (0x14 is 20 for SHA-1), and the caller appends the
  // digest itself. haNone has no prefix, so the caller's bytes are signed as they are.
  switch (Hash) {
    case haNone:
      return {};
    case haSHA1:
      return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case haSHA2_256:
      return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case haSHA2_384:
      return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case haSHA2_512:
      return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    case haSHA2_224:
      return {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
    case haMD5:
      return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86,
              0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case haMD4:
      return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86,
              0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
    case haMD2:
      return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86,
              0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
  }
  RaiseScError(seInvalidHashAlgorithm);
}

[[noreturn]] void RaiseEncrypting(StringView why) { throw EScError::CreateCode(seErrorEncryptingData, String(why)); }
[[noreturn]] void RaiseBadPadding() { RaiseScError(seIPCorruptData); }

// Constant-time byte masks: 0xFF when the condition holds, else 0.
inline uint8_t MaskEqZero(uint32_t v) { return static_cast<uint8_t>(((v | (0u - v)) >> 31) - 1); }
// a ^ b is zero only when both are equal. For 0, MaskEqZero computes 0 - 1 and keeps 0xFF; for any
// other value v | -v has its top bit set, giving 1 - 1 = 0.
inline uint8_t MaskEq(uint32_t a, uint32_t b) { return MaskEqZero(a ^ b); }
// MaskLess: a < b for values below 2^31.
inline uint8_t MaskLess(uint32_t a, uint32_t b) { return static_cast<uint8_t>(0u - ((a - b) >> 31)); }

// Fixed width k, because a value with leading zero bytes would otherwise come out shorter than the
// format needs.
TBytes IntToBytes(const TBigInteger& v, size_t k) { return v.GetBytes(static_cast<int32_t>(k)); }

// Turns an absent key component into the broken-key error instead of a null dereference. The
// reference is good only while the key keeps that component.
const TBigInteger& Need(const TBigIntegerPtr& v) {
  if (!v) TAsymmetricKey::RaiseBrokenKey();
  return *v;
}

// RandomBelow: a uniform-enough value in 1 .. n-1 (64 extra bits reduced).
TBigIntegerPtr RandomBelow(const TBigInteger& n) {
  // For a 2048-bit n this draws 256 + 8 = 264 bytes; the surplus makes the bias of the reduction
  // negligible. n must be above 1, or the loop below never finds a nonzero remainder.
  const size_t len = static_cast<size_t>((n.BitCount() + 7) / 8) + 8;
  for (;;) {
    TBytes b = keys::RandomBytes(len);
    keys::TWipe w(b);
    auto v = TBigInteger(b).Mod_(n);
    if (!v->IsNegativeOrZero()) return v;
  }
}

}  // namespace

// --- parameter objects ------------------------------------------------------

void TOaepParameters::SetHashAlgorithm(TScHashAlgorithm Value) {
  // The cached label hash was made with the old algorithm, so a change of algorithm discards it.
  if (Value != FHashAlgorithm) FLabelHash.clear();
  FHashAlgorithm = Value;
}

void TOaepParameters::Assign(const TOaepParameters* Source) {
  if (Source == nullptr) RaiseScError(seInvalidInputArgs);
  FHashAlgorithm = Source->FHashAlgorithm;
  MaskGenAlgorithm = Source->MaskGenAlgorithm;
  MaskGenHashAlgorithm = Source->MaskGenHashAlgorithm;
  FLabelHash.clear();
}

// Computed on first use over the empty label; an empty array marks it as not yet computed.
// SetHashAlgorithm and Assign can clear it, so the reference should not be held across them.
const TBytes& TOaepParameters::GetLabelHash() {
  if (FLabelHash.empty()) FLabelHash = keys::HashOf(FHashAlgorithm, TBytes());
  return FLabelHash;
}

namespace {

// SHA-1 is the default for both fields, and DER leaves default values out. MgfOid is therefore
// written only when the mask hash is something else.
void EncodeHashAndMgf(TASN1Codec& c, TScHashAlgorithm Hash, const String& MgfOid, TScHashAlgorithm MgfHash) {
  if (Hash != haSHA1) c.GetElement(u"HashAlgorithm")->FindElement(u"Algorithm")->SetAsOID(TAlgorithmSupport::HashToOid(Hash));
  if (MgfHash != haSHA1) {
    TASN1Element* m = c.GetElement(u"MaskGenAlgorithm");
    m->FindElement(u"Algorithm")->SetAsOID(MgfOid);
    m->FindElement(u"Parameters")->FindElement(u"Algorithm")->SetAsOID(TAlgorithmSupport::HashToOid(MgfHash));
  }
}

void DecodeHashAndMgf(TASN1Codec& c, const TBytes& Data, int Template, TScHashAlgorithm& Hash,
                      TScHashAlgorithm& MgfHash) {
  if (Data.empty()) RaiseScError(seInvalidInputArgs);
  if (!c.Parse(Template, Data)) RaiseScError(seWrongDataFormat);
  TASN1Element* h = c.GetElement(u"HashAlgorithm");
  // An absent field means the SHA-1 default, mirroring what EncodeHashAndMgf leaves out.
  Hash = h->GetIsEmpty() ? haSHA1 : TAlgorithmSupport::HashFromOid(h->FindElement(u"Algorithm")->GetAsOID());
  TASN1Element* m = c.GetElement(u"MaskGenAlgorithm");
  MgfHash = haSHA1;
  if (!m->GetIsEmpty()) {
    // MGF1 is the one mask function implemented here, so another identifier is refused rather than
    // decoded wrongly.
    if (m->FindElement(u"Algorithm")->GetAsOID() != kMgf1Oid) RaiseScError(seUnknownMGFId);
    TASN1Element* p = m->FindElement(u"Parameters");
    if (!p->GetIsEmpty()) MgfHash = TAlgorithmSupport::HashFromOid(p->FindElement(u"Algorithm")->GetAsOID());
  }
}

// EmptySequenceIfNone: a SEQUENCE whose members are all absent is still
// written, as the empty SEQUENCE.
TBytes EmptySequenceIfNone(TBytes der) { return der.empty() ? TBytes{0x30, 0x00} : der; }

}  // namespace

TBytes TOaepParameters::Encode() const {
  TASN1Codec c;
  c.Init(tRSAESOAEPParams);
  EncodeHashAndMgf(c, FHashAlgorithm, MaskGenAlgorithm, MaskGenHashAlgorithm);
  return EmptySequenceIfNone(c.Encode());
}

void TOaepParameters::Decode(const TBytes& Data) {
  TASN1Codec c;
  // Decoding goes into locals first, so a parse error leaves the object unchanged;
  // SetHashAlgorithm then also drops a stale label hash.
  TScHashAlgorithm h, m;
  DecodeHashAndMgf(c, Data, tRSAESOAEPParams, h, m);
  SetHashAlgorithm(h);
  MaskGenHashAlgorithm = m;
}

void TPssParameters::Assign(const TPssParameters* Source) {
  if (Source == nullptr) RaiseScError(seInvalidInputArgs);
  HashAlgorithm = Source->HashAlgorithm;
  MaskGenAlgorithm = Source->MaskGenAlgorithm;
  MaskGenHashAlgorithm = Source->MaskGenHashAlgorithm;
  SaltLength = Source->SaltLength;
  TrailerField = Source->TrailerField;
}

TBytes TPssParameters::Encode() const {
  TASN1Codec c;
  c.Init(tRSASSAPSSParams);
  EncodeHashAndMgf(c, HashAlgorithm, MaskGenAlgorithm, MaskGenHashAlgorithm);
  // The default of 20 is left out and Decode puts it back; likewise a TrailerField of 0 stands for
  // an absent field in both directions.
  if (SaltLength != 20) c.GetElement(u"SaltLength")->SetAsInteger(SaltLength);
  if (TrailerField != 0) c.GetElement(u"TrailerField")->SetAsInteger(TrailerField);
  return EmptySequenceIfNone(c.Encode());
}

void TPssParameters::Decode(const TBytes& Data) {
  TASN1Codec c;
  DecodeHashAndMgf(c, Data, tRSASSAPSSParams, HashAlgorithm, MaskGenHashAlgorithm);
  TASN1Element* s = c.GetElement(u"SaltLength");
  // Absent fields are reset to their defaults, so values from before the call do not survive.
  SaltLength = s->GetIsEmpty() ? 20 : static_cast<int32_t>(s->GetAsInteger());
  TASN1Element* t = c.GetElement(u"TrailerField");
  TrailerField = t->GetIsEmpty() ? 0 : static_cast<int32_t>(t->GetAsInteger());
}

namespace keys {

// Size in bytes, rounded up: both 2041 and 2048 bits give 256. A key that is not ready gives 0.
// RSA measures the modulus and DSA the prime P.
int32_t GetModulusSize(const TAsymmetricKey& Key) {
  if (!Key.Ready()) return 0;
  if (Key.Algorithm() == aaRSA) return (Need(Key.RSA().PubMod).BitCount() + 7) / 8;
  if (Key.Algorithm() == aaDSA) return (Need(Key.DSA().P).BitCount() + 7) / 8;
  return EcCurve(Key).FSize;  // bytes of one coordinate
}

// Hashes the seed followed by a 4-byte big-endian counter until enough bytes exist, then cuts the
// surplus. 50 bytes with SHA-1 take three rounds, 60 bytes cut to 50.
TBytes Mgf1(const TBytes& Seed, size_t Length, TScHashAlgorithm Hash) {
  TBytes out, block = Seed;
  block.resize(Seed.size() + 4);
  for (uint32_t counter = 0; out.size() < Length; ++counter) {
    // Only the last four bytes of block change between rounds; the seed in front stays.
    for (int i = 0; i < 4; ++i) block[Seed.size() + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    TBytes h = HashOf(Hash, block);
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(Length);
  return out;
}

TBytes RsaPublicOperation(const TAsymmetricKey& Key, const TBytes& Data) {
  const TBigInteger& n = Need(Key.RSA().PubMod);
  TBigInteger m(Data);
  // A value not below the modulus would be reduced and could not be recovered.
  if (m.GreaterOrEqual(n)) RaiseEncrypting(u"Invalid message length");
  auto c = m.ModPow(Need(Key.RSA().PubExp), n);
  return IntToBytes(*c, static_cast<size_t>(GetModulusSize(Key)));
}

// TRsaBlinding: a blinding pair for the modulus N and exponent E: A = b^E
// and AInv = b^-1 (mod N) for a random b. Each private operation takes the pair and leaves
// its squares (those of b^2) for the next one, as a fresh b would cost an
// inversion and an exponentiation; after kRefresh uses b is drawn anew.
struct TRsaBlinding {
  static constexpr int kRefresh = 32;
  // N and E record which key the pair was made for, so NextBlinding can tell when the key's values
  // have been replaced.
  TBigIntegerPtr N, E, A, AInv;
  int Uses = 0;
};

namespace {

// NextBlinding: the pair for one private operation with r's key (the
// caller holds the key's lock).
void NextBlinding(const TRSAData& r, TBigIntegerPtr& A, TBigIntegerPtr& AInv) {
  const TBigInteger& n = Need(r.PubMod);
  const TBigInteger& e = Need(r.PubExp);
  std::shared_ptr<TRsaBlinding> cache = r.Blinding;
  // A new pair is drawn when there is none, when the key's modulus or exponent differs from the
  // recorded one, or after 32 uses.
  if (!cache || !cache->N->Equal(n) || !cache->E->Equal(e) || cache->Uses >= TRsaBlinding::kRefresh) {
    auto fresh = std::make_shared<TRsaBlinding>();
    fresh->N = std::make_unique<TBigInteger>(n);
    fresh->E = std::make_unique<TBigInteger>(e);
    for (;;) {
      auto b = RandomBelow(n);
      try {
        // ModInverse throws when b shares a factor with n; such a b could not be unblinded, so
        // another is drawn.
        fresh->AInv = b->ModInverse(n);
      } catch (const Exception&) {
        continue;
      }
      fresh->A = b->ModPow(e, n);
      break;
    }
    r.Blinding = cache = std::move(fresh);
  }
  // The caller gets copies, because the cached pair is replaced by its squares right below.
  A = std::make_unique<TBigInteger>(*cache->A);
  AInv = std::make_unique<TBigInteger>(*cache->AInv);
  // Squaring both keeps them matched: (b^E)^2 = (b^2)^E and (b^-1)^2 = (b^2)^-1, at the price of
  // two modular multiplications.
  cache->A = cache->A->Mul(*cache->A)->Mod_(n);
  cache->AInv = cache->AInv->Mul(*cache->AInv)->Mod_(n);
  ++cache->Uses;
}

}  // namespace

TBytes RsaPrivateOperation(const TAsymmetricKey& Key, const TBytes& Data) {
  const TRSAData& r = Key.RSA();
  const TBigInteger& n = Need(r.PubMod);
  const TBigInteger& e = Need(r.PubExp);
  const TBigInteger& p = Need(r.P);
  const TBigInteger& q = Need(r.Q);
  TBigInteger c(Data);
  // Uses the same error as a padding failure, so decryption does not report an out-of-range input
  // differently.
  if (c.GreaterOrEqual(n)) RaiseBadPadding();
  // Blinding: the CRT runs on c * b^e, so its timing tells nothing about c.
  TBigIntegerPtr be, bInv;
  // With be = b^e, the private exponentiation of c * b^e gives c^d * b, and the multiplication by
  // bInv further down removes the b.
  NextBlinding(r, be, bInv);
  auto cb = c.Mul(*be)->Mod_(n);
  // --- secret-dependent code: fixed-window exponentiation on the blinded value ---
  TBigIntegerPtr m1, m2;
  // Yields m1 = cb^DP mod p and m2 = cb^DQ mod q, two exponentiations of half the size in place of
  // one modulo n.
  TBigInteger::ModPowSecretPair(*cb->Mod_(p), Need(r.DP), p, *cb->Mod_(q), Need(r.DQ), q, m1, m2);
  // Recombines the halves as m2 + q * (U * (m1 - m2) mod p), where U = q^-1 mod p. With p = 11, q
  // = 7, U = 8, m1 = 7 and m2 = 5: h = 16 mod 11 = 5 and m = 5 + 5 * 7 = 40. The difference can be
  // negative, so Mod_ has to bring it into 0 .. p-1. This needs P, Q and U in matching order,
  // which FixRSACRTValues establishes.
  auto h = m1->Minus(*m2)->Mod_(p);
  h = Need(r.U).Mul(*h)->Mod_(p);
  auto m = m2->Add(*h->Mul(q));
  auto result = m->Mul(*bInv)->Mod_(n);
  // The result is released only when it maps back to the input: a fault in
  // either half of the CRT or in the unblinding never leaves.
  if (!result->ModPow(e, n)->Equal(c))
    throw EScError::CreateCode(seErrorSigningData, String(u"the private-key result failed its check"));
  // --- end of secret-dependent code ---
  return IntToBytes(*result, static_cast<size_t>(GetModulusSize(Key)));
}

// Builds the padded block, as wide as the modulus, that RsaPublicOperation takes; RsaDecryptUnpad
// is its inverse.
TBytes RsaEncryptPad(TAsymmetricKey& Key, const TBytes& Data, TScPaddingScheme Padding) {
  const size_t k = static_cast<size_t>(GetModulusSize(Key));
  const size_t mLen = Data.size();
  switch (Padding) {
    case psPKCS1Encryption: {
      // Three fixed bytes and at least eight of padding are needed, so a 256-byte modulus carries
      // at most 245 bytes.
      if (k <= mLen + 10) RaiseEncrypting(u"Message too long");
      // The array starts zeroed, which supplies both the leading 00 and the 00 separator before
      // the message.
      TBytes block(k);
      block[1] = 2;
      // Padding bytes must not be zero, because decryption takes the first zero as the separator.
      // Each zero is redrawn on its own.
      TBytes ps = RandomBytes(k - mLen - 3);
      for (auto& x : ps)
        while (x == 0) x = RandomBytes(1)[0];
      std::copy(ps.begin(), ps.end(), block.begin() + 2);
      std::copy(Data.begin(), Data.end(), block.end() - static_cast<std::ptrdiff_t>(mLen));
      return block;
    }
    case psOAEP: {
      TOaepParameters& o = Key.OaepParameters();
      const size_t hLen = static_cast<size_t>(TAlgorithmSupport::GetHashSize(o.HashAlgorithm()));
      // With a 256-byte modulus and SHA-256, up to 256 - 64 - 2 = 190 message bytes fit. The test
      // also keeps the index of the 01 byte below from wrapping.
      if (k < mLen + 2 * hLen + 2) RaiseEncrypting(u"Message too long");
      // Layout: label hash, zero bytes, one 01 byte, then the message at the end. The zeros come
      // from the fresh array.
      TBytes db(k - hLen - 1);
      const TBytes& lh = o.GetLabelHash();
      std::copy(lh.begin(), lh.end(), db.begin());
      db[db.size() - mLen - 1] = 1;
      std::copy(Data.begin(), Data.end(), db.end() - static_cast<std::ptrdiff_t>(mLen));
      TBytes seed = RandomBytes(hLen);
      // The order matters: the seed masks db, then the masked db masks the seed. Decryption starts
      // from the masked db and undoes the two in reverse.
      TBytes dbMask = Mgf1(seed, db.size(), o.MaskGenHashAlgorithm);
      for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
      TBytes seedMask = Mgf1(db, hLen, o.MaskGenHashAlgorithm);
      for (size_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
      // The leading 00 keeps the block's value below the modulus.
      TBytes block(1, 0);
      block.insert(block.end(), seed.begin(), seed.end());
      block.insert(block.end(), db.begin(), db.end());
      return block;
    }
    case psNone:
      // Without padding the caller must supply a full-width block; RsaPublicOperation still
      // rejects a value that is not below the modulus.
      if (mLen != k) RaiseEncrypting(u"Invalid message length");
      return Data;
    default:
      RaiseScError(seInvalidInputArgs);
  }
}

// Expects Block at full modulus width with its leading zeros, as RsaPrivateOperation returns it,
// since positions are counted from the front.
TBytes RsaDecryptUnpad(TAsymmetricKey& Key, const TBytes& Block, TScPaddingScheme Padding) {
  const size_t k = Block.size();
  switch (Padding) {
    case psPKCS1Encryption: {
      // --- secret-dependent code: no branch on the block's bytes ---
      if (k < 11) RaiseBadPadding();
      // Failures are gathered in good and acted on once after the scan, so which check failed does
      // not show.
      uint8_t good = static_cast<uint8_t>(MaskEqZero(Block[0]) & MaskEq(Block[1], 2));
      // Stays 0xFF until the first zero byte has been met, then 0 for the rest of the scan.
      uint8_t looking = 0xFF;
      uint32_t zeroIndex = 0;
      for (size_t i = 2; i < k; ++i) {
        const uint8_t isZero = MaskEqZero(Block[i]);
        // Is 0xFF at the first zero only. With zeros at 12 and 20, i = 12 is stored in zeroIndex
        // and at 20 looking is already 0, so the index stays 12.
        const uint8_t take = looking & isZero;
        // Widens the byte mask to 32 bits, so the next line selects i or the old index without a
        // branch.
        const uint32_t mask = 0u - static_cast<uint32_t>(take >> 7);
        zeroIndex = (zeroIndex & ~mask) | (static_cast<uint32_t>(i) & mask);
        looking &= static_cast<uint8_t>(~isZero);
      }
      // If looking is still set, no separator was found and the block is bad.
      good &= static_cast<uint8_t>(~looking);
      // RFC 8017 7.2.2: at least eight bytes of random padding.
      good &= static_cast<uint8_t>(~MaskLess(zeroIndex, 10));
      // --- end of secret-dependent code ---
      if (good != 0xFF) RaiseBadPadding();
      // The message starts after the separator and is empty when that is the last byte.
      return TBytes(Block.begin() + zeroIndex + 1, Block.end());
    }
    case psOAEP: {
      TOaepParameters& o = Key.OaepParameters();
      const size_t hLen = static_cast<size_t>(TAlgorithmSupport::GetHashSize(o.HashAlgorithm()));
      // Makes sure that the seed and the label hash fit before the block is sliced.
      if (k < 2 * hLen + 2) RaiseBadPadding();
      // --- secret-dependent code: no branch on the unmasked bytes ---
      TBytes seed(Block.begin() + 1, Block.begin() + 1 + static_cast<std::ptrdiff_t>(hLen));
      TBytes db(Block.begin() + 1 + static_cast<std::ptrdiff_t>(hLen), Block.end());
      // The seed is recovered first, from the db that is still masked; only then can the db mask
      // be generated.
      TBytes seedMask = Mgf1(db, hLen, o.MaskGenHashAlgorithm);
      for (size_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
      TBytes dbMask = Mgf1(seed, db.size(), o.MaskGenHashAlgorithm);
      for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
      const TBytes& lh = o.GetLabelHash();
      uint8_t good = MaskEqZero(Block[0]);
      good &= static_cast<uint8_t>(ConstantTimeEqual(db.data(), lh.data(), hLen) ? 0xFF : 0);
      uint8_t looking = 0xFF;
      uint32_t oneIndex = 0;
      // Starts after the label hash and looks for the 01 that ends the zero bytes.
      for (size_t i = hLen; i < db.size(); ++i) {
        const uint8_t isOne = MaskEq(db[i], 1), isZero = MaskEqZero(db[i]);
        const uint8_t take = looking & isOne;
        const uint32_t mask = 0u - static_cast<uint32_t>(take >> 7);
        oneIndex = (oneIndex & ~mask) | (static_cast<uint32_t>(i) & mask);
        // Clears good for a byte that is neither 0 nor 1 before the separator. Once looking is 0,
        // message bytes of any value pass.
        good &= static_cast<uint8_t>(~(looking & static_cast<uint8_t>(~isOne) & static_cast<uint8_t>(~isZero)));
        looking &= static_cast<uint8_t>(~isOne);
      }
      good &= static_cast<uint8_t>(~looking);
      // --- end of secret-dependent code ---
      SecureZero(seed);
      if (good != 0xFF) {
        SecureZero(db);
        RaiseBadPadding();
      }
      TBytes out(db.begin() + oneIndex + 1, db.end());
      SecureZero(db);
      return out;
    }
    case psNone:
      return Block;
    default:
      RaiseScError(seInvalidInputArgs);
  }
}

namespace {

// k is the modulus width in bytes, emLen the width of the PSS encoding, and hLen and sLen the
// digest and salt lengths.
struct TPssLayout {
  size_t k, emLen, hLen, sLen;
  int32_t emBits;
};

// emLen is k or k - 1. A 2048-bit modulus has emBits 2047 and emLen 256 = k; a 2049-bit one has k
// = 257 but emLen 256, so its block needs a zero byte in front.
TPssLayout PssLayout(TAsymmetricKey& Key, size_t DigestLen) {
  TPssLayout l{};
  l.k = static_cast<size_t>(GetModulusSize(Key));
  l.emBits = Need(Key.RSA().PubMod).BitCount() - 1;
  // RFC 8017 9.1.1: emLen = ceil((modBits - 1) / 8).
  l.emLen = static_cast<size_t>((l.emBits + 7) / 8);
  l.hLen = DigestLen;
  const int32_t s = Key.PssParameters().SaltLength;
  // A zero or negative SaltLength means no salt.
  l.sLen = s > 0 ? static_cast<size_t>(s) : 0;
  return l;
}

// Hashes eight zero bytes, the digest and the salt. Signing and verification share it, so both
// build the same input.
TBytes PssHash(TScHashAlgorithm Hash, const TBytes& Digest, const uint8_t* Salt, size_t SaltLen) {
  // Sized up front: growing the 8 zero bytes makes GCC 12 at -O3 warn falsely of a copy past them.
  TBytes m(8 + Digest.size() + SaltLen, 0);
  // The inner copy returns the position after the digest, which is where the salt goes.
  std::copy(Salt, Salt + SaltLen, std::copy(Digest.begin(), Digest.end(), m.begin() + 8));
  return HashOf(Hash, m);
}

}  // namespace

TBytes RsaSignPad(TAsymmetricKey& Key, const TBytes& Digest, TScHashAlgorithm Hash, TScPaddingScheme Padding) {
  const size_t k = static_cast<size_t>(GetModulusSize(Key));
  if (Padding == psPKCS1) {
    TBytes t = DigestInfoPrefix(Hash);
    t.insert(t.end(), Digest.begin(), Digest.end());
    // Leaves room for three fixed bytes and at least eight FF bytes. With SHA-256, t is 19 + 32 =
    // 51 bytes, so k must be at least 62.
    if (k <= t.size() + 10) RaiseEncrypting(u"Message too long");
    // Everything starts as FF; the fixed bytes and t then overwrite their places, and what is left
    // is the padding.
    TBytes block(k, 0xFF);
    block[0] = 0;
    block[1] = 1;
    block[k - t.size() - 1] = 0;
    std::copy(t.begin(), t.end(), block.end() - static_cast<std::ptrdiff_t>(t.size()));
    return block;
  }
  if (Padding == psPSS) {
    const TPssLayout l = PssLayout(Key, Digest.size());
    // Besides refusing a salt that does not fit, this keeps the unsigned sizes below from
    // wrapping.
    if (l.emLen < l.sLen + l.hLen + 2) RaiseEncrypting(u"Invalid salt length");
    TBytes salt = RandomBytes(l.sLen);
    TBytes h = PssHash(Hash, Digest, salt.data(), salt.size());
    TBytes db(l.emLen - l.hLen - 1, 0);
    // The 01 byte stands directly before the salt. With emLen 256 and hash and salt of 32, db has
    // 223 bytes, the 01 is at 190 and the salt fills 191 to 222.
    db[l.emLen - l.sLen - l.hLen - 2] = 1;
    std::copy(salt.begin(), salt.end(), db.end() - static_cast<std::ptrdiff_t>(l.sLen));
    TBytes mask = Mgf1(h, db.size(), Key.PssParameters().MaskGenHashAlgorithm);
    for (size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
    // Clears the bits above emBits so that the block stays below the modulus. For 2048 bits the
    // shift is 2048 - 2047 = 1 and the mask 0x7F; for 2049 bits it is 0 and the mask 0xFF.
    db[0] &= static_cast<uint8_t>(0xFF >> (8 * l.emLen - static_cast<size_t>(l.emBits)));
    // Adds the one leading zero byte when emLen is k - 1, and nothing otherwise.
    TBytes block(k - l.emLen, 0);
    block.insert(block.end(), db.begin(), db.end());
    block.insert(block.end(), h.begin(), h.end());
    block.push_back(0xBC);
    return block;
  }
  RaiseScError(seInvalidInputArgs);
}

// Fails in two ways: a block without the basic form of its padding raises, while a well-formed
// block that does not match returns false. Callers have to handle both.
bool RsaVerifyPad(TAsymmetricKey& Key, const TBytes& Digest, const TBytes& Block, TScHashAlgorithm Hash,
                  TScPaddingScheme Padding) {
  const size_t k = Block.size();
  switch (Padding) {
    case psPKCS1: {
      if (k < 12 || Block[0] != 0 || Block[1] != 1) RaiseBadPadding();
      size_t i = 2;
      while (i < k && Block[i] == 0xFF) ++i;
      if (i >= k || Block[i] != 0) RaiseBadPadding();
      TBytes t = DigestInfoPrefix(Hash);
      t.insert(t.end(), Digest.begin(), Digest.end());
      // RFC 8017 8.2.2 compares the whole encoding: at least eight 0xFF bytes.
      if (i - 2 < 8) return false;
      // The length comes first, which keeps std::equal inside the block and rejects extra bytes
      // after the digest.
      return k - i - 1 == t.size() && std::equal(t.begin(), t.end(), Block.begin() + static_cast<std::ptrdiff_t>(i + 1));
    }
    case psPSS: {
      const TPssLayout l = PssLayout(Key, Digest.size());
      if (l.emLen < l.sLen + l.hLen + 2) RaiseBadPadding();
      // Runs only when emLen is k - 1, where the extra leading byte must be zero.
      for (size_t i = 0; i < k - l.emLen; ++i)
        if (Block[i] != 0) return false;
      const uint8_t* em = Block.data() + (k - l.emLen);
      if (em[l.emLen - 1] != 0xBC) return false;
      const uint8_t topMask = static_cast<uint8_t>(0xFF >> (8 * l.emLen - static_cast<size_t>(l.emBits)));
      if ((em[0] & ~topMask) != 0) return false;
      const size_t dbLen = l.emLen - l.hLen - 1;
      // The encoding is the masked db, then the hash, then the BC byte, so the hash starts at
      // dbLen.
      TBytes h(em + dbLen, em + dbLen + l.hLen);
      TBytes db(em, em + dbLen);
      TBytes mask = Mgf1(h, dbLen, Key.PssParameters().MaskGenHashAlgorithm);
      for (size_t i = 0; i < dbLen; ++i) db[i] ^= mask[i];
      // Unmasking puts mask bits into the positions that signing had cleared; they are dropped
      // before the zero check.
      db[0] &= topMask;
      // The zeros, the 01 and the salt fill db exactly, so a signature made with a salt length
      // other than the key's SaltLength fails here.
      const size_t psLen = l.emLen - l.hLen - l.sLen - 2;
      for (size_t i = 0; i < psLen; ++i)
        if (db[i] != 0) return false;
      if (db[psLen] != 1) return false;
      TBytes h2 = PssHash(Hash, Digest, db.data() + dbLen - l.sLen, l.sLen);
      return h2 == h;
    }
    case psNone:
      return Block == Digest;
    default:
      RaiseScError(seInvalidInputArgs);
  }
}

TBytes RsaSign(TAsymmetricKey& Key, const TBytes& Digest, TScHashAlgorithm Hash, TScPaddingScheme Padding) {
  if (Padding != psPKCS1 && Padding != psPSS) RaiseScError(seImproperPaddingMode);
  // The private operation checks its result against the block with the
  // public exponent, so the signature is not verified a second time.
  return RsaPrivateOperation(Key, RsaSignPad(Key, Digest, Hash, Padding));
}

bool RsaVerify(TAsymmetricKey& Key, const TBytes& Digest, const TBytes& Signature, TScHashAlgorithm Hash,
               TScPaddingScheme Padding) {
  if (Padding != psPKCS1 && Padding != psPSS) RaiseScError(seImproperPaddingMode);
  // RFC 8017 8.1.2 / 8.2.2 step 1: the signature is exactly k bytes and its
  // integer is below the modulus.
  if (Signature.size() != static_cast<size_t>(GetModulusSize(Key))) return false;
  // Tested here so that an oversized value counts as an invalid signature; RsaPublicOperation
  // would raise for it.
  if (TBigInteger(Signature).GreaterOrEqual(Need(Key.RSA().PubMod))) return false;
  TBytes block = RsaPublicOperation(Key, Signature);
  return RsaVerifyPad(Key, Digest, block, Hash, Padding);
}

// --- DSA --------------------------------------------------------------------

namespace {

// DsaHashValue: the leftmost min(N, 8 * digest length) bits of the digest
// (FIPS 186-4 section 4.6), N the bit length of q.
TBigIntegerPtr DsaHashValue(const TBytes& Digest, const TBigInteger& q) {
  auto z = BigOf(Digest);
  const int32_t n = q.BitCount();
  const int32_t bits = static_cast<int32_t>(Digest.size()) * 8;
  // A 32-byte digest with a 160-bit q is shifted right by 256 - 160 = 96 bits. A digest no longer
  // than q is used whole.
  if (bits > n) z = z->Shr_(bits - n);
  return z;
}

// Width of each signature half: a 32-byte digest with a 160-bit q gives 32-byte halves and a
// 64-byte signature. DsaVerify splits in the middle, so it does not depend on this width.
size_t DsaHalfWidth(const TBytes& Digest, const TBigInteger& q) {
  return std::max(Digest.size(), static_cast<size_t>((q.BitCount() + 7) / 8));
}

}  // namespace

TBytes DsaSign(const TAsymmetricKey& Key, const TBytes& Digest) {
  const TDSAData& d = Key.DSA();
  const TBigInteger& p = Need(d.P);
  const TBigInteger& q = Need(d.Q);
  const TBigInteger& g = Need(d.G);
  const TBigInteger& x = Need(d.X);
  auto z = DsaHashValue(Digest, q);
  // The exponent for the inverse of k below: for prime q, k^(q-2) * k = k^(q-1) = 1 mod q.
  auto qm2 = q.Minus(2);
  for (;;) {
    // --- secret-dependent code: k and x ---
    auto k = RandomBelow(q);
    // k < q: the exponentiation runs over q's length, not p's.
    auto r = g.ModPowSecret(*k, p, q.BitCount())->Mod_(q);
    // A zero r would take the private key out of s, so the attempt is repeated with a new k.
    if (r->IsNegativeOrZero()) continue;
    // k^-1 by Fermat (q is prime): a fixed-window exponentiation.
    auto kInv = k->ModPow(*qm2, q);
    // s = k^-1 * (z + x * r) mod q.
    auto s = kInv->Mul(*z->Add(*x.Mul(*r))->Mod_(q))->Mod_(q);
    // --- end of secret-dependent code ---
    if (s->IsNegativeOrZero()) continue;
    const size_t w = DsaHalfWidth(Digest, q);
    // Both halves are written at the same fixed width, or the verifier's split in the middle would
    // miss the border.
    TBytes out = IntToBytes(*r, w);
    TBytes sb = IntToBytes(*s, w);
    out.insert(out.end(), sb.begin(), sb.end());
    return out;
  }
}

bool DsaVerify(const TAsymmetricKey& Key, const TBytes& Digest, const TBytes& Signature) {
  const TDSAData& d = Key.DSA();
  const TBigInteger& p = Need(d.P);
  const TBigInteger& q = Need(d.Q);
  const TBigInteger& g = Need(d.G);
  const TBigInteger& y = Need(d.Y);
  // The signature is r followed by s at equal width, so its length must be even and not zero.
  if (Signature.empty() || Signature.size() % 2 != 0) return false;
  const auto half = static_cast<std::ptrdiff_t>(Signature.size() / 2);
  TBigInteger r(TBytes(Signature.begin(), Signature.begin() + half));
  TBigInteger s(TBytes(Signature.begin() + half, Signature.end()));
  // FIPS 186-4 4.7: 0 < r < q and 0 < s < q, else the signature is invalid.
  if (r.IsNegativeOrZero() || s.IsNegativeOrZero() || r.GreaterOrEqual(q) || s.GreaterOrEqual(q)) return false;
  auto z = DsaHashValue(Digest, q);
  TBigIntegerPtr w;
  try {
    // A failed inversion counts as an invalid signature and does not escape as an exception.
    w = s.ModInverse(q);
  } catch (const Exception&) {
    return false;
  }
  // With w = s^-1, g^(z*w) * y^(r*w) equals g^k mod p for a genuine signature, so its remainder
  // modulo q is r again.
  auto u1 = z->Mul(*w)->Mod_(q);
  auto u2 = r.Mul(*w)->Mod_(q);
  auto v = g.ModPow(*u1, p)->Mul(*y.ModPow(*u2, p))->Mod_(p)->Mod_(q);
  return v->Equal(r);
}

// --- key values -------------------------------------------------------------

void FixRSACRTValues(TAsymmetricKey& Key) {
  // Accepts the two primes in either order and uses U to decide which is P, then derives DP and
  // DQ.
  TRSAData& r = Key.RSA();
  if (!r.P || !r.Q || !r.U || !r.D || !r.PubMod || !r.PubExp) TAsymmetricKey::RaiseBrokenKey();
  // P * Q must equal the modulus, since the CRT in RsaPrivateOperation would otherwise give wrong
  // results.
  if (r.P->IsNegativeOrZero() || r.Q->IsNegativeOrZero() || r.P->Mul(*r.Q)->NotEqual(*r.PubMod))
    TAsymmetricKey::RaiseBrokenKey();
  TBigIntegerPtr qInv, pInv;
  try {
    qInv = r.Q->ModInverse(*r.P);
    pInv = r.P->ModInverse(*r.Q);
  } catch (const Exception&) {
    TAsymmetricKey::RaiseBrokenKey();
  }
  // U must be Q^-1 mod P. Given P = 7, Q = 11 and U = 8, qInv is 2 but pInv is 8, so the primes
  // are swapped to P = 11 and Q = 7. When neither inverse matches, the key is broken.
  if (qInv->NotEqual(*r.U)) {
    if (pInv->NotEqual(*r.U)) TAsymmetricKey::RaiseBrokenKey();
    std::swap(r.P, r.Q);
  }
  // Computed after the possible swap, because each exponent belongs to its own prime.
  r.DP = r.D->Mod_(*r.P->Minus(1));
  r.DQ = r.D->Mod_(*r.Q->Minus(1));
}

void ComputeDSAPublic(TAsymmetricKey& Key) {
  TDSAData& d = Key.DSA();
  // Y = G^X mod P, using the secret-exponent routine because X is the private key.
  d.Y = Need(d.G).ModPowSecret(Need(d.X), Need(d.P));
}

void GenerateRSAKey(TAsymmetricKey& Key, int32_t BitCount, const IScRandomPtr& Random) {
  // A null Random falls back to the global generator.
  IScRandomPtr rnd = Random ? Random : GlobalRandom();
  if (!rnd) throw Exception(u"Internal Error");
  TBigInteger e(65537);
  TBigIntegerPtr p, q, phi;
  for (;;) {
    p = TBigInteger::GenPseudoPrime(BitCount / 2, 64, rnd);
    q = TBigInteger::GenPseudoPrime(BitCount / 2, 64, rnd);
    // Equal primes would make the modulus a square, with no inverse of q modulo p for U.
    if (p->Equal(*q)) continue;
    phi = p->Minus(1)->Mul(*q->Minus(1));
    // The public exponent has an inverse modulo phi only when they share no factor; otherwise both
    // primes are drawn again.
    if (e.gcd(*phi)->Equal(TBigInteger(1))) break;
  }
  TRSAData& r = Key.RSA();
  r.PubExp = std::make_unique<TBigInteger>(65537);
  r.PubMod = p->Mul(*q);
  r.D = e.ModInverse(*phi);
  // The inverse of q modulo p, the direction that the recombination in RsaPrivateOperation
  // expects.
  r.U = q->ModInverse(*p);
  r.DP = r.D->Mod_(*p->Minus(1));
  r.DQ = r.D->Mod_(*q->Minus(1));
  // Moved last, since the values above are still computed from p and q.
  r.P = std::move(p);
  r.Q = std::move(q);
  Key.SetAlgorithm(aaRSA);
  // Comes after the members are filled, because GetModulusSize and other users go by the ready
  // state.
  Key.SetKeyReady();
}

// Finds a prime Q of N bits, then a prime P of L bits with P = 1 mod 2Q. Candidates step by 2Q
// from a random start and are sieved by small primes before the costly primality test.
void GenerateDSAParameters(int32_t L, int32_t N, const IScRandomPtr& Random, TBigIntegerPtr& P, TBigIntegerPtr& Q) {
  const TPrimeSieve sieve(16000);
  std::vector<uint32_t> primes;
  for (int32_t p = sieve.NextPrime(0); p != 0; p = sieve.NextPrime(p)) primes.push_back(static_cast<uint32_t>(p));
  Q = TBigInteger::GenPseudoPrime(N, 50, Random);
  auto q2 = Q->Mul(2);
  std::vector<uint32_t> step(primes.size()), r(primes.size());
  // How far each residue moves when the candidate grows by 2Q. Index 0 is the prime 2 and is
  // skipped here and below, as the candidates are odd.
  for (size_t j = 1; j < primes.size(); ++j) step[j] = q2->Mod_(primes[j])->IntValue();
  for (;;) {
    TBigInteger x;
    x.GenRandomBits(L, Random);
    // Rounds down to a multiple of 2Q and adds 1. With Q = 11 and x = 100: 100 - 12 + 1 = 89, and
    // 88 is divisible by 22.
    auto start = x.Minus(*x.Mod_(*q2))->Add(1);
    // The draw or the rounding can leave fewer than L bits, so a new start is drawn.
    if (start->BitCount() < L) continue;
    for (size_t j = 1; j < primes.size(); ++j) r[j] = start->Mod_(primes[j])->IntValue();
    for (uint32_t i = 0; i < (1u << 24); ++i) {
      bool rejected = false;
      for (size_t j = 1; j < primes.size(); ++j) {
        // Residue and step are both below the prime, so their sum is below twice the prime and one
        // subtraction is enough.
        if (r[j] >= primes[j]) r[j] -= primes[j];
        // The loop does not stop at the first divisor, because each residue has to advance for the
        // next candidate.
        rejected |= r[j] == 0;
        r[j] += step[j];
      }
      if (rejected) continue;
      auto cand = start->Add(*q2->Mul(static_cast<int64_t>(i)));
      // Later candidates are larger still, so the search restarts from a new random start.
      if (cand->BitCount() > L) break;
      if (cand->IsProbablePrime(50)) {
        P = std::move(cand);
        return;
      }
    }
  }
}

void GenerateDSAKey(TAsymmetricKey& Key, int32_t BitCount, const IScRandomPtr& Random) {
  IScRandomPtr rnd = Random ? Random : GlobalRandom();
  if (!rnd) throw Exception(u"Internal Error");
  TBigIntegerPtr p, q;
  // Q has 160 bits whatever BitCount is.
  GenerateDSAParameters(BitCount, 160, rnd, p, q);
  // Divides without remainder, since p - 1 is a multiple of 2q.
  auto e = p->Minus(1)->Div_(*q);
  TBigIntegerPtr g;
  for (;;) {
    TBigInteger h;
    h.GenRandomBits(p->BitCount(), rnd);
    // h^((p-1)/q) raised to q is h^(p-1) = 1, so g generates the subgroup of order q unless it is
    // 1. The test below draws again for 0 and 1.
    g = h.Mod_(*p)->ModPow(*e, *p);
    if (g->Greater(TBigInteger(1))) break;
  }
  // Confirms that g has order q before a key is built on it.
  if (!g->ModPow(*q, *p)->Equal(TBigInteger(1))) throw Exception(u"Internal Error");
  TDSAData& d = Key.DSA();
  auto qm1 = q->Minus(1);
  for (;;) {
    TBigInteger x;
    x.GenRandomBits(q->BitCount(), rnd);
    // Takes x strictly between 1 and q - 1 by redrawing rather than reducing, which keeps the
    // choice uniform.
    if (x.Greater(TBigInteger(1)) && x.Less(*qm1)) {
      d.X = std::make_unique<TBigInteger>(x);
      break;
    }
  }
  d.Y = g->ModPow(*d.X, *p);
  d.P = std::move(p);
  d.Q = std::move(q);
  d.G = std::move(g);
  Key.SetAlgorithm(aaDSA);
  Key.SetKeyReady();
}

}  // namespace keys

// Sieve over odd numbers only: bit i stands for 2i + 3 and is set when that number is composite.
TPrimeSieve::TPrimeSieve(int32_t Bound) {
  if (Bound < 4) Bound = 4;
  // Whole 32-bit words only, so the range can end short of Bound: 16000 gives 249 words or 7968
  // bits, and the last number covered is 15937.
  const int64_t words = (Bound - 3) / 64, bits = 32 * words;
  FBits.assign(static_cast<size_t>(words), 0);
  // A bound on the index, not on the number: for 7968 bits it is 89, which stands for 181, and 181
  // squared is beyond the last number covered.
  const auto limit = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(bits))));
  for (int64_t i = 0; i <= limit && i < bits; ++i) {
    if (Composite(i)) continue;
    // Starts at three times the number and skips even multiples. For 5 (i = 1), m = 6 stands for
    // 15 and the step of 5 leads to 11, which is 25.
    for (int64_t m = 3 * i + 3; m < bits; m += 2 * i + 3) FBits[static_cast<size_t>(m / 32)] |= 1u << (m % 32);
  }
}

int32_t TPrimeSieve::Count() const {
  int32_t n = 2;
  for (int64_t i = 0; i < static_cast<int64_t>(FBits.size()) * 32; ++i) n += Composite(i) ? 0 : 1;
  return n;
}

// Returns the smallest prime above N, or 0 when the sieve holds no more, which ends the loop in
// GenerateDSAParameters. 2 and 3 are answered directly, as 2 has no bit.
int32_t TPrimeSieve::NextPrime(int32_t N) const {
  if (N < 2) return 2;
  if (N == 2) return 3;
  // Starts at the first odd number above N: both 3 and 4 give index 1, which stands for 5.
  for (int64_t i = (N - 3) / 2 + 1; i < static_cast<int64_t>(FBits.size()) * 32; ++i)
    if (!Composite(i)) return static_cast<int32_t>(2 * i + 3);
  return 0;
}

}  // namespace jvo
