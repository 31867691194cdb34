// TStorageUser: a user account kept in a storage's user list: a name, a
// password with its SHA-1 hash, the permitted authentication kinds (flag 0:
// public-key authentication, which comes with the user's public key), four
// channel permissions, two free texts and extra data. Its stored form is the
// user record (EncodeUser / DecodeUser).
#pragma once

#include <memory>

#include "pki/asymmetric_key.h"
#include "pki/storage_item.h"

namespace jvo {

// TScSSHChannelPermissions: bits 0 to 3. TScUserAuthentications: bits 0 to
// 2; bit 0 is public-key authentication.
using TScSSHChannelPermissions = uint8_t;
using TScUserAuthentications = uint8_t;
constexpr TScSSHChannelPermissions kAllSSHChannelPermissions = 0x0F;
constexpr TScUserAuthentications uaPublicKey = 0x01;

class TStorageUser : public TStorageItem {
  JVO_CLASS(TStorageUser, TStorageItem)
 public:
  explicit TStorageUser(TStorageItemList* List = nullptr);
  ~TStorageUser() override;

  void SetName(const String& NewName) override;

  const String& Attribute1() const { return FAttribute1; }
  const String& Attribute2() const { return FAttribute2; }
  const String& ExtData() const { return FExtData; }
  TScSSHChannelPermissions SSHChannelPermissions() const { return FSSHChannelPermissions; }
  TScUserAuthentications Authentications() const { return FAuthentications; }
  const String& PasswordHash() const { return FPasswordHash; }
  // Key: the user's key; present exactly while uaPublicKey is set.
  TAsymmetricKey* Key() const { return FKey.get(); }

  void SetAttribute1(const String& Value);
  void SetAttribute2(const String& Value);
  void SetExtData(const String& Value);
  void SetSSHChannelPermissions(TScSSHChannelPermissions Value);
  void SetAuthentications(TScUserAuthentications Value);
  // SetPassword: when it differs, the old password and hash are wiped and
  // the hash becomes the lower-case hex SHA-1 of the UTF-8 password (empty
  // for an empty password).
  void SetPassword(const String& Value);
  // SetKey: copies Value into the user's key; without one
  // seKeyAuthNotSupported.
  void SetKey(TAsymmetricKey* Value);
  // UpdateUserKey: creates or frees the key object to follow uaPublicKey.
  void UpdateUserKey();

  // For the record decoder: the stored hash replaces the computed one, and
  // the stored password is what the record holds.
  void SetPasswordHashFromRecord(const String& Value);
  const String& PasswordForRecord() const { return FPassword; }
  void MarkLoaded() { MarkReady(); }
  void MarkUnloaded() { FReady = false; }

 protected:
  void AssignData(const TStorageItem* Source) override;

 private:
  void WipePassword();

  String FAttribute1;
  String FAttribute2;
  String FExtData;
  TScSSHChannelPermissions FSSHChannelPermissions = kAllSSHChannelPermissions;
  TScUserAuthentications FAuthentications = 0;
  String FPassword;
  String FPasswordHash;
  std::unique_ptr<TAsymmetricKey> FKey;
};

}  // namespace jvo
