// TLeafKeyValidator: a stand-in server-certificate validator until the
// X.509 classes judge chains. It reads only the end-entity certificate's
// SubjectPublicKeyInfo (a minimal DER walk: Certificate -> tbsCertificate ->
// the seventh field, or the sixth without the [0] version) and reports the
// status csUntrustedRoot, since it checks no chain, no name and no date.
// Without TrustServerCertificate (or a validation event that drops the
// status) the handshake therefore refuses the server, which is the safe
// default.
#pragma once

#include "tls/tls_options.h"

namespace jvo {

class TLeafKeyValidator : public ITlsServerCertificateValidator {
 public:
  TTlsServerCertificateVerdict Validate(const std::vector<TBytes>& Chain, const String& HostName) override;
  // LeafPublicKeyInfo: the DER SubjectPublicKeyInfo of a certificate; a
  // malformed certificate raises EScError seInvalidMessage.
  static TBytes LeafPublicKeyInfo(const TBytes& Certificate);
};

}  // namespace jvo
