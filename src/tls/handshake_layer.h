// The TLS handshake: the driver (THandshakeLayer) with its client side
// (TClientHandshakeLayer), and the version layers that hold everything that
// depends on the protocol version (TVersionHandshakeLayer and its SSL 3.0,
// TLS 1.0, 1.1 and 1.2 forms).
//
// The driver reassembles handshake messages out of handshake records,
// checks that each arrives where the state allows it, and hands it to the
// client handshake. The state (THandshakeState) is the last message, or
// one of the points no message marks (before ClientHello, after the
// server's ChangeCipherSpec, while closing). Every failure is an EScError
// and ends the connection with a fatal alert. The record layer names the
// alert after the error's code (AlertForError); where the code alone does
// not tell the cause, the handshake names it itself (RaiseWithAlert): a
// server key refused for its size (bad_certificate), a DHE group of a
// refused size or an offered curve below 224 bits (insufficient_security),
// a curve that was not offered (illegal_parameter), a HelloRequest the
// client will not answer (no_renegotiation).
//
// Secrets (pre-master, master, key blocks, DH exponents, Finished data) are
// wiped when they are no longer needed; the randoms and ephemeral values go
// when the handshake ends.
//
// TLS 1.3 (tls13_handshake.cpp, tls13_key_schedule.h) replaces the version
// layer after a ServerHello that selects it; its messages never span a key
// change (nothing may follow, in the same record, a message after which the
// read keys change).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/hash_algorithm.h"
#include "crypto/secure_bytes.h"
#include "foundation/byte_reader.h"
#include "pki/asymmetric_key.h"
#include "pki/cipher_suites.h"
#include "pki/ec_curve.h"
#include "rtl/sync.h"
#include "tls/handshake_message.h"
#include "tls/hello_extensions.h"
#include "tls/tls_options.h"

namespace jvo {

class THandshakeLayer;
class TRecordLayer;

class TVersionHandshakeLayer {
 public:
  explicit TVersionHandshakeLayer(THandshakeLayer* Driver) : FHandshakeLayer(Driver) {}
  virtual ~TVersionHandshakeLayer();
  TVersionHandshakeLayer(const TVersionHandshakeLayer&) = delete;
  TVersionHandshakeLayer& operator=(const TVersionHandshakeLayer&) = delete;

  virtual std::unique_ptr<TKeyMaterial> DeriveKeys(const TCipherDefinition& Suite) = 0;
  // ComputeMasterSecret: stores the master secret derived from the
  // pre-master secret, the seed and the label.
  virtual void ComputeMasterSecret(std::span<const uint8_t> PreMaster, const TBytes& Seed, const char* Label) = 0;
  virtual TBytes MakeClientFinished() = 0;
  virtual void CheckServerFinished(const TBytes& Data, int32_t Offset, int32_t Length) = 0;
  virtual std::unique_ptr<THashAlgorithm> CreateHandshakeHash() = 0;
  virtual TScSSLProtocol GetVersion() const = 0;
  virtual TTlsWireVersion GetWireVersion() const = 0;
  // ParseSignatureAlgorithms: TLS 1.2 reads the CertificateRequest's scheme
  // list where Reader stands (and passes it); earlier versions have none.
  virtual void ParseSignatureAlgorithms(TByteReader&) {}
  // VerifyServerKeyExchange: the signature after the first ParamsLength
  // body bytes must verify with the server key (else 84).
  virtual void VerifyServerKeyExchange(const THandshakeMessage& Message, int32_t ParamsLength, TAsymmetricKey& Key);
  // WriteCertificateVerify: the body of the client's CertificateVerify, the
  // transcript so far signed with Key (the client certificate's private key).
  virtual TBytes WriteCertificateVerify(TAsymmetricKey& Key);

  // CopyFrom: takes over the transcript and the master secret of another
  // layer (the switch to the negotiated version after ServerHello).
  void CopyFrom(const TVersionHandshakeLayer& Source);
  void ClearTranscript();
  // TruncateTranscript: back to the first Length bytes; the rest is wiped.
  void TruncateTranscript(int32_t Length);
  void AddMessage(const THandshakeMessage& Message);
  void AppendTranscript(const uint8_t* Data, int32_t Count);
  // GetSessionHash: the transcript hash of every message so far.
  TBytes GetSessionHash();
  void DeriveMasterSecret(std::span<const uint8_t> PreMaster);
  void SetMasterSecret(std::span<const uint8_t> Value) { FMasterSecret = TSecureBytes(Value.begin(), Value.end()); }
  const TSecureBytes& MasterSecret() const { return FMasterSecret; }
  int32_t TranscriptLength() const { return FTranscriptLength; }
  const TBytes& Transcript() const { return FTranscript; }

 protected:
  THandshakeLayer* FHandshakeLayer;
  TBytes FTranscript;
  int32_t FTranscriptLength = 0;
  TSecureBytes FMasterSecret;
  std::unique_ptr<THashAlgorithm> FHandshakeHash;
};

class TTlsHandshakeLayer : public TVersionHandshakeLayer {
 public:
  using TVersionHandshakeLayer::TVersionHandshakeLayer;
  std::unique_ptr<TKeyMaterial> DeriveKeys(const TCipherDefinition& Suite) override;
  void ComputeMasterSecret(std::span<const uint8_t> PreMaster, const TBytes& Seed, const char* Label) override;
  TBytes MakeClientFinished() override;
  void CheckServerFinished(const TBytes& Data, int32_t Offset, int32_t Length) override;

 protected:
  // Prf: a new PRF stream of this version over the secret, label and seed.
  virtual std::unique_ptr<class TPrf> Prf(std::span<const uint8_t> Secret, const char* Label, const TBytes& Seed) = 0;
  TBytes FinishedData(const char* Label);
};

class TTls10HandshakeLayer : public TTlsHandshakeLayer {
 public:
  using TTlsHandshakeLayer::TTlsHandshakeLayer;
  std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override;
  TScSSLProtocol GetVersion() const override { return tpTls10; }
  TTlsWireVersion GetWireVersion() const override { return {3, 1}; }

 protected:
  std::unique_ptr<TPrf> Prf(std::span<const uint8_t> Secret, const char* Label, const TBytes& Seed) override;
};

class TTls11HandshakeLayer : public TTls10HandshakeLayer {
 public:
  using TTls10HandshakeLayer::TTls10HandshakeLayer;
  TScSSLProtocol GetVersion() const override { return tpTls11; }
  TTlsWireVersion GetWireVersion() const override { return {3, 2}; }
};

class TTls12HandshakeLayer : public TTlsHandshakeLayer {
 public:
  using TTlsHandshakeLayer::TTlsHandshakeLayer;
  std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override;
  TScSSLProtocol GetVersion() const override { return tpTls12; }
  TTlsWireVersion GetWireVersion() const override { return {3, 3}; }
  void ParseSignatureAlgorithms(TByteReader& Reader) override;
  void VerifyServerKeyExchange(const THandshakeMessage& Message, int32_t ParamsLength, TAsymmetricKey& Key) override;
  TBytes WriteCertificateVerify(TAsymmetricKey& Key) override;
  std::vector<uint8_t> FServerSignatureSchemes;

 protected:
  std::unique_ptr<TPrf> Prf(std::span<const uint8_t> Secret, const char* Label, const TBytes& Seed) override;
};

class TSsl3HandshakeLayer : public TVersionHandshakeLayer {
 public:
  using TVersionHandshakeLayer::TVersionHandshakeLayer;
  std::unique_ptr<TKeyMaterial> DeriveKeys(const TCipherDefinition& Suite) override;
  void ComputeMasterSecret(std::span<const uint8_t> PreMaster, const TBytes& Seed, const char* Label) override;
  TBytes MakeClientFinished() override;
  void CheckServerFinished(const TBytes& Data, int32_t Offset, int32_t Length) override;
  std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override;
  TScSSLProtocol GetVersion() const override { return tpSsl30; }
  TTlsWireVersion GetWireVersion() const override { return {3, 0}; }

 private:
  TBytes FinishedData(const uint8_t Sender[4]);
};

// SchemeFitsKey: whether Key can make or check signatures of Scheme (an
// index of the signature-scheme table). With CurveBound (TLS 1.3) an ECDSA
// scheme names its curve; in TLS 1.2 an ECDSA scheme fits any ECDSA key.
// ed25519 is a Curve25519 key in its Ed25519 form, and only that. An RSA
// key of an RSASSA-PSS certificate (RsaPssKey) fits rsa_pss_pss_* only, one
// of an rsaEncryption certificate every other RSA scheme (RFC 8446 section
// 4.2.3).
bool SchemeFitsKey(int Scheme, TAsymmetricKey& Key, bool CurveBound, bool RsaPssKey = false);

// CreateVersionLayer: a new layer of the protocol (TLS 1.3 raises 101).
std::unique_ptr<TVersionHandshakeLayer> CreateVersionLayer(TScSSLProtocol Protocol, THandshakeLayer* Driver);

// THandshakeState: where the handshake stands. After a message it is the
// state of that message's type (the same number, see StateAfter): the
// client's ClientHello or a message received from the server.
enum class THandshakeState : uint8_t {
  kClientHelloSent = static_cast<uint8_t>(HandshakeType::kClientHello),
  kServerHello = static_cast<uint8_t>(HandshakeType::kServerHello),
  kNewSessionTicket = static_cast<uint8_t>(HandshakeType::kNewSessionTicket),
  kEncryptedExtensions = static_cast<uint8_t>(HandshakeType::kEncryptedExtensions),
  kCertificate = static_cast<uint8_t>(HandshakeType::kCertificate),
  kServerKeyExchange = static_cast<uint8_t>(HandshakeType::kServerKeyExchange),
  kCertificateRequest = static_cast<uint8_t>(HandshakeType::kCertificateRequest),
  kServerHelloDone = static_cast<uint8_t>(HandshakeType::kServerHelloDone),
  kCertificateVerify = static_cast<uint8_t>(HandshakeType::kCertificateVerify),
  kFinished = static_cast<uint8_t>(HandshakeType::kFinished),
  kKeyUpdate = static_cast<uint8_t>(HandshakeType::kKeyUpdate),
  kCloseSent = 201,
  kCloseReceived = 202,
  kClosed = 203,
  kServerChangeCipherSpec = 204,
  kStart = 255,
};
constexpr THandshakeState StateAfter(HandshakeType Type) { return static_cast<THandshakeState>(Type); }

class THandshakeLayer {
 public:
  THandshakeLayer(TRecordLayer* RecordLayer, TTlsClientOptions* Options);
  virtual ~THandshakeLayer();
  THandshakeLayer(const THandshakeLayer&) = delete;
  THandshakeLayer& operator=(const THandshakeLayer&) = delete;

  virtual void StartHandshake() = 0;
  virtual void Renegotiate() = 0;
  virtual void ProcessMessage(const THandshakeMessage& Message) = 0;
  virtual void AfterMessage(const THandshakeMessage& Message) = 0;

  TScSSLProtocol GetVersion() const { return FVersionLayer->GetVersion(); }
  TTlsWireVersion GetWireVersion() const { return FVersionLayer->GetWireVersion(); }
  TBytes GetRandoms() const;
  const TBytes& ClientRandom() const { return FClientRandom; }
  const TBytes& ServerRandom() const { return FServerRandom; }
  // ProcessHandshakeRecord: the handshake payload of one record.
  TRecordResult ProcessHandshakeRecord(const uint8_t* Payload, int32_t Length);
  TRecordResult HandleChangeCipherSpec(const uint8_t* Payload, int32_t Length);
  // HandleAlert: kProcessed for an ignored warning (TLS 1.3: user_canceled
  // only), kCloseNotify for close_notify; a fatal alert (TLS 1.3: any
  // other) raises seFailureAlert, one of a level TLS 1.2 does not define
  // seInvalidMessage with illegal_parameter.
  TRecordResult HandleAlert(const uint8_t* Payload, int32_t Length);
  void SendCloseNotify();
  // RaiseWithAlert: queues a fatal alert with the description, then throws
  // Error.
  [[noreturn]] void RaiseWithAlert(AlertDescription Description, const EScError& Error);

  bool IsHandshakeActive() const { return FHandshakeActive; }
  void SetHandshakeActive(bool Value) { FHandshakeActive = Value; }
  // SetDeadline: when the channel's clock for the handshake runs out; the
  // certificate validator is told (its own work ends there too).
  void SetDeadline(std::chrono::steady_clock::time_point Deadline) { FDeadline = Deadline; }
  THandshakeState State() const { return FState; }
  void SetVersionLayer(std::unique_ptr<TVersionHandshakeLayer> Layer);
  TVersionHandshakeLayer* VersionLayer() const { return FVersionLayer.get(); }
  TTlsSessionParameters& SessionParameters() { return FSessionParameters; }
  const TCipherDefinition& SessionSuite() const { return CipherDefinition(FSessionParameters.FCipherSuite); }
  bool ExtendedMasterSecret() const { return FExtendedMasterSecret; }
  TTlsClientOptions* Options() const { return FOptions; }
  // ServerChain: the certificates of the server's Certificate message, DER,
  // end-entity first; ServerKey: the end-entity's public key.
  const std::vector<TBytes>& ServerChain() const { return FServerChain; }
  TAsymmetricKey* ServerKey() const { return FServerKey.get(); }
  // ServerKeyIsRsaPss: the server's certificate names its key RSASSA-PSS.
  bool ServerKeyIsRsaPss() const { return FServerKeyRsaPss; }
  void ClearTranscript() { FVersionLayer->ClearTranscript(); }
  void ClearHandshakeSecrets();
  // IsPostHandshakeAuthOffered: TLS 1.3, and the client list holds
  // post_handshake_auth (the ClientHello offered it).
  bool IsPostHandshakeAuthOffered() const;
  static std::unique_ptr<THandshakeMessage> ParseMessage(const std::shared_ptr<const TBytes>& Data, int32_t Offset);
  // OfferedSignatureSchemes: the schemes of the client list's
  // signature_algorithms; without that extension the defaults of RFC 5246
  // section 7.4.1.4.1 (SHA-1 with RSA or ECDSA).
  std::vector<uint8_t> OfferedSignatureSchemes() const;
  // GetServerName: the last name of the client list's server_name.
  String GetServerName() const;
  // MatchHostName: the certificate check's own rule (MatchDnsName).
  static bool MatchHostName(const String& HostName, const String& CertificateName);
  static TBytes GmtUnixTime();

 protected:
  void SendHandshake(HandshakeType Type, TBytes Body);
  // AppendPending: adds received handshake bytes to FPendingData.
  void AppendPending(const uint8_t* Data, int32_t Count);
  void SendChangeCipherSpec();
  void SendFinished();
  void ProcessServerCertificate(const THandshakeMessage& Message);
  // RaiseCertificateStatus: the error of the first status of the set, from
  // csInvalidSignature down, that the options do not ignore; with its text
  // from Reasons when that holds one.
  void RaiseCertificateStatus(TScCertificateStatusSet Status, const TScStatusReasons* Reasons = nullptr);
  // Resumption of the session in FSessionParameters (TLS 1.0-1.2, SSL 3.0).
  // OfferResumption: before ClientHello; true when the hello offers the
  // session (its id, version, suite and master secret). AcceptServerSession:
  // the ServerHello's answer to an offer; an echoed id resumes, any other
  // id means a full handshake. KeepSession: after the handshake, what makes
  // the session resumable later.
  bool OfferResumption();
  void AcceptServerSession(TTlsWireVersion Version, const TBytes& SessionId, int Suite, TTlsCompressionMode Compression);
  void KeepSession();

  bool FHandshakeActive = true;
  std::chrono::steady_clock::time_point FDeadline = std::chrono::steady_clock::time_point::max();
  std::unique_ptr<TVersionHandshakeLayer> FVersionLayer;
  TCriticalSection FLock;
  TTlsClientOptions* FOptions;
  bool FExtendedMasterSecret = false;
  TRecordLayer* FRecordLayer;
  THandshakeState FState = THandshakeState::kStart;
  TBytes FPendingData;
  // FPendingStartsRecord: the pending bytes began at the start of a record.
  bool FPendingStartsRecord = true;
  TBytes FClientRandom, FServerRandom;
  TTlsSessionParameters FSessionParameters;
  std::unique_ptr<TKeyMaterial> FKeyMaterial;
  std::vector<TBytes> FServerChain;
  std::unique_ptr<TAsymmetricKey> FServerKey;
  bool FServerKeyRsaPss = false;
  TBytes FDhP, FDhG, FDhYs;
  // ECDHE: the server's curve and point, and the client's key pair on it.
  std::unique_ptr<TEllipticCurve> FCurve;
  std::unique_ptr<TEcPoint> FServerPoint, FEphemeralPublic;
  std::unique_ptr<TObject> FEphemeralPrivate;
  bool FSessionEstablished = false;
  bool FClientFinishedSent = false;
  bool FServerKeyExchangeSeen = false;
  bool FResumptionOffered = false;
  bool FResumed = false;
  // FHelloVersion: the version field of the last ClientHello (the RSA
  // pre-master secret repeats it).
  TTlsWireVersion FHelloVersion;
  // The client certificate the options' handler supplied, and its key.
  TScCertificate* FClientCertificate = nullptr;
  TAsymmetricKey* FClientKey = nullptr;
  // TLS 1.3: the last ServerHello was a HelloRetryRequest; the request byte
  // of the last KeyUpdate; the compatibility ChangeCipherSpec came; the
  // message just processed changed the read keys.
  bool FHelloRetryRequest = false;
  uint8_t FKeyUpdateRequest = 0;
  bool FCompatibilityCcsSeen = false;
  bool FKeyChangeBoundary = false;
  // HandleTls13ChangeCipherSpec: the TLS 1.3 answer to a received
  // ChangeCipherSpec (the client handshake gives it).
  virtual TRecordResult HandleTls13ChangeCipherSpec() { RaiseScError(seUnexpectedPacketType); }
};

class TClientHandshakeLayer : public THandshakeLayer {
 public:
  using THandshakeLayer::THandshakeLayer;
  void StartHandshake() override;
  void Renegotiate() override;
  void ProcessMessage(const THandshakeMessage& Message) override;
  void AfterMessage(const THandshakeMessage& Message) override;

 private:
  void ProcessHelloRequest(const THandshakeMessage& Message);
  void ProcessServerHello(const THandshakeMessage& Message);
  void ProcessServerKeyExchange(const THandshakeMessage& Message);
  void ProcessCertificateRequest(const THandshakeMessage& Message);
  void ProcessServerHelloDone(const THandshakeMessage& Message);
  void CheckServerCurve(TScECName Curve);
  void ProcessFinished(const THandshakeMessage& Message);
  void HandleNewSessionTicket(const THandshakeMessage& Message);
  void SendClientFlight();
  void SendClientKeyExchange();
  void SendClientCertificate();
  void SendClientCertificateVerify();
  void FinishHandshake();
  bool FCertificateRequested = false;

  // TLS 1.3 (tls13_handshake.cpp).
 public:
  // RequestKeyUpdate: a KeyUpdate that asks the server to update too.
  void RequestKeyUpdate();

 private:
  class TTls13HandshakeLayer* Tls13Layer() const;
  void LogSecret(const char* Label, std::span<const uint8_t> Secret);
  void PrepareTls13Hello(TTlsHelloExtensions& ClientList, TScSSLProtocols Protocols);
  void ProcessTls13ServerHello(TTlsWireVersion Version, const TBytes& EchoedSessionId, const TBytes& OfferedSessionId);
  void PrepareHelloRetry();
  void InstallTls13HandshakeKeys();
  // InstallKeys: new key material from the version layer; the record layer
  // takes the directions asked for.
  void InstallKeys(bool Client, bool Server);
  void ProcessEncryptedExtensions(const THandshakeMessage& Message);
  void ProcessTls13CertificateRequest(const THandshakeMessage& Message);
  void ProcessTls13CertificateVerify(const THandshakeMessage& Message);
  void ProcessTls13NewSessionTicket(const THandshakeMessage& Message);
  void FinishTls13Handshake();
  // SendPostHandshakeAuth: the answer to a CertificateRequest after the
  // handshake (Certificate, CertificateVerify with a certificate, Finished),
  // over the handshake's transcript and that request; the transcript then
  // returns to the end of the handshake for the next request.
  void SendPostHandshakeAuth();
  // FHandshakeTranscriptLength: with post-handshake authentication offered,
  // the length of the transcript through the client's Finished; -1 before
  // the handshake ends or when the transcript was not kept.
  int32_t FHandshakeTranscriptLength = -1;
  void ProcessKeyUpdate(const THandshakeMessage& Message);
  void AnswerKeyUpdate();
  void SendKeyUpdate(bool RequestUpdate);
  TRecordResult HandleTls13ChangeCipherSpec() override;
};

// TlsAlertName: the name of an alert description ("handshake_failure"),
// "unknown alert" for a code no RFC names.
const char* TlsAlertName(uint8_t Description);

// Suite kinds of the cipher-suite table.
inline bool IsDheSuite(int Suite) { return CipherSuiteKeyExchange(Suite) == TSuiteKeyExchange::Dhe; }
inline bool IsEcdheSuite(int Suite) { return CipherSuiteKeyExchange(Suite) == TSuiteKeyExchange::Ecdhe; }
inline bool IsRsaSuite(int Suite) { return CipherSuiteKeyExchange(Suite) == TSuiteKeyExchange::Rsa; }

}  // namespace jvo
