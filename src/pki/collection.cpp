/*
 * Keeps a collection and its items linked both ways and reports changes. Removal runs through the
 * item's destructor: Delete and Clear only delete the item, which then has RemoveItem unlink it.
 * FUpdateCount gates the notifications, so each BeginUpdate needs its own EndUpdate.
 */
#include "pki/collection.h"

#include <algorithm>
#include <memory>

#include "rtl/exception.h"

namespace jvo {

TCollectionItem::~TCollectionItem() {
  if (FCollection != nullptr) FCollection->RemoveItem(this);
}

int TCollectionItem::Index() const {
  if (FCollection == nullptr) return -1;
  const auto& items = FCollection->FItems;
  auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::Assign(const TCollectionItem* Source) {
  String src = Source != nullptr ? Source->ClassName() : String(u"nil");
  throw EConvertError(u"Cannot assign a " + src + u" to a " + ClassName());
}

void TCollectionItem::Changed(bool AllItems) {
  if (FCollection != nullptr && FCollection->FUpdateCount == 0) FCollection->Update(AllItems ? nullptr : this);
}

TCollection::TCollection(TCollectionItemFactory ItemFactory) : FItemFactory(ItemFactory) {
  if (FItemFactory == nullptr) throw EInvalidOperation(u"Collection without an item class");
}

TCollection::~TCollection() {
  // No notifications while the collection goes away.
  FUpdateCount = 1;
  for (TCollectionItem* item : FItems) {
    // With the back pointer cleared, the item's destructor skips RemoveItem, which would otherwise
    // erase from FItems during this loop.
    item->FCollection = nullptr;
    delete item;
  }
  FItems.clear();
}

TCollectionItem* TCollection::Add() {
  // Holds the item until it is listed: if push_back throws, it is freed while still unattached.
  std::unique_ptr<TCollectionItem> item(FItemFactory());
  FItems.push_back(item.get());
  item->FCollection = this;
  TCollectionItem* result = item.release();
  Changed();
  return result;
}

TCollectionItem* TCollection::GetItem(int Index) const {
  if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
  return FItems[static_cast<size_t>(Index)];
}

void TCollection::Delete(int Index) { delete GetItem(Index); }

void TCollection::RemoveItem(TCollectionItem* Item) {
  auto it = std::find(FItems.begin(), FItems.end(), Item);
  if (it == FItems.end()) return;
  FItems.erase(it);
  Item->FCollection = nullptr;
  Changed();
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  try {
    while (!FItems.empty()) delete FItems.back();
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::EndUpdate() {
  // From a count of 2, the first call stays silent and the second notifies; a call at 0 does
  // nothing.
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::Assign(const TCollection* Source) {
  if (Source == nullptr) throw EConvertError(u"Cannot assign a nil to a " + ClassName());
  if (Source == this) return;
  BeginUpdate();
  try {
    Clear();
    // The item class must override Assign, since the base version raises. After an exception the
    // old items are gone and those added so far remain.
    for (TCollectionItem* item : Source->FItems) Add()->Assign(item);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

}  // namespace jvo
