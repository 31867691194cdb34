// The TLS 1.3 side of the client handshake (RFC 8446): the hello it adds
// to, the HelloRetryRequest, the handshake keys from the key shares, the
// encrypted server flight, the end of the handshake and the messages after
// it. The TLS 1.0 to 1.2 side and what both share are in
// handshake_layer.cpp.
#include <algorithm>

#include "crypto/ct_utils.h"
#include "foundation/byte_reader.h"
#include "pki/x509_certificate.h"
#include "pki/x509_name.h"
#include "tls/handshake_layer.h"
#include "tls/record_layer.h"
#include "tls/tls13_key_schedule.h"
#include "tls/tls13_key_share.h"

namespace jvo {

TTls13HandshakeLayer* TClientHandshakeLayer::Tls13Layer() const {
  auto* layer = dynamic_cast<TTls13HandshakeLayer*>(FVersionLayer.get());
  if (!layer) RaiseScError(seUnexpectedPacketType);
  return layer;
}

void TClientHandshakeLayer::LogSecret(const char* Label, std::span<const uint8_t> Secret) {
  if (FOptions->FOnKeyLog) FOptions->FOnKeyLog(Label, FClientRandom, Secret);
}

void TClientHandshakeLayer::PrepareTls13Hello(TTlsHelloExtensions& ClientList, TScSSLProtocols Protocols) {
  if (!ClientList.Find<TTlsSupportedVersionsExtension>()) {
    auto versions = std::make_unique<TTlsSupportedVersionsExtension>();
    // TLS 1.2 is listed too when it is enabled: a server that knows
    // supported_versions picks from this list alone, and would otherwise
    // refuse a client that also speaks TLS 1.2.
    versions->FProtocols = static_cast<TScSSLProtocols>(Protocols & (ProtocolBit(tpTls13) | ProtocolBit(tpTls12)));
    ClientList.Add(std::move(versions));
  }
}

void TClientHandshakeLayer::ProcessTls13ServerHello(TTlsWireVersion Version, const TBytes& EchoedSessionId,
                                                    const TBytes& OfferedSessionId) {
  // The legacy fields of a TLS 1.3 ServerHello: version 3,3, the session id
  // echoed byte for byte.
  if (TTlsProtocolVersions::VersionCode(Version) != 33)
    throw EScError::CreateCode(seUnsupportedExtension, String(u"43"));
  if (FOptions->FServerHelloExtensions->Find<TTlsRenegotiationInfoExtension>()) RaiseScError(seRenegotiationDenied);
  if (EchoedSessionId.size() != OfferedSessionId.size() ||
      !std::equal(EchoedSessionId.begin(), EchoedSessionId.end(), OfferedSessionId.begin()))
    RaiseScError(seIllegalSessionIDParameter);
  if (FSessionParameters.FCompression != tcNone) RaiseScError(seVerifyCompressAlgFailed);
  if (!dynamic_cast<TTls13HandshakeLayer*>(FVersionLayer.get())) {
    auto layer = std::make_unique<TTls13HandshakeLayer>(this);
    layer->CopyFrom(*FVersionLayer);
    layer->SetSecretEvent(TTls13SecretEvent::Bind<&TClientHandshakeLayer::LogSecret>(this));
    SetVersionLayer(std::move(layer));
  }
  if (!(SessionSuite().SupportedProtocols & ProtocolBit(tpTls13))) RaiseScError(seInvalidCipherAlgorithm);
  TTls13HandshakeLayer* layer = Tls13Layer();
  if (FHelloRetryRequest) {
    layer->RestartTranscript();
    PrepareHelloRetry();
  }
}

void TClientHandshakeLayer::PrepareHelloRetry() {
  TTlsHelloExtensions* clientList = FOptions->FClientHelloExtensions;
  TTlsHelloExtensions* serverList = FOptions->FServerHelloExtensions;
  auto* requested = serverList->Find<TTlsKeyShareExtension>();
  auto* cookie = serverList->Find<TTlsCookieExtension>();
  // A HelloRetryRequest must change something (RFC 8446 section 4.1.4).
  if (!requested && !cookie) RaiseScError(seIllegalKeyShareParameters);
  if (cookie) {
    if (clientList->Find<TTlsCookieExtension>()) RaiseScError(seCookiesInInitialClientHello);
    clientList->Add(cookie->Clone());
  }
  if (!requested) return;
  if (requested->Count() != 1) RaiseScError(seVerifyKeyExAlgFailed);
  const uint8_t group = requested->GetGroup(0);
  // The group must be one the client offered in supported_groups, and not
  // one it already sent a share for.
  auto* groups = clientList->Find<TTlsSupportedGroupsExtension>();
  auto* shares = clientList->Find<TTlsKeyShareExtension>();
  if (!groups || std::find(groups->FGroups.begin(), groups->FGroups.end(), group) == groups->FGroups.end())
    RaiseScError(seVerifyKeyExAlgFailed);
  if (shares)
    for (int i = 0; i < shares->Count(); ++i)
      if (shares->GetGroup(i) == group) RaiseScError(seVerifyKeyExAlgFailed);
  // Only the key_share changes: one new share for the requested group.
  if (shares) {
    shares->Clear();
    shares->AddGroup(group);
  } else {
    auto share = std::make_unique<TTlsKeyShareExtension>();
    share->AddGroup(group);
    clientList->Add(std::move(share));
  }
}

void TClientHandshakeLayer::InstallTls13HandshakeKeys() {
  auto* mine = FOptions->FClientHelloExtensions->Find<TTlsKeyShareExtension>();
  auto* theirs = FOptions->FServerHelloExtensions->Find<TTlsKeyShareExtension>();
  if (!mine || !theirs || theirs->Count() != 1 || !theirs->HasShare(0)) RaiseScError(seIllegalKeyShareParameters);
  int index = -1;
  for (int i = 0; i < mine->Count(); ++i)
    if (mine->GetGroup(i) == theirs->GetGroup(0)) index = i;
  // A share for a group the client did not send one for.
  if (index < 0) RaiseScError(seIllegalKeyShareParameters);
  const TSecureBytes shared = mine->SharedSecret(index, *theirs);
  TTls13HandshakeLayer* layer = Tls13Layer();
  layer->DeriveHandshakeSecrets(shared);
  // The ephemeral keys have served.
  mine->Clear();
  theirs->Clear();
  InstallKeys(true, true);
  FKeyChangeBoundary = true;
}

void TClientHandshakeLayer::InstallKeys(bool Client, bool Server) {
  FKeyMaterial = FVersionLayer->DeriveKeys(SessionSuite());
  if (Server) FRecordLayer->InstallReadKeys(FKeyMaterial->FServerCipher, FKeyMaterial->FServerIV, FKeyMaterial->FServerMac);
  if (Client)
    FRecordLayer->InstallWriteKeys(FKeyMaterial->FClientCipher, FKeyMaterial->FClientIV, FKeyMaterial->FClientMac);
  SecureZero(FKeyMaterial->FClientIV);
  SecureZero(FKeyMaterial->FServerIV);
  FKeyMaterial.reset();
}

void TClientHandshakeLayer::ProcessEncryptedExtensions(const THandshakeMessage& Message) {
  TTlsHelloExtensions* clientList = FOptions->FClientHelloExtensions;
  TTlsHelloExtensions received;
  const auto body = Message.Body();
  const TBytes bytes(body.begin(), body.end());
  received.Decode(bytes, 0, static_cast<int32_t>(bytes.size()));
  for (int i = 0; i < received.Count(); ++i) {
    TTlsHelloExtension* e = received.Item(i);
    if (e->GetKind() == ekUnknown) throw EScError::CreateCode(seUnknownExtensionClass, IntToStr(e->GetType()));
    if (!clientList->FindByKind(e->GetKind()))
      throw EScError::CreateCode(seUnsupportedExtension, String(e->ClassName()));
    FOptions->FServerHelloExtensions->Add(e->Clone());
  }
}

void TClientHandshakeLayer::ProcessTls13CertificateRequest(const THandshakeMessage& Message) {
  // During the handshake right after EncryptedExtensions; after it only
  // when the ClientHello offered post_handshake_auth (RFC 8446 section
  // 4.6.2: unexpected_message otherwise).
  const bool postHandshake = !FHandshakeActive && FClientFinishedSent;
  if (postHandshake) {
    if (!IsPostHandshakeAuthOffered() || FHandshakeTranscriptLength < 0) RaiseScError(seUnexpectedPacketType);
  } else if (FState != THandshakeState::kEncryptedExtensions || !FHandshakeActive) {
    RaiseScError(seUnexpectedPacketType);
  }
  TTls13HandshakeLayer* layer = Tls13Layer();
  layer->ParseCertificateRequest(Message);
  // A post-handshake request names itself with a context of its own, which
  // the answer echoes (RFC 8446 section 4.3.2).
  if (postHandshake && layer->CertificateRequestContext().empty()) RaiseScError(seInvalidMessage);
  FClientCertificate = nullptr;
  FClientKey = nullptr;
  if (FOptions->FOnCertificateRequest) {
    // The request names no authorities this client reads.
    TDistinguishedNameList authorities;
    TScCertificate* certificate = nullptr;
    TAsymmetricKey* key = nullptr;
    FOptions->FOnCertificateRequest(authorities, certificate, key);
    if (certificate != nullptr) {
      if (key == nullptr || !key->IsPrivate()) RaiseScError(seInvalidInputArgs);
      FClientCertificate = certificate;
      FClientKey = key;
    }
  }
  FCertificateRequested = true;
}

void TClientHandshakeLayer::ProcessTls13CertificateVerify(const THandshakeMessage& Message) {
  Tls13Layer()->VerifyCertificateVerify(Message, FServerKey.get(), OfferedSignatureSchemes());
}

void TClientHandshakeLayer::FinishTls13Handshake() {
  TTls13HandshakeLayer* layer = Tls13Layer();
  layer->DeriveApplicationSecrets();
  if (FCertificateRequested) {
    if (FClientCertificate != nullptr && FClientKey != nullptr) {
      const TBytes der = FClientCertificate->GetRawData();
      if (der.empty()) RaiseScError(seInvalidInputArgs);
      SendHandshake(HandshakeType::kCertificate, layer->WriteCertificate(der));
      SendHandshake(HandshakeType::kCertificateVerify, layer->WriteCertificateVerify(*FClientKey));
    } else {
      SendHandshake(HandshakeType::kCertificate, layer->WriteEmptyCertificate());
    }
  }
  SendFinished();
  InstallKeys(true, true);
  FKeyChangeBoundary = true;
  SetHandshakeActive(false);
  ClearHandshakeSecrets();
  FClientCertificate = nullptr;
  FClientKey = nullptr;
  if (IsPostHandshakeAuthOffered()) {
    // Each post-handshake authentication signs and finishes the handshake's
    // transcript followed by its request: that transcript stays, the master
    // secret does not.
    FHandshakeTranscriptLength = layer->TranscriptLength();
    layer->SetMasterSecret(TBytes());
  } else {
    ClearTranscript();
  }
}

void TClientHandshakeLayer::SendPostHandshakeAuth() {
  // The transcript is the handshake's followed by the request just added.
  TTls13HandshakeLayer* layer = Tls13Layer();
  if (FClientCertificate != nullptr && FClientKey != nullptr) {
    const TBytes der = FClientCertificate->GetRawData();
    if (der.empty()) RaiseScError(seInvalidInputArgs);
    SendHandshake(HandshakeType::kCertificate, layer->WriteCertificate(der));
    SendHandshake(HandshakeType::kCertificateVerify, layer->WriteCertificateVerify(*FClientKey));
  } else {
    SendHandshake(HandshakeType::kCertificate, layer->WriteEmptyCertificate());
  }
  SendFinished();
  FClientCertificate = nullptr;
  FClientKey = nullptr;
  // Back to the end of the handshake: a later request is answered over the
  // handshake's transcript and that request alone (RFC 8446 section 4.4).
  layer->TruncateTranscript(FHandshakeTranscriptLength);
}

void TClientHandshakeLayer::ProcessKeyUpdate(const THandshakeMessage& Message) {
  if (GetVersion() != tpTls13 || FHandshakeActive || !FClientFinishedSent) RaiseScError(seUnexpectedPacketType);
  // One byte: update_not_requested (0) or update_requested (1).
  TByteReader r(Message.Body(), &FailInvalidMessage);
  const uint8_t request = r.U8();
  r.ExpectEnd();
  if (request > 1) FailInvalidMessage();
  FKeyUpdateRequest = request;
  Tls13Layer()->UpdateServerTrafficSecret();
  InstallKeys(false, true);
  FKeyChangeBoundary = true;
}

void TClientHandshakeLayer::AnswerKeyUpdate() {
  // One answer per request; the record layer ends a connection whose peer
  // sends more than a few dozen records in a row that carry no data, so a
  // peer cannot keep the client updating keys.
  if (FKeyUpdateRequest == 1) SendKeyUpdate(false);
  FKeyUpdateRequest = 0;
}

void TClientHandshakeLayer::SendKeyUpdate(bool RequestUpdate) {
  THandshakeMessage message(HandshakeType::kKeyUpdate, TBytes{static_cast<uint8_t>(RequestUpdate ? 1 : 0)});
  FRecordLayer->SendHandshakeMessage(message);
  Tls13Layer()->UpdateClientTrafficSecret();
  InstallKeys(true, false);
}

void TClientHandshakeLayer::RequestKeyUpdate() {
  TCriticalSectionLock lock(FRecordLayer->SendLock());
  if (FHandshakeActive) RaiseScError(seInvalidOperation);
  SendKeyUpdate(true);
}

void TClientHandshakeLayer::ProcessTls13NewSessionTicket(const THandshakeMessage& Message) {
  if (FHandshakeActive || !FClientFinishedSent) RaiseScError(seUnexpectedPacketType);
  Tls13Layer()->ProcessNewSessionTicket(Message, FSessionParameters);
}

TRecordResult TClientHandshakeLayer::HandleTls13ChangeCipherSpec() {
  // The compatibility ChangeCipherSpec (RFC 8446 appendix D.4): once,
  // between the hellos and the server's Finished, answered with one.
  using S = THandshakeState;
  const S after[] = {S::kClientHelloSent, S::kServerHello,        S::kEncryptedExtensions,
                     S::kCertificate,     S::kCertificateRequest, S::kCertificateVerify};
  const bool inHandshake = std::find(std::begin(after), std::end(after), FState) != std::end(after);
  if (!FHandshakeActive || FCompatibilityCcsSeen || !inHandshake) RaiseScError(seUnexpectedPacketType);
  FCompatibilityCcsSeen = true;
  static const uint8_t kCcs[1] = {1};
  FRecordLayer->SendRecord(nullptr, 0, kCcs, 1, ContentType::kChangeCipherSpec);
  return TRecordResult::kPending;
}

}  // namespace jvo
