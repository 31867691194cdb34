#include "tls/x509_chain_validator.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "pki/key_formats.h"
#include "pki/sc_error.h"
#include "pki/x509_certificate.h"
#include "tls/leaf_key_validator.h"

namespace jvo {
namespace {

using TCertificates = std::vector<std::unique_ptr<TScCertificate>>;

// LoadTrustFile: every certificate of a PEM file; entries that do not parse
// are skipped (a system bundle may hold kinds this reader does not know).
TCertificates LoadTrustFile(const std::string& Path) {
  TCertificates out;
  std::ifstream in(Path, std::ios::binary);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t at = 0;
  for (;;) {
    const size_t b = all.find(kBegin, at);
    if (b == std::string::npos) break;
    const size_t e = all.find(kEnd, b + kBegin.size());
    if (e == std::string::npos) break;
    at = e + kEnd.size();
    try {
      auto c = std::make_unique<TScCertificate>();
      c->SetRawData(keys::Base64Decode(all.substr(b + kBegin.size(), e - b - kBegin.size())));
      out.push_back(std::move(c));
    } catch (const Exception&) {
    }
  }
  return out;
}

}  // namespace

TX509ChainValidator::TX509ChainValidator(const String& HostName, std::string TrustFile)
    : FHostName(HostName), FTrustFile(std::move(TrustFile)) {}

std::string TX509ChainValidator::DefaultTrustFile() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && *env != 0) return env;
  return "/etc/ssl/certs/ca-certificates.crt";
}

TTlsServerCertificateVerdict TX509ChainValidator::Validate(const std::vector<TBytes>& Chain, const String& HostName) {
  if (Chain.empty()) RaiseScError(sePeerCertificateNotReceived);
  // The key as the stand-in reads it; the status is this validator's.
  TTlsServerCertificateVerdict verdict = TLeafKeyValidator().Validate(Chain, HostName);
  verdict.Status = 0;
  TCertificates owned;
  TScCertificateList chain;
  for (const TBytes& der : Chain) {
    owned.push_back(std::make_unique<TScCertificate>());
    owned.back()->SetRawData(der);
    chain.push_back(owned.back().get());
  }
  const TCertificates anchors = LoadTrustFile(FTrustFile);
  TScCertificateList trusted;
  for (const auto& a : anchors) trusted.push_back(a.get());
  TScCertificateStatusSet status = 0;
  TScCertificateChain::VerifyChain(TTlsCRLRequestEvent(), chain, trusted, status);
  const String& host = HostName.empty() ? FHostName : HostName;
  if (!chain.front()->MatchHostName(host)) Include(status, csInvalidSubjectName);
  verdict.Status = status;
  return verdict;
}

}  // namespace jvo
