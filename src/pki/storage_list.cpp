/*
 * Keeps named entries whose objects are made and loaded on first access, and passes loads, saves,
 * renames and deletes on to the storage behind the list. GetItem is the one place that turns a
 * bare name into an object, so lookups by name and DeleteAll go through it. Changes reach the
 * storage before the entries are updated, so a storage error leaves the list as it was. List
 * methods call each other with FLock held, which needs a lock the same thread can take again. The
 * storage builds its four lists on demand and can drop them at any time.
 */
#include "pki/storage_list.h"

#include "crypto/sha1.h"
#include "pki/key_formats.h"
#include "pki/sc_utils.h"
#include "pki/x509_name.h"

namespace jvo {

TStoredItemList::TStoredItemList(TCryptoStorage* Storage) : FStorage(Storage) {}

TStoredItemList::~TStoredItemList() { ClearCache(); }

void TStoredItemList::CheckReadOnly() {
  if (FStorage != nullptr) FStorage->CheckReadOnly();
}

int TStoredItemList::IndexOfName(const String& Name) const {
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (SameText(FEntries[i].Name, Name)) return static_cast<int>(i);
  return -1;
}

int TStoredItemList::IndexOfItem(const TStorageItem* Item) {
  TCriticalSectionLock guard(FLock);
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (FEntries[i].Item == Item) return static_cast<int>(i);
  return -1;
}

void TStoredItemList::CheckIndex(int Index) const {
  if (Index < 0 || static_cast<size_t>(Index) >= FEntries.size())
    throw EScError::CreateFmt(u"List index out of bounds (%d)", seInvalidInputArgs, Index);
}

int TStoredItemList::Count() {
  TCriticalSectionLock guard(FLock);
  return static_cast<int>(FEntries.size());
}

// A list without a storage accepts one empty name; a second is a duplicate. The search ignores
// case, so renaming "abc" to "ABC" is refused because the item finds its own entry. A match goes
// through GetItem, so an error loading the existing object can surface in place of
// seDuplicateObjName.
void TStoredItemList::CheckNewName(const String& Name) {
  if (Name.empty() && FStorage != nullptr) RaiseScError(seObjNameMissing);
  if (FindItem(Name) != nullptr) RaiseScError(seDuplicateObjName);
}

TStorageItem* TStoredItemList::GetItem(int Index) {
  TCriticalSectionLock guard(FLock);
  CheckIndex(Index);
  TEntry& entry = FEntries[static_cast<size_t>(Index)];
  if (entry.Item != nullptr) {
    entry.Item->FList = this;
    return entry.Item;
  }
  TStorageItem* item = NewItem();
  item->FList = this;
  item->FName = entry.Name;
  // Attached before the load, so after a failure the next GetItem returns this same item without
  // trying again; SetReady(true) on it does retry.
  entry.Item = item;
  // A failed load leaves the (not ready) item attached to its entry.
  LoadItem(item);
  return item;
}

TStorageItem* TStoredItemList::FindItem(const String& Name) {
  TCriticalSectionLock guard(FLock);
  const int index = IndexOfName(Name);
  return index < 0 ? nullptr : GetItem(index);
}

TStorageItem* TStoredItemList::GetItemByName(const String& Name) {
  TStorageItem* item = FindItem(Name);
  if (item == nullptr) throw EScError::CreateFmt(u"Object \"%s\" not found", seObjectNotFound, Name);
  return item;
}

void TStoredItemList::GetNames(std::vector<String>& Names) {
  TCriticalSectionLock guard(FLock);
  Names.clear();
  Names.reserve(FEntries.size());
  for (const TEntry& entry : FEntries) Names.push_back(entry.Name);
}

void TStoredItemList::SetItem(int Index, const TStorageItem* Value) {
  if (Value == nullptr) RaiseScError(seInvalidInputArgs);
  if (!Value->InheritsFrom(GetItemClass()))
    throw EScError::CreateCode(seInvalidObjectClass, GetItemClass()->ClassName(), Value->ClassName());
  GetItem(Index)->Assign(Value);
}

void TStoredItemList::ReplaceWithClone(TStorageItem* Item) {
  TCriticalSectionLock guard(FLock);
  const int index = IndexOfItem(Item);
  if (index < 0) return;
  std::unique_ptr<TStorageItem> clone(NewItem());
  clone->FName = Item->FName;
  // The clone has no list yet, so a SaveChanges during the copy would write nothing. If the copy
  // raises, the clone is freed and the entry still holds Item.
  clone->AssignData(Item);
  clone->FReady = Item->FReady;
  clone->FList = this;
  FEntries[static_cast<size_t>(index)].Item = clone.release();
}

void TStoredItemList::Add(TStorageItem* Item) {
  if (Item == nullptr) RaiseScError(seInvalidInputArgs);
  if (!Item->InheritsFrom(GetItemClass()))
    throw EScError::CreateCode(seInvalidObjectClass, GetItemClass()->ClassName(), Item->ClassName());
  TCriticalSectionLock guard(FLock);
  CheckNewName(Item->Name());
  // Must run while FList is still the old list, because an unloaded item gets its payload from
  // there. An item with neither payload nor list raises seStorageNoSet here. Ownership changes
  // only after SaveItem succeeds, so a failed write leaves the item where it was.
  Item->SetReady(true);
  SaveItem(Item);
  {
    TCriticalSectionLock itemGuard(Item->FLock);
    TStorageItemList* old = Item->FList;
    if (old != nullptr && old != this) {
      if (auto* stored = dynamic_cast<TStoredItemList*>(old)) {
        stored->ReplaceWithClone(Item);
      } else {
        TCriticalSectionLock oldGuard(old->Lock());
        old->DetachItem(Item);
      }
    }
    Item->FList = this;
  }
  FEntries.push_back({Item->Name(), Item});
}

// An item unknown to the list gains an entry, and is saved first if ready. A named entry is
// renamed in the storage, where the stored object must exist only if the item is ready. An unnamed
// ready item has nothing stored to rename, so it is saved under its new name.
void TStoredItemList::RenameItem(TStorageItem* Item, const String& NewName) {
  if (Item == nullptr) RaiseScError(seInvalidInputArgs);
  TCriticalSectionLock guard(FLock);
  CheckNewName(NewName);
  const int index = IndexOfItem(Item);
  if (index < 0) {
    if (Item->Ready()) {
      Item->FName = NewName;
      SaveItem(Item);
    }
    FEntries.push_back({NewName, Item});
    return;
  }
  if (!Item->Name().empty()) {
    // Item's FName is still the old name here, so the storage sees both names; SetName stores the
    // new one after this returns.
    RenameStoredItem(Item, NewName, Item->Ready());
  } else if (Item->Ready()) {
    Item->FName = NewName;
    SaveItem(Item);
  }
  FEntries[static_cast<size_t>(index)].Name = NewName;
}

void TStoredItemList::Remove(TStorageItem* Item) {
  if (Item == nullptr) return;
  TCriticalSectionLock guard(FLock);
  const int index = IndexOfItem(Item);
  if (index >= 0) {
    // Deleting first means that a read-only or failing storage raises with the entry still in
    // place.
    DeleteStoredItem(Item);
    FEntries.erase(FEntries.begin() + index);
  }
  Item->FList = nullptr;
}

void TStoredItemList::DeleteAll() {
  TCriticalSectionLock guard(FLock);
  while (!FEntries.empty()) {
    const int last = static_cast<int>(FEntries.size()) - 1;
    TStorageItem* item;
    try {
      item = GetItem(last);
    } catch (const Exception&) {
      // An entry whose payload cannot be loaded (a detached name in a memory
      // storage, a damaged stored object) is still deleted: the failed load
      // left its not-ready item attached.
      item = FEntries[static_cast<size_t>(last)].Item;
      if (item == nullptr) throw;
    }
    // If Remove raises, this frees the item, whose destructor detaches it, so the entry keeps its
    // name and no dangling pointer.
    std::unique_ptr<TStorageItem> owned(item);
    Remove(item);
  }
}

void TStoredItemList::ClearCache() {
  TCriticalSectionLock guard(FLock);
  while (!FEntries.empty()) {
    TStorageItem* item = FEntries.back().Item;
    FEntries.pop_back();
    if (item != nullptr) {
      // With no owner set, the item's destructor does not call back into DetachItem.
      item->FList = nullptr;
      delete item;
    }
  }
}

void TStoredItemList::Refresh() {
  // A memory storage has no names to read back, so clearing its list would lose the only copy of
  // the items.
  if (FStorage == nullptr || FStorage->InheritsFrom(TMemoryCryptoStorage::ClassInfo())) return;
  ClearCache();
  std::vector<String> names;
  {
    // The storage lock is released before FLock is taken below; holding both would reverse the
    // list-then-storage order.
    TCriticalSectionLock storageGuard(FStorage->Lock());
    FStorage->GetItemNames(GetItemClass(), names);
  }
  TCriticalSectionLock guard(FLock);
  // A null object marks a name not loaded yet; GetItem fills it in.
  for (String& name : names) FEntries.push_back({std::move(name), nullptr});
}

void TStoredItemList::LoadItem(TStorageItem* Item) {
  if (FStorage == nullptr || Item == nullptr) return;
  TCriticalSectionLock guard(FStorage->Lock());
  FStorage->LoadItem(Item);
}

void TStoredItemList::SaveItem(TStorageItem* Item) {
  if (FStorage == nullptr || Item == nullptr) return;
  TCriticalSectionLock guard(FStorage->Lock());
  FStorage->CheckReadOnly();
  FStorage->SaveItem(Item);
}

void TStoredItemList::DeleteStoredItem(TStorageItem* Item) {
  if (FStorage == nullptr || Item == nullptr) return;
  TCriticalSectionLock guard(FStorage->Lock());
  FStorage->CheckReadOnly();
  FStorage->DeleteItem(Item);
}

void TStoredItemList::RenameStoredItem(TStorageItem* Item, const String& NewName, bool MustExist) {
  if (FStorage == nullptr || Item == nullptr) return;
  TCriticalSectionLock guard(FStorage->Lock());
  FStorage->CheckReadOnly();
  FStorage->RenameItem(Item, NewName, MustExist);
}

void TStoredItemList::DetachItem(TStorageItem* Item) {
  TCriticalSectionLock guard(FLock);
  const int index = IndexOfItem(Item);
  if (index >= 0) FEntries[static_cast<size_t>(index)].Item = nullptr;
}

// Loads certificates one by one until a subject matches, so one that cannot be loaded ends the
// search with its error. The lock keeps count valid throughout.
TScCertificate* TCertificateList::FindBySubject(TDistinguishedName* Name) {
  TCriticalSectionLock guard(Lock());
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    TScCertificate* cert = GetItem(i);
    if (cert->GetSubjectName()->Equals(Name)) return cert;
  }
  return nullptr;
}

String TCrlList::NameFromUrl(const String& Url) {
  const UTF8String utf8 = StringToUtf8(Url);
  THash_SHA1 sha;
  return BytesToHex(sha.ComputeHash(TBytes(utf8.begin(), utf8.end())));
}

TBytes GetKeyPublicBlob(TAsymmetricKey* Key) {
  if (Key == nullptr) RaiseScError(seInvalidInputArgs);
  Key->SetReady(true);
  if (!Key->Ready()) throw EScError::CreateCode(seObjNotReady, Key->ClassName());
  return keys::GetSSHPublicBlob(*Key);
}

void SetKeyPublicBlob(TAsymmetricKey* Key, const TBytes& Blob) {
  if (Key == nullptr) RaiseScError(seInvalidInputArgs);
  // Held across clear, decode and save so that other threads using the item's lock do not meet a
  // half-replaced key. If decoding raises, SaveChanges is not reached.
  TCriticalSectionLock guard(TStoredItemList::ItemLock(Key));
  Key->SetReady(false);
  keys::ReadSshPublicBlob(*Key, Blob);
  Key->SaveChanges();
}

TCryptoStorage::TCryptoStorage() = default;

TCryptoStorage::~TCryptoStorage() { FreeLists(); }

// A list takes its own lock and then the storage lock; so a new list is
// filled before the storage lock is taken to publish it, and freed lists are
// destroyed after it is released. (A list made by two threads at once is
// kept once.)
template <class L>
L* TCryptoStorage::LazyList(std::unique_ptr<L>& Field) {
  {
    TCriticalSectionLock guard(FLock);
    if (Field) return Field.get();
  }
  auto list = std::make_unique<L>(this);
  list->Refresh();
  TCriticalSectionLock guard(FLock);
  // When another thread published first, the spare list is destroyed after guard releases the
  // lock, because list is declared before guard.
  if (!Field) Field = std::move(list);
  return Field.get();
}

TKeyList* TCryptoStorage::GetKeys() { return LazyList(FKeys); }
TUserList* TCryptoStorage::GetUsers() { return LazyList(FUsers); }
TCertificateList* TCryptoStorage::GetCertificates() { return LazyList(FCertificates); }
TCrlList* TCryptoStorage::GetCrls() { return LazyList(FCrls); }

// Item pointers obtained from the lists are invalid afterwards. In a memory storage the items are
// gone for good, since Refresh reloads nothing there.
void TCryptoStorage::FreeLists() {
  std::unique_ptr<TKeyList> keys;
  std::unique_ptr<TUserList> users;
  std::unique_ptr<TCertificateList> certificates;
  std::unique_ptr<TCrlList> crls;
  {
    TCriticalSectionLock guard(FLock);
    keys = std::move(FKeys);
    users = std::move(FUsers);
    certificates = std::move(FCertificates);
    crls = std::move(FCrls);
  }
  keys.reset();
  users.reset();
  certificates.reset();
  crls.reset();
}

void TCryptoStorage::CheckReadOnly() {
  if (FReadOnly) RaiseScError(seChangingReadOnlyStorage);
}

void TCryptoStorage::SetReadOnly(bool Value) {
  if (Value == FReadOnly) return;
  FReadOnly = Value;
  FreeLists();
}

void TCryptoStorage::DeleteStorage() {
  CheckReadOnly();
  TCriticalSectionLock guard(FLock);
  ClearStorage();
}

void TMemoryCryptoStorage::LoadItem(TStorageItem*) { RaiseScError(seObjectNotFound); }

// The storage's own delete does nothing, so emptying the lists is the whole job. A list not yet
// made is created empty first.
void TMemoryCryptoStorage::ClearStorage() {
  GetKeys()->DeleteAll();
  GetUsers()->DeleteAll();
  GetCertificates()->DeleteAll();
  GetCrls()->DeleteAll();
}

}  // namespace jvo
