// The check of a TLS server's certificate list, end to end: a path is built
// from the server's certificate up to the caller's trust anchors, the path is
// verified (TScCertificateChain::VerifyChain, with the revocation event), and
// the end certificate is held to the host name, to the purpose the key
// exchange gives its key, and to the name constraints of the CAs above it.
// Everything found is a status; nothing raises for a certificate that fails
// a check.
//
// Path building (RFC 4158, as OpenSSL does it): from the server's
// certificate, the issuers of each certificate are looked for among the
// anchors and among the received certificates not yet on the path. An
// issuer is a certificate whose subject name equals the issuer name and
// whose subject key identifier, when both sides carry one, equals the
// authority key identifier; an anchor must also verify the signature.
// Each is tested as a whole link: the signature verifies, the issuer is
// valid at the verification time, and it may issue (basic constraints with
// cA and a path length that allows the CAs below, keyCertSign when it has
// a keyUsage). Candidates are tried anchors first, then in the order
// received. A path ends at an anchor, or at a certificate that is an anchor
// itself; a path whose links all passed is then checked whole (below), and
// the first one that passes is the answer. A path that fails any test or
// check is dropped and the search backs up to the next candidate. The
// search runs through the links that passed their tests first; only when
// no path passes does it go on, with the steps left, through the others
// too, to see how far the failing paths go: the one that went furthest is
// the one reported, the path whose passing links, counted from the
// server's certificate, reach higher, then one that reached an anchor,
// then the longer one (csUntrustedRoot for a path that reached no anchor).
// So a valid cross-sign that leads to no anchor is reported before an
// expired one that does, as OpenSSL reports it.
// Received self-issued certificates that are no anchor end a branch (the
// anchors stand for roots); received certificates off the path, in any
// order, are ignored. A candidate with the subject name and the key of a
// certificate already on the path would close a loop (RFC 4158 5.2) and is
// passed over. The work is bounded: at most kMaxServerChainLength received
// certificates are looked at, a path holds at most that many, and one
// search spends at most kMaxPathSearchSteps steps (a candidate test is one
// step, at most one signature check; the whole check of a path is one step
// per certificate on it) and at most kMaxPathSearchWork of signature work,
// each check priced by the issuer's key (a pair checked once is known
// after), and at most kMaxPathSearchNameChecks name-constraint comparisons
// (each CA and certificate pair judged once, priced by its names times the
// CA's constraints), then reports what it found. The keys themselves are bounded
// where they are read (TAsymmetricKey::SetKeyReady). When a bound ended
// the search, or the server sent more certificates than are looked at, and
// no path passed, the reasons of the statuses reported name the bound.
//
// Purpose (RFC 5280 4.2.1.3 and 4.2.1.12): a keyUsage of the end
// certificate must allow what the key exchange does with the key
// (digitalSignature for a signed (EC)DHE exchange or TLS 1.3,
// keyEncipherment for RSA key transport); an extendedKeyUsage, critical or
// not, of any certificate of the path, the anchor too, must list
// serverAuth (anyExtendedKeyUsage alone does not, as for OpenSSL). Either
// failure is csInvalidKeyUsage, with a reason that names the extension
// (and for the extended key usage the certificate) that failed.
//
// Key sizes: the keys of the CA certificates of the path, received or the
// anchor (as OpenSSL at security level 2 checks the trusted one too), are
// held to the same minimums as the server's own key; a smaller one
// makes the signatures it gave insecure (csInsecureSignature, with a reason
// that names the key). The end certificate's key is checked by
// CheckServerKeySize, which raises.
#pragma once

#include "pki/x509_certificate.h"

namespace jvo {

// The most received certificates looked at when the chain is ordered.
constexpr size_t kMaxServerChainLength = 32;

enum TScServerKeyUse : uint8_t {
  skSignature = 0,     // the key signs the handshake
  skKeyTransport = 1,  // the client encrypts the premaster secret with it
};

struct TScServerCheck {
  TScCertificateList Trusted;  // the anchors; empty: csUntrustedRoot
  String HostName;             // empty: no host-name check
  TScServerKeyUse KeyUse = skSignature;
  int32_t MinRsaKeySize = kDefaultMinRsaKeySize;
  int32_t MinEcKeySize = kDefaultMinEcKeySize;
  TTlsCRLRequestEvent OnCRLRequest;
  TDateTime Time = 0;  // the verification time (UTC); 0: now (NowUTC)
  // Sent: how many certificates the server sent, when the list given is
  // only the first of them (0: the list is all).
  size_t Sent = 0;
};

// The most steps of one path search (candidate tests, and one per
// certificate of the paths checked whole).
constexpr int kMaxPathSearchSteps = 16 * static_cast<int>(kMaxServerChainLength);
// The most signature work of one path search, in checks with a 2048-bit RSA
// key (see CheckCost in the .cpp): a key of a larger size or exponent, or
// of DSA or EC, costs as many as its arithmetic is heavier. A search that
// meets costly keys stops after fewer checks.
constexpr int64_t kMaxPathSearchWork = 2048;
// The most name-constraint comparisons of one path search (names times
// constraints of each CA and certificate pair, each pair judged once):
// four times the most one pair may cost.
constexpr int64_t kMaxPathSearchNameChecks = 4 * (int64_t(1) << 20);

// CertificateStatusCode: the error code of a status (csOtherError 163 ..
// csInvalidSignature 170).
TScErrorCode CertificateStatusCode(TScCertificateStatus Status);

// ComputeServerCertificateStatus: the statuses of the received list (see the
// top of the file). A self-issued server certificate gives {csOtherError,
// csUntrustedRoot} and nothing else, unless it is one of the anchors itself
// (same DER): then it is checked as the whole chain; so is any server
// certificate that is an anchor itself. Ordered, when given, receives the
// received certificates of the path that was verified (server first, the
// anchor not included). Reasons, when given, receives the texts of the
// statuses whose cause is known more precisely (name constraints, a CA key
// too small, the host name that did not match, more certificates than are
// looked at).
TScCertificateStatusSet ComputeServerCertificateStatus(const TScCertificateList& Received, const TScServerCheck& Check,
                                                       TScCertificateList* Ordered = nullptr,
                                                       TScStatusReasons* Reasons = nullptr);

// ServerChainCapReason: the text of csUntrustedRoot when the server sent
// Sent certificates, more than kMaxServerChainLength, and no path was found
// among the first ones.
String ServerChainCapReason(size_t Sent);

// KeyBelowMinimum: whether an RSA, DSA or EC key is smaller than the minimum
// of its kind.
bool KeyBelowMinimum(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize);
// CheckServerKeySize: EScError seErrorPublicKeyLength, naming the sizes,
// when the server's key is below the minimum of its kind.
void CheckServerKeySize(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize);

}  // namespace jvo
