// TLeafKeyValidator: reads the server's public key and judges nothing. It
// reads only the end-entity certificate's SubjectPublicKeyInfo (a minimal
// walk: Certificate -> tbsCertificate -> the seventh field, or the sixth
// without the [0] version, over the length forms the certificate reader
// takes, an indefinite one included) and reports the status csUntrustedRoot,
// since it checks no chain, no name and no date. The chain validator takes
// the key from it.
#pragma once

#include "tls/tls_options.h"

namespace jvo {

class TLeafKeyValidator : public ITlsServerCertificateValidator {
 public:
  TTlsServerCertificateVerdict Validate(const std::vector<TBytes>& Chain,
                                        const TTlsServerCertificateContext& Context) override;
  // LeafPublicKeyInfo: the SubjectPublicKeyInfo element of a certificate,
  // as its bytes stand; a malformed certificate raises EScError
  // seInvalidMessage.
  static TBytes LeafPublicKeyInfo(const TBytes& Certificate);
};

}  // namespace jvo
