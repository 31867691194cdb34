// Internal helpers shared by the certificate and revocation-list code: whole
// reads with the import cap, PEM armour, and signature checks that turn a
// value the key cannot check into a false result.
#pragma once

#include "foundation/stream.h"
#include "pki/asymmetric_key.h"

namespace jvo::x509 {

TBytes ReadRest(TStream& Stream, TScErrorCode Code);
TBytes ReadFile(const String& FileName, TScErrorCode Code);
void WriteFile(const String& FileName, const TBytes& Data);
// PemOrDer: the Base64-decoded body of the first label found, else Data.
TBytes PemOrDer(const TBytes& Data, const char* const* Labels, size_t LabelCount);
void WritePem(TStream& Stream, const TBytes& Der, StringView Label);
bool VerifyQuietly(TAsymmetricKey& Key, const TBytes& Data, const TBytes& Signature, TScHashAlgorithm Hash,
                   TScPaddingScheme Padding);

}  // namespace jvo::x509
