// The settings of a TLS client connection and the state of a resumable
// session:
//
// - TTlsProtocolVersions: class functions over protocol sets and the
//   (major, minor) wire versions of records and hellos.
// - TTlsCompression: the compression-method list of ClientHello and the
//   method a ServerHello chose.
// - TTlsClientOptions: what the caller fills before it opens a channel. The
//   channel owns the options object; the options do not own the objects they
//   point to (extension lists, session parameters, validator) except through
//   the shared pointer of the validator.
// - TTlsSessionParameters and TTlsNewSessionTicket: the session state that
//   makes a later handshake resumable; the master secret is wiped whenever it
//   is dropped.
// - ITlsServerCertificateValidator: how the server's certificate chain is
//   judged. The handshake hands it the chain as received (DER, end-entity
//   first) and the host name, and receives the server's public key and a
//   status set; the options' flags then decide which statuses are errors.
//
// None of these objects locks: they are filled before the channel opens and
// only read while it runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/bigint.h"
#include "crypto/secure_bytes.h"
#include "pki/asymmetric_key.h"
#include "pki/certificate_status.h"
#include "pki/sc_algorithms.h"
#include "pki/sc_error.h"
#include "rtl/method.h"

namespace jvo {

class TTlsHelloExtensions;
class TDistinguishedNameList;
class TScCertificate;
class TGeneralNames;
class TCertificateRevocationList;
enum TScServerKeyUse : uint8_t;

struct TTlsWireVersion {
  uint8_t Major = 3;
  uint8_t Minor = 0;
  bool operator==(const TTlsWireVersion&) const = default;
};

class TTlsProtocolVersions {
 public:
  TTlsProtocolVersions() = delete;
  static bool IsVersionEnabled(TTlsWireVersion Version, TScSSLProtocols Protocols);
  static TScSSLProtocol ToProtocol(TTlsWireVersion Version);
  static TScSSLProtocol GetMinProtocol(TScSSLProtocols Protocols);
  static TScSSLProtocol GetMaxProtocol(TScSSLProtocols Protocols);
  static TTlsWireVersion GetHelloVersion(TScSSLProtocols Protocols);
  static int VersionCode(TTlsWireVersion Version) { return Version.Major * 10 + Version.Minor; }
  static TTlsWireVersion WireVersionOf(TScSSLProtocol Protocol);
};

enum TTlsCompressionMode : uint8_t { tcNone = 0, tcAllowed = 1, tcRequired = 2 };

class TTlsCompression {
 public:
  TTlsCompression() = delete;
  // Decode: the method byte at Pos (0 -> tcNone, 1 -> tcRequired); a
  // position outside the bytes raises 2, any other byte 11.
  static TTlsCompressionMode Decode(const TBytes& Data, int32_t Pos);
  static TBytes Encode(TTlsCompressionMode Mode);
};

// TTlsServerCertificateVerdict: what a validator found out about the chain.
struct TTlsServerCertificateVerdict {
  // The end-entity certificate's public key (required).
  std::unique_ptr<TAsymmetricKey> PublicKey;
  TScCertificateStatusSet Status = 0;
  // Reasons: for a status of the set, a text more precise than the status's
  // own message (empty: none); the error raised for the status carries it.
  TScStatusReasons Reasons;
  // SelfIssued: the server's certificate is self-issued and no anchor; its
  // status is final (no validation event changes it).
  bool SelfIssued = false;
  // RsaPssKey: the key's certificate names RSASSA-PSS (RFC 4055), not
  // rsaEncryption: only the rsa_pss_pss_* schemes sign with it (RFC 8446
  // section 4.2.3).
  bool RsaPssKey = false;
};

// TTlsServerCertificateContext: what the handshake knows when it asks for
// the verdict: the name the client connected to (empty: no name check),
// what the key exchange does with the server's key, and the minimum key
// sizes of the CAs.
struct TTlsServerCertificateContext {
  String HostName;
  TScServerKeyUse KeyUse{};
  int32_t MinRsaKeySize = kDefaultMinRsaKeySize;
  int32_t MinEcKeySize = kDefaultMinEcKeySize;
  // Deadline: when the handshake's time runs out (the channel's clock);
  // the validator's own work (reading a trust file) ends there too.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

// ITlsServerCertificateValidator: judges the server's chain. Chain holds the
// certificates as received, server first (never empty). A chain it cannot
// read at all is an EScError of its own choosing.
class ITlsServerCertificateValidator {
 public:
  virtual ~ITlsServerCertificateValidator() = default;
  virtual TTlsServerCertificateVerdict Validate(const std::vector<TBytes>& Chain,
                                                const TTlsServerCertificateContext& Context) = 0;
};

// TTlsCRLRequestEvent: (sender certificate, distribution point names, reload,
// out list); see the certificate classes.
using TTlsCRLRequestEvent = TMethod<void(TObject*, const TGeneralNames*, bool, TCertificateRevocationList*&)>;

// TTlsServerCertificateValidationEvent: may change the status set after the
// check (sender, the chain, var status).
using TTlsServerCertificateValidationEvent =
    TMethod<void(TObject* Sender, const std::vector<TBytes>& Chain, TScCertificateStatusSet& Status)>;
// TTlsCheckServerCertificateEvent: whether the certificate is checked at all.
using TTlsCheckServerCertificateEvent = TMethod<void(bool& Check)>;
// TTlsCertificateRequestEvent: the server asks for a client certificate
// (the authorities it accepts, possibly none listed); the handler answers
// with the certificate to send and the private key that belongs to it, or
// leaves both null to send an empty certificate list. Neither is owned by
// the client; both must live until the handshake has ended.
using TTlsCertificateRequestEvent =
    TMethod<void(const TDistinguishedNameList& Authorities, TScCertificate*& Certificate, TAsymmetricKey*& PrivateKey)>;
// TTlsKeyLogEvent: a TLS 1.3 secret as it is derived, with its NSS key log
// label and the client random (for diagnostics with a protocol analyser;
// nothing sets it by default).
using TTlsKeyLogEvent =
    TMethod<void(const char* Label, const TBytes& ClientRandom, std::span<const uint8_t> Secret)>;

class TTlsNewSessionTicket {
 public:
  TTlsNewSessionTicket();
  ~TTlsNewSessionTicket();
  void Assign(const TTlsNewSessionTicket& Source);
  TBytes FTicket;
  uint32_t FLifetime = 0;
  uint32_t FAgeAdd = 0;
  TBytes FNonce;
  std::unique_ptr<TTlsHelloExtensions> FExtensions;
};

class TTlsSessionParameters {
 public:
  TTlsSessionParameters() = default;
  TTlsSessionParameters(const TTlsSessionParameters&) = delete;
  TTlsSessionParameters& operator=(const TTlsSessionParameters&) = delete;

  // SetResumable: false also wipes and empties the master secret and drops
  // the tickets; the session id stays.
  void SetResumable(bool Value);
  void SetSessionId(const TBytes& Value) { FSessionId = Value; }
  void SetMasterSecret(std::span<const uint8_t> Value) { FMasterSecret = TSecureBytes(Value.begin(), Value.end()); }
  void Assign(const TTlsSessionParameters& Source);
  // AddTicket: keeps a ticket the server sent, the newest MaxTickets only
  // (a resumption offers one; a server sends as many as it likes), and
  // counts it in FTicketsReceived.
  void AddTicket(std::unique_ptr<TTlsNewSessionTicket> Ticket);
  static constexpr size_t MaxTickets = 4;

  bool FIsResumable = false;
  uint8_t FCipherSuite = 0;
  // FExtendedMasterSecret: the session's master secret is the extended one
  // (RFC 7627); a resumption must agree.
  bool FExtendedMasterSecret = false;
  TTlsCompressionMode FCompression = tcNone;
  TBytes FSessionId;
  TSecureBytes FMasterSecret;
  TScSSLProtocol FProtocol = tpTls10;
  std::vector<std::unique_ptr<TTlsNewSessionTicket>> FTickets;
  // FTicketsReceived: the tickets received in this session, kept or not
  // (not copied by Assign).
  uint64_t FTicketsReceived = 0;
};

class TTlsClientOptions {
 public:
  TTlsClientOptions() = default;
  void SetCipherSuites(const std::vector<uint8_t>& Suites) { FCipherSuites = Suites; }
  // Assign: every field; the extension lists, the session parameters and
  // the validator are shared, not copied.
  void Assign(const TTlsClientOptions& Source) { *this = Source; }

  std::vector<uint8_t> FCipherSuites;
  TTlsCompressionMode FCompression = tcNone;
  TScSSLProtocols FProtocols = 0;
  TTlsServerCertificateValidationEvent FOnServerCertificateValidation;
  TTlsCheckServerCertificateEvent FOnCheckServerCertificate;
  TTlsCertificateRequestEvent FOnCertificateRequest;
  TTlsKeyLogEvent FOnKeyLog;
  // FCertificateValidator: the judge of the server's chain; none: the X.509
  // chain check with FCACertificate as the only anchor (without it the
  // status always holds csUntrustedRoot) and FOnCRLRequest for revocation.
  std::shared_ptr<ITlsServerCertificateValidator> FCertificateValidator;
  TScCertificate* FCACertificate = nullptr;  // not owned
  TTlsCRLRequestEvent FOnCRLRequest;
  // The smallest server and CA keys accepted, in bits: RSA and DSA, and EC.
  int32_t FMinRsaKeySize = kDefaultMinRsaKeySize;
  int32_t FMinEcKeySize = kDefaultMinEcKeySize;
  bool FIgnoreServerCertificateValidity = false;
  bool FIgnoreServerCertificateConstraints = false;
  bool FIgnoreServerCertificateInsecurity = false;
  bool FTrustServerCertificate = false;
  bool FDisableEmptyCbcRecord = false;
  // FOfferRenegotiationScsv: ClientHello lists TLS_EMPTY_RENEGOTIATION_INFO_SCSV
  // after the suites (RFC 5746), so that a server answers renegotiation_info.
  bool FOfferRenegotiationScsv = false;
  // FMinDHKeySize: the fewest bits of a DHE prime accepted (primes of more
  // than 10000 bits are always refused).
  int32_t FMinDHKeySize = 2048;
  // FAllowLegacyRenegotiationServer: a TLS 1.2 (or older) server that shows
  // no support for secure renegotiation (RFC 5746) is accepted.
  bool FAllowLegacyRenegotiationServer = false;
  // FTimeout: milliseconds the channel waits for the server, for the whole
  // handshake and for each read after it; 0 waits as long as the transport.
  int32_t FTimeout = 0;
  TTlsHelloExtensions* FClientHelloExtensions = nullptr;
  TTlsHelloExtensions* FServerHelloExtensions = nullptr;
  TTlsSessionParameters* FSessionParameters = nullptr;
};

// The finite-field Diffie-Hellman groups of RFC 7919 (index 0 = ffdhe2048 ..
// 4 = ffdhe8192), built on first use and constant afterwards; an index
// outside 0..4 raises EScError seInvalidInputArgs.
const TBigInteger& GetFfdheGroupPrime(int Index);
const TBigInteger& GetFfdheGenerator();

}  // namespace jvo
