#include <algorithm>

#include "crypto/ct_utils.h"
#include "pki/algorithm_support.h"
#include "pki/ec_curve.h"
#include "pki/key_formats.h"
#include "tls/handshake_layer.h"
#include "tls/key_derivation.h"

namespace jvo {

namespace {

// TWiped: a byte array wiped when the scope ends.
struct TWiped {
  TBytes B;
  ~TWiped() { SecureZero(B); }
};

int32_t IvLength(const TCipherDefinition& Suite, const TSymmetricAlgorithm& Cipher) {
  if (Suite.CipherMode == cmECB) return 0;  // the stream cipher
  if (Suite.CipherMode == cmGCM) return 4;
  return Cipher.BlockSize();
}

std::unique_ptr<TSymmetricAlgorithm> MakeCipher(const TCipherDefinition& Suite, const TBytes& Key, const TBytes& IV) {
  auto c = Suite.CipherAlgorithmClass->Create();
  if (!c) RaiseScError(seInvalidCipherAlgorithm);
  c->SetMode(Suite.CipherMode);
  c->SetKey(Key);
  if (Suite.CipherMode != cmGCM && !IV.empty()) c->SetIVValue(IV);
  return c;
}

TBytes Concat(const TBytes& a, const TBytes& b) {
  TBytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

}  // namespace

bool SchemeFitsKey(int Scheme, TAsymmetricKey& Key, bool CurveBound) {
  // Scheme indices of the table: ECDSA with SHA-256/384/512 and SHA-1, ed25519.
  enum : uint8_t { kEcdsaP256 = 3, kEcdsaP384 = 4, kEcdsaP521 = 5, kEd25519Scheme = 12, kEcdsaSha1 = 14 };
  // Curves the TLS 1.3 ECDSA schemes name (RFC 8446 section 4.2.3).
  constexpr uint8_t kSecp256r1 = 7, kSecp384r1 = 9, kSecp521r1 = 10, kCurve25519Id = 25;
  const TTlsSignatureSchemeInfo& info = SignatureSchemeInfo(Scheme);
  if (info.Signature != Key.Algorithm()) return false;
  if (Key.Algorithm() != aaEC) return true;
  const uint8_t curve = Key.EC().CurveId;
  const bool ed25519 =
      keys::IsCurve25519Key(Key) && static_cast<const TCurve25519&>(keys::EcCurve(Key)).FKind == ckEd25519;
  if (Scheme == kEd25519Scheme) return curve == kCurve25519Id && ed25519;
  if (ed25519 || keys::IsCurve25519Key(Key)) return false;
  if (!CurveBound) return Scheme == kEcdsaP256 || Scheme == kEcdsaP384 || Scheme == kEcdsaP521 || Scheme == kEcdsaSha1;
  switch (Scheme) {
    case kEcdsaP256: return curve == kSecp256r1;
    case kEcdsaP384: return curve == kSecp384r1;
    case kEcdsaP521: return curve == kSecp521r1;
    default: return false;
  }
}

// --- base -------------------------------------------------------------------

TVersionHandshakeLayer::~TVersionHandshakeLayer() { ClearTranscript(); }

void TVersionHandshakeLayer::CopyFrom(const TVersionHandshakeLayer& Source) {
  FTranscript = Source.FTranscript;
  FTranscriptLength = Source.FTranscriptLength;
  SetMasterSecret(Source.FMasterSecret);
}

void TVersionHandshakeLayer::ClearTranscript() {
  FTranscriptLength = 0;
  SecureZero(FTranscript);
  SecureZero(FMasterSecret);
  FMasterSecret.clear();
}

void TVersionHandshakeLayer::TruncateTranscript(int32_t Length) {
  if (Length < 0 || Length > FTranscriptLength) RaiseScError(seInvalidInputArgs);
  SecureZero(FTranscript.data() + Length, static_cast<size_t>(FTranscriptLength - Length));
  FTranscriptLength = Length;
}

void TVersionHandshakeLayer::AppendTranscript(const uint8_t* Data, int32_t Count) {
  if (Count <= 0) return;
  const size_t need = static_cast<size_t>(FTranscriptLength) + static_cast<size_t>(Count);
  if (need > 0x7FFFFFFF) RaiseScError(seInvalidMessageLength);
  if (need > FTranscript.size()) {
    size_t size = FTranscript.empty() ? 8192 : FTranscript.size() + FTranscript.size() / 2;
    size = std::max(size, need);
    TBytes grown(size);
    std::copy_n(FTranscript.begin(), FTranscriptLength, grown.begin());
    SecureZero(FTranscript);
    FTranscript = std::move(grown);
  }
  std::copy_n(Data, Count, FTranscript.begin() + FTranscriptLength);
  FTranscriptLength += Count;
}

void TVersionHandshakeLayer::AddMessage(const THandshakeMessage& Message) {
  AppendTranscript(Message.Header().data(), 4);
  AppendTranscript(Message.Data().data() + Message.Offset(), Message.Length());
}

TBytes TVersionHandshakeLayer::GetSessionHash() {
  if (!FHandshakeHash) FHandshakeHash = CreateHandshakeHash();
  FHandshakeHash->Initialize();
  return FHandshakeHash->ComputeHash(FTranscript.data(), 0, FTranscriptLength);
}

void TVersionHandshakeLayer::DeriveMasterSecret(const TBytes& PreMaster) {
  if (FHandshakeLayer->ExtendedMasterSecret())
    ComputeMasterSecret(PreMaster, GetSessionHash(), "extended master secret");
  else
    ComputeMasterSecret(PreMaster, FHandshakeLayer->GetRandoms(), "master secret");
}

void TVersionHandshakeLayer::SetMasterSecret(const TBytes& Value) {
  SecureZero(FMasterSecret);
  FMasterSecret = Value;
}

void TVersionHandshakeLayer::VerifyServerKeyExchange(const THandshakeMessage& Message, int32_t ParamsLength,
                                                     TAsymmetricKey& Key) {
  const auto body = Message.Body();
  if (ParamsLength + 2 > static_cast<int32_t>(body.size())) RaiseScError(seInvalidMessage);
  const int32_t sigLen = (body[ParamsLength] << 8) | body[ParamsLength + 1];
  if (ParamsLength + 2 + sigLen != static_cast<int32_t>(body.size())) RaiseScError(seInvalidMessage);
  TMD5SHA1CSP hash;
  const TBytes randoms = FHandshakeLayer->GetRandoms();
  hash.TransformBlock(randoms.data(), static_cast<int32_t>(randoms.size()));
  hash.TransformFinalBlock(body.data(), ParamsLength);
  const TBytes digest = hash.Hash();
  const TBytes signature(body.begin() + ParamsLength + 2, body.end());
  bool ok = false;
  try {
    // RSA signs the 36 bytes without a DigestInfo; DSA and ECDSA the SHA-1
    // half.
    if (Key.Algorithm() == aaRSA)
      ok = Key.VerifyHashSign(digest, signature, haNone, psPKCS1);
    else
      ok = Key.VerifyHashSign(TBytes(digest.begin() + 16, digest.end()), signature, haSHA1, psPKCS1);
  } catch (const EScError&) {
    ok = false;
  }
  if (!ok) RaiseScError(seHashVerificationNotCorrespond);
}

// --- TLS 1.0 to 1.2 ---------------------------------------------------------

void TTlsHandshakeLayer::ComputeMasterSecret(const TBytes& PreMaster, const TBytes& Seed, const char* Label) {
  auto prf = Prf(PreMaster, Label, Seed);
  SetMasterSecret(prf->GetBytes(48));
}

std::unique_ptr<TKeyMaterial> TTlsHandshakeLayer::DeriveKeys(const TCipherDefinition& Suite) {
  const TBytes randoms = FHandshakeLayer->GetRandoms();
  if (randoms.size() != 64) RaiseScError(seInvalidInputArgs);
  const TBytes clientRandom(randoms.begin(), randoms.begin() + 32), serverRandom(randoms.begin() + 32, randoms.end());
  auto probe = Suite.CipherAlgorithmClass->Create();
  if (!probe) RaiseScError(seInvalidCipherAlgorithm);
  const int32_t ivLen = IvLength(Suite, *probe);
  const bool aead = Suite.CipherMode == cmGCM;
  const int32_t macLen = aead ? 0 : TAlgorithmSupport::GetHashSize(Suite.HashAlgorithm);
  auto stream = Prf(FMasterSecret, "key expansion", Concat(serverRandom, clientRandom));
  TWiped clientMac{stream->GetBytes(macLen)}, serverMac{stream->GetBytes(macLen)};
  TWiped clientKey{stream->GetBytes(Suite.KeyMaterialLength)}, serverKey{stream->GetBytes(Suite.KeyMaterialLength)};
  TWiped clientIV, serverIV;
  if (Suite.Exportable) {
    TWiped ck{Prf(clientKey.B, "client write key", randoms)->GetBytes(Suite.ExpandedKeyLength)};
    TWiped sk{Prf(serverKey.B, "server write key", randoms)->GetBytes(Suite.ExpandedKeyLength)};
    std::swap(clientKey.B, ck.B);
    std::swap(serverKey.B, sk.B);
    auto ivBlock = Prf(TBytes(), "IV block", randoms);
    clientIV.B = ivBlock->GetBytes(ivLen);
    serverIV.B = ivBlock->GetBytes(ivLen);
  } else {
    clientIV.B = stream->GetBytes(ivLen);
    serverIV.B = stream->GetBytes(ivLen);
  }
  auto km = std::make_unique<TKeyMaterial>();
  km->FClientCipher = MakeCipher(Suite, clientKey.B, clientIV.B);
  km->FServerCipher = MakeCipher(Suite, serverKey.B, serverIV.B);
  if (aead) {
    km->FClientIV = clientIV.B;
    km->FServerIV = serverIV.B;
  } else {
    km->FClientMac = std::make_unique<THMAC>(TAlgorithmSupport::CreateHash(Suite.HashAlgorithm), clientMac.B);
    km->FServerMac = std::make_unique<THMAC>(TAlgorithmSupport::CreateHash(Suite.HashAlgorithm), serverMac.B);
  }
  return km;
}

TBytes TTlsHandshakeLayer::FinishedData(const char* Label) {
  return Prf(FMasterSecret, Label, GetSessionHash())->GetBytes(12);
}

TBytes TTlsHandshakeLayer::MakeClientFinished() { return FinishedData("client finished"); }

void TTlsHandshakeLayer::CheckServerFinished(const TBytes& Data, int32_t Offset, int32_t Length) {
  if (Length != 12) RaiseScError(seInvalidMessage);
  TWiped expected{FinishedData("server finished")};
  if (!ConstantTimeEqual(expected.B.data(), Data.data() + Offset, 12)) RaiseScError(seHashVerificationNotCorrespond);
}

std::unique_ptr<THashAlgorithm> TTls10HandshakeLayer::CreateHandshakeHash() { return std::make_unique<TMD5SHA1CSP>(); }

std::unique_ptr<TPrf> TTls10HandshakeLayer::Prf(const TBytes& Secret, const char* Label, const TBytes& Seed) {
  return std::make_unique<TTls10Prf>(Secret, Label, Seed);
}

std::unique_ptr<THashAlgorithm> TTls12HandshakeLayer::CreateHandshakeHash() {
  return TAlgorithmSupport::CreateHash(FHandshakeLayer->SessionSuite().HashAlgorithm == haSHA2_384 ? haSHA2_384
                                                                                                  : haSHA2_256);
}

std::unique_ptr<TPrf> TTls12HandshakeLayer::Prf(const TBytes& Secret, const char* Label, const TBytes& Seed) {
  return std::make_unique<TTls12Prf>(Secret, Label, Seed, FHandshakeLayer->SessionSuite().HashAlgorithm);
}

void TTls12HandshakeLayer::ParseSignatureAlgorithms(const THandshakeMessage& Message, int32_t& Pos) {
  const auto body = Message.Body();
  if (Pos + 2 > static_cast<int32_t>(body.size())) RaiseScError(seInvalidMessage);
  const int32_t n = (body[Pos] << 8) | body[Pos + 1];
  if (Pos + 2 + n > static_cast<int32_t>(body.size())) RaiseScError(seInvalidMessage);
  FServerSignatureSchemes.clear();
  const TBytes list(body.begin() + Pos + 2, body.begin() + Pos + 2 + n);
  for (int32_t i = 0; i + 1 < n; i += 2) {
    const int s = TCipherSuites::ParseSignatureScheme(list, i);
    if (s != kUnknownSignatureScheme) FServerSignatureSchemes.push_back(static_cast<uint8_t>(s));
  }
  Pos += 2 + n;
}

void TTls12HandshakeLayer::VerifyServerKeyExchange(const THandshakeMessage& Message, int32_t ParamsLength,
                                                   TAsymmetricKey& Key) {
  const auto body = Message.Body();
  if (ParamsLength + 4 > static_cast<int32_t>(body.size())) RaiseScError(seInvalidMessage);
  const TBytes codeBytes(body.begin() + ParamsLength, body.begin() + ParamsLength + 2);
  const int scheme = TCipherSuites::ParseSignatureScheme(codeBytes, 0);
  if (scheme == kUnknownSignatureScheme) RaiseScError(seInvalidSignatureSchemeAlgorithm);
  const TTlsSignatureSchemeInfo& info = SignatureSchemeInfo(scheme);
  // Only a scheme the ClientHello offered, and one of the key's kind: an
  // ed25519 code must not make an ECDSA key check ECDSA over other bytes.
  const std::vector<uint8_t> offered = FHandshakeLayer->OfferedSignatureSchemes();
  if (std::find(offered.begin(), offered.end(), static_cast<uint8_t>(scheme)) == offered.end())
    RaiseScError(seInvalidSignatureSchemeAlgorithm);
  if (!SchemeFitsKey(scheme, Key, false)) RaiseScError(seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  const int32_t sigLen = (body[ParamsLength + 2] << 8) | body[ParamsLength + 3];
  if (ParamsLength + 4 + sigLen != static_cast<int32_t>(body.size())) RaiseScError(seInvalidMessage);
  TBytes signed_ = FHandshakeLayer->GetRandoms();
  signed_.insert(signed_.end(), body.begin(), body.begin() + ParamsLength);
  const TBytes signature(body.begin() + ParamsLength + 4, body.end());
  bool ok = false;
  try {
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

void TSsl3HandshakeLayer::ComputeMasterSecret(const TBytes& PreMaster, const TBytes& Seed, const char*) {
  if (Seed.size() != 64) RaiseScError(seInvalidInputArgs);
  TSsl3KeyGenerator gen(PreMaster, Seed, true);
  TWiped master{gen.GetBytes(48)};
  SetMasterSecret(master.B);
}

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
  TWiped clientMac{gen.GetBytes(macLen)}, serverMac{gen.GetBytes(macLen)};
  TWiped clientKey{gen.GetBytes(Suite.KeyMaterialLength)}, serverKey{gen.GetBytes(Suite.KeyMaterialLength)};
  TWiped clientIV{gen.GetBytes(ivLen)}, serverIV{gen.GetBytes(ivLen)};
  if (Suite.Exportable) {
    auto md5 = [](const TBytes& a, const TBytes& b, const TBytes& c, int32_t n) {
      auto h = TAlgorithmSupport::CreateHash(haMD5);
      h->TransformBlock(a.data(), static_cast<int32_t>(a.size()));
      h->TransformBlock(b.data(), static_cast<int32_t>(b.size()));
      h->TransformFinalBlock(c.data(), static_cast<int32_t>(c.size()));
      TBytes d = h->Hash();
      d.resize(static_cast<size_t>(n));
      return d;
    };
    TWiped ck{md5(clientKey.B, clientRandom, serverRandom, Suite.ExpandedKeyLength)};
    TWiped sk{md5(serverKey.B, serverRandom, clientRandom, Suite.ExpandedKeyLength)};
    std::swap(clientKey.B, ck.B);
    std::swap(serverKey.B, sk.B);
    TWiped civ{md5(TBytes(), clientRandom, serverRandom, ivLen)}, siv{md5(TBytes(), serverRandom, clientRandom, ivLen)};
    std::swap(clientIV.B, civ.B);
    std::swap(serverIV.B, siv.B);
  }
  auto km = std::make_unique<TKeyMaterial>();
  km->FClientCipher = MakeCipher(Suite, clientKey.B, clientIV.B);
  km->FServerCipher = MakeCipher(Suite, serverKey.B, serverIV.B);
  km->FClientMac = std::make_unique<TSsl3Mac>(Suite.HashAlgorithm, clientMac.B);
  km->FServerMac = std::make_unique<TSsl3Mac>(Suite.HashAlgorithm, serverMac.B);
  return km;
}

std::unique_ptr<THashAlgorithm> TSsl3HandshakeLayer::CreateHandshakeHash() {
  auto h = std::make_unique<TMD5SHA1CSP>();
  h->FProtocol = tpSsl30;
  h->SetMasterSecret(FMasterSecret);
  return h;
}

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
  if (Length != 36) RaiseScError(seInvalidMessage);
  TWiped expected{FinishedData(kServer)};
  if (!ConstantTimeEqual(expected.B.data(), Data.data() + Offset, 36)) RaiseScError(seHashVerificationNotCorrespond);
}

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
