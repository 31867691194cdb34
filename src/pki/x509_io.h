// Internal helpers shared by the certificate and revocation-list code: whole
// reads with the import cap, PEM armour, and signature checks that turn a
// value the key cannot check into a false result, and the parts decoded on
// first use.
#pragma once

#include <memory>

#include "foundation/stream.h"
#include "pki/asymmetric_key.h"
#include "rtl/sync.h"

namespace jvo {
class TScCertificate;
}

namespace jvo::x509 {

TBytes ReadRest(TStream& Stream, TScErrorCode Code);
TBytes ReadFile(const String& FileName, TScErrorCode Code);
void WriteFile(const String& FileName, const TBytes& Data);
// PemOrDer: the Base64-decoded body of the first label found, else Data.
TBytes PemOrDer(const TBytes& Data, const char* const* Labels, size_t LabelCount);
void WritePem(TStream& Stream, const TBytes& Der, StringView Label);
// DerElement: the DER element of Tag around Content (definite, minimal
// length).
TBytes DerElement(uint8_t Tag, const TBytes& Content);
// IsOneDerElement: Data is exactly one element with a definite, minimal
// length (no bytes after it).
bool IsOneDerElement(const TBytes& Data);
// WriteDerOrPem: Format 1 writes PEM under Label, any other the DER bytes.
void WriteDerOrPem(TStream& Stream, const TBytes& Der, int Format, StringView Label);
bool VerifyQuietly(TAsymmetricKey& Key, const TBytes& Data, const TBytes& Signature, TScHashAlgorithm Hash,
                   TScPaddingScheme Padding);

// TDerReaderOf: the elements inside [Pos, End) of Data (a byte array, or
// a pointer to bytes: TDerReader, TDerSpanReader), DER lengths only
// (definite, minimal, below 2^32), low tag numbers only.
template <class TData>
struct TDerReaderOf {
  TData Data;
  size_t Pos;
  size_t End;

  bool AtEnd() const { return Pos >= End; }

  bool Next(uint8_t& Tag, size_t& ContentStart, size_t& ContentEnd, size_t& ElementStart) {
    ElementStart = Pos;
    if (End - Pos < 2) return false;
    Tag = Data[Pos];
    if ((Tag & 0x1F) == 0x1F) return false;  // no high tag numbers here
    size_t length = Data[Pos + 1];
    size_t p = Pos + 2;
    if (length & 0x80) {
      const size_t n = length & 0x7F;
      if (n == 0 || n > 4 || End - p < n || Data[p] == 0) return false;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = length << 8 | Data[p + i];
      if (length < 0x80) return false;
      p += n;
    }
    if (length > End - p) return false;
    ContentStart = p;
    ContentEnd = p + length;
    Pos = ContentEnd;
    return true;
  }
  bool Next(uint8_t& Tag, size_t& ContentStart, size_t& ContentEnd) {
    size_t elementStart = 0;
    return Next(Tag, ContentStart, ContentEnd, elementStart);
  }
};
using TDerReader = TDerReaderOf<const TBytes&>;
using TDerSpanReader = TDerReaderOf<const uint8_t*>;

// kMaxCertificateNames: the most names a certificate's subject or issuer
// alternative names may hold; a list past it fails the certificate before
// any of it is decoded.
constexpr size_t kMaxCertificateNames = 4096;
// CheckNameCount: raises seWrongCertContext, naming the extension and the
// bound, when the GeneralNames value Value (DER) of the extension Oid holds
// more names than kMaxCertificateNames; a malformed value is left to its
// decoder.
void CheckNameCount(StringView Oid, const TBytes& Value);

// kMaxNameChecks: the most comparisons one CA's name constraints may cost
// on one certificate below it, its names times the constraints (OpenSSL
// bounds the same product, NAME_CHECK_MAX): a certificate past it is not
// judged, and fails.
constexpr int64_t kMaxNameChecks = int64_t(1) << 20;

enum TNameCheck : uint8_t {
  ncAllowed,     // every name lies inside the constraints
  ncOutside,     // a name lies outside them (or the value is malformed)
  ncTooMany,     // names times constraints above kMaxNameChecks
  ncOverBudget,  // above the work the caller still allows
  // A name of a form that is not compared, under a CA that constrains
  // that form.
  ncRegisteredIdConstrained,
  ncOtherNameConstrained,
  ncX400Constrained,
  ncEdiPartyConstrained,
  // A name that cannot be read in the form the constraints compare (a
  // directory name holding a value OpenSSL does not read, a URI without a
  // host, a mailbox without '@', a subject's e-mail address that is no
  // IA5String, a common name that is no string or holds a NUL before its
  // end), or that a base of its form cannot be compared with (a NUL in a
  // local part compared, an IP address or network of another length).
  ncUnreadable,
};

// CheckNameConstraints: whether the names of Subject lie inside the
// nameConstraints extension value Value (DER) of a CA above it. The subject
// name is judged unless it is empty; IsEndCertificate adds the common names
// a host-name match would use when there is no DNS entry. Cost receives the
// comparisons it takes (names times constraints), paid only when they fit
// in Budget (negative: no budget) and kMaxNameChecks; Names and Constraints
// their counts.
TNameCheck CheckNameConstraints(const TBytes& Value, TScCertificate& Subject, bool IsEndCertificate, int64_t Budget,
                                int64_t& Cost, int64_t& Names, int64_t& Constraints);

// DecodeOnce: the part held in Slot, decoded from the element Locate gives
// the first time it is asked for; both under Lock.
template <class T, class F>
T* DecodeOnce(TCriticalSection& Lock, std::unique_ptr<T>& Slot, F&& Locate) {
  TCriticalSectionLock guard(Lock);
  if (!Slot) {
    auto part = std::make_unique<T>();
    part->Decode(Locate());
    Slot = std::move(part);
  }
  return Slot.get();
}

}  // namespace jvo::x509
