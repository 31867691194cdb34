// Storage object coding (see storage_coding.h).
#include "pki/storage_coding.h"

#include <algorithm>

#include "crypto/ct_utils.h"
#include "pki/algorithm_support.h"
#include "pki/key_formats.h"
#include "pki/x509_certificate.h"
#include "pki/x509_crl.h"
#include "pki/packet_io.h"
#include "rtl/ustring.h"

namespace jvo {

namespace {

// The length of a SHA-1 digest; it must agree with the haSHA1 used in DigestMatches and
// EncodeStoredBlob.
constexpr size_t kDigestSize = 20;
// Counts the characters of a line without its line feed; the four tag characters are part of the
// first line.
constexpr size_t kLineLength = 64;
constexpr int kPemFormat = 1;

// AsciiBytes: one byte per character, '?' for anything outside ASCII.
TBytes AsciiBytes(const String& Text) {
  TBytes out;
  out.reserve(Text.size());
  for (char16_t c : Text) out.push_back(c < 0x80 ? static_cast<uint8_t>(c) : uint8_t('?'));
  return out;
}

[[noreturn]] void WrongFormat() { RaiseScError(seWrongDataFormat); }

// Values of the standard Base64 alphabet, with -1 for everything else, "=" and line ends included.
int Base64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64Lenient: characters outside the alphabet are skipped, the first "="
// ends the text; a dangling single character is dropped.
TBytes Base64Lenient(const uint8_t* p, size_t n) {
  TBytes out;
  out.reserve(n / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n && p[i] != '='; ++i) {
    const int v = Base64Value(p[i]);
    if (v < 0) continue;
    // At most 6 bits are left over from before, so acc never holds more than 12. For "QUI=" the
    // values 16, 20 and 8 give the bytes 41 and 42 hexadecimal, and the last 2 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  acc = 0;
  return out;
}

// Works in place and leaves the length unchanged, which the callers need because the digest lies
// directly behind the payload. Each call makes a new cipher, so decoding starts from the same
// state as encoding did. Count must fit an int32_t.
void ApplyCipher(TScSymmetricAlgorithm Algorithm, const String& Password, uint8_t* Data, size_t Count,
                 bool Encrypt) {
  if (Count == 0) return;
  auto cipher = CreateStorageCipher(Algorithm, Password);
  if (Encrypt)
    cipher->EncodeBuffer(Data, Data, static_cast<int32_t>(Count));
  else
    cipher->DecodeBuffer(Data, Data, static_cast<int32_t>(Count));
}

// Hashes the first n bytes of Body and compares the result with the 20 bytes behind them. Body
// must hold at least n + kDigestSize bytes; DecodeStoredBlob sees to that before it calls.
bool DigestMatches(const TBytes& Body, size_t n) {
  TBytes payload(Body.begin(), Body.begin() + static_cast<std::ptrdiff_t>(n));
  keys::TWipe wipe(payload);
  const TBytes digest = keys::HashOf(haSHA1, payload);
  return ConstantTimeEqual(digest.data(), Body.data() + n, kDigestSize);
}

// TLoadingScope: marks the item as being loaded for one read.
class TLoadingScope {
 public:
  explicit TLoadingScope(TStorageItem& Item) : FItem(Item) { FItem.SetLoading(true); }
  // Clears the flag also when the read throws. Setting plain false is right because
  // ReadStorageObject enters this scope only when the item was not loading.
  ~TLoadingScope() { FItem.SetLoading(false); }
  TLoadingScope(const TLoadingScope&) = delete;
  TLoadingScope& operator=(const TLoadingScope&) = delete;

 private:
  TStorageItem& FItem;
};
TBytes Utf8Bytes(const String& Text) {
  std::string u = StringToUtf8(Text);
  TBytes out(u.begin(), u.end());
  // The intermediate UTF-8 text may be a password, so it is wiped here; wiping the returned bytes
  // is left to the caller.
  SecureZero(u.data(), u.size());
  return out;
}

String ReadUtf8(TPacketReader& r) {
  TBytes b = r.ReadString();
  String out = Utf8ToString(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  SecureZero(b);
  return out;
}

// Only Tag is folded to upper case, so Expected must be given in upper case. "sshperms" matches
// "SSHPERMS", while "EXTDAT" and "EXTDATA1" both fail against "EXTDATA" by their length.
bool SameTagNoCase(const String& Tag, const char* Expected) {
  size_t i = 0;
  for (; Expected[i] != 0; ++i) {
    if (i >= Tag.size()) return false;
    char16_t c = Tag[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != static_cast<char16_t>(Expected[i])) return false;
  }
  return i == Tag.size();
}

// TUserLoading: like TLoadingScope, restoring the flag it found.
class TUserLoading {
 public:
  explicit TUserLoading(TStorageItem& Item) : FItem(Item), FWas(Item.Loading()) { FItem.SetLoading(true); }
  ~TUserLoading() { FItem.SetLoading(FWas); }
  TUserLoading(const TUserLoading&) = delete;
  TUserLoading& operator=(const TUserLoading&) = delete;

 private:
  TStorageItem& FItem;
  bool FWas;
};

}  // namespace

// The key is the SHA-1 digest of the password's ASCII bytes, fitted to the key size of the cipher:
// a 16-byte key takes the first 16 of the 20 bytes, a 32-byte key takes all 20 and 12 zero bytes.
// Stored blobs can be read again only while every step here stays the same.
std::unique_ptr<TSymmetricAlgorithm> CreateStorageCipher(TScSymmetricAlgorithm Algorithm, const String& Password) {
  TBytes pass = AsciiBytes(Password);
  keys::TWipe wipePass(pass);
  TBytes key = keys::HashOf(haSHA1, pass);
  keys::TWipe wipeKey(key);
  const int keySize = TAlgorithmSupport::GetCipherKeySize(Algorithm);
  const int blockSize = TAlgorithmSupport::GetCipherBlockSize(Algorithm);
  // Shrinking a vector leaves the cut bytes in its memory, so they are wiped before the resize.
  if (key.size() > static_cast<size_t>(keySize)) SecureZero(key.data() + keySize, key.size() - keySize);
  key.resize(static_cast<size_t>(keySize), 0);
  // The blob has no field for an initialisation vector, so both directions have to use this same
  // fixed one.
  const TBytes iv(static_cast<size_t>(blockSize), 0);
  return TAlgorithmSupport::CreateCipher(Algorithm, key, iv);
}

// The result is a four-character tag and then Base64 of the payload followed by its digest, broken
// into lines. An empty password selects the plain form "SBP2", any other the encrypted form
// "SBE2".
std::string EncodeStoredBlob(const TBytes& Payload, TScSymmetricAlgorithm Algorithm, const String& Password) {
  TBytes body = Payload;
  keys::TWipe wipeBody(body);
  // Taken before the encryption, because DecodeStoredBlob checks version 2 against the decrypted
  // payload. The digest itself is appended afterwards and is not encrypted.
  const TBytes digest = keys::HashOf(haSHA1, body);
  const bool encrypt = !Password.empty();
  if (encrypt) ApplyCipher(Algorithm, Password, body.data(), body.size(), true);
  body.insert(body.end(), digest.begin(), digest.end());
  const std::string text = std::string(encrypt ? "SBE2" : "SBP2") + keys::Base64Encode(body);
  std::string out;
  // Exact room for text and line feeds: a 100-byte payload gives 120 bytes with its digest, 160
  // Base64 characters and 164 with the tag, hence lines of 64, 64 and 36 and 167 characters in
  // all.
  out.reserve(text.size() + text.size() / kLineLength + 1);
  for (size_t i = 0; i < text.size(); i += kLineLength) {
    out.append(text, i, kLineLength);
    out.push_back('\n');
  }
  return out;
}

// Accepts version 1 as well, which EncodeStoredBlob does not write but DecodeStoredBlob still
// reads.
bool IsStoredBlobTag(const TBytes& Data) {
  return Data.size() >= 4 && Data[0] == 'S' && Data[1] == 'B' && (Data[2] == 'P' || Data[2] == 'E') &&
         (Data[3] == '1' || Data[3] == '2');
}

TBytes DecodeStoredBlob(const TBytes& Data, TScSymmetricAlgorithm Algorithm, const String& Password) {
  if (!IsStoredBlobTag(Data)) WrongFormat();
  const bool encrypted = Data[2] == 'E';
  const bool version1 = Data[3] == '1';
  TBytes body = Base64Lenient(Data.data() + 4, Data.size() - 4);
  keys::TWipe wipeBody(body);
  // Leaves at least 5 payload bytes in front of the digest and keeps the subtraction below from
  // wrapping around.
  if (body.size() <= 24) WrongFormat();
  const size_t n = body.size() - kDigestSize;
  // Version 1: the digest covers the stored (maybe encrypted) payload.
  if (version1 && !DigestMatches(body, n)) WrongFormat();
  if (encrypted) {
    // Without a password the stored bytes are ciphertext: never hand them
    // on as if they were the payload.
    if (Password.empty()) WrongFormat();
    ApplyCipher(Algorithm, Password, body.data(), n, false);
  }
  // A wrong password shows up here, as a digest that does not fit the decrypted bytes.
  if (!version1 && !DigestMatches(body, n)) WrongFormat();
  return TBytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
}

// The packet is a version byte, a byte that is 1 for a private key and 0 for a public one, and
// then the key blob. ImportKeyPacket chooses its reader by these two bytes.
TBytes ExportKeyPacket(TAsymmetricKey& Key) {
  if (!Key.Ready()) RaiseScError(seKeyNotReady);
  TCriticalSectionLock guard(Key.Lock());
  // Asked again under the lock, since another thread may have changed the key after the first
  // test.
  if (!Key.Ready()) RaiseScError(seKeyNotReady);
  TBytes blob;
  uint8_t version = 1;
  const bool priv = Key.IsPrivate();
  if (!priv)
    blob = keys::GetSSHPublicBlob(Key);
  else if (Key.Algorithm() == aaEC) {
    // Marks a private EC key, which is written as PrivateKeyInfo; a public EC key keeps version 1.
    version = 11;
    blob = keys::WritePrivateKeyInfo(Key);
  } else {
    blob = keys::WriteSsh2PrivateKey(Key, String());
  }
  keys::TWipe wipeBlob(blob);
  TBytes out;
  out.reserve(blob.size() + 2);
  out.push_back(version);
  out.push_back(priv ? 1 : 0);
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

// Replaces the content of Key by that of the packet. The key is cleared before anything is
// checked, so a refused packet leaves it empty and not with its old content. AllowEc decides
// whether version 11 is accepted: it is for the key of a user, but not for a key object read by
// ReadStorageObject.
void ImportKeyPacket(TAsymmetricKey& Key, const TBytes& Packet, bool AllowEc) {
  {
    TCriticalSectionLock guard(Key.Lock());
    Key.Clear();
    if (Packet.size() < 2) WrongFormat();
    const uint8_t version = Packet[0];
    if (version != 1 && !(AllowEc && version == 11)) WrongFormat();
    if (Packet[1] > 1) WrongFormat();
    const bool priv = Packet[1] == 1;
    TBytes blob(Packet.begin() + 2, Packet.end());
    keys::TWipe wipeBlob(blob);
    try {
      if (!priv)
        keys::ReadSshPublicBlob(Key, blob);
      else if (version == 11)
        keys::ReadPrivateKeyInfo(Key, blob);
      else
        keys::ReadSsh2PrivateKey(Key, blob, String());
    } catch (...) {
      // Drops what a failed reader may already have filled in, then passes on the original
      // exception.
      Key.Clear();
      throw;
    }
    if (!Key.Ready()) {
      Key.Clear();
      RaiseScError(seBrokenKey);
    }
  }
  // Called after the inner block has given back the key's lock.
  Key.SaveChanges();
}

// The fields up to the key packet carry no names, so their order must match DecodeUser exactly; a
// new one there needs a new version number. What follows the key is written as tag and value.
TBytes EncodeUser(TStorageUser& User, bool WithPassword) {
  TPacketWriter w;
  w.WriteByte(4);
  w.WriteUtf8String(User.Name());
  const TScUserAuthentications auth = User.Authentications();
  // One boolean for each of the bits 0 to 2, lowest first: 5 is written as true, false, true.
  for (int i = 0; i < 3; ++i) w.WriteBoolean((auth >> i) & 1);
  w.WriteUtf8String(User.Attribute1());
  w.WriteUtf8String(User.Attribute2());
  if (WithPassword) {
    TBytes pass = Utf8Bytes(User.PasswordForRecord());
    keys::TWipe wipe(pass);
    w.WriteString(pass);
  } else {
    // The field is written even without a password, because DecodeUser finds the following ones by
    // position.
    w.WriteAsciiString(StringView());
  }
  w.WriteAsciiString(User.PasswordHash());
  // The flag is true only when a packet really follows; a user set to public key authentication
  // whose key is not ready is stored without one.
  const bool withKey = (auth & uaPublicKey) != 0 && User.Key() != nullptr && User.Key()->Ready();
  w.WriteBoolean(withKey);
  if (withKey) {
    TBytes packet = ExportUserKeyBlob(User);
    keys::TWipe wipe(packet);
    w.WriteString(packet);
  }
  w.WriteUtf8String(u"SSHPERMS");
  w.WriteInt32(User.SSHChannelPermissions() & kAllSSHChannelPermissions);
  w.WriteUtf8String(u"EXTDATA");
  w.WriteUtf8String(User.ExtData());
  return w.ToBytes();
}

void DecodeUser(TStorageUser& User, const TBytes& Record) {
  TUserLoading loading(User);
  // The user counts as loaded again only at the very end, so an exception on the way leaves it
  // unloaded.
  User.MarkUnloaded();
  TPacketReader r(Record);
  const uint8_t version = r.ReadByte();
  if (version < 1 || version > 4) WrongFormat();
  // The name is compared and not taken over, so the user must have its name before the record is
  // decoded.
  if (ReadUtf8(r) != User.Name()) WrongFormat();
  TScUserAuthentications auth = 0;
  for (int i = 0; i < 3; ++i)
    if (r.ReadBoolean()) auth |= static_cast<TScUserAuthentications>(1 << i);
  User.SetAuthentications(auth);
  // Version 2 added Attribute1 and the password hash, version 3 Attribute2; an older record leaves
  // those properties of the user untouched.
  if (version >= 2) User.SetAttribute1(ReadUtf8(r));
  if (version >= 3) User.SetAttribute2(ReadUtf8(r));
  {
    String pass = ReadUtf8(r);
    User.SetPassword(pass);
    // ReadUtf8 wipes just its own bytes, so the decoded password is cleared here, counted in bytes
    // and not in characters.
    if (!pass.empty()) SecureZero(pass.data(), pass.size() * sizeof(char16_t));
  }
  if (version >= 2) {
    const TBytes hash = r.ReadString();
    String text;
    for (uint8_t c : hash) text.push_back(c < 0x80 ? char16_t(c) : u'?');
    User.SetPasswordHashFromRecord(text);
  }
  if (r.ReadBoolean()) {
    TBytes packet = r.ReadString();
    keys::TWipe wipe(packet);
    // The packet has been read by now even if it is not wanted, which keeps the reader in step
    // with the fields behind it.
    if ((auth & uaPublicKey) != 0) ImportUserKeyBlob(User, packet);
  }
  // Defaults for a record without the tagged values, so that nothing from an earlier load remains.
  User.SetExtData(String());
  User.SetSSHChannelPermissions(kAllSSHChannelPermissions);
  while (r.GetRestCount() > 0) {
    const String tag = ReadUtf8(r);
    if (SameTagNoCase(tag, "SSHPERMS")) {
      User.SetSSHChannelPermissions(static_cast<TScSSHChannelPermissions>(r.ReadUInt32() & kAllSSHChannelPermissions));
    } else if (SameTagNoCase(tag, "EXTDATA")) {
      User.SetExtData(ReadUtf8(r));
    }
  }
  User.MarkLoaded();
}

TBytes ExportUserKeyBlob(TStorageUser& User) {
  if (User.Key() == nullptr || !User.Key()->Ready()) RaiseScError(seKeyNotReady);
  return ExportKeyPacket(*User.Key());
}

void ImportUserKeyBlob(TStorageUser& User, const TBytes& Packet) {
  if (User.Key() == nullptr) RaiseScError(seKeyAuthNotSupported);
  ImportKeyPacket(*User.Key(), Packet, true);
}

void WriteStorageObject(TStream& Stream, TStorageItem& Item, TScSymmetricAlgorithm Algorithm,
                        const String& Password, bool StoreUserPassword) {
  // Tested before anything is written, so an item that is not ready leaves the stream untouched.
  if (!Item.Ready()) throw EScError::CreateCode(seObjNotReady, Item.ClassName());
  if (auto* key = dynamic_cast<TAsymmetricKey*>(&Item)) {
    if (key->IsPrivate())
      key->ExportTo(Stream, false, Password, Algorithm, kfPKCS8Encrypted);
    else
      key->ExportTo(Stream, true, String(), Algorithm, kfPEM);
  } else if (auto* cert = dynamic_cast<TScCertificate*>(&Item)) {
    cert->ExportTo(Stream, kPemFormat);
  } else if (auto* crl = dynamic_cast<TCertificateRevocationList*>(&Item)) {
    crl->ExportTo(Stream, kPemFormat);
  } else if (auto* user = dynamic_cast<TStorageUser*>(&Item)) {
    // A password is never written into a blob that is not encrypted.
    TBytes record = EncodeUser(*user, StoreUserPassword && !Password.empty());
    keys::TWipe wipe(record);
    const std::string text = EncodeStoredBlob(record, Algorithm, Password);
    Stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  } else {
    RaiseScError(seInvalidInputArgs);
  }
}

// Reads from the current position to the end of the stream. Certificates and CRLs do their own
// reading; for keys and users the data is fetched whole, and its tag decides whether it is a
// stored blob.
void ReadStorageObject(TStream& Stream, TStorageItem& Item, TScSymmetricAlgorithm Algorithm,
                       const String& Password) {
  const int64_t pos = Stream.GetPosition(), size = Stream.GetSize();
  if (size - pos < 5) WrongFormat();
  // A nested call for an item already being loaded returns without reading and without an error.
  if (Item.Loading()) return;
  TLoadingScope loading(Item);
  if (auto* cert = dynamic_cast<TScCertificate*>(&Item)) {
    cert->ImportFrom(Stream, Password);
    return;
  }
  if (auto* crl = dynamic_cast<TCertificateRevocationList*>(&Item)) {
    crl->ImportFrom(Stream, Password);
    return;
  }
  // Checked before the buffer is allocated, so the stream's size cannot ask for more memory than
  // the limit.
  if (size - pos > kMaxStoredObject) WrongFormat();
  TBytes raw(static_cast<size_t>(size - pos));
  keys::TWipe wipeRaw(raw);
  Stream.ReadBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  auto* key = dynamic_cast<TAsymmetricKey*>(&Item);
  auto* user = dynamic_cast<TStorageUser*>(&Item);
  // Done before the tag and digest are checked, so a failure there also leaves the user unloaded.
  if (user != nullptr) user->MarkUnloaded();
  if (!IsStoredBlobTag(raw)) {
    if (key == nullptr) WrongFormat();
    // Fetching raw moved the stream to its end; the key's own import has to start where the object
    // begins.
    Stream.SetPosition(pos);
    key->ImportFrom(Stream, Password);
    return;
  }
  if (key != nullptr) {
    {
      TCriticalSectionLock guard(key->Lock());
      // Cleared before the blob is decoded, so a wrong password or a damaged blob leaves an empty
      // key and not the old one. The lock is given back before ImportKeyPacket takes it itself.
      key->Clear();
    }
    TBytes payload = DecodeStoredBlob(raw, Algorithm, Password);
    keys::TWipe wipePayload(payload);
    ImportKeyPacket(*key, payload, false);
    return;
  }
  if (user == nullptr) RaiseScError(seInvalidInputArgs);
  TBytes payload = DecodeStoredBlob(raw, Algorithm, Password);
  keys::TWipe wipePayload(payload);
  try {
    DecodeUser(*user, payload);
  } catch (...) {
    user->MarkUnloaded();
    throw;
  }
}

}  // namespace jvo
