// TBaseCollectionItem and TNotifyCollection: a collection item with a text
// form, and an owned collection that reports every change through OnChange
// and reads and writes its items as one comma-separated text.
#pragma once

#include "pki/collection.h"
#include "rtl/method.h"

namespace jvo {

// TBaseCollectionItem: GetText gives the item's text form (empty here) and
// SetText sets the item from one (ignored here).
class TBaseCollectionItem : public TCollectionItem {
  JVO_CLASS(TBaseCollectionItem, TCollectionItem)
 public:
  virtual String GetText() const { return String(); }
  virtual void SetText(const String& Value) { (void)Value; }
};

// TNotifyCollection: the items are TBaseCollectionItem descendants (the item
// factory must create them). OnChange is called with the collection on each
// update notification.
class TNotifyCollection : public TOwnedCollection {
  JVO_CLASS(TNotifyCollection, TOwnedCollection)
 public:
  TNotifyCollection(TObject* AOwner, TCollectionItemFactory ItemFactory) : TOwnedCollection(AOwner, ItemFactory) {}

  // GetCommaText: the items' GetText joined with ",".
  String GetCommaText() const;
  // SetCommaText: when Value differs from GetCommaText, the items are
  // replaced: one new item per comma-separated piece of Value (trailing
  // blanks and controls dropped first), each given the piece without
  // leading and trailing blanks and controls. An empty or blank Value
  // leaves no item.
  void SetCommaText(const String& Value);

  TNotifyEvent OnChange;

 protected:
  void Update(TCollectionItem* Item) override;

 private:
  TBaseCollectionItem* ItemText(int Index) const;
};

}  // namespace jvo
