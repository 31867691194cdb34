/*
 * Carries the version-dependent half of a client handshake for SSL 3.0 to TLS 1.2: the transcript,
 * the master secret, the record keys, the signature over the server's key exchange and the
 * Finished values. CreateVersionLayer picks the class; the base keeps the transcript and master
 * secret, and subclasses supply the hash and derivations. Randoms, suite and offered schemes come
 * from the driver, FHandshakeLayer. Messages must enter the transcript in wire order, and
 * DeriveMasterSecret (or a master secret carried over by CopyFrom) must precede DeriveKeys and
 * Finished, which read FMasterSecret.
 */
#include <algorithm>

#include "crypto/ct_utils.h"
#include "pki/algorithm_support.h"
#include "pki/ec_curve.h"
#include "pki/key_formats.h"
#include "tls/handshake_layer.h"
#include "tls/key_derivation.h"

namespace jvo {

namespace {

// The IV bytes each side takes from the key block. GCM takes only the 4-byte fixed part of its
// 12-byte nonce, since the other 8 travel with each record (RFC 5288); CBC takes a whole block, 16
// bytes for AES.
int32_t IvLength(const TCipherDefinition& Suite, const TSymmetricAlgorithm& Cipher) {
  if (Suite.CipherMode == cmECB) return 0;  // the stream cipher
  if (Suite.CipherMode == cmGCM) return 4;
  return Cipher.BlockSize();
}

std::unique_ptr<TSymmetricAlgorithm> MakeCipher(const TCipherDefinition& Suite, const TSecureBytes& Key,
                                                const TSecureBytes& IV) {
  auto c = Suite.CipherAlgorithmClass->Create();
  if (!c) RaiseScError(seInvalidCipherAlgorithm);
  c->SetMode(Suite.CipherMode);
  c->SetKey(Key.data(), static_cast<int32_t>(Key.size()));
  // A GCM IV is left out because its 4 bytes are not a full nonce; DeriveKeys hands them on in
  // FClientIV and FServerIV instead.
  if (Suite.CipherMode != cmGCM && !IV.empty()) c->SetIV(IV.data(), static_cast<int32_t>(IV.size()));
  return c;
}

TBytes Concat(const TBytes& a, const TBytes& b) {
  TBytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

}  // namespace

// Tells whether a signature scheme may be used with this key. CurveBound ties each ECDSA scheme to
// one curve; the TLS 1.2 check below passes false.
bool SchemeFitsKey(int Scheme, TAsymmetricKey& Key, bool CurveBound, bool RsaPssKey) {
  const TTlsSignatureSchemeInfo& info = SignatureSchemeInfo(Scheme);
  if (info.Signature != Key.Algorithm()) return false;
  // Both sides must agree: a PSS key takes only rsa_pss_pss schemes, and an rsaEncryption key
  // takes the other RSA schemes but never those.
  if (Key.Algorithm() == aaRSA) return IsRsaPssPssScheme(Scheme) == RsaPssKey;
  if (Key.Algorithm() != aaEC) return true;
  const uint8_t curve = Key.EC().CurveId;
  // X25519 and Ed25519 keys share the curve id, so FKind has to tell them apart. The cast is valid
  // only after IsCurve25519Key has returned true, so keep the order of the operands.
  const bool ed25519 =
      keys::IsCurve25519Key(Key) && static_cast<const TCurve25519&>(keys::EcCurve(Key)).FKind == ckEd25519;
  if (Scheme == ssEd25519) return curve == ngX25519 && ed25519;
  // No Curve25519 key signs ECDSA, so what follows sees only keys on other curves.
  if (ed25519 || keys::IsCurve25519Key(Key)) return false;
  // In TLS 1.2 any ECDSA scheme fits any ECDSA key; in TLS 1.3 each names
  // its curve (RFC 8446 section 4.2.3).
  if (!CurveBound)
    return Scheme == ssEcdsaSecp256r1Sha256 || Scheme == ssEcdsaSecp384r1Sha384 || Scheme == ssEcdsaSecp521r1Sha512 ||
           Scheme == ssEcdsaSha1;
  // ssEcdsaSha1 names no curve and falls to the default, so it is refused when CurveBound is set.
  switch (Scheme) {
    case ssEcdsaSecp256r1Sha256: return curve == ngSecp256r1;
    case ssEcdsaSecp384r1Sha384: return curve == ngSecp384r1;
    case ssEcdsaSecp521r1Sha512: return curve == ngSecp521r1;
    default: return false;
  }
}

// --- base -------------------------------------------------------------------

TVersionHandshakeLayer::~TVersionHandshakeLayer() { ClearTranscript(); }

// The hash object is not copied: GetSessionHash digests the copied bytes with the hash of this
// layer's own version.
void TVersionHandshakeLayer::CopyFrom(const TVersionHandshakeLayer& Source) {
  FTranscript = Source.FTranscript;
  FTranscriptLength = Source.FTranscriptLength;
  SetMasterSecret(Source.FMasterSecret);
}

void TVersionHandshakeLayer::ClearTranscript() {
  FTranscriptLength = 0;
  SecureZero(FTranscript);
  FMasterSecret = {};  // the old block is wiped as it goes
}

// Forgets and wipes what follows the first Length bytes. The buffer keeps its size, since
// FTranscriptLength alone says how much of it counts.
void TVersionHandshakeLayer::TruncateTranscript(int32_t Length) {
  if (Length < 0 || Length > FTranscriptLength) RaiseScError(seInvalidInputArgs);
  SecureZero(FTranscript.data() + Length, static_cast<size_t>(FTranscriptLength - Length));
  FTranscriptLength = Length;
}

// Data must not point into FTranscript: when the buffer grows, the old one is wiped before Data is
// read.
void TVersionHandshakeLayer::AppendTranscript(const uint8_t* Data, int32_t Count) {
  if (Count <= 0) return;
  const size_t need = static_cast<size_t>(FTranscriptLength) + static_cast<size_t>(Count);
  // Lengths are kept as int32_t, so a transcript past 2^31 - 1 bytes is refused before the sum
  // below could overflow.
  if (need > 0x7FFFFFFF) RaiseScError(seInvalidMessageLength);
  if (need > FTranscript.size()) {
    // Starts at 8192 bytes and grows by half, or to the exact need if that is more: with 8192
    // bytes full, 10 more give 12288, while 20000 more give 28192.
    size_t size = FTranscript.empty() ? 8192 : FTranscript.size() + FTranscript.size() / 2;
    size = std::max(size, need);
    TBytes grown(size);
    std::copy_n(FTranscript.begin(), FTranscriptLength, grown.begin());
    // The old buffer is wiped here because the move below frees it without clearing it.
    SecureZero(FTranscript);
    FTranscript = std::move(grown);
  }
  std::copy_n(Data, Count, FTranscript.begin() + FTranscriptLength);
  FTranscriptLength += Count;
}

// The transcript holds the 4-byte handshake header (type and 24-bit length) and the body, without
// record headers, as the Finished hash requires.
void TVersionHandshakeLayer::AddMessage(const THandshakeMessage& Message) {
  AppendTranscript(Message.Header().data(), 4);
  AppendTranscript(Message.Data().data() + Message.Offset(), Message.Length());
}

// Hashes the whole transcript anew on each call, so it can be asked at several points of the
// handshake. The hash object is made once and kept; in TLS 1.2 it depends on the suite, which must
// therefore be settled before the first call.
TBytes TVersionHandshakeLayer::GetSessionHash() {
  if (!FHandshakeHash) FHandshakeHash = CreateHandshakeHash();
  FHandshakeHash->Initialize();
  return FHandshakeHash->ComputeHash(FTranscript.data(), 0, FTranscriptLength);
}

// With the extended master secret the seed is the session hash, so the transcript must end exactly
// with ClientKeyExchange at this moment (RFC 7627). Otherwise the seed is the two randoms and the
// transcript plays no part.
void TVersionHandshakeLayer::DeriveMasterSecret(std::span<const uint8_t> PreMaster) {
  if (FHandshakeLayer->ExtendedMasterSecret())
    ComputeMasterSecret(PreMaster, GetSessionHash(), "extended master secret");
  else
    ComputeMasterSecret(PreMaster, FHandshakeLayer->GetRandoms(), "master secret");
}

// The signature check before TLS 1.2, where no scheme is sent and the key's kind fixes the hash.
// ParamsLength is the length of the key exchange parameters at the start of the body. The randoms
// are hashed ahead of them, so a signature from another handshake does not fit.
void TVersionHandshakeLayer::VerifyServerKeyExchange(const THandshakeMessage& Message, int32_t ParamsLength,
                                                     TAsymmetricKey& Key) {
  // The parameters, then a 2-byte long signature that ends the body.
  TByteReader r(Message.Body(), &FailInvalidMessage);
  const auto params = r.Bytes(static_cast<size_t>(ParamsLength));
  const auto signatureBytes = r.Prefixed16().Rest();
  r.ExpectEnd();
  TMD5SHA1CSP hash;
  const TBytes randoms = FHandshakeLayer->GetRandoms();
  hash.TransformBlock(randoms.data(), static_cast<int32_t>(randoms.size()));
  hash.TransformFinalBlock(params.data(), static_cast<int32_t>(params.size()));
  // 16 bytes of MD5, then 20 of SHA-1: skipping the first 16 leaves the SHA-1 half.
  const TBytes digest = hash.Hash();
  const TBytes signature(signatureBytes.begin(), signatureBytes.end());
  bool ok = false;
  try {
    // RSA signs the 36 bytes without a DigestInfo; DSA and ECDSA the SHA-1
    // half.
    if (Key.Algorithm() == aaRSA)
      ok = Key.VerifyHashSign(digest, signature, haNone, psPKCS1);
    else
      ok = Key.VerifyHashSign(TBytes(digest.begin() + 16, digest.end()), signature, haSHA1, psPKCS1);
  } catch (const EScError&) {
    // A signature the key code cannot even parse ends in the same error as one that does not
    // match.
    ok = false;
  }
  if (!ok) RaiseScError(seHashVerificationNotCorrespond);
}

// --- TLS 1.0 to 1.2 ---------------------------------------------------------

void TTlsHandshakeLayer::ComputeMasterSecret(std::span<const uint8_t> PreMaster, const TBytes& Seed,
                                             const char* Label) {
  // The master secret is 48 bytes whatever the length of PreMaster.
  FMasterSecret = Prf(PreMaster, Label, Seed)->GetSecret(48);
}

// Cuts one PRF stream into MAC secrets, keys and IVs, client before server each time. GetSecret
// continues where the last call stopped, so reordering the calls changes every later value.
// AES-128-CBC with SHA-1 takes 2 x 20 + 2 x 16 + 2 x 16 = 104 bytes; AES-128-GCM takes 2 x 16 + 2
// x 4 = 40.
std::unique_ptr<TKeyMaterial> TTlsHandshakeLayer::DeriveKeys(const TCipherDefinition& Suite) {
  const TBytes randoms = FHandshakeLayer->GetRandoms();
  if (randoms.size() != 64) RaiseScError(seInvalidInputArgs);
  // GetRandoms gives the client's 32 bytes first. Key expansion is seeded with the server's first,
  // hence the split; the export steps use the stored order.
  const TBytes clientRandom(randoms.begin(), randoms.begin() + 32), serverRandom(randoms.begin() + 32, randoms.end());
  auto probe = Suite.CipherAlgorithmClass->Create();
  if (!probe) RaiseScError(seInvalidCipherAlgorithm);
  const int32_t ivLen = IvLength(Suite, *probe);
  const bool aead = Suite.CipherMode == cmGCM;
  const int32_t macLen = aead ? 0 : TAlgorithmSupport::GetHashSize(Suite.HashAlgorithm);
  // The key block, in the order of RFC 5246 section 6.3.
  auto stream = Prf(FMasterSecret, "key expansion", Concat(serverRandom, clientRandom));
  const TSecureBytes clientMac = stream->GetSecret(macLen), serverMac = stream->GetSecret(macLen);
  TSecureBytes clientKey = stream->GetSecret(Suite.KeyMaterialLength);
  TSecureBytes serverKey = stream->GetSecret(Suite.KeyMaterialLength);
  TSecureBytes clientIV, serverIV;
  // Export suites take a short secret from the stream and stretch it, such as 5 bytes to 16. Their
  // IVs come from a PRF with an empty secret, so they depend on the public randoms alone.
  if (Suite.Exportable) {
    clientKey = Prf(clientKey, "client write key", randoms)->GetSecret(Suite.ExpandedKeyLength);
    serverKey = Prf(serverKey, "server write key", randoms)->GetSecret(Suite.ExpandedKeyLength);
    auto ivBlock = Prf({}, "IV block", randoms);
    clientIV = ivBlock->GetSecret(ivLen);
    serverIV = ivBlock->GetSecret(ivLen);
  } else {
    clientIV = stream->GetSecret(ivLen);
    serverIV = stream->GetSecret(ivLen);
  }
  auto km = std::make_unique<TKeyMaterial>();
  km->FClientCipher = MakeCipher(Suite, clientKey, clientIV);
  km->FServerCipher = MakeCipher(Suite, serverKey, serverIV);
  // GCM authenticates by itself and gets no MAC objects; for the other modes the IV already sits
  // in the cipher, and FClientIV and FServerIV are not set.
  if (aead) {
    km->FClientIV = PlainCopy(clientIV);
    km->FServerIV = PlainCopy(serverIV);
  } else {
    km->FClientMac = std::make_unique<THMAC>(TAlgorithmSupport::CreateHash(Suite.HashAlgorithm), clientMac);
    km->FServerMac = std::make_unique<THMAC>(TAlgorithmSupport::CreateHash(Suite.HashAlgorithm), serverMac);
  }
  return km;
}

// Covers the transcript as it stands, so each Finished must be made or checked before that same
// message is added, and after every earlier one, the other side's Finished included.
TBytes TTlsHandshakeLayer::FinishedData(const char* Label) {
  return Prf(FMasterSecret, Label, GetSessionHash())->GetBytes(12);
}

TBytes TTlsHandshakeLayer::MakeClientFinished() { return FinishedData("client finished"); }

// Offset + Length must lie within Data. The comparison takes constant time, so its duration does
// not tell how many bytes matched.
void TTlsHandshakeLayer::CheckServerFinished(const TBytes& Data, int32_t Offset, int32_t Length) {
  if (Length != 12) RaiseScError(seInvalidMessage);
  const TSecureBytes expected = SecureFrom(FinishedData("server finished"));
  if (!ConstantTimeEqual(expected.data(), Data.data() + Offset, 12)) RaiseScError(seHashVerificationNotCorrespond);
}

std::unique_ptr<THashAlgorithm> TTls10HandshakeLayer::CreateHandshakeHash() { return std::make_unique<TMD5SHA1CSP>(); }

std::unique_ptr<TPrf> TTls10HandshakeLayer::Prf(std::span<const uint8_t> Secret, const char* Label, const TBytes& Seed) {
  return std::make_unique<TTls10Prf>(Secret, Label, Seed);
}

// SHA-256 serves every suite not defined with SHA-384, even one whose record MAC is SHA-1; that
// MAC still uses the suite's own hash in DeriveKeys.
std::unique_ptr<THashAlgorithm> TTls12HandshakeLayer::CreateHandshakeHash() {
  return TAlgorithmSupport::CreateHash(FHandshakeLayer->SessionSuite().HashAlgorithm == haSHA2_384 ? haSHA2_384
                                                                                                  : haSHA2_256);
}

std::unique_ptr<TPrf> TTls12HandshakeLayer::Prf(std::span<const uint8_t> Secret, const char* Label, const TBytes& Seed) {
  return std::make_unique<TTls12Prf>(Secret, Label, Seed, FHandshakeLayer->SessionSuite().HashAlgorithm);
}

void TTls12HandshakeLayer::ParseSignatureAlgorithms(TByteReader& Reader) {
  TByteReader codes = Reader.Prefixed16();
  FServerSignatureSchemes.clear();
  // 2-byte codes; a lone last byte is ignored, as are unknown codes.
  const TBytes list = codes.Copy(codes.Remaining());
  // Keeps the server's order. With 5 bytes, i takes 0 and 2, and the fifth byte is never read.
  for (int32_t i = 0; i + 1 < static_cast<int32_t>(list.size()); i += 2) {
    const int s = TCipherSuites::ParseSignatureScheme(list, i);
    if (s != kUnknownSignatureScheme) FServerSignatureSchemes.push_back(static_cast<uint8_t>(s));
  }
}

// Unlike the base version, the message names its scheme, which is checked against the offer and
// the key before any signature is verified.
void TTls12HandshakeLayer::VerifyServerKeyExchange(const THandshakeMessage& Message, int32_t ParamsLength,
                                                   TAsymmetricKey& Key) {
  // The parameters, the scheme's 2-byte code, then a 2-byte long signature
  // that ends the body.
  TByteReader r(Message.Body(), &FailInvalidMessage);
  const auto params = r.Bytes(static_cast<size_t>(ParamsLength));
  const auto code = r.Bytes(2);
  const auto signatureBytes = r.Prefixed16().Rest();
  r.ExpectEnd();
  const int scheme = TCipherSuites::ParseSignatureScheme(TBytes(code.begin(), code.end()), 0);
  if (scheme == kUnknownSignatureScheme) RaiseScError(seInvalidSignatureSchemeAlgorithm);
  const TTlsSignatureSchemeInfo& info = SignatureSchemeInfo(scheme);
  // Only a scheme the ClientHello offered, and one of the key's kind: an
  // ed25519 code must not make an ECDSA key check ECDSA over other bytes.
  const std::vector<uint8_t> offered = FHandshakeLayer->OfferedSignatureSchemes();
  if (std::find(offered.begin(), offered.end(), static_cast<uint8_t>(scheme)) == offered.end())
    RaiseScError(seInvalidSignatureSchemeAlgorithm);
  if (!SchemeFitsKey(scheme, Key, false, FHandshakeLayer->ServerKeyIsRsaPss()))
    RaiseScError(seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  // The signed bytes are client random, server random and parameters, unhashed: VerifySign applies
  // the scheme's hash itself.
  TBytes signed_ = FHandshakeLayer->GetRandoms();
  signed_.insert(signed_.end(), params.begin(), params.end());
  const TBytes signature(signatureBytes.begin(), signatureBytes.end());
  bool ok = false;
  try {
    // The TLS PSS schemes use one hash for message and mask, and a salt as long as its output, 32
    // bytes for SHA-256.
    if (info.Padding == psPSS) {
      TPssParameters pss;
      pss.HashAlgorithm = info.Hash;
      pss.MaskGenHashAlgorithm = info.Hash;
      pss.SaltLength = TAlgorithmSupport::GetHashSize(info.Hash);
      Key.SetPssParameters(&pss);
    }
    ok = Key.VerifySign(signed_, signature, info.Hash, static_cast<TScPaddingScheme>(info.Padding == psPSS ? psPSS : psPKCS1));
  } catch (const EScError&) {
    ok = false;
  }
  if (!ok) RaiseScError(seHashVerificationNotCorrespond);
}

// --- SSL 3.0 ----------------------------------------------------------------

void TSsl3HandshakeLayer::ComputeMasterSecret(std::span<const uint8_t> PreMaster, const TBytes& Seed, const char*) {
  // Only the two randoms fit. A 36-byte session hash is refused, as SSL 3.0 has no extended master
  // secret.
  if (Seed.size() != 64) RaiseScError(seInvalidInputArgs);
  // The seed is client-first here and in DeriveKeys alike; the last argument is true for the
  // master secret and false for the key block.
  FMasterSecret = TSsl3KeyGenerator(PreMaster, Seed, true).GetBytes(48);
}

// Takes the pieces in the same order as the TLS version, but from the SSL 3.0 generator, and with
// MAC objects for every suite.
std::unique_ptr<TKeyMaterial> TSsl3HandshakeLayer::DeriveKeys(const TCipherDefinition& Suite) {
  const TBytes randoms = FHandshakeLayer->GetRandoms();
  if (randoms.size() != 64) RaiseScError(seInvalidInputArgs);
  const TBytes clientRandom(randoms.begin(), randoms.begin() + 32), serverRandom(randoms.begin() + 32, randoms.end());
  Ssl3PadLength(Suite.HashAlgorithm);
  auto probe = Suite.CipherAlgorithmClass->Create();
  if (!probe) RaiseScError(seInvalidCipherAlgorithm);
  const int32_t ivLen = Suite.CipherMode == cmECB ? 0 : probe->BlockSize();
  const int32_t macLen = TAlgorithmSupport::GetHashSize(Suite.HashAlgorithm);
  TSsl3KeyGenerator gen(FMasterSecret, randoms, false);
  const TSecureBytes clientMac = gen.GetBytes(macLen), serverMac = gen.GetBytes(macLen);
  TSecureBytes clientKey = gen.GetBytes(Suite.KeyMaterialLength), serverKey = gen.GetBytes(Suite.KeyMaterialLength);
  TSecureBytes clientIV = gen.GetBytes(ivLen), serverIV = gen.GetBytes(ivLen);
  if (Suite.Exportable) {
    // Final export values are MD5 over the secret and both randoms, cut to n bytes. The digest has
    // 16 bytes, so n must not be larger. Each side's own random goes first, which keeps client and
    // server values apart.
    auto md5 = [](std::span<const uint8_t> a, const TBytes& b, const TBytes& c, int32_t n) {
      auto h = TAlgorithmSupport::CreateHash(haMD5);
      h->TransformBlock(a.data(), static_cast<int32_t>(a.size()));
      h->TransformBlock(b.data(), static_cast<int32_t>(b.size()));
      h->TransformFinalBlock(c.data(), static_cast<int32_t>(c.size()));
      TSecureBytes d(h->Hash().begin(), h->Hash().end());
      d.resize(static_cast<size_t>(n));
      return d;
    };
    clientKey = md5(clientKey, clientRandom, serverRandom, Suite.ExpandedKeyLength);
    serverKey = md5(serverKey, serverRandom, clientRandom, Suite.ExpandedKeyLength);
    // These replace the IVs taken from the key block and, with an empty secret, rest on the
    // randoms alone.
    clientIV = md5({}, clientRandom, serverRandom, ivLen);
    serverIV = md5({}, serverRandom, clientRandom, ivLen);
  }
  auto km = std::make_unique<TKeyMaterial>();
  km->FClientCipher = MakeCipher(Suite, clientKey, clientIV);
  km->FServerCipher = MakeCipher(Suite, serverKey, serverIV);
  km->FClientMac = std::make_unique<TSsl3Mac>(Suite.HashAlgorithm, clientMac);
  km->FServerMac = std::make_unique<TSsl3Mac>(Suite.HashAlgorithm, serverMac);
  return km;
}

std::unique_ptr<THashAlgorithm> TSsl3HandshakeLayer::CreateHandshakeHash() {
  auto h = std::make_unique<TMD5SHA1CSP>();
  h->FProtocol = tpSsl30;
  // The master secret is handed over only here, and GetSessionHash creates the object once, so the
  // first call must come after ComputeMasterSecret.
  h->SetMasterSecret(FMasterSecret);
  return h;
}

// Hashes the messages, then the sender's 4 bytes, and the SSL 3.0 mode brings in the master
// secret. The sender bytes make the two sides' values differ even over equal transcripts.
TBytes TSsl3HandshakeLayer::FinishedData(const uint8_t Sender[4]) {
  TMD5SHA1CSP h;
  h.FProtocol = tpSsl30;
  h.SetMasterSecret(FMasterSecret);
  h.TransformBlock(FTranscript.data(), FTranscriptLength);
  h.TransformFinalBlock(Sender, 4);
  return h.Hash();
}

TBytes TSsl3HandshakeLayer::MakeClientFinished() {
  static const uint8_t kClient[4] = {0x43, 0x4C, 0x4E, 0x54};
  return FinishedData(kClient);
}

void TSsl3HandshakeLayer::CheckServerFinished(const TBytes& Data, int32_t Offset, int32_t Length) {
  static const uint8_t kServer[4] = {0x53, 0x52, 0x56, 0x52};
  // 36 bytes: the MD5 part of 16 and the SHA-1 part of 20.
  if (Length != 36) RaiseScError(seInvalidMessage);
  const TSecureBytes expected = SecureFrom(FinishedData(kServer));
  if (!ConstantTimeEqual(expected.data(), Data.data() + Offset, 36)) RaiseScError(seHashVerificationNotCorrespond);
}

// The caller owns the new layer. Any protocol but these four raises seNotAgreeOnProtocol, so the
// result is never null.
std::unique_ptr<TVersionHandshakeLayer> CreateVersionLayer(TScSSLProtocol Protocol, THandshakeLayer* Driver) {
  switch (Protocol) {
    case tpSsl30: return std::make_unique<TSsl3HandshakeLayer>(Driver);
    case tpTls10: return std::make_unique<TTls10HandshakeLayer>(Driver);
    case tpTls11: return std::make_unique<TTls11HandshakeLayer>(Driver);
    case tpTls12: return std::make_unique<TTls12HandshakeLayer>(Driver);
    default: RaiseScError(seNotAgreeOnProtocol);
  }
}

}  // namespace jvo
