// Storage lists and storages: a storage keeps four lists (keys, users,
// certificates, revocation lists); each list knows the names of the stored
// objects and makes an item object only when that entry is first asked for.
//
// TStoredItemList is the list every storage uses (the item-side interface it
// implements is TStorageItemList of storage_item.h). Names are compared
// without regard to ASCII case and entries stay in insertion order. The list
// owns the item objects attached to its entries.
//
// Locks: the storage lock guards every storage call, list creation and
// FreeLists; each list has its own lock around its entries; each item has
// one around its ready state and owner. A list operation takes the list lock
// and then the storage lock.
#pragma once

#include <memory>
#include <vector>

#include "pki/asymmetric_key.h"
#include "pki/storage_item.h"
#include "pki/storage_user.h"
#include "pki/x509_certificate.h"
#include "pki/x509_crl.h"

namespace jvo {

class TCryptoStorage;
class TDistinguishedName;

class TStoredItemList : public TStorageItemList {
 public:
  explicit TStoredItemList(TCryptoStorage* Storage);
  // Frees the attached items (the storage is not touched).
  ~TStoredItemList() override;
  TStoredItemList(const TStoredItemList&) = delete;
  TStoredItemList& operator=(const TStoredItemList&) = delete;

  // GetItemClass: the class of the items of this list; NewItem makes one
  // with no list (the list's virtual constructor).
  virtual const TClassInfo* GetItemClass() const = 0;
  virtual TStorageItem* NewItem() const = 0;
  // CheckReadOnly: the storage's read-only check, when there is a storage.
  virtual void CheckReadOnly();

  // Add: the item is made ready, written into this list's storage and
  // appended under its name. An item that belonged to another list leaves a
  // detached copy of itself in that list.
  void Add(TStorageItem* Item) override;
  int IndexOfItem(const TStorageItem* Item);
  // Remove: deletes the stored object and the entry; the item object is not
  // freed and belongs to no list afterwards.
  void Remove(TStorageItem* Item);
  // DeleteAll: removes and frees every entry, deleting the stored objects.
  void DeleteAll();
  // Refresh: reloads the names from the storage (not for memory storages).
  void Refresh();
  // ClearCache: frees the item objects and drops the entries.
  void ClearCache();
  int Count();
  TCryptoStorage* Storage() const { return FStorage; }

  void CheckNewName(const String& Name);
  TStorageItem* FindItem(const String& Name);
  TStorageItem* GetItemByName(const String& Name);
  void GetNames(std::vector<String>& Names);
  TStorageItem* GetItem(int Index);
  void SetItem(int Index, const TStorageItem* Value);
  void RenameItem(TStorageItem* Item, const String& NewName) override;

  void LoadItem(TStorageItem* Item) override;
  void SaveItem(TStorageItem* Item) override;
  void DeleteStoredItem(TStorageItem* Item);
  void RenameStoredItem(TStorageItem* Item, const String& NewName, bool MustExist);
  void DetachItem(TStorageItem* Item) override;
  TCriticalSection& Lock() override { return FLock; }

 private:
  friend void SetKeyPublicBlob(TAsymmetricKey* Key, const TBytes& Blob);
  static TCriticalSection& ItemLock(TStorageItem* Item) { return Item->FLock; }
  struct TEntry {
    String Name;
    TStorageItem* Item;
  };
  int IndexOfName(const String& Name) const;
  void CheckIndex(int Index) const;
  // ReplaceWithClone: the entry of Item receives a detached copy of it.
  void ReplaceWithClone(TStorageItem* Item);

  TCriticalSection FLock;
  std::vector<TEntry> FEntries;
  TCryptoStorage* FStorage;
};

// TTypedItemList: the typed forms of the list's lookups for item class T.
template <class T>
class TTypedItemList : public TStoredItemList {
 public:
  using TStoredItemList::TStoredItemList;
  const TClassInfo* GetItemClass() const override { return T::ClassInfo(); }
  TStorageItem* NewItem() const override { return new T(); }
  T* FindItem(const String& Name) { return static_cast<T*>(TStoredItemList::FindItem(Name)); }
  T* GetItemByName(const String& Name) { return static_cast<T*>(TStoredItemList::GetItemByName(Name)); }
  T* GetItem(int Index) { return static_cast<T*>(TStoredItemList::GetItem(Index)); }
  void SetItem(int Index, const T* Value) { TStoredItemList::SetItem(Index, Value); }
};

class TKeyList : public TTypedItemList<TAsymmetricKey> {
 public:
  using TTypedItemList::TTypedItemList;
};

class TUserList : public TTypedItemList<TStorageUser> {
 public:
  using TTypedItemList::TTypedItemList;
};

class TCertificateList : public TTypedItemList<TScCertificate> {
 public:
  using TTypedItemList::TTypedItemList;
  // FindBySubject: the first certificate in list order whose subject equals
  // Name, or nil.
  TScCertificate* FindBySubject(TDistinguishedName* Name);
};

class TCrlList : public TTypedItemList<TCertificateRevocationList> {
 public:
  using TTypedItemList::TTypedItemList;
  // NameFromUrl: the name under which a list downloaded from Url is kept:
  // the SHA-1 of its UTF-8 bytes as 40 lower-case hexadecimal digits.
  static String NameFromUrl(const String& Url);
};

// GetKeyPublicBlob: the SSH public-key blob of Key, made ready first
// (seObjNotReady when it cannot be). SetKeyPublicBlob: Key becomes the
// public key of the SSH blob and the change is saved to its storage.
TBytes GetKeyPublicBlob(TAsymmetricKey* Key);
void SetKeyPublicBlob(TAsymmetricKey* Key, const TBytes& Blob);

// TCryptoStorage: the base of the storages. The lists are made on first use
// and freed by FreeLists (the items with them); later access reloads them.
class TCryptoStorage : public TObject {
  JVO_CLASS(TCryptoStorage, TObject)
 public:
  TCryptoStorage();
  ~TCryptoStorage() override;
  TCryptoStorage(const TCryptoStorage&) = delete;
  TCryptoStorage& operator=(const TCryptoStorage&) = delete;

  virtual TKeyList* GetKeys();
  virtual TUserList* GetUsers();
  virtual TCertificateList* GetCertificates();
  virtual TCrlList* GetCrls();
  virtual void FreeLists();
  virtual void LoadItem(TStorageItem* Item) = 0;
  virtual void SaveItem(TStorageItem* Item) = 0;
  virtual void DeleteItem(TStorageItem* Item) = 0;
  virtual void RenameItem(TStorageItem* Item, const String& NewName, bool MustExist) = 0;
  // GetItemNames: the names of the stored objects of ItemClass.
  virtual void GetItemNames(const TClassInfo* ItemClass, std::vector<String>& Names) = 0;
  virtual void ClearStorage() = 0;
  // CheckReadOnly: seChangingReadOnlyStorage while ReadOnly is set.
  virtual void CheckReadOnly();

  TKeyList* Keys() { return GetKeys(); }
  TUserList* Users() { return GetUsers(); }
  TCertificateList* Certificates() { return GetCertificates(); }
  TCrlList* CRLs() { return GetCrls(); }

  bool ReadOnly() const { return FReadOnly; }
  // SetReadOnly: a change frees the lists.
  void SetReadOnly(bool Value);
  bool StoreUserPassword() const { return FStoreUserPassword; }
  void SetStoreUserPassword(bool Value) { FStoreUserPassword = Value; }
  // DeleteStorage: removes everything stored.
  void DeleteStorage();

  TCriticalSection& Lock() { return FLock; }

 protected:
  // SetReadOnlyField: the flag alone, the lists kept (settings copies).
  void SetReadOnlyField(bool Value) { FReadOnly = Value; }

 private:
  template <class L>
  L* LazyList(std::unique_ptr<L>& Field);

  TCriticalSection FLock;
  std::unique_ptr<TKeyList> FKeys;
  std::unique_ptr<TUserList> FUsers;
  std::unique_ptr<TCertificateList> FCertificates;
  std::unique_ptr<TCrlList> FCrls;
  bool FReadOnly = false;
  bool FStoreUserPassword = true;
};

// TMemoryCryptoStorage: holds exactly what was added to its lists; nothing
// can be loaded from it.
class TMemoryCryptoStorage : public TCryptoStorage {
  JVO_CLASS(TMemoryCryptoStorage, TCryptoStorage)
 public:
  void LoadItem(TStorageItem* Item) override;
  void SaveItem(TStorageItem*) override {}
  void DeleteItem(TStorageItem*) override {}
  void RenameItem(TStorageItem*, const String&, bool) override {}
  void GetItemNames(const TClassInfo*, std::vector<String>&) override {}
  void ClearStorage() override;
};

}  // namespace jvo
