// TStorageItem: the base of keys, certificates, revocation lists and storage
// users: a named object that may belong to one storage list and whose
// payload may be loaded from that storage on demand. An item that belongs to
// no list is a plain object whose payload its own class fills.
//
// GlobalRandom: the random generator the key, certificate and TLS code use
// when given none of its own. It draws every byte from the kernel
// (getrandom), so keys, nonces, premaster secrets and client randoms never
// come from a clock-seeded register.
#pragma once

#include "crypto/random.h"
#include "pki/sc_error.h"
#include "rtl/classinfo.h"
#include "rtl/sync.h"

namespace jvo {

class TStorageItem;

// TStorageItemList: what an item needs of the list that owns it (the
// storages implement it). Errors of these calls pass through the item's
// operations unchanged.
class TStorageItemList {
 public:
  virtual ~TStorageItemList() = default;
  // Add: appends the item under its name (the list becomes its owner).
  virtual void Add(TStorageItem* Item) = 0;
  // LoadItem: loads the item's payload from the storage (sets it ready).
  virtual void LoadItem(TStorageItem* Item) = 0;
  virtual void RenameItem(TStorageItem* Item, const String& NewName) = 0;
  virtual void SaveItem(TStorageItem* Item) = 0;
  // DetachItem: the entry of Item keeps its name and loses its object.
  virtual void DetachItem(TStorageItem* Item) = 0;
  virtual TCriticalSection& Lock() = 0;
};

class TStoredItemList;

class TStorageItem : public TObject {
  JVO_CLASS(TStorageItem, TObject)
  // The storage lists set the owner and name of the items they hold and
  // copy payloads when an item moves to another storage.
  friend class TStoredItemList;

 public:
  // TStorageItem(List): not ready; with a list, the item is appended to it
  // under an empty name.
  explicit TStorageItem(TStorageItemList* List = nullptr);
  ~TStorageItem() override;
  TStorageItem(const TStorageItem&) = delete;
  TStorageItem& operator=(const TStorageItem&) = delete;

  // Assign: from an item of this class (or a descendant): not ready, then
  // AssignData, then SaveChanges. Any other source raises EConvertError
  // "Cannot assign a <source> to a <this>".
  virtual void Assign(const TObject* Source);
  // SetReady(true) asks the owner list to load the payload; without a list,
  // or when the load left the item not ready, seStorageNoSet.
  virtual void SetReady(bool Value);
  virtual void SetName(const String& NewName);
  virtual void SetList(TStorageItemList* NewList);
  virtual void SaveChanges();

  bool Ready() const { return FReady; }
  const String& Name() const { return FName; }
  TStorageItemList* List() const { return FList; }
  // SetLoading: set by the payload decoder for the duration of one decode.
  void SetLoading(bool Value) { FLoading = Value; }
  bool Loading() const { return FLoading; }

 protected:
  // AssignData: copies the payload of a source of the same class.
  virtual void AssignData(const TStorageItem* Source) { (void)Source; }
  // ClearData: drops the payload; the base clears the ready flag after it.
  virtual void ClearData() {}
  // MarkReady: a descendant's payload is complete.
  void MarkReady() { FReady = true; }

  TCriticalSection FLock;
  TStorageItemList* FList = nullptr;
  String FName;
  bool FReady = false;
  bool FLoading = false;
};

// GlobalRandom: the kernel-backed generator (SystemRandom of the crypto
// layer), shared by all threads.
IScRandomPtr GlobalRandom();

}  // namespace jvo
