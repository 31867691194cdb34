// TLeafKeyValidator: reads the server's public key and judges nothing. It
// reads only the end-entity certificate's SubjectPublicKeyInfo (a minimal
// DER walk: Certificate -> tbsCertificate -> the seventh field, or the
// sixth without the [0] version) and reports the status csUntrustedRoot,
// since it checks no chain, no name and no date. The chain validator takes
// the key from it.
#pragma once

#include "tls/tls_options.h"

namespace jvo {

class TLeafKeyValidator : public ITlsServerCertificateValidator {
 public:
  TTlsServerCertificateVerdict Validate(const std::vector<TBytes>& Chain,
                                        const TTlsServerCertificateContext& Context) override;
  // LeafPublicKeyInfo: the DER SubjectPublicKeyInfo of a certificate; a
  // malformed certificate raises EScError seInvalidMessage.
  static TBytes LeafPublicKeyInfo(const TBytes& Certificate);
};

}  // namespace jvo
