#include "tls/leaf_key_validator.h"

#include <algorithm>

#include "foundation/stream.h"
#include "pki/asn1.h"

namespace jvo {

namespace {

// TDerCursor: walks the elements inside [Pos, End) of a byte array, in
// the length forms the certificate reader takes: short, long (of any
// size up to four bytes) and, on a constructed element, indefinite.
struct TDerCursor {
  const TBytes& Data;
  size_t Pos;
  size_t End;

  // Next: the tag, the content range and the whole element's start of the
  // element at Pos; Pos moves past it (past the end-of-contents of an
  // indefinite length, which ends the content range).
  uint8_t Next(size_t& ContentStart, size_t& ContentEnd, size_t& ElementStart, int Depth = 0) {
    ElementStart = Pos;
    if (End - Pos < 2) RaiseScError(seInvalidMessage);
    const uint8_t tag = Data[Pos];
    size_t length = Data[Pos + 1];
    size_t p = Pos + 2;
    if (length == 0x80) {
      // Indefinite: the elements inside, up to the end-of-contents 00 00.
      if ((tag & 0x20) == 0 || Depth >= kMaxAsn1Depth) RaiseScError(seInvalidMessage);
      TDerCursor inner{Data, p, End};
      while (!(End - inner.Pos >= 2 && Data[inner.Pos] == 0 && Data[inner.Pos + 1] == 0)) {
        size_t cs, ce, es;
        inner.Next(cs, ce, es, Depth + 1);
      }
      ContentStart = p;
      ContentEnd = inner.Pos;
      Pos = inner.Pos + 2;
      return tag;
    }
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
  return TBytes(Certificate.begin() + static_cast<std::ptrdiff_t>(es),
                Certificate.begin() + static_cast<std::ptrdiff_t>(tbs.Pos));
}

namespace {

// RsaPssAsRsaEncryption: a SubjectPublicKeyInfo of the RSASSA-PSS algorithm
// (RFC 4055) rewritten as an rsaEncryption one with the same RSAPublicKey,
// so that the key reader takes it; any other key info unchanged.
TBytes RsaPssAsRsaEncryption(const TBytes& Info) {
  static const uint8_t kPssOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
  size_t cs, ce, es;
  TDerCursor top{Info, 0, Info.size()};
  if (top.Next(cs, ce, es) != 0x30) return Info;
  TDerCursor inner{Info, cs, ce};
  size_t as, ae, aes;
  if (inner.Next(as, ae, aes) != 0x30) return Info;
  if (ae - as < sizeof(kPssOid) || !std::equal(kPssOid, kPssOid + sizeof(kPssOid), Info.begin() + static_cast<std::ptrdiff_t>(as)))
    return Info;
  size_t bs, be, bes;
  if (inner.Next(bs, be, bes) != 0x03) return Info;
  static const uint8_t kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                          0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  TBytes body(kRsaAlgorithm, kRsaAlgorithm + sizeof(kRsaAlgorithm));
  body.insert(body.end(), Info.begin() + static_cast<std::ptrdiff_t>(bes), Info.begin() + static_cast<std::ptrdiff_t>(be));
  TBytes out{0x30};
  if (body.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(body.size()));
  } else if (body.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(body.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

TTlsServerCertificateVerdict TLeafKeyValidator::Validate(const std::vector<TBytes>& Chain,
                                                         const TTlsServerCertificateContext&) {
  if (Chain.empty()) RaiseScError(sePeerCertificateNotReceived);
  TTlsServerCertificateVerdict verdict;
  verdict.PublicKey = std::make_unique<TAsymmetricKey>();
  const TBytes original = LeafPublicKeyInfo(Chain.front());
  const TBytes info = RsaPssAsRsaEncryption(original);
  verdict.RsaPssKey = info != original;
  // RSA and DSA through the key-info reader; elliptic-curve keys through
  // the general import, which recognises their SubjectPublicKeyInfo.
  try {
    TKeyHelper::ImportDER(*verdict.PublicKey, info, 2, aaRSA, true);
  } catch (const EScError& e) {
    if (e.ErrorCode() == seErrorPublicKeyLength) throw;  // read, and refused for its size
    TBytesStream stream(info);
    verdict.PublicKey->ImportFrom(stream);
  }
  verdict.Status = StatusBit(csUntrustedRoot);
  return verdict;
}

}  // namespace jvo
