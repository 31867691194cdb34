#include "tls/x509_chain_validator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "foundation/file_io.h"
#include "pki/key_formats.h"
#include "pki/sc_error.h"
#include "pki/x509_certificate.h"
#include "pki/x509_server_check.h"
#include "tls/leaf_key_validator.h"

namespace jvo {
namespace {

using TCertificates = std::vector<std::unique_ptr<TScCertificate>>;

// ErrnoText: the system's message for an errno value.
String ErrnoText(int Code) {
  char buf[256];
  return Utf8ToString(strerror_r(Code, buf, sizeof buf));  // the GNU form: the text, in buf or not
}

// ReadTrustFile: the bytes of the trust file, read as the certificate
// import reads a file: a regular file of at most kMaxX509Import bytes. It is
// opened without waiting (a FIFO opened for reading would wait for a
// writer), and a device (/dev/zero, /dev/urandom), a pipe, a folder or a
// larger file is refused at once, before a byte is read, so that the read
// ends in a moment whatever the file names. A file that is not there holds
// no certificate (nothing is trusted). Any other failure (no descriptor
// left, no permission to read it) fails the check with what failed, never
// with an empty store's "not trusted".
TBytes ReadTrustFile(const std::string& Path) {
  TBytes bytes;
  const String name = Utf8ToString(Path);
  const int fd = OpenFileCloexec(Path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return bytes;
    throw EScError(u"Cannot open the trust file \"" + name + u"\": " + ErrnoText(code));
  }
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    throw EScError(u"Cannot read the trust file \"" + name + u"\": " + ErrnoText(code));
  }
  if (!S_ISREG(st.st_mode)) throw EScError(u"The trust file \"" + name + u"\" is not a regular file");
  const auto tooLarge = [&] {
    return EScError(u"The trust file \"" + name + u"\" is larger than " + IntToStr(int64_t(kMaxX509Import)) +
                    u" bytes");
  };
  if (st.st_size > kMaxX509Import) throw tooLarge();
  // The size may have changed since: the read stops one byte past the cap.
  if (!ReadUpTo(fd, size_t(kMaxX509Import) + 1, bytes)) {
    const int code = errno;
    throw EScError(u"Cannot read the trust file \"" + name + u"\": " + ErrnoText(code));
  }
  if (bytes.size() > size_t(kMaxX509Import)) throw tooLarge();
  return bytes;
}

// LoadTrustFile: every certificate of a PEM trust file (ReadTrustFile);
// entries that do not parse are skipped (a system bundle may hold kinds
// this reader does not know).
TCertificates LoadTrustFile(const std::string& Path) {
  TCertificates out;
  const TBytes bytes = ReadTrustFile(Path);
  const std::string all(bytes.begin(), bytes.end());
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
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
    : FHostName(HostName), FTrustFile(std::move(TrustFile)), FUseTrustFile(true) {}

TX509ChainValidator::TX509ChainValidator(TScCertificate* CACertificate, TTlsCRLRequestEvent OnCRLRequest)
    : FCACertificate(CACertificate), FOnCRLRequest(OnCRLRequest) {}

std::string TX509ChainValidator::DefaultTrustFile() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && *env != 0) return env;
  return "/etc/ssl/certs/ca-certificates.crt";
}

TTlsServerCertificateVerdict TX509ChainValidator::Validate(const std::vector<TBytes>& Chain,
                                                           const TTlsServerCertificateContext& Context) {
  if (Chain.empty()) RaiseScError(sePeerCertificateNotReceived);
  // The key as the key-info reader reads it; the status is this validator's.
  TTlsServerCertificateVerdict verdict = TLeafKeyValidator().Validate(Chain, Context);
  verdict.Status = 0;
  TCertificates owned;
  TScCertificateList received;
  for (const TBytes& der : Chain) {
    if (received.size() == kMaxServerChainLength) break;
    owned.push_back(std::make_unique<TScCertificate>());
    owned.back()->SetRawData(der);
    received.push_back(owned.back().get());
  }
  TCertificates anchors;
  TScServerCheck check;
  if (FUseTrustFile) {
    anchors = LoadTrustFile(FTrustFile);
    for (const auto& a : anchors) check.Trusted.push_back(a.get());
  } else if (FCACertificate != nullptr) {
    check.Trusted.push_back(FCACertificate);
  }
  // The name the caller connected to, as given (a trailing dot kept: the
  // server_name sent carries none, RFC 6066 section 3).
  check.HostName = FHostName.empty() ? Context.HostName : FHostName;
  check.KeyUse = Context.KeyUse;
  check.MinRsaKeySize = Context.MinRsaKeySize;
  check.MinEcKeySize = Context.MinEcKeySize;
  check.OnCRLRequest = FOnCRLRequest;
  // Only the first certificates were read: a path that needed a later one
  // is refused, and the texts name the cap.
  check.Sent = Chain.size();
  TScCertificateList ordered;
  verdict.Status = ComputeServerCertificateStatus(received, check, &ordered, &verdict.Reasons);
  verdict.SelfIssued = ordered.empty();
  return verdict;
}

}  // namespace jvo
