// TX509ChainValidator: judges the server's chain with the X.509 classes
// (ComputeServerCertificateStatus): a path is built from the server's
// certificate through the received ones (in any order) to the first
// certificate an anchor issued, and verified; the server's certificate is
// held to the host name, to the key use of the exchange and to the name
// constraints above it. The verdict carries the reason texts the check
// found. A self-issued server certificate that is no anchor gives
// {csOtherError, csUntrustedRoot} and a final verdict.
//
// The anchors are either the PEM certificates of a trust file (the file
// named by SSL_CERT_FILE, else the Debian bundle
// /etc/ssl/certs/ca-certificates.crt; a file that is not there holds none;
// one that is no regular file, is larger than kMaxX509Import or cannot be
// opened or read for another reason raises EScError naming it and what
// failed, before anything is read from it), or one CA certificate the
// caller owns (none: every chain gets csUntrustedRoot). Every certificate
// of the trust file is a full anchor, a CA's or not, a root or not.
//
// A trust file is read once per change: the process keeps the last one
// read, as DER bytes with a key of each certificate's subject name, and
// reads it again only when its path or its identity (device, inode, size,
// modification and change times) differs. Of its certificates only those
// whose subject may be the issuer or the subject of a received certificate
// are decoded, for the one check. Reading and decoding stop with EScError
// seConnectionTimeout at the context's deadline (the handshake's clock),
// which is looked at before each certificate. Checks that need a state of
// the file not yet kept while one of them reads it wait for that one read
// (each until its own deadline) rather than read the file too.
// The host name is the one given here, else the handshake's server name
// (which has no trailing dot, see TTlsClientOffer::ServerName). A
// certificate of the chain that does not parse raises EScError.
#pragma once

#include <string>

#include "tls/tls_options.h"

namespace jvo {

class TX509ChainValidator : public ITlsServerCertificateValidator {
 public:
  TX509ChainValidator(const String& HostName, std::string TrustFile);
  TX509ChainValidator(TScCertificate* CACertificate, TTlsCRLRequestEvent OnCRLRequest);
  TTlsServerCertificateVerdict Validate(const std::vector<TBytes>& Chain,
                                        const TTlsServerCertificateContext& Context) override;
  // DefaultTrustFile: SSL_CERT_FILE when set and not empty, else the bundle.
  static std::string DefaultTrustFile();

 private:
  String FHostName;
  std::string FTrustFile;
  bool FUseTrustFile = false;
  TScCertificate* FCACertificate = nullptr;
  TTlsCRLRequestEvent FOnCRLRequest;
};

}  // namespace jvo
