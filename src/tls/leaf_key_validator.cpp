#include "tls/leaf_key_validator.h"

#include "foundation/stream.h"

namespace jvo {

namespace {

// TDerCursor: walks DER elements inside [Pos, End) of a byte array.
struct TDerCursor {
  const TBytes& Data;
  size_t Pos;
  size_t End;

  // Next: the tag, the content range and the whole element's range of the
  // element at Pos; Pos moves past it.
  uint8_t Next(size_t& ContentStart, size_t& ContentEnd, size_t& ElementStart) {
    ElementStart = Pos;
    if (End - Pos < 2) RaiseScError(seInvalidMessage);
    const uint8_t tag = Data[Pos];
    size_t length = Data[Pos + 1];
    size_t p = Pos + 2;
    if (length & 0x80) {
      const size_t n = length & 0x7F;
      if (n == 0 || n > 4 || End - p < n) RaiseScError(seInvalidMessage);
      length = 0;
      for (size_t i = 0; i < n; ++i) length = (length << 8) | Data[p + i];
      p += n;
    }
    if (length > End - p) RaiseScError(seInvalidMessage);
    ContentStart = p;
    ContentEnd = p + length;
    Pos = ContentEnd;
    return tag;
  }
};

}  // namespace

TBytes TLeafKeyValidator::LeafPublicKeyInfo(const TBytes& Certificate) {
  size_t cs, ce, es;
  TDerCursor top{Certificate, 0, Certificate.size()};
  if (top.Next(cs, ce, es) != 0x30) RaiseScError(seInvalidMessage);
  TDerCursor cert{Certificate, cs, ce};
  if (cert.Next(cs, ce, es) != 0x30) RaiseScError(seInvalidMessage);
  TDerCursor tbs{Certificate, cs, ce};
  uint8_t tag = tbs.Next(cs, ce, es);
  if (tag == 0xA0) tag = tbs.Next(cs, ce, es);  // the version, then the serial number
  // signature, issuer, validity, subject, subjectPublicKeyInfo
  for (int i = 0; i < 5; ++i) tag = tbs.Next(cs, ce, es);
  if (tag != 0x30) RaiseScError(seInvalidMessage);
  return TBytes(Certificate.begin() + static_cast<std::ptrdiff_t>(es), Certificate.begin() + static_cast<std::ptrdiff_t>(ce));
}

TTlsServerCertificateVerdict TLeafKeyValidator::Validate(const std::vector<TBytes>& Chain, const String&) {
  if (Chain.empty()) RaiseScError(sePeerCertificateNotReceived);
  TTlsServerCertificateVerdict verdict;
  verdict.PublicKey = std::make_unique<TAsymmetricKey>();
  const TBytes info = LeafPublicKeyInfo(Chain.front());
  // RSA and DSA through the key-info reader; elliptic-curve keys through
  // the general import, which recognises their SubjectPublicKeyInfo.
  try {
    TKeyHelper::ImportDER(*verdict.PublicKey, info, 2, aaRSA, true);
  } catch (const EScError&) {
    TBytesStream stream(info);
    verdict.PublicKey->ImportFrom(stream);
  }
  verdict.Status = StatusBit(csUntrustedRoot);
  return verdict;
}

}  // namespace jvo
