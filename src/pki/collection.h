// TCollectionItem, TCollection, TOwnedCollection: a small stand-in for the
// platform's collection classes, as much as the notify collection needs.
//
// A collection owns its items and creates them through its item factory
// (Add). Freeing the collection, Clear and Delete free the items; an item
// that is freed on its own leaves its collection first. Any change (an item
// added or removed, Clear, an item's Changed) calls the virtual Update with
// the changed item, or null when the whole collection changed, unless it
// happens between BeginUpdate and EndUpdate; the last EndUpdate then calls
// Update(null) once.
#pragma once

#include <vector>

#include "rtl/classinfo.h"

namespace jvo {

class TCollection;

class TCollectionItem : public TObject {
  JVO_CLASS(TCollectionItem, TObject)
 public:
  TCollectionItem() = default;
  ~TCollectionItem() override;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection* Collection() const { return FCollection; }
  // Index: the position in the collection, -1 when there is none.
  int Index() const;
  // Assign: a plain item copies nothing; it raises EConvertError
  // "Cannot assign a <source> to a <item>" ("nil" for no source).
  virtual void Assign(const TCollectionItem* Source);

 protected:
  // Changed: tells the collection that this item (AllItems: every item)
  // changed.
  void Changed(bool AllItems);

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
};

// TCollectionItemFactory: creates one new, unattached item of the item class.
using TCollectionItemFactory = TCollectionItem* (*)();
template <class T>
TCollectionItem* CreateCollectionItem() {
  return new T();
}

class TCollection : public TObject {
  JVO_CLASS(TCollection, TObject)
 public:
  explicit TCollection(TCollectionItemFactory ItemFactory);
  ~TCollection() override;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  // Add: a new item of the item class, appended.
  TCollectionItem* Add();
  int Count() const { return static_cast<int>(FItems.size()); }
  // GetItem: raises EListError for an index out of range.
  TCollectionItem* GetItem(int Index) const;
  void Delete(int Index);
  void Clear();
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }
  // Assign: null raises EConvertError; itself does nothing; otherwise the
  // items are replaced by new items each assigned from the source's item.
  virtual void Assign(const TCollection* Source);
  virtual TObject* GetOwner() const { return nullptr; }

 protected:
  // Update: Item changed, or the whole collection when Item is null.
  virtual void Update(TCollectionItem* Item) { (void)Item; }
  void Changed();

 private:
  friend class TCollectionItem;
  void RemoveItem(TCollectionItem* Item);

  TCollectionItemFactory FItemFactory;
  std::vector<TCollectionItem*> FItems;
  int FUpdateCount = 0;
};

// TOwnedCollection: a collection that tells its owner (not owned by it).
class TOwnedCollection : public TCollection {
  JVO_CLASS(TOwnedCollection, TCollection)
 public:
  TOwnedCollection(TObject* AOwner, TCollectionItemFactory ItemFactory) : TCollection(ItemFactory), FOwner(AOwner) {}
  TObject* GetOwner() const override { return FOwner; }

 private:
  TObject* FOwner;
};

}  // namespace jvo
