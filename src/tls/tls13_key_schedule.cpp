/*
 * Derives the TLS 1.3 secrets with HKDF and turns them into record keys, Finished values and key
 * updates; it also signs and checks CertificateVerify and handles the bodies of client certificate
 * and ticket messages. The secrets form a chain of early, handshake and master secret, and the
 * first two are wiped once the next is extracted, so the derivations must run in that order.
 * Traffic secrets, Finished values and signatures use the transcript hash as it stands at the
 * call, so the moment of the call matters. DeriveKeys consumes the write secrets; whatever is
 * needed later is stored before it runs.
 */
#include "tls/tls13_key_schedule.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/ct_utils.h"
#include "foundation/byte_reader.h"
#include "pki/ec_curve.h"
#include "pki/key_formats.h"
#include "tls/hello_extensions.h"

namespace jvo {

namespace {

// Wipe: empties a secret now (its block is wiped as it goes).
void Wipe(TSecureBytes& B) { B = {}; }

// SignedContent: what a TLS 1.3 CertificateVerify signs (RFC 8446 section
// 4.4.3): 64 spaces, the context string, a zero byte, the transcript hash.
TBytes SignedContent(const char* Context, const TBytes& Hash) {
  const size_t contextLength = std::strlen(Context);
  // Filling the whole buffer with 0x20 already supplies the 64 leading spaces. With the
  // 33-character server context and a SHA-256 hash the content is 64 + 33 + 1 + 32 = 130 bytes.
  TBytes content(64 + contextLength + 1 + Hash.size(), 0x20);
  std::memcpy(content.data() + 64, Context, contextLength);
  content[64 + contextLength] = 0;
  if (!Hash.empty()) std::memcpy(content.data() + 65 + contextLength, Hash.data(), Hash.size());
  return content;
}

// PSS in TLS 1.3 uses one hash for both the message and the mask, and a salt as long as that hash
// (32 bytes for SHA-256). The parameters are set on the caller's key object, so this must precede
// the signing or verifying call.
void UsePss(TAsymmetricKey& Key, const TTlsSignatureSchemeInfo& Info) {
  TPssParameters pss;
  pss.HashAlgorithm = Info.Hash;
  pss.MaskGenHashAlgorithm = Info.Hash;
  pss.SaltLength = TAlgorithmSupport::GetHashSize(Info.Hash);
  Key.SetPssParameters(&pss);
}

}  // namespace

// --- HKDF-Expand stream -----------------------------------------------------

THkdfExpander::THkdfExpander(std::unique_ptr<THashAlgorithm> Hash, std::span<const uint8_t> Prk,
                             const TBytes& Info) {
  if (!Hash || Prk.empty()) RaiseScError(seInvalidInputArgs);
  FHmac = std::make_unique<THMAC>(std::move(Hash), Prk);
  FInfo.assign(Info.begin(), Info.end());
  FPosition = 0;
}

THkdfExpander::~THkdfExpander() = default;

// Computes HMAC(previous block, info, counter), where the previous block is empty the first time.
// The counter is a single byte starting at 1, so block 256 is refused; with SHA-256 one stream
// ends after 255 * 32 = 8160 bytes.
void THkdfExpander::NextBlock() {
  if (FCounter == 255) RaiseScError(seInvalidInputArgs);
  ++FCounter;
  const uint8_t counter = static_cast<uint8_t>(FCounter);
  FHmac->Initialize();
  FHmac->TransformBlock(FPrevious.data(), static_cast<int32_t>(FPrevious.size()));
  FHmac->TransformBlock(FInfo.data(), static_cast<int32_t>(FInfo.size()));
  FHmac->TransformFinalBlock(&counter, 1);
  FBlock.assign(FHmac->Hash().begin(), FHmac->Hash().end());
  FHmac->Initialize();
  FPrevious = FBlock;
  FPosition = 0;
}

// Continues the stream where the last call stopped. With SHA-256, a first call for 48 bytes takes
// block 1 and 16 bytes of block 2; the next call starts at byte 16 of block 2. A count of 0
// computes no block.
TSecureBytes THkdfExpander::GetBytes(int32_t Count) {
  if (Count < 0) RaiseScError(seInvalidInputArgs);
  TSecureBytes out(static_cast<size_t>(Count));
  int32_t done = 0;
  while (done < Count) {
    if (FCounter == 0 || FPosition == static_cast<int32_t>(FBlock.size())) NextBlock();
    const int32_t n = std::min(Count - done, static_cast<int32_t>(FBlock.size()) - FPosition);
    std::memcpy(out.data() + done, FBlock.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    done += n;
  }
  return out;
}

// --- the layer --------------------------------------------------------------

TTls13HandshakeLayer::TTls13HandshakeLayer(THandshakeLayer* Driver, TScHashAlgorithm Hash)
    : TVersionHandshakeLayer(Driver), FHash(Hash) {}

// The hash is settled on first use and then kept, so without one from the constructor the first
// call must wait until the cipher suite is known. A suite that does not name SHA-384 gets SHA-256.
TScHashAlgorithm TTls13HandshakeLayer::SuiteHash() {
  if (FHash == haNone) {
    if (!FHandshakeLayer) RaiseScError(seInvalidInputArgs);
    FHash = FHandshakeLayer->SessionSuite().HashAlgorithm == haSHA2_384 ? haSHA2_384 : haSHA2_256;
  }
  return FHash;
}

std::unique_ptr<THashAlgorithm> TTls13HandshakeLayer::CreateHandshakeHash() { return NewHash(); }

int32_t TTls13HandshakeLayer::HashLength() { return TAlgorithmSupport::GetHashSize(SuiteHash()); }

// The salt is the HMAC key and the input keying material is the message; swapping the two would
// give another secret without any error.
TSecureBytes TTls13HandshakeLayer::HkdfExtract(std::span<const uint8_t> Salt, std::span<const uint8_t> Ikm) {
  // An empty salt is a string of HashLength zeros (RFC 5869); HMAC pads a
  // short key with zeros anyway, so both give the same key.
  const TBytes zeros(Salt.empty() ? static_cast<size_t>(HashLength()) : 0, 0);
  THMAC hmac(NewHash(), Salt.empty() ? std::span<const uint8_t>(zeros) : Salt);
  hmac.TransformFinalBlock(Ikm.data(), static_cast<int32_t>(Ikm.size()));
  return TSecureBytes(hmac.Hash().begin(), hmac.Hash().end());
}

TSecureBytes TTls13HandshakeLayer::HkdfExpand(std::span<const uint8_t> Prk, const TBytes& Info, int32_t Length) {
  THkdfExpander stream(NewHash(), Prk, Info);
  return stream.GetBytes(Length);
}

TSecureBytes TTls13HandshakeLayer::HkdfExpandLabel(std::span<const uint8_t> Secret, const char* Label,
                                                   const TBytes& Context, int32_t Length) {
  const size_t labelLength = Label ? std::strlen(Label) : 0;
  // The label's length byte also counts the 6 bytes of "tls13 ", hence the limit 249 (6 + 249 =
  // 255). The context has a one-byte length too, and the output length must fit 16 bits.
  if (labelLength == 0 || labelLength > 249 || Context.size() > 255 || Length < 0 || Length > 0xFFFF)
    RaiseScError(seInvalidInputArgs);
  // HkdfLabel: length (16 bits), "tls13 " + label (8-bit length), context
  // (8-bit length). Sized up front: growing a vector made from its first three
  // bytes makes GCC 12 warn falsely of a copy past their end.
  TBytes info;
  // For label "key", an empty context and length 16 the result is 00 10 09, "tls13 key", 00: 3 + 6
  // + 3 + 1 = 13 bytes.
  info.reserve(3 + 6 + labelLength + 1 + Context.size());
  info.push_back(static_cast<uint8_t>(Length >> 8));
  info.push_back(static_cast<uint8_t>(Length));
  info.push_back(static_cast<uint8_t>(6 + labelLength));
  static const char kPrefix[] = "tls13 ";
  info.insert(info.end(), kPrefix, kPrefix + 6);
  info.insert(info.end(), Label, Label + labelLength);
  info.push_back(static_cast<uint8_t>(Context.size()));
  info.insert(info.end(), Context.begin(), Context.end());
  return HkdfExpand(Secret, info, Length);
}

// Takes the finished hash, not the messages. The output is as long as that hash, which equals
// HashLength because both come from the suite's hash.
TSecureBytes TTls13HandshakeLayer::DeriveSecret(std::span<const uint8_t> Secret, const char* Label,
                                                const TBytes& TranscriptHash) {
  return HkdfExpandLabel(Secret, Label, TranscriptHash, static_cast<int32_t>(TranscriptHash.size()));
}

// Computed once and cached. The "derived" steps between two stages use this hash of no messages as
// their context, whatever the transcript holds.
const TBytes& TTls13HandshakeLayer::GetEmptyHash() {
  if (FEmptyHash.empty()) FEmptyHash = NewHash()->ComputeHash(TBytes());
  return FEmptyHash;
}

// Passes a secret to the key log callback, if one is set. Callers report before DeriveKeys runs,
// since it would leave the write secrets empty.
void TTls13HandshakeLayer::Report(const char* Label, std::span<const uint8_t> Secret) {
  if (FOnSecret) FOnSecret(Label, Secret);
}

// After a HelloRetryRequest the transcript so far is replaced by one synthetic message: type 254,
// a 3-byte length and the old hash, so FE 00 00 20 and 32 bytes for SHA-256. The hash has to be
// taken before the transcript is cleared.
void TTls13HandshakeLayer::RestartTranscript() {
  const TBytes hash = GetSessionHash();
  TBytes synthetic{254, 0, 0, static_cast<uint8_t>(hash.size())};
  synthetic.insert(synthetic.end(), hash.begin(), hash.end());
  // Held aside across ClearTranscript and put back below, so that restarting the transcript leaves
  // the master secret as it was.
  TSecureBytes master = std::move(FMasterSecret);
  ClearTranscript();
  AppendTranscript(synthetic.data(), static_cast<int32_t>(synthetic.size()));
  FMasterSecret = std::move(master);
}

void TTls13HandshakeLayer::DeriveEarlySecret() {
  const TBytes zeros(static_cast<size_t>(HashLength()), 0);
  // Both inputs are HashLength zeros, because no pre-shared key takes part.
  FEarlySecret = HkdfExtract(zeros, zeros);
  const TBytes& empty = GetEmptyHash();
  const TBytes transcript = GetSessionHash();
  // Part of the schedule, but without pre-shared keys or early data
  // nothing uses them: each is wiped as soon as it exists.
  const std::pair<const char*, const TBytes*> unused[] = {
      {"ext binder", &empty}, {"res binder", &empty}, {"c e traffic", &transcript}, {"e exp master", &transcript}};
  for (const auto& [label, context] : unused) (void)DeriveSecret(FEarlySecret, label, *context);
}

// Mixes the key exchange result into the chain. The traffic secrets bind the transcript at this
// moment, so it must reach exactly through the ServerHello, or the peer derives other keys.
void TTls13HandshakeLayer::DeriveHandshakeSecrets(std::span<const uint8_t> SharedSecret) {
  if (FEarlySecret.empty()) DeriveEarlySecret();
  const TSecureBytes derived = DeriveSecret(FEarlySecret, "derived", GetEmptyHash());
  FHandshakeSecret = HkdfExtract(derived, SharedSecret);
  Wipe(FEarlySecret);
  const TBytes transcript = GetSessionHash();
  FClientHandshakeTrafficSecret = DeriveSecret(FHandshakeSecret, "c hs traffic", transcript);
  FServerHandshakeTrafficSecret = DeriveSecret(FHandshakeSecret, "s hs traffic", transcript);
  // Copies, because DeriveKeys wipes the write secrets once the record keys exist, while the
  // handshake traffic secrets are still needed for the two Finished values.
  FClientWriteSecret = FClientHandshakeTrafficSecret;
  FServerWriteSecret = FServerHandshakeTrafficSecret;
  Report("CLIENT_HANDSHAKE_TRAFFIC_SECRET", FClientHandshakeTrafficSecret);
  Report("SERVER_HANDSHAKE_TRAFFIC_SECRET", FServerHandshakeTrafficSecret);
}

void TTls13HandshakeLayer::DeriveApplicationSecrets() {
  // An empty handshake secret means that DeriveHandshakeSecrets has not run, or that this step
  // already consumed it.
  if (FHandshakeSecret.empty()) RaiseScError(seInvalidInputArgs);
  const TSecureBytes derived = DeriveSecret(FHandshakeSecret, "derived", GetEmptyHash());
  const TBytes zeros(static_cast<size_t>(HashLength()), 0);
  FMasterSecret = HkdfExtract(derived, zeros);
  Wipe(FHandshakeSecret);
  // FinishTls13Handshake calls this before it sends the client's own messages, so the application
  // traffic secrets cover the transcript up to the server's Finished.
  const TBytes transcript = GetSessionHash();
  FClientWriteSecret = DeriveSecret(FMasterSecret, "c ap traffic", transcript);
  FServerWriteSecret = DeriveSecret(FMasterSecret, "s ap traffic", transcript);
  FExporterSecret = DeriveSecret(FMasterSecret, "exp master", transcript);
  FResumptionSecret = DeriveSecret(FMasterSecret, "res master", transcript);
  Report("CLIENT_TRAFFIC_SECRET_0", FClientWriteSecret);
  Report("SERVER_TRAFFIC_SECRET_0", FServerWriteSecret);
  Report("EXPORTER_SECRET", FExporterSecret);
  // Must come before DeriveKeys empties FClientWriteSecret, from which the kept key is derived.
  KeepClientFinishedKey();
  const int32_t n = HashLength();
  // These two fields hold the next generation, not the one in force. It is derived now because
  // DeriveKeys wipes the current secret, after which no successor could be computed from it.
  FClientApplicationTrafficSecret = HkdfExpandLabel(FClientWriteSecret, "traffic upd", TBytes(), n);
  FServerApplicationTrafficSecret = HkdfExpandLabel(FServerWriteSecret, "traffic upd", TBytes(), n);
}

// Moves one generation on: with generation 0 in force and 1 stored, the write secret becomes 1 and
// the stored one 2. SendKeyUpdate queues its message first, so that the message still goes out
// under the old keys.
void TTls13HandshakeLayer::UpdateClientTrafficSecret() {
  if (FClientApplicationTrafficSecret.empty()) RaiseScError(seInvalidInputArgs);
  FClientWriteSecret = FClientApplicationTrafficSecret;
  FClientApplicationTrafficSecret = HkdfExpandLabel(FClientWriteSecret, "traffic upd", TBytes(), HashLength());
  KeepClientFinishedKey();
}

// Kept only when post-handshake authentication was offered, since a later client Finished needs it
// after the write secret is gone. Each client key update replaces it, so it matches the secret in
// force.
void TTls13HandshakeLayer::KeepClientFinishedKey() {
  if (!FHandshakeLayer || !FHandshakeLayer->IsPostHandshakeAuthOffered()) return;
  FClientFinishedKey = HkdfExpandLabel(FClientWriteSecret, "finished", TBytes(), HashLength());
}

// Same step for the read direction; ProcessKeyUpdate installs the new read keys right after it.
void TTls13HandshakeLayer::UpdateServerTrafficSecret() {
  if (FServerApplicationTrafficSecret.empty()) RaiseScError(seInvalidInputArgs);
  FServerWriteSecret = FServerApplicationTrafficSecret;
  FServerApplicationTrafficSecret = HkdfExpandLabel(FServerWriteSecret, "traffic upd", TBytes(), HashLength());
}

std::unique_ptr<TKeyMaterial> TTls13HandshakeLayer::DeriveKeys(const TCipherDefinition& Suite) {
  if (Suite.CipherMode != cmGCM) RaiseScError(seInvalidInputArgs);
  auto km = std::make_unique<TKeyMaterial>();
  auto make = [&](TSecureBytes& Secret, std::unique_ptr<TSymmetricAlgorithm>& Cipher, TBytes& IV) {
    // An empty secret leaves that direction's cipher null. After a key update only one write
    // secret has been refilled, so only that direction gets new keys, and InstallKeys installs
    // just that one.
    if (Secret.empty()) return;
    const TSecureBytes key = HkdfExpandLabel(Secret, "key", TBytes(), Suite.KeyMaterialLength);
    // The 12-byte IV is the fixed part of the record nonce. It leaves here as a plain copy, which
    // InstallKeys zeroes after handing it over.
    IV = PlainCopy(HkdfExpandLabel(Secret, "iv", TBytes(), 12));
    Cipher = Suite.CipherAlgorithmClass->Create();
    if (!Cipher) RaiseScError(seInvalidCipherAlgorithm);
    Cipher->SetMode(cmGCM);
    Cipher->SetKey(key.data(), static_cast<int32_t>(key.size()));
    // The secret has served: its keys exist now.
    Wipe(Secret);
  };
  make(FClientWriteSecret, km->FClientCipher, km->FClientIV);
  make(FServerWriteSecret, km->FServerCipher, km->FServerIV);
  return km;
}

// Derives the Finished key from a traffic secret and then authenticates the current transcript
// hash with it; an already wiped secret is refused.
TBytes TTls13HandshakeLayer::FinishedData(std::span<const uint8_t> BaseKey) {
  if (BaseKey.empty()) RaiseScError(seInvalidInputArgs);
  return FinishedDataWithKey(HkdfExpandLabel(BaseKey, "finished", TBytes(), HashLength()));
}

TBytes TTls13HandshakeLayer::FinishedDataWithKey(std::span<const uint8_t> FinishedKey) {
  if (FinishedKey.empty()) RaiseScError(seInvalidInputArgs);
  THMAC hmac(NewHash(), FinishedKey);
  return hmac.ComputeHash(GetSessionHash());
}

// The first call uses the handshake secret and wipes it, and that empty field sends later calls to
// the kept key. If no key was kept, FinishedDataWithKey raises an error.
TBytes TTls13HandshakeLayer::MakeClientFinished() {
  // After the handshake (post-handshake authentication) the base key is
  // the client's application traffic secret in force, whose Finished key
  // was kept.
  if (FClientHandshakeTrafficSecret.empty()) return FinishedDataWithKey(FClientFinishedKey);
  TBytes data = FinishedData(FClientHandshakeTrafficSecret);
  Wipe(FClientHandshakeTrafficSecret);
  return data;
}

// The transcript must end just before the server's Finished when this runs. The secret is wiped
// before the comparison, so a second Finished finds no base key and fails.
void TTls13HandshakeLayer::CheckServerFinished(const TBytes& Data, int32_t Offset, int32_t Length) {
  const TSecureBytes expected = SecureFrom(FinishedData(FServerHandshakeTrafficSecret));
  Wipe(FServerHandshakeTrafficSecret);
  CheckRange(Data.size(), Offset, Length);
  if (Length != static_cast<int32_t>(expected.size())) RaiseScError(seInvalidMessage);
  // The comparison takes the same time wherever the bytes differ; the length is checked openly, as
  // it follows from the suite.
  if (!ConstantTimeEqual(expected.data(), Data.data() + Offset, expected.size()))
    RaiseScError(seHashVerificationNotCorrespond);
}

void TTls13HandshakeLayer::VerifyCertificateVerify(const THandshakeMessage& Message, TAsymmetricKey* Key,
                                                   const std::vector<uint8_t>& Offered) {
  // The scheme's 2-byte code, then a 2-byte long signature that ends the
  // body.
  TByteReader r(Message.Body(), &FailInvalidMessage);
  // The whole body is parsed before the key is looked at, so a malformed message is reported as
  // such even when no server key exists.
  const auto code = r.Bytes(2);
  TByteReader signatureReader = r.Prefixed16();
  r.ExpectEnd();
  const auto signatureBytes = signatureReader.Rest();
  if (signatureBytes.empty()) FailInvalidMessage();
  if (!Key) RaiseScError(seServerCertificateNotReceived);
  const int scheme = TCipherSuites::ParseSignatureScheme(TBytes(code.begin(), code.end()), 0);
  if (scheme == kUnknownSignatureScheme) RaiseScError(seInvalidSignatureSchemeAlgorithm);
  const TTlsSignatureSchemeInfo& info = SignatureSchemeInfo(scheme);
  // Only what the client offered; never PKCS#1 v1.5 or SHA-1, which RFC
  // 8446 section 4.4.3 rules out for CertificateVerify.
  if (std::find(Offered.begin(), Offered.end(), static_cast<uint8_t>(scheme)) == Offered.end() ||
      info.Padding == psPKCS1 || info.Hash == haSHA1)
    RaiseScError(seInvalidSignatureSchemeAlgorithm);
  if (!SchemeFitsKey(scheme, *Key, true, FHandshakeLayer && FHandshakeLayer->ServerKeyIsRsaPss()))
    RaiseScError(seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  // The hash must cover the transcript through the server's Certificate but not this message,
  // since that is what the server signed.
  const TBytes content = SignedContent("TLS 1.3, server CertificateVerify", GetSessionHash());
  const TBytes signature(signatureBytes.begin(), signatureBytes.end());
  bool ok = false;
  // An EScError from the key or the verification counts as a bad signature, so both end in the one
  // error below.
  try {
    if (info.Padding == psPSS) UsePss(*Key, info);
    ok = Key->VerifySign(content, signature, info.Hash,
                         info.Padding == psPSS ? psPSS : static_cast<TScPaddingScheme>(info.Padding));
  } catch (const EScError&) {
    ok = false;
  }
  if (!ok) RaiseScError(seHashVerificationNotCorrespond);
}

void TTls13HandshakeLayer::ParseCertificateRequest(const THandshakeMessage& Message) {
  // The context (1-byte long), then the extensions block, which fills the
  // rest (its decoder checks its own lengths).
  TByteReader r(Message.Body(), &FailInvalidMessage);
  TByteReader context = r.Prefixed8();
  const auto rest = r.Rest();
  const TBytes block(rest.begin(), rest.end());
  TTlsHelloExtensions extensions;
  extensions.Decode(block, 0, static_cast<int32_t>(block.size()));
  // Saved for WriteCertificate, which echoes it, as WriteCertificateVerify later picks from the
  // schemes saved below.
  FCertificateRequestContext = context.Copy(context.Remaining());
  // signature_algorithms is required here (RFC 8446 section 4.3.2).
  auto* schemes = static_cast<TTlsSignatureAlgorithmsExtension*>(extensions.FindByKind(ekSignatureAlgorithms));
  if (!schemes) RaiseScError(seInvalidMessage);
  FRequestedSignatureSchemes = schemes->FSchemes;
}

TBytes TTls13HandshakeLayer::WriteEmptyCertificate() const { return WriteCertificate(TBytes()); }

// For a 1000-byte certificate and an empty context the body is 00, 00 03 ED (1005 for the list),
// 00 03 E8 (1000), the certificate and 00 00: 1009 bytes. An empty Der gives a list of length 0,
// the answer of a client without a certificate.
TBytes TTls13HandshakeLayer::WriteCertificate(const TBytes& Der) const {
  // The request's context, then the list: one entry of a 3-byte long DER
  // certificate and its (empty) extensions, or nothing.
  if (Der.size() > 0xFFFFFF - 5) RaiseScError(seInvalidInputArgs);
  TBytes body{static_cast<uint8_t>(FCertificateRequestContext.size())};
  // Sized up front: growing the 1-byte list makes GCC 12 at -O3 warn falsely of a copy past it.
  body.reserve(1 + FCertificateRequestContext.size() + 3 + 3 + Der.size() + 2);
  body.insert(body.end(), FCertificateRequestContext.begin(), FCertificateRequestContext.end());
  auto put24 = [&body](size_t v) {
    body.insert(body.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  };
  if (Der.empty()) {
    put24(0);
    return body;
  }
  put24(3 + Der.size() + 2);
  put24(Der.size());
  body.insert(body.end(), Der.begin(), Der.end());
  body.insert(body.end(), {0, 0});
  return body;
}

TBytes TTls13HandshakeLayer::WriteCertificateVerify(TAsymmetricKey& Key) {
  // The first scheme of the server's list that fits the key; never PKCS#1
  // v1.5 or SHA-1 (RFC 8446 section 4.4.3), and not rsa_pss_pss, which
  // wants a key of the RSASSA-PSS kind.
  int chosen = -1;
  // The server's order decides: the first scheme that passes all three tests wins, even if a later
  // one would fit the key too.
  for (uint8_t s : FRequestedSignatureSchemes) {
    const TTlsSignatureSchemeInfo& info = SignatureSchemeInfo(s);
    if (info.Padding == psPKCS1 || info.Hash == haSHA1) continue;
    if (IsRsaPssPssScheme(s)) continue;
    if (!SchemeFitsKey(s, Key, true)) continue;
    chosen = s;
    break;
  }
  if (chosen < 0) RaiseScError(seCertificateNotCorrespondToCertificateRequest);
  const TTlsSignatureSchemeInfo& info = SignatureSchemeInfo(chosen);
  if (info.Padding == psPSS) UsePss(Key, info);
  // The client's Certificate must already be in the transcript, which is why callers send it
  // before they ask for this message.
  const TBytes content = SignedContent("TLS 1.3, client CertificateVerify", GetSessionHash());
  const TBytes signature = Key.Sign(content, info.Hash, static_cast<TScPaddingScheme>(info.Padding));
  const uint16_t code = SignatureSchemeCode(chosen);
  // Scheme code and signature length, both big-endian: code 0x0804 with a 256-byte signature
  // starts 08 04 01 00, and the body is 260 bytes long.
  TBytes body{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
              static_cast<uint8_t>(signature.size() >> 8), static_cast<uint8_t>(signature.size())};
  body.reserve(4 + signature.size());  // sized up front: growing the 4-byte list makes GCC 12 at -O3 warn falsely
  body.insert(body.end(), signature.begin(), signature.end());
  return body;
}

void TTls13HandshakeLayer::ProcessNewSessionTicket(const THandshakeMessage& Message,
                                                   TTlsSessionParameters& Session) {
  // Lifetime, age_add, a 1-byte long nonce, a 2-byte long ticket, then the
  // extensions block, which fills the rest.
  TByteReader r(Message.Body(), &FailInvalidMessage);
  // The ticket is handed to the session only after every field has been parsed; if parsing throws,
  // the half-filled ticket is freed here and the session stays unchanged.
  auto ticket = std::make_unique<TTlsNewSessionTicket>();
  ticket->FLifetime = r.U32();
  ticket->FAgeAdd = r.U32();
  TByteReader nonce = r.Prefixed8();
  ticket->FNonce = nonce.Copy(nonce.Remaining());
  TByteReader opaque = r.Prefixed16();
  ticket->FTicket = opaque.Copy(opaque.Remaining());
  const auto rest = r.Rest();
  ticket->FExtensions->Decode(TBytes(rest.begin(), rest.end()), 0, static_cast<int32_t>(rest.size()));
  // The ticket is kept, never offered (no pre-shared keys in this client),
  // so no secret is stored with it.
  Session.AddTicket(std::move(ticket));
}

}  // namespace jvo
