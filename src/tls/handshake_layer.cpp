#include "tls/handshake_layer.h"

#include <algorithm>
#include <ctime>

#include "crypto/ct_utils.h"
#include "crypto/random.h"
#include "foundation/byte_reader.h"
#include "pki/x509_certificate.h"
#include "pki/x509_server_check.h"
#include "tls/leaf_key_validator.h"
#include "tls/x509_chain_validator.h"
#include "tls/record_layer.h"

namespace jvo {

namespace {

// The largest handshake message accepted (a long certificate chain fits).
constexpr int32_t kMaxHandshakeMessage = 256 * 1024;
// The largest Diffie-Hellman prime accepted, in bits.
constexpr int32_t kMaxDhPrimeBits = 10000;
// The most attempts at a DH exponent whose shared value has full length.
constexpr int kMaxDhAttempts = 32;

struct TWiped {
  TBytes B;
  ~TWiped() { SecureZero(B); }
};

// The ECCurveType of a ServerKeyExchange that names its group (RFC 8422
// section 5.4); the explicit curve types are not accepted.
constexpr uint8_t kNamedCurve = 3;

int32_t Be24(std::span<const uint8_t> b, size_t p) { return (b[p] << 16) | (b[p + 1] << 8) | b[p + 2]; }

// ReadVector16: a 2-byte length and that many bytes.
TBytes ReadVector16(TByteReader& Reader) {
  TByteReader v = Reader.Prefixed16();
  return v.Copy(v.Remaining());
}

// TServerHelloFields: a ServerHello as read, before any of it is acted on
// (views into the message body).
struct TServerHelloFields {
  TTlsWireVersion Version;
  std::span<const uint8_t> Random;     // 32 bytes
  std::span<const uint8_t> SessionId;  // at most 32 bytes
  std::span<const uint8_t> Suite;      // the suite's 2-byte code
  uint8_t Compression = 0;
  // Extensions: the rest, its 2-byte length included (empty without).
  std::span<const uint8_t> Extensions;
};

TServerHelloFields ReadServerHello(std::span<const uint8_t> Body) {
  TByteReader r(Body, &FailInvalidMessage);
  TServerHelloFields hello;
  hello.Version.Major = r.U8();
  hello.Version.Minor = r.U8();
  hello.Random = r.Bytes(32);
  const size_t sidLength = r.U8();
  if (sidLength > 32) FailInvalidMessage();
  hello.SessionId = r.Bytes(sidLength);
  hello.Suite = r.Bytes(2);
  hello.Compression = r.U8();
  hello.Extensions = r.Rest();
  return hello;
}


}  // namespace

const char* TlsAlertName(uint8_t Description) {
  // RFC 8446 section 6, with the older codes of RFC 5246 and 7507.
  switch (static_cast<AlertDescription>(Description)) {
    case AlertDescription::kCloseNotify: return "close_notify";
    case AlertDescription::kUnexpectedMessage: return "unexpected_message";
    case AlertDescription::kBadRecordMac: return "bad_record_mac";
    case AlertDescription::kDecryptionFailed: return "decryption_failed";
    case AlertDescription::kRecordOverflow: return "record_overflow";
    case AlertDescription::kDecompressionFailure: return "decompression_failure";
    case AlertDescription::kHandshakeFailure: return "handshake_failure";
    case AlertDescription::kNoCertificate: return "no_certificate";
    case AlertDescription::kBadCertificate: return "bad_certificate";
    case AlertDescription::kUnsupportedCertificate: return "unsupported_certificate";
    case AlertDescription::kCertificateRevoked: return "certificate_revoked";
    case AlertDescription::kCertificateExpired: return "certificate_expired";
    case AlertDescription::kCertificateUnknown: return "certificate_unknown";
    case AlertDescription::kIllegalParameter: return "illegal_parameter";
    case AlertDescription::kUnknownCa: return "unknown_ca";
    case AlertDescription::kAccessDenied: return "access_denied";
    case AlertDescription::kDecodeError: return "decode_error";
    case AlertDescription::kDecryptError: return "decrypt_error";
    case AlertDescription::kExportRestriction: return "export_restriction";
    case AlertDescription::kProtocolVersion: return "protocol_version";
    case AlertDescription::kInsufficientSecurity: return "insufficient_security";
    case AlertDescription::kInternalError: return "internal_error";
    case AlertDescription::kInappropriateFallback: return "inappropriate_fallback";
    case AlertDescription::kUserCanceled: return "user_canceled";
    case AlertDescription::kNoRenegotiation: return "no_renegotiation";
    case AlertDescription::kMissingExtension: return "missing_extension";
    case AlertDescription::kUnsupportedExtension: return "unsupported_extension";
    case AlertDescription::kCertificateUnobtainable: return "certificate_unobtainable";
    case AlertDescription::kUnrecognizedName: return "unrecognized_name";
    case AlertDescription::kBadCertificateStatusResponse: return "bad_certificate_status_response";
    case AlertDescription::kBadCertificateHashValue: return "bad_certificate_hash_value";
    case AlertDescription::kUnknownPskIdentity: return "unknown_psk_identity";
    case AlertDescription::kCertificateRequired: return "certificate_required";
    case AlertDescription::kNoApplicationProtocol: return "no_application_protocol";
    default: return "unknown alert";
  }
}

// --- driver -----------------------------------------------------------------

THandshakeLayer::THandshakeLayer(TRecordLayer* RecordLayer, TTlsClientOptions* Options)
    : FOptions(Options), FRecordLayer(RecordLayer) {
  if (RecordLayer == nullptr || Options == nullptr) RaiseScError(seInvalidInputArgs);
  TScSSLProtocol first = TTlsProtocolVersions::GetMinProtocol(Options->FProtocols);
  // A set of TLS 1.3 alone starts with the TLS 1.2 layer; ClientHello then
  // refuses it.
  if (first == tpTls13) first = tpTls12;
  SetVersionLayer(CreateVersionLayer(first, this));
  // After the layer: a session to resume keeps its own protocol.
  if (Options->FSessionParameters && Options->FSessionParameters->FIsResumable)
    FSessionParameters.Assign(*Options->FSessionParameters);
}

THandshakeLayer::~THandshakeLayer() {
  if (FVersionLayer) FVersionLayer->ClearTranscript();
  ClearHandshakeSecrets();
  SecureZero(FPendingData);
}

TBytes THandshakeLayer::GetRandoms() const {
  TBytes r = FClientRandom;
  r.insert(r.end(), FServerRandom.begin(), FServerRandom.end());
  return r;
}

void THandshakeLayer::SetVersionLayer(std::unique_ptr<TVersionHandshakeLayer> Layer) {
  FVersionLayer = std::move(Layer);
  FSessionParameters.FProtocol = FVersionLayer->GetVersion();
}

void THandshakeLayer::ClearHandshakeSecrets() {
  SecureZero(FClientRandom);
  SecureZero(FServerRandom);
  SecureZero(FDhP);
  SecureZero(FDhG);
  SecureZero(FDhYs);
  FEphemeralPrivate.reset();
  FEphemeralPublic.reset();
  FServerPoint.reset();
  FCurve.reset();
  FKeyMaterial.reset();
}

std::unique_ptr<THandshakeMessage> THandshakeLayer::ParseMessage(const std::shared_ptr<const TBytes>& Data,
                                                                 int32_t Offset) {
  const int32_t remain = static_cast<int32_t>(Data->size()) - Offset;
  if (remain < 4) return nullptr;
  const std::span<const uint8_t> b(*Data);
  const int32_t length = Be24(b, static_cast<size_t>(Offset) + 1);
  if (length > remain - 4) return nullptr;
  return std::make_unique<THandshakeMessage>(static_cast<HandshakeType>((*Data)[static_cast<size_t>(Offset)]), Data,
                                             Offset + 4, length);
}

TRecordResult THandshakeLayer::ProcessHandshakeRecord(const uint8_t* Payload, int32_t Length) {
  if (Length <= 0) RaiseScError(seInvalidMessage);
  TCriticalSectionLock lock(FRecordLayer->SendLock());
  // A message that must begin a record may still run on into the next
  // records; what it may not do is begin after bytes of another message.
  const bool continued = !FPendingData.empty() && !FPendingStartsRecord;
  const bool hadPending = !FPendingData.empty();
  AppendPending(Payload, Length);
  // Bytes are only appended while no message is complete, so that a long
  // message in many short records costs time in proportion to its length.
  const std::span<const uint8_t> pending(FPendingData);
  if (pending.size() < 4 || static_cast<size_t>(Be24(pending, 1)) > pending.size() - 4) {
    if (pending.size() >= 4 && Be24(pending, 1) > kMaxHandshakeMessage) RaiseScError(seInvalidMessage);
    FPendingStartsRecord = !hadPending || FPendingStartsRecord;
    return TRecordResult::kProcessed;
  }
  auto data = std::make_shared<TBytes>(std::move(FPendingData));
  FPendingData.clear();
  std::shared_ptr<const TBytes> all = data;
  int32_t offset = 0;
  while (auto message = ParseMessage(all, offset)) {
    const HandshakeType type = message->Type();
    if ((type == HandshakeType::kClientHello || type == HandshakeType::kServerHello ||
         type == HandshakeType::kEndOfEarlyData || type == HandshakeType::kKeyUpdate) &&
        (continued || offset > 0))
      RaiseScError(seUnexpectedPacketType);
    if (type == HandshakeType::kFinished && continued) RaiseScError(seUnexpectedPacketType);
    ProcessMessage(*message);
    if (type != HandshakeType::kHelloRequest) {
      FState = StateAfter(type);
      // After a TLS 1.3 handshake only a CertificateRequest takes part in a
      // transcript (that of its post-handshake authentication); tickets and
      // key updates do not.
      if (GetVersion() != tpTls13 || FHandshakeActive || !FClientFinishedSent ||
          type == HandshakeType::kCertificateRequest)
        FVersionLayer->AddMessage(*message);
    }
    FKeyChangeBoundary = false;
    AfterMessage(*message);
    offset += 4 + message->Length();
    // After a key change the rest of this record was protected with the
    // old keys: a TLS 1.3 peer sends nothing more in it.
    if (FKeyChangeBoundary && offset != static_cast<int32_t>(all->size())) RaiseScError(seUnexpectedPacketType);
  }
  const int32_t rest = static_cast<int32_t>(all->size()) - offset;
  if (rest >= 4 && Be24(std::span<const uint8_t>(*all), static_cast<size_t>(offset) + 1) > kMaxHandshakeMessage)
    RaiseScError(seInvalidMessage);
  FPendingData.assign(all->begin() + offset, all->end());
  FPendingStartsRecord = false;
  SecureZero(*data);
  return TRecordResult::kProcessed;
}

void THandshakeLayer::AppendPending(const uint8_t* Data, int32_t Count) {
  // Growth moves the bytes to a buffer twice as large and wipes the old one.
  const size_t need = FPendingData.size() + static_cast<size_t>(Count);
  if (need > FPendingData.capacity()) {
    TBytes grown;
    grown.reserve(std::max<size_t>(need, 2 * FPendingData.capacity()));
    grown.assign(FPendingData.begin(), FPendingData.end());
    SecureZero(FPendingData);
    FPendingData.swap(grown);
  }
  FPendingData.insert(FPendingData.end(), Data, Data + Count);
}

TRecordResult THandshakeLayer::HandleChangeCipherSpec(const uint8_t* Payload, int32_t Length) {
  if (Length != 1 || Payload[0] != 1) RaiseScError(seInvalidMessage);
  if (GetVersion() == tpTls13) return HandleTls13ChangeCipherSpec();
  // Only after the client's own Finished of a full handshake: the server's
  // ChangeCipherSpec comes after ServerHelloDone (or its NewSessionTicket);
  // in a resumed session it follows ServerHello (or NewSessionTicket) and
  // comes before the client's Finished.
  using S = THandshakeState;
  const bool expected = FResumed ? !FClientFinishedSent && (FState == S::kServerHello || FState == S::kNewSessionTicket)
                                 : FClientFinishedSent && (FState == S::kServerHelloDone || FState == S::kNewSessionTicket);
  if (!FHandshakeActive || !expected) RaiseScError(seUnexpectedPacketType);
  if (!FKeyMaterial) FKeyMaterial = FVersionLayer->DeriveKeys(SessionSuite());
  FRecordLayer->InstallReadKeys(FKeyMaterial->FServerCipher, FKeyMaterial->FServerIV, FKeyMaterial->FServerMac);
  FState = THandshakeState::kServerChangeCipherSpec;
  return TRecordResult::kPending;
}

TRecordResult THandshakeLayer::HandleAlert(const uint8_t* Payload, int32_t Length) {
  if (Length != 2) RaiseScError(seInvalidMessage);
  const uint8_t level = Payload[0], description = Payload[1];
  const bool closeNotify = description == static_cast<uint8_t>(AlertDescription::kCloseNotify);
  // A handshake_failure in answer to the hello is all a server says when it
  // finds nothing it can use in the offer; the text says what that covers,
  // since a server key of a kind this client does not verify (Ed448 among
  // them) ends the handshake there too, before the client sees the key.
  const bool refusedHello = FState == THandshakeState::kClientHelloSent &&
                            description == static_cast<uint8_t>(AlertDescription::kHandshakeFailure);
  const auto failure = [description, refusedHello] {
    String text = Format(ScErrorText(seFailureAlert), static_cast<int32_t>(description)) + u" " +
                  Utf8ToString(TlsAlertName(description));
    if (refusedHello)
      text += u", in answer to the client's hello: the server shares no protocol version, cipher suite, group or "
              u"signature scheme with this client (a server certificate whose key this client does not verify, "
              u"such as Ed448, ends the handshake so)";
    return EScError(text, seFailureAlert);
  };
  if (GetVersion() == tpTls13) {
    // RFC 8446 section 6: the level "can safely be ignored"; the closure
    // alerts are close_notify and user_canceled, and every other alert
    // ("Unknown Alert types" too) "MUST be treated as error alerts when
    // received regardless of the AlertLevel in the message".
    if (description == static_cast<uint8_t>(AlertDescription::kUserCanceled)) return TRecordResult::kProcessed;
    if (!closeNotify) throw failure();
  } else {
    // RFC 5246 section 7.2: AlertLevel is warning(1) or fatal(2); a fatal
    // alert ends the connection. A level outside them is refused, as
    // OpenSSL does (unknown alert type, illegal_parameter).
    if (level == static_cast<uint8_t>(AlertLevel::kFatal)) throw failure();
    if (level != static_cast<uint8_t>(AlertLevel::kWarning))
      RaiseWithAlert(AlertDescription::kIllegalParameter,
                     EScError(Format(u"The server sent an alert of unknown level %d ([%d] %s)",
                                     static_cast<int32_t>(level), static_cast<int32_t>(description),
                                     Utf8ToString(TlsAlertName(description))),
                              seInvalidMessage));
    if (!closeNotify) return TRecordResult::kProcessed;
  }
  bool answer = false;
  {
    TCriticalSectionLock lock(FLock);
    if (FState != THandshakeState::kCloseSent && FState != THandshakeState::kClosed) {
      FState = THandshakeState::kCloseReceived;
      answer = true;
    } else {
      FState = THandshakeState::kClosed;
    }
  }
  if (answer) SendCloseNotify();
  return TRecordResult::kCloseNotify;
}

void THandshakeLayer::RaiseWithAlert(AlertDescription Description, const EScError& Error) {
  // The alert is queued; the channel sends what is queued before the error
  // leaves Connect.
  FRecordLayer->SendFatalAlert(Description);
  throw Error;
}

void THandshakeLayer::SendCloseNotify() {
  {
    TCriticalSectionLock lock(FLock);
    if (FState == THandshakeState::kCloseSent || FState == THandshakeState::kClosed) return;
    FState = FState == THandshakeState::kCloseReceived ? THandshakeState::kClosed : THandshakeState::kCloseSent;
  }
  FRecordLayer->SendCloseNotify();
}

void THandshakeLayer::SendHandshake(HandshakeType Type, TBytes Body) {
  THandshakeMessage message(Type, std::move(Body));
  FVersionLayer->AddMessage(message);
  FRecordLayer->SendHandshakeMessage(message);
}

void THandshakeLayer::SendChangeCipherSpec() {
  static const uint8_t kCcs[1] = {1};
  FRecordLayer->SendRecord(nullptr, 0, kCcs, 1, ContentType::kChangeCipherSpec);
  if (!FKeyMaterial) FKeyMaterial = FVersionLayer->DeriveKeys(SessionSuite());
  FRecordLayer->InstallWriteKeys(FKeyMaterial->FClientCipher, FKeyMaterial->FClientIV, FKeyMaterial->FClientMac);
}

void THandshakeLayer::SendFinished() {
  TWiped body{FVersionLayer->MakeClientFinished()};
  if (FOptions->FClientHelloExtensions)
    if (auto* ri = FOptions->FClientHelloExtensions->Find<TTlsRenegotiationInfoExtension>())
      ri->SetClientVerifyData(body.B, 0, static_cast<int32_t>(body.B.size()));
  SendHandshake(HandshakeType::kFinished, body.B);
  FClientFinishedSent = true;
}

bool THandshakeLayer::IsPostHandshakeAuthOffered() const {
  return FVersionLayer && GetVersion() == tpTls13 && FOptions->FClientHelloExtensions &&
         FOptions->FClientHelloExtensions->Find<TTlsPostHandshakeAuthExtension>() != nullptr;
}

std::vector<uint8_t> THandshakeLayer::OfferedSignatureSchemes() const {
  if (FOptions->FClientHelloExtensions)
    if (auto* e = FOptions->FClientHelloExtensions->FindByKind(ekSignatureAlgorithms))
      return static_cast<TTlsSignatureAlgorithmsExtension*>(e)->FSchemes;
  return {ssRsaPkcs1Sha1, ssEcdsaSha1};
}

String THandshakeLayer::GetServerName() const {
  if (!FOptions->FClientHelloExtensions) return String();
  auto* sn = FOptions->FClientHelloExtensions->Find<TTlsServerNameExtension>();
  if (!sn || sn->FServerNames.empty()) return String();
  return sn->FServerNames.back();
}

bool THandshakeLayer::MatchHostName(const String& HostName, const String& CertificateName) {
  return MatchDnsName(HostName, CertificateName);
}

TBytes THandshakeLayer::GmtUnixTime() {
  const uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  return TBytes{static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),
                static_cast<uint8_t>(t)};
}

void THandshakeLayer::RaiseCertificateStatus(TScCertificateStatusSet Status, const TScStatusReasons* Reasons) {
  for (int s = csInvalidSignature; s >= csOtherError; --s) {
    if (!(Status & StatusBit(static_cast<TScCertificateStatus>(s)))) continue;
    if (FOptions->FIgnoreServerCertificateValidity && (s == csOtherError || s == csExpired)) continue;
    if (FOptions->FIgnoreServerCertificateConstraints && (s == csInvalidBasicConstraints || s == csInvalidKeyUsage))
      continue;
    if (FOptions->FIgnoreServerCertificateInsecurity && s == csInsecureSignature) continue;
    const TScErrorCode code = CertificateStatusCode(static_cast<TScCertificateStatus>(s));
    if (Reasons != nullptr && !(*Reasons)[s].empty()) throw EScError((*Reasons)[s], code);
    RaiseScError(code);
  }
}

void THandshakeLayer::ProcessServerCertificate(const THandshakeMessage& Message) {
  const bool tls13 = GetVersion() == tpTls13;
  TByteReader r(Message.Body(), &FailInvalidMessage);
  if (r.Remaining() < 3) FailInvalidMessage();
  // TLS 1.3: an empty request context first (the server's own Certificate
  // answers no request), and extensions after each certificate.
  if (tls13 && r.U8() != 0) FailInvalidMessage();
  TByteReader list = r.Prefixed24();
  if (tls13) r.ExpectEnd();
  std::vector<TBytes> chain;
  // Up to two bytes after the last certificate are left unread.
  while (list.Remaining() > 2) {
    chain.push_back(list.Copy(list.U24()));
    if (tls13) list.Prefixed16();
  }
  if (chain.empty()) RaiseScError(sePeerCertificateNotReceived);
  bool check = true;
  if (FOptions->FOnCheckServerCertificate) FOptions->FOnCheckServerCertificate(check);
  // A verdict that nobody reads is not worked out: without a check, or
  // with every status trusted and no event to see them, only the server's
  // key is read (and its size checked).
  const bool judge =
      check && (!FOptions->FTrustServerCertificate || FOptions->FOnServerCertificateValidation.Assigned());
  std::shared_ptr<ITlsServerCertificateValidator> validator =
      judge ? FOptions->FCertificateValidator : std::make_shared<TLeafKeyValidator>();
  if (!validator) validator = std::make_shared<TX509ChainValidator>(FOptions->FCACertificate, FOptions->FOnCRLRequest);
  TTlsServerCertificateContext context;
  context.HostName = GetServerName();
  // RSA key transport encrypts with the key; every other exchange signs.
  const int suite = FSessionParameters.FCipherSuite;
  context.KeyUse = !tls13 && !IsDheSuite(suite) && !IsEcdheSuite(suite) ? skKeyTransport : skSignature;
  context.MinRsaKeySize = FOptions->FMinRsaKeySize;
  context.MinEcKeySize = FOptions->FMinEcKeySize;
  context.Deadline = FDeadline;
  TTlsServerCertificateVerdict verdict;
  try {
    verdict = validator->Validate(chain, context);
    if (!verdict.PublicKey) RaiseScError(seServerCertificateNotReceived);
    if (verdict.PublicKey->Algorithm() == aaDSA) RaiseScError(seInvalidPublicKeyAlgorithm);
    CheckServerKeySize(*verdict.PublicKey, FOptions->FMinRsaKeySize, FOptions->FMinEcKeySize);
  } catch (const EScError& e) {
    // A key refused for its size (below the minimum, or too large to work
    // with) ends the handshake with bad_certificate, as OpenSSL's client
    // does for a key under its security level.
    if (e.ErrorCode() != seErrorPublicKeyLength) throw;
    RaiseWithAlert(AlertDescription::kBadCertificate, e);
  }
  if (judge) {
    TScCertificateStatusSet status = verdict.Status;
    // The status of a self-issued server certificate is final.
    if (FOptions->FOnServerCertificateValidation && !verdict.SelfIssued)
      FOptions->FOnServerCertificateValidation(nullptr, chain, status);
    if (status != 0 && !FOptions->FTrustServerCertificate) RaiseCertificateStatus(status, &verdict.Reasons);
  }
  FServerKey = std::move(verdict.PublicKey);
  FServerKeyRsaPss = verdict.RsaPssKey;
  FServerChain = std::move(chain);
}

// --- client handshake -------------------------------------------------------

void TClientHandshakeLayer::StartHandshake() {
  // The second ClientHello after a HelloRetryRequest repeats the first one
  // but for what RFC 8446 section 4.1.2 lets it change (key_share, cookie).
  const bool retry = FState == THandshakeState::kServerHello && FHelloRetryRequest;
  if (FState != THandshakeState::kStart && !retry) RaiseScError(seUnexpectedPacketType);
  TTlsHelloExtensions* clientList = FOptions->FClientHelloExtensions;
  if (!clientList) RaiseScError(seInvalidInputArgs);
  const TScSSLProtocols protocols = FOptions->FProtocols;
  if (protocols == 0) RaiseScError(seNotAgreeOnProtocol);
  const bool tls13 = (protocols & ProtocolBit(tpTls13)) != 0;
  FClientFinishedSent = FCertificateRequested = FExtendedMasterSecret = false;
  FServerKeyExchangeSeen = false;
  SetHandshakeActive(true);
  // A resumption offers the session's version, suite and compression only.
  const bool resuming = OfferResumption();
  const TTlsWireVersion version = resuming ? GetWireVersion() : TTlsProtocolVersions::GetHelloVersion(protocols);
  FHelloVersion = version;
  std::vector<uint8_t> suites;
  for (uint8_t s : FOptions->FCipherSuites)
    if (s > 0 && s < kCipherSuiteCount && (CipherDefinition(s).SupportedProtocols & protocols) &&
        (!resuming || s == FSessionParameters.FCipherSuite))
      suites.push_back(s);
  if (suites.empty()) RaiseScError(seInvalidCipherAlgorithm);
  if (!retry) {
    if (clientList->Find<TTlsCookieExtension>()) RaiseScError(seCookiesInInitialClientHello);
    FClientRandom = GmtUnixTime();
    FClientRandom.resize(32);
    SystemRandomBytes(FClientRandom.data() + 4, 28);
    // A fresh hello offers no session id, or with TLS 1.3 offered a random
    // legacy one (RFC 8446 appendix D.4); a resumption offers the session's.
    if (!resuming) {
      TBytes sessionId;
      if (tls13) {
        sessionId.resize(32);
        SystemRandomBytes(sessionId.data(), 32);
      }
      FSessionParameters.SetSessionId(sessionId);
    }
  }
  if (tls13) PrepareTls13Hello(*clientList, protocols);
  TBytes body{version.Major, version.Minor};
  body.insert(body.end(), FClientRandom.begin(), FClientRandom.end());
  body.push_back(static_cast<uint8_t>(FSessionParameters.FSessionId.size()));
  body.insert(body.end(), FSessionParameters.FSessionId.begin(), FSessionParameters.FSessionId.end());
  const size_t count = suites.size() + (FOptions->FOfferRenegotiationScsv ? 1 : 0);
  body.push_back(static_cast<uint8_t>((2 * count) >> 8));
  body.push_back(static_cast<uint8_t>(2 * count));
  for (uint8_t s : suites) {
    body.push_back(static_cast<uint8_t>(CipherSuiteCode(s) >> 8));
    body.push_back(static_cast<uint8_t>(CipherSuiteCode(s)));
  }
  if (FOptions->FOfferRenegotiationScsv) body.insert(body.end(), {0x00, 0xFF});
  const TBytes compression = TTlsCompression::Encode(resuming ? FSessionParameters.FCompression : FOptions->FCompression);
  body.push_back(static_cast<uint8_t>(compression.size()));
  body.insert(body.end(), compression.begin(), compression.end());
  const TBytes extensions = clientList->Encode();
  body.insert(body.end(), extensions.begin(), extensions.end());
  SendHandshake(HandshakeType::kClientHello, std::move(body));
  FState = THandshakeState::kClientHelloSent;
}

void TClientHandshakeLayer::Renegotiate() {
  // TLS 1.3 has no renegotiation; its nearest kin is a key update.
  if (GetVersion() == tpTls13 && !FHandshakeActive) {
    RequestKeyUpdate();
    return;
  }
  throw EScError(u"Renegotiation is denied", seInternalError);
}

namespace {

// The server's handshake messages in the order the client takes them: each
// row is a state and a message that may follow it while the handshake is
// on. TLS 1.2 and older (a full handshake; a resumed one goes from
// ServerHello to NewSessionTicket or ChangeCipherSpec), and TLS 1.3 (no
// pre-shared keys here, so the server always proves its certificate with a
// CertificateVerify before its Finished).
struct TNextMessage {
  THandshakeState State;
  HandshakeType Type;
};
constexpr TNextMessage kTls12Flow[] = {
    {THandshakeState::kClientHelloSent, HandshakeType::kServerHello},
    {THandshakeState::kServerHello, HandshakeType::kCertificate},
    {THandshakeState::kServerHello, HandshakeType::kNewSessionTicket},
    {THandshakeState::kCertificate, HandshakeType::kServerKeyExchange},
    {THandshakeState::kCertificate, HandshakeType::kCertificateRequest},
    {THandshakeState::kCertificate, HandshakeType::kServerHelloDone},
    {THandshakeState::kServerKeyExchange, HandshakeType::kCertificateRequest},
    {THandshakeState::kServerKeyExchange, HandshakeType::kServerHelloDone},
    {THandshakeState::kCertificateRequest, HandshakeType::kServerHelloDone},
    {THandshakeState::kServerHelloDone, HandshakeType::kNewSessionTicket},
    {THandshakeState::kServerChangeCipherSpec, HandshakeType::kFinished},
};
constexpr TNextMessage kTls13Flow[] = {
    {THandshakeState::kClientHelloSent, HandshakeType::kServerHello},
    {THandshakeState::kServerHello, HandshakeType::kEncryptedExtensions},
    {THandshakeState::kEncryptedExtensions, HandshakeType::kCertificateRequest},
    {THandshakeState::kEncryptedExtensions, HandshakeType::kCertificate},
    {THandshakeState::kCertificateRequest, HandshakeType::kCertificate},
    {THandshakeState::kCertificate, HandshakeType::kCertificateVerify},
    {THandshakeState::kCertificateVerify, HandshakeType::kFinished},
};
// After the handshake the state no longer matters; these may come (each
// handler checks the version and what was offered).
constexpr HandshakeType kAfterHandshake[] = {HandshakeType::kNewSessionTicket, HandshakeType::kCertificateRequest,
                                             HandshakeType::kKeyUpdate};

bool IsExpected(std::span<const TNextMessage> Flow, THandshakeState State, HandshakeType Type) {
  return std::any_of(Flow.begin(), Flow.end(),
                     [&](const TNextMessage& m) { return m.State == State && m.Type == Type; });
}

}  // namespace

void TClientHandshakeLayer::ProcessMessage(const THandshakeMessage& Message) {
  const HandshakeType type = Message.Type();
  // A HelloRequest may come at any time (and is ignored while negotiating).
  if (type != HandshakeType::kHelloRequest) {
    const bool expected =
        FHandshakeActive
            ? IsExpected(GetVersion() == tpTls13 ? std::span<const TNextMessage>(kTls13Flow) : kTls12Flow, FState, type)
            : std::find(std::begin(kAfterHandshake), std::end(kAfterHandshake), type) != std::end(kAfterHandshake);
    if (!expected) RaiseScError(seUnexpectedPacketType);
  }
  switch (type) {
    case HandshakeType::kHelloRequest: ProcessHelloRequest(Message); break;
    case HandshakeType::kServerHello: ProcessServerHello(Message); break;
    case HandshakeType::kNewSessionTicket: HandleNewSessionTicket(Message); break;
    case HandshakeType::kEncryptedExtensions: ProcessEncryptedExtensions(Message); break;
    case HandshakeType::kCertificate:
      if (FResumed) RaiseScError(seUnexpectedPacketType);
      ProcessServerCertificate(Message);
      break;
    case HandshakeType::kServerKeyExchange: ProcessServerKeyExchange(Message); break;
    case HandshakeType::kCertificateRequest: ProcessCertificateRequest(Message); break;
    case HandshakeType::kServerHelloDone: ProcessServerHelloDone(Message); break;
    case HandshakeType::kCertificateVerify: ProcessTls13CertificateVerify(Message); break;
    case HandshakeType::kFinished: ProcessFinished(Message); break;
    case HandshakeType::kKeyUpdate: ProcessKeyUpdate(Message); break;
    default: RaiseScError(seUnexpectedPacketType);
  }
}

void TClientHandshakeLayer::AfterMessage(const THandshakeMessage& Message) {
  const bool tls13 = GetVersion() == tpTls13;
  switch (Message.Type()) {
    case HandshakeType::kServerHello:
      if (tls13 && FHelloRetryRequest) StartHandshake();
      if (tls13 && !FHelloRetryRequest) InstallTls13HandshakeKeys();
      break;
    case HandshakeType::kCertificateRequest:
      if (tls13 && !FHandshakeActive && FClientFinishedSent) SendPostHandshakeAuth();
      break;
    case HandshakeType::kServerHelloDone: SendClientFlight(); break;
    case HandshakeType::kFinished:
      if (tls13)
        FinishTls13Handshake();
      else
        FinishHandshake();
      break;
    case HandshakeType::kKeyUpdate: AnswerKeyUpdate(); break;
    default: break;
  }
}

void TClientHandshakeLayer::ProcessHelloRequest(const THandshakeMessage& Message) {
  if (Message.Length() != 0) RaiseScError(seInvalidMessage);
  if (GetVersion() == tpTls13) RaiseScError(seRenegotiationDenied);
  if (FHandshakeActive) return;  // ignored while negotiating
  // This client does not renegotiate: a HelloRequest after the handshake
  // ends the connection, and the server learns why.
  try {
    Renegotiate();
  } catch (const EScError& e) {
    RaiseWithAlert(AlertDescription::kNoRenegotiation, e);
  }
}

void TClientHandshakeLayer::ProcessServerHello(const THandshakeMessage& Message) {
  TTlsHelloExtensions* serverList = FOptions->FServerHelloExtensions;
  TTlsHelloExtensions* clientList = FOptions->FClientHelloExtensions;
  if (!serverList || !clientList) RaiseScError(seInvalidInputArgs);
  const TServerHelloFields hello = ReadServerHello(Message.Body());
  const TTlsWireVersion version = hello.Version;
  FServerRandom.assign(hello.Random.begin(), hello.Random.end());
  // RFC 8446 section 4.1.3: this random marks a HelloRetryRequest, and only
  // one is allowed.
  static const uint8_t kHelloRetryRandom[32] = {
      0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
      0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  const bool helloRetry = std::equal(kHelloRetryRandom, kHelloRetryRandom + 32, FServerRandom.begin());
  if (helloRetry && FHelloRetryRequest) RaiseScError(seUnexpectedPacketType);
  FHelloRetryRequest = helloRetry;
  const int suite = TCipherSuites::ParseCipherSuite(TBytes(hello.Suite.begin(), hello.Suite.end()), 0);
  bool offered = false;
  for (uint8_t s : FOptions->FCipherSuites) offered |= suite != 0 && s == suite;
  if (!offered) RaiseScError(seVerifyEncAlgFailed);
  const TTlsCompressionMode compression = TTlsCompression::Decode(TBytes{hello.Compression}, 0);
  if (FOptions->FCompression != tcAllowed && compression != FOptions->FCompression)
    RaiseScError(seVerifyCompressAlgFailed);
  // There is no deflate transform: a record layer without one would hand
  // compressed bytes on as data.
  if (compression != tcNone) RaiseScError(seCompressionNotSupported);
  const TBytes echoedSessionId(hello.SessionId.begin(), hello.SessionId.end());
  AcceptServerSession(version, echoedSessionId, suite, compression);
  // After a HelloRetryRequest the suite is fixed.
  if (FSessionEstablished && suite != FSessionParameters.FCipherSuite) RaiseScError(seVerifyEncAlgFailed);
  FSessionParameters.FCipherSuite = static_cast<uint8_t>(suite);
  FSessionParameters.FCompression = compression;
  const TBytes offeredSessionId = FSessionParameters.FSessionId;
  FSessionParameters.SetSessionId(echoedSessionId);
  serverList->Clear();
  if (!hello.Extensions.empty()) {
    const TBytes extensions(hello.Extensions.begin(), hello.Extensions.end());
    serverList->Decode(extensions, 0, static_cast<int32_t>(extensions.size()));
  }
  auto* clientRenegotiation = clientList->Find<TTlsRenegotiationInfoExtension>();
  bool serverRenegotiation = false;
  for (int i = 0; i < serverList->Count(); ++i) {
    TTlsHelloExtension* e = serverList->Item(i);
    const TTlsExtensionKind kind = e->GetKind();
    if (kind == ekUnknown) throw EScError::CreateCode(seUnknownExtensionClass, IntToStr(e->GetType()));
    const bool scsvAnswer = kind == ekRenegotiationInfo && FOptions->FOfferRenegotiationScsv;
    if (kind == ekSignatureAlgorithms || kind == ekSignatureAlgorithmsCert || kind == ekPostHandshakeAuth ||
        (kind == ekCookie && !FHelloRetryRequest) ||
        (kind != ekCookie && !(kind == ekKeyShare && FHelloRetryRequest) && !scsvAnswer && !clientList->FindByKind(kind)))
      throw EScError::CreateCode(seUnsupportedExtension, String(e->ClassName()));
    if (kind == ekExtendedMasterSecret) FExtendedMasterSecret = true;
    if (kind == ekRenegotiationInfo) {
      serverRenegotiation = true;
      auto& received = static_cast<TTlsRenegotiationInfoExtension&>(*e);
      if (clientRenegotiation) {
        clientRenegotiation->CheckServerInfo(received);
      } else if (received.FReceivedLength != 0) {
        RaiseScError(seInvalidMessage);
      }
    }
  }
  if (clientRenegotiation && clientRenegotiation->FSecureRenegotiation && !serverRenegotiation)
    RaiseScError(seRenegotiationDenied);
  // A resumed session keeps the kind of master secret it was made with
  // (RFC 7627 5.3).
  if (FResumed && FExtendedMasterSecret != FSessionParameters.FExtendedMasterSecret)
    RaiseScError(seWrongExtensionData);
  const TScSSLProtocols protocols = FOptions->FProtocols;
  if (!TTlsProtocolVersions::IsVersionEnabled(version, protocols)) RaiseScError(seNotAgreeOnProtocol);
  if (serverList->Find<TTlsSupportedVersionsExtension>()) {
    FSessionParameters.SetSessionId(offeredSessionId);
    ProcessTls13ServerHello(version, echoedSessionId, offeredSessionId);
    FSessionEstablished = true;
    return;
  }
  // Without supported_versions the server chose TLS 1.2 or older; the
  // HelloRetryRequest exists only in TLS 1.3.
  if (FHelloRetryRequest || GetVersion() == tpTls13) RaiseScError(seNotAgreeOnProtocol);
  if (TTlsProtocolVersions::VersionCode(version) == 33 && !(protocols & ProtocolBit(tpTls12)))
    RaiseScError(seNotAgreeOnProtocol);
  if (TTlsProtocolVersions::VersionCode(version) != TTlsProtocolVersions::VersionCode(GetWireVersion())) {
    auto layer = CreateVersionLayer(TTlsProtocolVersions::ToProtocol(version), this);
    layer->CopyFrom(*FVersionLayer);
    SetVersionLayer(std::move(layer));
  }
  // Downgrade sentinels of RFC 8446 section 4.1.3. An offer to resume an
  // older session asked for that older version itself.
  // With TLS 1.3 offered, either sentinel below TLS 1.3 is a downgrade,
  // whichever older versions were on; with TLS 1.2 the highest, DOWNGRD\x00
  // below TLS 1.2.
  static const uint8_t kDowngrade[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
  const int code = TTlsProtocolVersions::VersionCode(version);
  const bool sentinel = std::equal(kDowngrade, kDowngrade + 7, FServerRandom.begin() + 24);
  if (sentinel && (((protocols & ProtocolBit(tpTls13)) && FServerRandom[31] <= 1) ||
                   ((protocols & ProtocolBit(tpTls12)) && code < 33 && FServerRandom[31] == 0 &&
                    !FResumptionOffered)))
    RaiseScError(seIllegalRandomParameter);
  // RFC 5746 section 3.4: a server that shows no support for secure
  // renegotiation is refused unless the options allow such servers.
  if (!serverRenegotiation && !FOptions->FAllowLegacyRenegotiationServer) RaiseScError(seRenegotiationDenied);
  if (!(SessionSuite().SupportedProtocols & ProtocolBit(GetVersion()))) RaiseScError(seInvalidCipherAlgorithm);
  FSessionEstablished = true;
}

void TClientHandshakeLayer::ProcessServerKeyExchange(const THandshakeMessage& Message) {
  const int suite = FSessionParameters.FCipherSuite;
  if (!SessionSuite().Exportable && !IsDheSuite(suite) && !IsEcdheSuite(suite))
    RaiseScError(seErrorServerKeyExchangeNonExportable);
  if (!FServerKey) RaiseScError(seServerCertificateNotReceived);
  TByteReader r(Message.Body(), &FailInvalidMessage);
  if (IsDheSuite(suite)) {
    FDhP = ReadVector16(r);
    FDhG = ReadVector16(r);
    FDhYs = ReadVector16(r);
    const TBigInteger prime(FDhP), generator(FDhG), ys(FDhYs);
    // A prime too large makes every exponentiation slow (the server picks
    // it); one too small is breakable. Both end with insufficient_security.
    const int32_t bits = prime.BitCount();
    if (bits > kMaxDhPrimeBits || bits < FOptions->FMinDHKeySize)
      RaiseWithAlert(AlertDescription::kInsufficientSecurity,
                     EScError::CreateFmt(u"The server's Diffie-Hellman group has %d bits; %d to %d are accepted",
                                             seErrorDiffieHelmanKeyLength, bits, FOptions->FMinDHKeySize,
                                             kMaxDhPrimeBits));
    // g and Ys must lie in 2 .. p-2.
    const TBigInteger two(2);
    const TBigIntegerPtr upper = prime.Minus(two);
    if (generator.Less(two) || generator.Greater(*upper) || ys.Less(two) || ys.Greater(*upper))
      RaiseScError(seIllegalKeyShareParameters);
  } else if (IsEcdheSuite(suite)) {
    if (r.Remaining() < 5) FailInvalidMessage();
    if (r.U8() != kNamedCurve) RaiseScError(seECurveDomainTypeNotSupported);
    const TScECName curve = TCipherSuites::ParseNamedGroup(r.Copy(2), 0);
    CheckServerCurve(curve);
    FCurve = CreateCurve(curve);
    const size_t pointLength = r.U8();
    const bool x25519 = CurveParameters(curve).CryptographyClass == TScECCurveClass::Curve25519;
    if (pointLength != (x25519 ? 32u : 2u * static_cast<size_t>(CurveParameters(curve).Size) + 1))
      FailInvalidMessage();
    FServerPoint = FCurve->DecodePoint(r.Copy(pointLength), 0, static_cast<int32_t>(pointLength));
    FCurve->GenerateKeyPair(nullptr, FEphemeralPrivate, FEphemeralPublic);
  } else {
    const TBytes modulus = ReadVector16(r);
    const TBytes exponent = ReadVector16(r);
    TRSAData values;
    values.PubMod = std::make_unique<TBigInteger>(modulus);
    values.PubExp = std::make_unique<TBigInteger>(exponent);
    if (values.PubMod->BitCount() < 1024) RaiseScError(seErrorServerKeyExchangePublicKey);
    auto key = std::make_unique<TAsymmetricKey>();
    TKeyHelper::SetRsaComponents(*key, std::move(values));
    FVersionLayer->VerifyServerKeyExchange(Message, static_cast<int32_t>(r.Position()), *FServerKey);
    FServerKey = std::move(key);
    FServerKeyExchangeSeen = true;
    return;
  }
  FVersionLayer->VerifyServerKeyExchange(Message, static_cast<int32_t>(r.Position()), *FServerKey);
  FServerKeyExchangeSeen = true;
}

void TClientHandshakeLayer::CheckServerCurve(TScECName Curve) {
  // Only a group the ClientHello offered (RFC 8422 section 5.4), and none
  // below 224 bits.
  const auto* groups = FOptions->FClientHelloExtensions->Find<TTlsSupportedGroupsExtension>();
  if (groups && std::find(groups->FCurves.begin(), groups->FCurves.end(), Curve) == groups->FCurves.end())
    RaiseWithAlert(AlertDescription::kIllegalParameter,
                   EScError::CreateFmt(u"The server chose the curve %s, which was not offered",
                                           seInvalidEllipticCurveName, String(CurveParameters(Curve).CurveName)));
  if (CurveParameters(Curve).Size < 28)
    RaiseWithAlert(AlertDescription::kInsufficientSecurity,
                   EScError::CreateFmt(u"The server chose the curve %s, which is too small (at least 224 bits)",
                                           seInvalidEllipticCurveName, String(CurveParameters(Curve).CurveName)));
}

void TClientHandshakeLayer::ProcessServerHelloDone(const THandshakeMessage& Message) {
  if (Message.Length() != 0) RaiseScError(seInvalidMessage);
  const int suite = FSessionParameters.FCipherSuite;
  if ((IsDheSuite(suite) || IsEcdheSuite(suite)) && !FServerKeyExchangeSeen) RaiseScError(seUnexpectedPacketType);
}

void TClientHandshakeLayer::SendClientFlight() {
  if (FCertificateRequested) SendClientCertificate();
  SendClientKeyExchange();
  if (FCertificateRequested) SendClientCertificateVerify();
  SendChangeCipherSpec();
  SendFinished();
  if (FRecordLayer->WriteCipherMode() == cmCBC && !FOptions->FDisableEmptyCbcRecord)
    FRecordLayer->SendRecord(nullptr, 0, nullptr, 0, ContentType::kApplicationData);
}

void TClientHandshakeLayer::SendClientKeyExchange() {
  const int suite = FSessionParameters.FCipherSuite;
  TBytes body;
  TSecureBytes preMaster;
  if (IsDheSuite(suite)) {
    const TBigInteger prime(FDhP), generator(FDhG), ys(FDhYs);
    const int32_t bits = prime.BitCount();
    const size_t n = static_cast<size_t>((bits + 7) / 8);
    for (int attempt = 0;; ++attempt) {
      if (attempt == kMaxDhAttempts) RaiseScError(seIllegalKeyShareParameters);
      TWiped x{TBytes(bits < 2048 ? 64 : 128)};
      SystemRandomBytes(x.B.data(), x.B.size());
      if (x.B[0] & 0x80) x.B[0] >>= 1;
      if (x.B[0] == 0) x.B[0] = 1;
      const TBigInteger exponent(x.B);
      TSecureBytes shared = SecureFrom(ys.ModPowSecret(exponent, prime)->GetBytes());
      if (shared.size() != n) continue;
      const TBytes yc = generator.ModPowSecret(exponent, prime)->GetBytes(static_cast<int32_t>(n));
      body = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      body.insert(body.end(), yc.begin(), yc.end());
      preMaster.swap(shared);
      break;
    }
  } else if (IsEcdheSuite(suite)) {
    if (!FCurve || !FServerPoint || !FEphemeralPrivate) RaiseScError(seIllegalKeyShareParameters);
    const TBytes point = FCurve->EncodePoint(FEphemeralPublic.get());
    body.push_back(static_cast<uint8_t>(point.size()));
    body.insert(body.end(), point.begin(), point.end());
    const std::unique_ptr<TEcPoint> shared = FCurve->MultiplyPoint(FServerPoint.get(), FEphemeralPrivate.get());
    TSecureBytes encoded = SecureFrom(FCurve->EncodePoint(shared.get()));
    if (dynamic_cast<TEc25519Point*>(shared.get()) != nullptr) {
      uint8_t any = 0;
      for (uint8_t b : encoded) any |= b;
      if (any == 0) RaiseScError(seIllegalKeyShareParameters);
      preMaster.swap(encoded);
    } else {
      // The x-coordinate of the shared point; the point at infinity is refused.
      const size_t size = static_cast<size_t>(FCurve->FSize);
      if (encoded.size() != 2 * size + 1) RaiseScError(seIllegalKeyShareParameters);
      preMaster.assign(encoded.begin() + 1, encoded.begin() + 1 + static_cast<std::ptrdiff_t>(size));
    }
  } else if (IsRsaSuite(suite)) {
    const TTlsWireVersion hello = FHelloVersion;
    preMaster.resize(48);
    preMaster[0] = hello.Major;
    preMaster[1] = hello.Minor;
    SystemRandomBytes(preMaster.data() + 2, 46);
    if (!FServerKey) RaiseScError(seServerCertificateNotReceived);
    // The key encrypts a TBytes: a copy that is wiped as it goes.
    const TWiped plain{PlainCopy(preMaster)};
    const TBytes encrypted = FServerKey->Encrypt(plain.B, psPKCS1Encryption);
    if (GetVersion() != tpSsl30) {
      body.push_back(static_cast<uint8_t>(encrypted.size() >> 8));
      body.push_back(static_cast<uint8_t>(encrypted.size()));
    }
    body.insert(body.end(), encrypted.begin(), encrypted.end());
  } else {
    RaiseScError(seInvalidKeyExchangeAlgorithm);
  }
  SendHandshake(HandshakeType::kClientKeyExchange, std::move(body));
  FVersionLayer->DeriveMasterSecret(preMaster);
}

void TClientHandshakeLayer::ProcessFinished(const THandshakeMessage& Message) {
  if (auto* ri = FOptions->FClientHelloExtensions->Find<TTlsRenegotiationInfoExtension>())
    ri->SetServerVerifyData(Message.Data(), Message.Offset(), Message.Length());
  FVersionLayer->CheckServerFinished(Message.Data(), Message.Offset(), Message.Length());
}

void TClientHandshakeLayer::HandleNewSessionTicket(const THandshakeMessage& Message) {
  if (GetVersion() == tpTls13) {
    ProcessTls13NewSessionTicket(Message);
    return;
  }
  // After the client's Finished of a full handshake, or right after the
  // ServerHello of a resumed one.
  if (FResumed ? FState != THandshakeState::kServerHello
               : (FState != THandshakeState::kServerHelloDone || !FClientFinishedSent))
    RaiseScError(seUnexpectedPacketType);
  if (!FOptions->FServerHelloExtensions || !FOptions->FServerHelloExtensions->Find<TTlsSessionTicketExtension>())
    RaiseScError(seSessionTicketDenied);
  TByteReader r(Message.Body(), &FailInvalidMessage);
  auto ticket = std::make_unique<TTlsNewSessionTicket>();
  ticket->FLifetime = r.U32();
  const auto bytes = r.Prefixed16().Rest();
  r.ExpectEnd();
  ticket->FTicket.assign(bytes.begin(), bytes.end());
  FSessionParameters.AddTicket(std::move(ticket));
}

void TClientHandshakeLayer::FinishHandshake() {
  if (!FClientFinishedSent) {
    SendChangeCipherSpec();
    SendFinished();
  }
  KeepSession();
  SetHandshakeActive(false);
  ClearHandshakeSecrets();
  ClearTranscript();
}

}  // namespace jvo
