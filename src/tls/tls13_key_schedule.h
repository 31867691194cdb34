// The TLS 1.3 version layer: the key schedule of RFC 8446 section 7 with
// HKDF (RFC 5869) over the suite's hash, the traffic keys the record layer
// installs, key updates, CertificateVerify and Finished, the server's
// CertificateRequest and NewSessionTicket.
//
// Full handshakes with (EC)DHE only: the early secret always comes from a
// zero key (no pre-shared keys, no early data); a received ticket is kept
// but never offered.
//
// Secrets and their lifetime:
// - the early secret goes when the handshake secret exists, the handshake
//   secret when the master secret exists;
// - each handshake traffic secret goes as soon as the Finished that uses it
//   has been made or checked and its keys have been derived;
// - an application traffic secret lives only until its keys are derived:
//   what stays is the next generation ("traffic upd"), so that a key update
//   needs no old secret and a copy of the layer's memory does not open the
//   traffic already protected; with post-handshake authentication offered,
//   the Finished key of the client's secret in force is kept too (it
//   authenticates, it decrypts nothing);
// - the binder keys and the early traffic and exporter secrets are derived
//   (they are part of the schedule) and wiped at once: nothing reads them.
// Every secret is held in a self-wiping buffer (TSecureBytes): no copy
// outlives its use unwiped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/hmac.h"
#include "crypto/secure_bytes.h"
#include "pki/algorithm_support.h"
#include "tls/handshake_layer.h"

namespace jvo {

// THkdfExpander: the output stream of HKDF-Expand: T(1) || T(2) || ...,
// T(i) = HMAC(PRK, T(i-1) || info || i). At most 255 blocks.
class THkdfExpander {
 public:
  // A null hash or an empty key raises 2.
  THkdfExpander(std::unique_ptr<THashAlgorithm> Hash, std::span<const uint8_t> Prk, const TBytes& Info);
  ~THkdfExpander();
  THkdfExpander(const THkdfExpander&) = delete;
  THkdfExpander& operator=(const THkdfExpander&) = delete;
  // GetBytes: the next Count bytes (a negative count, or more than 255
  // blocks in all, raises 2).
  TSecureBytes GetBytes(int32_t Count);

 private:
  void NextBlock();
  std::unique_ptr<THMAC> FHmac;
  TSecureBytes FInfo, FBlock, FPrevious;
  int32_t FPosition = 0;
  int32_t FCounter = 0;
};

// TTls13SecretEvent: a traffic secret as it is derived, under its NSS key
// log label ("CLIENT_HANDSHAKE_TRAFFIC_SECRET", ...).
using TTls13SecretEvent = TMethod<void(const char* Label, std::span<const uint8_t> Secret)>;

class TTls13HandshakeLayer : public TVersionHandshakeLayer {
 public:
  // Hash: the suite's hash; haNone takes it from the driver's session
  // suite (SHA-384 for suites whose hash is SHA-384, else SHA-256).
  explicit TTls13HandshakeLayer(THandshakeLayer* Driver, TScHashAlgorithm Hash = haNone);

  std::unique_ptr<TKeyMaterial> DeriveKeys(const TCipherDefinition& Suite) override;
  void ComputeMasterSecret(std::span<const uint8_t>, const TBytes&, const char*) override {}
  TBytes MakeClientFinished() override;
  void CheckServerFinished(const TBytes& Data, int32_t Offset, int32_t Length) override;
  std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override;
  TScSSLProtocol GetVersion() const override { return tpTls13; }
  TTlsWireVersion GetWireVersion() const override { return {3, 3}; }

  // RestartTranscript: after a HelloRetryRequest the transcript becomes one
  // message_hash message (type 254) holding the hash of the first
  // ClientHello.
  void RestartTranscript();
  void DeriveEarlySecret();
  // DeriveHandshakeSecrets: from the (EC)DHE shared secret and the
  // transcript through ServerHello.
  void DeriveHandshakeSecrets(std::span<const uint8_t> SharedSecret);
  // DeriveApplicationSecrets: from the transcript through the server's
  // Finished.
  void DeriveApplicationSecrets();
  // UpdateClientTrafficSecret / UpdateServerTrafficSecret: the next
  // application traffic secret of that side becomes its write secret.
  void UpdateClientTrafficSecret();
  void UpdateServerTrafficSecret();

  // VerifyCertificateVerify: the server's signature over the transcript so
  // far, with a scheme of Offered (scheme indices of the client's
  // signature_algorithms), never PKCS#1 v1.5 or SHA-1.
  void VerifyCertificateVerify(const THandshakeMessage& Message, TAsymmetricKey* Key,
                               const std::vector<uint8_t>& Offered);
  // ParseCertificateRequest: keeps the context and the server's
  // signature_algorithms, which it must send.
  void ParseCertificateRequest(const THandshakeMessage& Message);
  const TBytes& CertificateRequestContext() const { return FCertificateRequestContext; }
  // WriteEmptyCertificate / WriteCertificate: the client's Certificate with
  // the request's context, without a certificate or with the DER one.
  TBytes WriteEmptyCertificate() const;
  TBytes WriteCertificate(const TBytes& Der) const;
  // WriteCertificateVerify: the client's signature over the transcript so
  // far, with the first scheme of the request that fits the key.
  TBytes WriteCertificateVerify(TAsymmetricKey& Key) override;
  void ProcessNewSessionTicket(const THandshakeMessage& Message, TTlsSessionParameters& Session);

  int32_t HashLength();
  // The HKDF steps give self-wiping buffers: everything they make is a
  // secret of the schedule.
  TSecureBytes HkdfExtract(std::span<const uint8_t> Salt, std::span<const uint8_t> Ikm);
  TSecureBytes HkdfExpand(std::span<const uint8_t> Prk, const TBytes& Info, int32_t Length);
  // HkdfExpandLabel: RFC 8446 section 7.1; an empty label, one over 249
  // characters or a context over 255 bytes raises 2.
  TSecureBytes HkdfExpandLabel(std::span<const uint8_t> Secret, const char* Label, const TBytes& Context,
                               int32_t Length);
  TSecureBytes DeriveSecret(std::span<const uint8_t> Secret, const char* Label, const TBytes& TranscriptHash);
  const TBytes& GetEmptyHash();

  void SetSecretEvent(const TTls13SecretEvent& Event) { FOnSecret = Event; }
  // Read-only views for the checks of the layer's own tests.
  const TSecureBytes& HandshakeSecret() const { return FHandshakeSecret; }
  const TSecureBytes& ClientHandshakeTrafficSecret() const { return FClientHandshakeTrafficSecret; }
  const TSecureBytes& ServerHandshakeTrafficSecret() const { return FServerHandshakeTrafficSecret; }
  const TSecureBytes& ClientWriteSecret() const { return FClientWriteSecret; }
  const TSecureBytes& ServerWriteSecret() const { return FServerWriteSecret; }
  const TSecureBytes& NextClientApplicationSecret() const { return FClientApplicationTrafficSecret; }
  const TSecureBytes& NextServerApplicationSecret() const { return FServerApplicationTrafficSecret; }
  const TSecureBytes& ExporterSecret() const { return FExporterSecret; }
  const TSecureBytes& ResumptionSecret() const { return FResumptionSecret; }

 private:
  TScHashAlgorithm SuiteHash();
  std::unique_ptr<THashAlgorithm> NewHash() { return TAlgorithmSupport::CreateHash(SuiteHash()); }
  TBytes FinishedData(std::span<const uint8_t> BaseKey);
  TBytes FinishedDataWithKey(std::span<const uint8_t> FinishedKey);
  // KeepClientFinishedKey: with post-handshake authentication offered, the
  // Finished key of the client's application traffic secret now in force
  // (RFC 8446 section 4.4: the base key after the handshake).
  void KeepClientFinishedKey();
  void Report(const char* Label, std::span<const uint8_t> Secret);

  TScHashAlgorithm FHash;
  TTls13SecretEvent FOnSecret;
  TBytes FEmptyHash;
  TSecureBytes FEarlySecret;
  TSecureBytes FHandshakeSecret;
  // The secrets of the keys DeriveKeys makes next; emptied once it did.
  TSecureBytes FClientWriteSecret, FServerWriteSecret;
  TSecureBytes FClientHandshakeTrafficSecret, FServerHandshakeTrafficSecret;
  // The NEXT application traffic secret of each side (see above).
  TSecureBytes FClientApplicationTrafficSecret, FServerApplicationTrafficSecret;
  TSecureBytes FExporterSecret, FResumptionSecret;
  TBytes FCertificateRequestContext;
  TSecureBytes FClientFinishedKey;
  std::vector<uint8_t> FRequestedSignatureSchemes;
};

}  // namespace jvo
