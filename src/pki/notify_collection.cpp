/*
 * Turns a collection into comma-separated text and back through the GetText and SetText of its
 * items. Items are checked to be TBaseCollectionItem before the downcast, in ItemText when reading
 * and again on what Add returns when writing. Setting the text the collection already has returns
 * early and keeps the existing items.
 */
#include "pki/notify_collection.h"

#include "pki/sc_utils.h"
#include "rtl/exception.h"

namespace jvo {

void TNotifyCollection::Update(TCollectionItem* Item) {
  (void)Item;
  if (OnChange) OnChange(this);
}

TBaseCollectionItem* TNotifyCollection::ItemText(int Index) const {
  TCollectionItem* item = GetItem(Index);
  if (!IsClass(item, TBaseCollectionItem::ClassInfo()))
    throw EConvertError(u"Invalid class " + item->ClassName() + u" in " + ClassName());
  return static_cast<TBaseCollectionItem*>(item);
}

String TNotifyCollection::GetCommaText() const {
  String result;
  for (int i = 0; i < Count(); ++i) {
    if (i > 0) result += u',';
    result += ItemText(i)->GetText();
  }
  return result;
}

void TNotifyCollection::SetCommaText(const String& Value) {
  if (Value == GetCommaText()) return;
  Clear();
  size_t end = Value.size();
  while (end > 0 && Value[end - 1] <= u' ') --end;
  for (const String& piece : SplitByChar(StringView(Value).substr(0, end), u',')) {
    TCollectionItem* item = Add();
    if (!IsClass(item, TBaseCollectionItem::ClassInfo())) {
      // Nothing is rolled back here: the old items are already cleared and those made from earlier
      // pieces stay.
      delete item;
      throw EConvertError(u"Invalid class in " + ClassName());
    }
    static_cast<TBaseCollectionItem*>(item)->SetText(Trim(piece));
  }
}

}  // namespace jvo
