/*
 * Ties a named object to the list that owns it, which does the loading, saving and renaming.
 * SetReady(false) drops the payload and SetReady(true) asks the list for it again; with no list,
 * loading raises and saving does nothing. Assign runs clear, copy and save in that order, and
 * SaveChanges writes only a ready, named item that is not being decoded.
 */
#include "pki/storage_item.h"

#include "rtl/format.h"

namespace jvo {

TStorageItem::TStorageItem(TStorageItemList* List) : FList(List) {
  if (List != nullptr) List->Add(this);
}

TStorageItem::~TStorageItem() {
  // A descendant's ClearData has run in its own destructor; the base only
  // leaves its list.
  try {
    SetList(nullptr);
  } catch (const Exception&) {
    // a list that fails while an item dies cannot be reported to anyone
  }
}

void TStorageItem::Assign(const TObject* Source) {
  if (Source != nullptr && Source->InheritsFrom(ClassType())) {
    SetReady(false);
    AssignData(static_cast<const TStorageItem*>(Source));
    SaveChanges();
    return;
  }
  throw EConvertError(Format(u"Cannot assign a %s to a %s", Source ? Source->ClassName() : String(u"nil"), ClassName()));
}

void TStorageItem::SetReady(bool Value) {
  TCriticalSectionLock guard(FLock);
  if (Value == FReady) return;
  if (!Value) {
    ClearData();
    FReady = false;
    return;
  }
  if (FList != nullptr) FList->LoadItem(this);
  if (!FReady) RaiseScError(seStorageNoSet);
}

void TStorageItem::SetName(const String& NewName) {
  if (NewName == FName) return;
  // The list goes first, while FName still holds the old name; if it raises, the item keeps that
  // name.
  if (FList != nullptr) FList->RenameItem(this, NewName);
  FName = NewName;
}

void TStorageItem::SetList(TStorageItemList* NewList) {
  if (NewList == FList) return;
  if (NewList != nullptr) {
    NewList->Add(this);
    FList = NewList;
    return;
  }
  TCriticalSectionLock guard(FLock);
  TStorageItemList* old = FList;
  TCriticalSectionLock listGuard(old->Lock());
  old->DetachItem(this);
  FList = nullptr;
}

void TStorageItem::SaveChanges() {
  if (!FLoading && FReady && FList != nullptr && !FName.empty()) FList->SaveItem(this);
}

IScRandomPtr GlobalRandom() { return SystemRandom(); }

}  // namespace jvo
