// The check of a TLS server's certificate list, end to end: a path is built
// from the server's certificate up to the caller's trust anchors, the path is
// verified (TScCertificateChain::VerifyChain, with the revocation event), and
// the end certificate is held to the host name, to the purpose the key
// exchange gives its key, and to the name constraints of the CAs above it.
// Everything found is a status; nothing raises for a certificate that fails
// a check.
//
// Path building (RFC 4158, as OpenSSL does it): from the server's
// certificate, the issuer of each certificate is looked for first among the
// anchors (subject name equal to the issuer name, and the anchor's key
// verifies the signature), then among the received certificates not yet on
// the path (those whose signature verifies first, then those that only
// carry the name). The path stops at the first certificate issued by an
// anchor, so a cross-signed copy of a trusted root, or the root itself, sent
// after the intermediate is never needed; received certificates off the
// path, in any order, are ignored. A dead end goes back and tries the next
// candidate. Received self-issued certificates that are no anchor end a
// branch (the anchors stand for roots). The work is bounded: at most
// kMaxServerChainLength received certificates are looked at, a path holds at
// most that many, and one search makes at most kMaxPathSearchSteps
// candidate tests (each at most one signature check). When no path reaches
// an anchor, the first path tried is the one judged (csUntrustedRoot).
//
// Purpose (RFC 5280 4.2.1.3 and 4.2.1.12): a keyUsage of the end
// certificate must allow what the key exchange does with the key
// (digitalSignature for a signed (EC)DHE exchange or TLS 1.3,
// keyEncipherment for RSA key transport); an extendedKeyUsage, critical or
// not, of any certificate of the chain must list serverAuth. Either
// failure is csInvalidKeyUsage.
//
// Key sizes: the keys of the CA certificates received (not the anchor's)
// are held to the same minimums as the server's own key; a smaller one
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
  TDateTime Time = 0;  // the verification time; 0: now
};

// The most candidate tests of one path search.
constexpr int kMaxPathSearchSteps = 2 * static_cast<int>(kMaxServerChainLength);

// ComputeServerCertificateStatus: the statuses of the received list (see the
// top of the file). A self-issued server certificate gives {csOtherError,
// csUntrustedRoot} and nothing else, unless it is one of the anchors itself
// (same DER): then it is checked as the whole chain; so is any server
// certificate that is an anchor itself. Ordered, when given, receives the
// received certificates of the path that was verified (server first, the
// anchor not included). Reasons, when given, receives the texts of the
// statuses whose cause is known more precisely (name constraints, a CA key
// too small, the host name that did not match).
TScCertificateStatusSet ComputeServerCertificateStatus(const TScCertificateList& Received, const TScServerCheck& Check,
                                                       TScCertificateList* Ordered = nullptr,
                                                       TScStatusReasons* Reasons = nullptr);

// KeyBelowMinimum: whether an RSA, DSA or EC key is smaller than the minimum
// of its kind.
bool KeyBelowMinimum(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize);
// CheckServerKeySize: EScError seErrorPublicKeyLength, naming the sizes,
// when the server's key is below the minimum of its kind.
void CheckServerKeySize(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize);

}  // namespace jvo
