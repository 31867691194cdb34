// TX509ChainValidator: judges the server's chain with the X.509 classes.
//
// The chain as received (end-entity first) is verified up to an anchor of
// the trust file (PEM certificates; the file named by SSL_CERT_FILE, else
// the Debian bundle /etc/ssl/certs/ca-certificates.crt): no anchor or an
// unreadable file gives csUntrustedRoot. The end-entity certificate must
// also match the host the client connected to (the handshake's server name,
// else the name given here); a mismatch gives csInvalidSubjectName. A
// certificate of the chain that does not parse raises EScError.
#pragma once

#include <string>

#include "tls/tls_options.h"

namespace jvo {

class TX509ChainValidator : public ITlsServerCertificateValidator {
 public:
  TX509ChainValidator(const String& HostName, std::string TrustFile);
  TTlsServerCertificateVerdict Validate(const std::vector<TBytes>& Chain, const String& HostName) override;
  // DefaultTrustFile: SSL_CERT_FILE when set and not empty, else the bundle.
  static std::string DefaultTrustFile();

 private:
  String FHostName;
  std::string FTrustFile;
};

}  // namespace jvo
