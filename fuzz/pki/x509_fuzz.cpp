// Reads arbitrary bytes as a certificate and as a revocation list and touches
// every field (and reads the name keys of the certificate's frame): names, extensions with their texts, the key, the signature
// checks, chain verification (also as a TLS server's chain), host names,
// revoked entries and the list's checks. Failures may only be jvo exceptions
// (EScError and the plain conversion errors); nothing may read outside the
// input or leak.
#include <cstddef>
#include <cstdint>

#include "foundation/stream.h"
#include "pki/x509_crl.h"
#include "pki/x509_server_check.h"

using namespace jvo;

namespace {

template <class F>
void Try(F f) {
  try {
    f();
  } catch (const Exception&) {
  }
}

void TouchExtensions(TCertificateExtensions* e) {
  for (int i = 0; i < e->GetCount(); ++i) {
    (void)e->GetItem(i)->ToString();
    delete e->GetItem(i)->Clone();
  }
}

void TouchCertificate(TScCertificate& c) {
  Try([&] { (void)c.GetIssuerName()->ToString(); });
  Try([&] { (void)c.GetSubjectName()->ToString(); });
  Try([&] { (void)c.GetIssuer(); });
  Try([&] { (void)c.GetSubject(); });
  Try([&] { (void)c.GetNotBefore(); });
  Try([&] { (void)c.GetNotAfter(); });
  Try([&] { (void)c.GetSerialNumber(); });
  Try([&] { (void)c.GetVersion(); });
  Try([&] { (void)c.GetSignatureAlgorithm(); });
  Try([&] { (void)c.GetSignature(); });
  Try([&] { TouchExtensions(c.GetExtensions()); });
  Try([&] { (void)c.GetSubjectKeyIdentifier(); });
  Try([&] { (void)c.GetKey(); });
  Try([&] { (void)c.GetFingerprintText(haSHA1); });
  Try([&] { (void)c.CheckSignature(&c); });
  Try([&] { (void)c.MatchHostName(u"a.example.com"); });
  Try([&] { (void)c.MatchHostName(u"10.0.0.1"); });
  Try([&] {
    TScCertificateStatusSet s = 0;
    TScCertificateChain::VerifyChain(TTlsCRLRequestEvent(), {&c}, {&c}, s);
    TScCertificateChain::VerifyChain(TTlsCRLRequestEvent(), {&c, &c}, {}, s);
  });
  Try([&] {
    TScServerCheck check;
    check.Trusted = {&c};
    check.HostName = u"a.example.com";
    (void)ComputeServerCertificateStatus({&c, &c}, check);
    CheckServerKeySize(*c.GetKey(), kDefaultMinRsaKeySize, kDefaultMinEcKeySize);
  });
  Try([&] {
    TBytesStream out;
    c.ExportTo(out, 1);
    out.SetPosition(0);
    TScCertificate again;
    again.ImportFrom(out);
    if (!again.Equals(&c)) __builtin_trap();
  });
}

void TouchList(TCertificateRevocationList& l, TScCertificate* issuer) {
  Try([&] { (void)l.GetVersion(); });
  Try([&] { (void)l.GetIssuer(); });
  Try([&] { (void)l.GetThisUpdate(); });
  Try([&] { (void)l.GetNextUpdate(); });
  Try([&] { (void)l.GetSignature(); });
  Try([&] { TouchExtensions(l.GetExtensions()); });
  Try([&] {
    TRevokedCertificateList* r = l.GetRevokedCertificates();
    for (int i = 0; i < r->GetCount(); ++i) {
      (void)r->GetItem(i)->SerialNumber();
      TouchExtensions(&r->GetItem(i)->Extensions());
    }
  });
  Try([&] { (void)l.IsDeltaFor(&l); });
  if (issuer == nullptr) return;
  Try([&] {
    TScCertificateStatusSet s = 0;
    l.Verify(issuer, s);
  });
  Try([&] {
    TScCRLReason reason;
    (void)l.IsRevoked(issuer, reason);
  });
  Try([&] {
    TDistributionPoint p;
    (void)l.CheckIssuer(issuer, &p);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TBytes bytes(data, data + size);
  // The name keys are read from the raw frame, before any parse (as the
  // TLS check reads them from the server's certificates).
  uint64_t issuerKey = 0, subjectKey = 0;
  (void)CertificateNameKeys(bytes.data(), bytes.size(), issuerKey, subjectKey);
  TScCertificate cert;
  bool haveCert = false;
  Try([&] {
    TBytesStream s(bytes);
    cert.ImportFrom(s);
    haveCert = true;
  });
  if (haveCert) TouchCertificate(cert);
  // A certificate that parses has a frame the keys are read from, and its
  // two names keyed alike when they are equal.
  if (haveCert) {
    Try([&] {
      const TBytes der = cert.GetRawData();
      if (!CertificateNameKeys(der.data(), der.size(), issuerKey, subjectKey)) __builtin_trap();
      if (cert.GetIssuerName()->Equals(cert.GetSubjectName()) && issuerKey != subjectKey) __builtin_trap();
    });
  }
  TCertificateRevocationList list;
  bool haveList = false;
  Try([&] {
    list.ImportFromBytes(bytes);
    haveList = true;
  });
  if (haveList) TouchList(list, haveCert ? &cert : nullptr);
  return 0;
}
