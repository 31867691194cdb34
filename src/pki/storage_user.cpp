// TStorageUser (see storage_user.h).
#include "pki/storage_user.h"

#include "crypto/ct_utils.h"
#include "pki/key_formats.h"
#include "pki/sc_utils.h"
#include "rtl/ustring.h"

namespace jvo {

namespace {

// Overwrites the characters before clear(), which by itself only resets the length and leaves the
// text in the buffer. The size is in bytes, so 8 characters wipe 16.
void WipeText(String& s) {
  if (!s.empty()) SecureZero(s.data(), s.size() * sizeof(char16_t));
  s.clear();
}

}  // namespace

TStorageUser::TStorageUser(TStorageItemList* List) : TStorageItem(List) {}

TStorageUser::~TStorageUser() {
  FKey.reset();
  WipePassword();
}

void TStorageUser::WipePassword() {
  WipeText(FPassword);
  WipeText(FPasswordHash);
}

void TStorageUser::SetName(const String& NewName) {
  // An unchanged name returns here, so it neither marks the user ready nor saves.
  if (NewName == FName) return;
  TStorageItem::SetName(NewName);
  FReady = true;
  SaveChanges();
}

void TStorageUser::SetAttribute1(const String& Value) {
  if (Value == FAttribute1) return;
  FAttribute1 = Value;
  SaveChanges();
}

void TStorageUser::SetAttribute2(const String& Value) {
  if (Value == FAttribute2) return;
  FAttribute2 = Value;
  SaveChanges();
}

void TStorageUser::SetExtData(const String& Value) {
  if (Value == FExtData) return;
  FExtData = Value;
  SaveChanges();
}

void TStorageUser::SetSSHChannelPermissions(TScSSHChannelPermissions Value) {
  // Masking comes before the comparison, so stray high bits never count as a change: 0x1F becomes
  // 0x0F.
  Value &= kAllSSHChannelPermissions;
  if (Value == FSSHChannelPermissions) return;
  FSSHChannelPermissions = Value;
  SaveChanges();
}

void TStorageUser::SetAuthentications(TScUserAuthentications Value) {
  Value &= 0x07;
  if (Value == FAuthentications) return;
  FAuthentications = Value;
  // Dropping bit 0 frees the key; setting it again later starts with a new key object, not the old
  // one.
  UpdateUserKey();
  SaveChanges();
}

void TStorageUser::SetPassword(const String& Value) {
  if (Value == FPassword) return;
  WipePassword();
  FPassword = Value;
  if (!Value.empty()) {
    std::string utf8 = StringToUtf8(Value);
    TBytes bytes(utf8.begin(), utf8.end());
    // This string is a second clear copy of the password, and its destructor would not overwrite
    // it.
    SecureZero(utf8.data(), utf8.size());
    keys::TWipe wipe(bytes);
    FPasswordHash = BytesToHex(keys::HashOf(haSHA1, bytes));
  }
  SaveChanges();
}

// Leaves FPassword alone and does not save. Call it after SetPassword, which would otherwise
// replace this hash with a computed one.
void TStorageUser::SetPasswordHashFromRecord(const String& Value) {
  WipeText(FPasswordHash);
  FPasswordHash = Value;
}

void TStorageUser::SetKey(TAsymmetricKey* Value) {
  // A null Value for a user without a key also ends here, before the error below.
  if (Value == FKey.get()) return;
  if (!FKey) RaiseScError(seKeyAuthNotSupported);
  FKey->Assign(Value);
  SaveChanges();
}

void TStorageUser::UpdateUserKey() {
  if ((FAuthentications & uaPublicKey) != 0) {
    // An existing key is kept, so changing only other authentication bits does not lose it.
    if (!FKey) FKey = std::make_unique<TAsymmetricKey>();
  } else {
    FKey.reset();
  }
}

void TStorageUser::AssignData(const TStorageItem* Source) {
  const auto* src = dynamic_cast<const TStorageUser*>(Source);
  // The cast gives null both for a null Source and for a foreign class, hence the two texts.
  if (src == nullptr)
    throw EScError::CreateCode(seInvalidObjectClass, ClassName(),
                               Source != nullptr ? Source->ClassName() : String(u"nil"));
  FAuthentications = src->FAuthentications;
  FAttribute1 = src->FAttribute1;
  FAttribute2 = src->FAttribute2;
  FSSHChannelPermissions = src->FSSHChannelPermissions;
  FExtData = src->FExtData;
  WipePassword();
  FPassword = src->FPassword;
  // Copied, not recomputed, because a hash taken from a record need not come from FPassword.
  FPasswordHash = src->FPasswordHash;
  // Needs the flags copied above, and must run before the key copy, which has no target until FKey
  // exists.
  UpdateUserKey();
  if (FKey && src->FKey) FKey->Assign(src->FKey.get());
  SetName(src->FName);
}

}  // namespace jvo
