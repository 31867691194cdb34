// The check of a TLS server's certificate list, end to end: the received
// certificates are put in chain order, the chain is verified up to the
// caller's trust anchors (TScCertificateChain::VerifyChain, with the
// revocation event), and the end certificate is held to the host name, to
// the purpose the key exchange gives its key, and to the name constraints of
// the CAs above it. Everything found is a status; nothing raises for a
// certificate that fails a check.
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
// makes the signatures it gave insecure (csInsecureSignature). The end
// certificate's key is checked by CheckServerKeySize, which raises.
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

// OrderServerChain: the chain made from the received list (server first):
// the first certificate, unless it is self-issued (then the chain is
// empty); then, as long as one is found among the received certificates
// not yet placed, the first whose subject is the last one's issuer. A
// self-issued one found ends the chain without being added (the anchors
// stand for it); a missing issuer ends it too.
TScCertificateList OrderServerChain(const TScCertificateList& Received);

// ComputeServerCertificateStatus: the statuses of the received list (see the
// top of the file). A self-issued server certificate gives {csOtherError,
// csUntrustedRoot} and nothing else, unless it is one of the anchors itself
// (same DER): then it is checked as the whole chain. Ordered, when given,
// receives the chain that was verified.
TScCertificateStatusSet ComputeServerCertificateStatus(const TScCertificateList& Received, const TScServerCheck& Check,
                                                       TScCertificateList* Ordered = nullptr);

// KeyBelowMinimum: whether an RSA, DSA or EC key is smaller than the minimum
// of its kind.
bool KeyBelowMinimum(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize);
// CheckServerKeySize: EScError seErrorPublicKeyLength, naming the sizes,
// when the server's key is below the minimum of its kind.
void CheckServerKeySize(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize);

}  // namespace jvo
