// Storage object coding: what the file storage writes for each kind of item
// and how it reads it back.
//
// Keys with a private part are written as password-encrypted PKCS#8, public
// keys as PEM, certificates and revocation lists as PEM. Other records (and
// keys from older files) live in a stored blob: a four-letter tag ("SBP1",
// "SBE1", "SBP2", "SBE2": plain or encrypted, version 1 or 2) followed by the
// Base64 text of the payload and its SHA-1 digest, cut into LF-terminated
// lines of 64 characters. Version 1 takes the digest over the payload as
// stored, version 2 over the plain payload; the writer produces version 2.
//
// The blob cipher is keyed from SHA-1 of the password's ASCII bytes, resized
// to the cipher's key size, with an all-zero IV; that is the stored files'
// format, so it cannot be strengthened without making them unreadable. Key
// bytes and decrypted payloads are wiped once used.
#pragma once

#include <memory>
#include <string>

#include "crypto/symmetric_algorithm.h"
#include "foundation/stream.h"
#include "pki/asymmetric_key.h"
#include "pki/sc_algorithms.h"
#include "pki/storage_item.h"
#include "pki/storage_user.h"

namespace jvo {

// kMaxStoredObject: the most bytes a stored object may hold.
constexpr int64_t kMaxStoredObject = 16 * 1024 * 1024;

// CreateStorageCipher: a cipher keyed from Password (see above); the caller
// owns it. An algorithm outside the registry fails there.
std::unique_ptr<TSymmetricAlgorithm> CreateStorageCipher(TScSymmetricAlgorithm Algorithm, const String& Password);

// EncodeStoredBlob: "SBP2" (empty password) or "SBE2" text of Payload, in
// lines of 64 characters each ending in a line feed.
std::string EncodeStoredBlob(const TBytes& Payload, TScSymmetricAlgorithm Algorithm, const String& Password);
// IsStoredBlobTag: Data starts with one of the four tags.
bool IsStoredBlobTag(const TBytes& Data);
// DecodeStoredBlob: the checked plain payload of a blob (Data starts with one
// of the four tags). Every digest check is done before the payload is handed
// back; a short blob, a digest mismatch (so a wrong password) and an
// encrypted blob read without a password raise seWrongDataFormat.
TBytes DecodeStoredBlob(const TBytes& Data, TScSymmetricAlgorithm Algorithm, const String& Password);

// ExportKeyPacket: the key packet of a ready key (else seKeyNotReady):
// version 1 and the SSH public blob for a public key, version 11 and
// PKCS#8 PrivateKeyInfo for a private EC key, version 1 and the SSH2
// private blob for a private RSA or DSA key.
TBytes ExportKeyPacket(TAsymmetricKey& Key);
// ImportKeyPacket: loads Key from a packet; AllowEc lets version 11 in
// (user records carry it, key blobs never do). Bad version or flag:
// seWrongDataFormat; a packet that leaves the key incomplete: seBrokenKey.
void ImportKeyPacket(TAsymmetricKey& Key, const TBytes& Packet, bool AllowEc);

// EncodeUser: the user record (version 4). The password is written only
// when WithPassword is set; otherwise the field is empty and a reload keeps
// the stored hash. The key packet is written when uaPublicKey is set and
// the user's key is ready. The caller wipes the result.
TBytes EncodeUser(TStorageUser& User, bool WithPassword);
// DecodeUser: fills User from a record (versions 1 to 4) whose name must be
// the user's name; anything else seWrongDataFormat, a truncated record
// seUnexpectedEOP. Nothing is saved while the record is decoded.
void DecodeUser(TStorageUser& User, const TBytes& Record);
// ExportUserKeyBlob / ImportUserKeyBlob: the key packet of the user's key.
TBytes ExportUserKeyBlob(TStorageUser& User);
void ImportUserKeyBlob(TStorageUser& User, const TBytes& Packet);

// WriteStorageObject: the file contents of Item (keys, certificates,
// revocation lists and users; any other class seInvalidInputArgs). A user's
// password goes into the record only when the blob is encrypted and
// StoreUserPassword is set. An item that is
// not ready: seObjNotReady.
void WriteStorageObject(TStream& Stream, TStorageItem& Item, TScSymmetricAlgorithm Algorithm,
                        const String& Password, bool StoreUserPassword = true);
// ReadStorageObject: fills Item from the stream's position onwards. Fewer
// than 5 bytes: seWrongDataFormat. An item already being loaded is left
// alone. A failed read leaves the item not ready.
void ReadStorageObject(TStream& Stream, TStorageItem& Item, TScSymmetricAlgorithm Algorithm,
                       const String& Password);

}  // namespace jvo
