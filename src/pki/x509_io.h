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

// NameConstraintsAllow: whether the names of Subject lie inside the
// nameConstraints extension value Value (DER) of a CA above it. The subject
// name is judged unless it is empty; IsEndCertificate adds the common names
// a host-name match would use when there is no DNS entry.
bool NameConstraintsAllow(const TBytes& Value, TScCertificate& Subject, bool IsEndCertificate);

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
