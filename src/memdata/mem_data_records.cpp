// TMemData: changing records (add, insert, update, post, delete, remove,
// refresh) and bookmarks.
#include <cstring>

#include "memdata/blob.h"
#include "memdata/mem_data.h"
#include "memdata/memdata_consts.h"
#include "rtl/exception.h"

namespace jvo {

// ---- records ----

void TMemData::PutRecord(void* recBuf) {
  JVO_ASSERT(CurrentItem != nullptr, kMemDataUnit);
  FRecordNoCache.clear();
  // The new values may change the filter's answer, so the remembered one is discarded.
  CurrentItem->FilterResult = fsNotChecked;
  BlockMan.PutRecord(CurrentItem, recBuf);
}

void TMemData::AddRecord(void* recBuf) {
  // The item that was current before the insertion is kept, since the sorted move below compares
  // the new record with it.
  TItemHeader* p = CurrentItem;
  InsertItem();
  FBOF = FEOF = false;
  PutRecord(recBuf);
  if (FHasBlobFields) {
    for (TFieldDesc* f : FFields) {
      if (f == nullptr || !f->FIsBlob || f->FHasParent) continue;
      auto* blob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(static_cast<uint8_t*>(recBuf) + f->FOffset));
      if (blob != nullptr) blob->Commit();
    }
  }
  // A smaller record moves towards the front, a greater one towards the end, and an equal one
  // stays where it was inserted. With no former current item it tries towards the front.
  if (FIndexFields.Count() > 0) MoveToSortedPosition(p != nullptr ? CompareRecords(recBuf, ItemRecord(p)) : -1);
  if (FCachedUpdates) {
    CurrentItem->Status = isAppended;
    CurrentItem->UpdateResult = urNone;
  }
  if (!OmitRecord(CurrentItem)) {
    // The count is raised first because ReorderItems uses it to choose the side to renumber and,
    // at the end of the list, as the last number.
    ++FRecordCount;
    ReorderItems(CurrentItem, roInsert);
  } else {
    CurrentItem->Order = 0;
    FRecordNoCache.clear();
  }
}

void TMemData::InsertRecord(void* recBuf) {
  // Without cached updates the append is carried out before the list changes, so an exception here
  // leaves no new item behind.
  if (!FCachedUpdates) InternalAppend(recBuf);
  AddRecord(recBuf);
  if (FCachedUpdates && !FLocalUpdate) AddCacheItem(CurrentItem);
}

void TMemData::AppendRecord(void* recBuf) {
  SetToEnd();
  InsertRecord(recBuf);
}

void TMemData::UpdateRecord(void* recBuf) {
  TItemHeader* c = CurrentItem;
  JVO_ASSERT(c != nullptr, kMemDataUnit);
  if (!FCachedUpdates) {
    InternalUpdate(recBuf);
  } else if (!FLocalUpdate) {
    if (c->Status == isUnmodified) AddCacheItem(c);
    // A record that was appended and not yet applied stays appended, and no rollback copy is made
    // for it.
    if (!(c->Status == isAppended && c->UpdateResult != urApplied)) {
      c->Status = isUpdated;
      TItemHeader* r = RollbackOf(c);
      // The copy is made only at the first change, so later edits of the same record still roll
      // back to the oldest values.
      if (r == nullptr) {
        r = CopyItem(c);
        try {
          SetRollback(c, r);
        } catch (...) {
          // When SetRollback throws, the copy is not attached to the record, so its complex fields
          // and then the item itself are released here.
          FreeComplexFields(ItemRecord(r), true);
          BlockMan.FreeItem(r);
          throw;
        }
      }
      if (FHasBlobFields) {
        for (TFieldDesc* f : FFields) {
          if (f == nullptr || !f->FIsBlob || f->FHasParent) continue;
          uint8_t* rSlot = static_cast<uint8_t*>(ItemRecord(r)) + f->FOffset;
          auto* shared = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(static_cast<uint8_t*>(ItemRecord(c)) + f->FOffset));
          auto* rBlob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(rSlot));
          if (shared == nullptr || shared != rBlob || !shared->CanRollback()) continue;
          // Both slots hold the same blob at this point. The rollback record gets a new blob
          // filled with the earlier data, while the current record keeps the shared one.
          TBlob* old = new TCompressedBlob(shared->IsUnicode());
          old->SetData(shared->FRollback);
          WritePtr(rSlot, old->GCHandle());
          shared->Commit();
          shared->Free();
        }
      }
    }
    c->UpdateResult = urNone;
  }
  FFilterUseRollBack = false;
  // Both the direction and the old visibility must be taken before PutRecord overwrites the values
  // they are compared with.
  const int direction = FIndexFields.Count() > 0 ? CompareRecords(recBuf, ItemRecord(c)) : 0;
  const bool wasVisible = !OmitRecord(c);
  PutRecord(recBuf);
  // With unchanged keys the record keeps its place, and numbers change only if it became visible
  // or hidden.
  if (direction == 0) {
    const bool visible = !OmitRecord(c);
    if (wasVisible && !visible) {
      --FRecordCount;
      ReorderItems(c, roDelete);
    } else if (!wasVisible && visible) {
      ++FRecordCount;
      ReorderItems(c, roInsert);
    }
  } else {
    // After a move, the full pass recounts the visible records as well, so FRecordCount needs no
    // separate adjustment here.
    MoveToSortedPosition(direction);
    ReorderItems(nullptr, roFull);
  }
}

void TMemData::PostRecord(void* recBuf) {
  TFilterFunc filter = std::move(FFilterFunc);
  // A move does not promise to leave its source empty, so the filter is cleared explicitly. It
  // stays off during the inherited call and is put back on both the normal and the failing path.
  FFilterFunc = nullptr;
  try {
    TData::PostRecord(recBuf);
  } catch (...) {
    FFilterFunc = std::move(filter);
    throw;
  }
  FFilterFunc = std::move(filter);
  if (FFilterFunc && CurrentItem != nullptr) {
    const bool wasVisible = !OmitRecord(CurrentItem);
    // Discarding the remembered result between the two tests makes the second one count with the
    // filter in force again.
    CurrentItem->FilterResult = fsNotChecked;
    if (wasVisible && OmitRecord(CurrentItem)) {
      --FRecordCount;
      ReorderItems(CurrentItem, roDelete);
    }
  }
}

void TMemData::DeleteRecord() {
  TItemHeader* c = CurrentItem;
  if (c == nullptr) return;
  if (c == LastItem) Fetch(false);
  if (!FCachedUpdates) {
    // The item leaves the list last, so an exception from either call before it leaves the list as
    // it was.
    BeforeRecordChange(ItemRecord(c));
    InternalDelete();
    RemoveRecord();
    return;
  }
  if (FLocalUpdate) {
    RemoveRecord();
    return;
  }
  if (c->Status == isDeleted) return;
  const bool wasVisible = !OmitRecord(c);
  bool moved = false;
  if (c->Status == isUnmodified) {
    AddCacheItem(c);
    c->Status = isDeleted;
    c->UpdateResult = urNone;
  } else if (c->Status == isAppended && c->UpdateResult != urApplied) {
    // A record that was appended but not applied drops out of the cache and the list altogether,
    // instead of staying behind marked as deleted.
    RemoveCacheItem(c);
    UnlinkItem(c);
    if (wasVisible) --FRecordCount;
    if (CurrentItem != nullptr) CurrentItem->FilterResult = fsNotChecked;
    ReorderItems(nullptr, roFull);
    return;
  } else {
    if (c->Status == isUpdated && RollbackOf(c) != nullptr) {
      // The old values come back before the record is marked deleted, so the deleted item holds
      // what it had before the update.
      RestoreFromRollback(c);
      // Under an index the old values may have moved the record.
      if (FIndexFields.Count() > 0) moved = true;
    }
    c->Status = isDeleted;
    c->UpdateResult = urNone;
    c->Order = 0;
  }
  c->FilterResult = fsNotChecked;
  const bool visible = !OmitRecord(c);
  // The short renumbering is enough only when the record stayed in place and has just become
  // hidden; otherwise the whole list is numbered again.
  if (wasVisible && !visible && !moved) {
    --FRecordCount;
    ReorderItems(c, roDelete);
  } else {
    ReorderItems(nullptr, roFull);
  }
}

void TMemData::RemoveRecord() {
  TItemHeader* c = CurrentItem;
  if (c == nullptr) return;
  if (FCachedUpdates) {
    // RevertRecord may free an appended item that has a cache entry. This is worked out
    // beforehand, because afterwards c must not be touched.
    bool hasEntry = false;
    for (TCacheItem* e = Cache; e != nullptr; e = e->Next)
      if (e->Item == c) hasEntry = true;
    const bool freedByRevert = hasEntry && c->Status == isAppended;
    RevertRecord();
    if (freedByRevert) return;
  }
  // Visibility has to be read while the item is still linked and alive.
  const bool visible = !OmitRecord(c);
  UnlinkItem(c);
  if (visible) {
    --FRecordCount;
    // CurrentItem is now whatever UnlinkItem left current. If it is null, ReorderItems clears the
    // number cache and has no item to renumber from.
    ReorderItems(CurrentItem, roDelete);
  } else {
    FRecordNoCache.clear();
  }
}

void TMemData::RefreshRecord(void* recBuf) {
  JVO_ASSERT(CurrentItem != nullptr, kMemDataUnit);
  // The pending change and the rollback copy are dropped before the new values are stored, so the
  // record counts as unmodified again.
  RemoveCacheItem(CurrentItem);
  FreeRollback(CurrentItem);
  CurrentItem->Status = isUnmodified;
  CurrentItem->UpdateResult = urNone;
  PutRecord(recBuf);
}

void TMemData::UpdateCachedBuffer(TItemHeader* fItem, TItemHeader* lItem) {
  if (!FOnGetCachedBuffer || FCalcRecordSize >= 1) return;
  // A null bound stands for that end of the list. The range includes its last item, as the stop
  // test comes after the call.
  TItemHeader* item = fItem != nullptr ? fItem : FirstItem;
  TItemHeader* last = lItem != nullptr ? lItem : LastItem;
  for (; item != nullptr; item = item->Next) {
    FOnGetCachedBuffer(ItemRecord(item), nullptr);
    if (item == last) break;
  }
}

// ---- bookmarks ----

bool TMemData::BookmarkItemAlive(const TRecBookmark* bookmark) {
  // A bookmark from another refresh iteration is refused before its item pointer is followed.
  if (bookmark->Item == nullptr || bookmark->RefreshIteration != FRefreshIteration) return false;
  // While no item was freed since the bookmark was taken its item is alive;
  // otherwise it is looked for in the list before it is touched.
  if (static_cast<uint32_t>(bookmark->Reserved) == FFreedItems) return true;
  for (TItemHeader* item = FirstItem; item != nullptr; item = item->Next)
    if (item == bookmark->Item) return true;
  return false;
}

void TMemData::GetBookmark(TRecBookmark* bookmark) {
  // The refresh iteration and the count of freed items are stored so that BookmarkItemAlive can
  // later tell whether the item pointer may still be used.
  bookmark->RefreshIteration = FRefreshIteration;
  bookmark->Reserved = static_cast<int32_t>(FFreedItems);
  bookmark->Item = CurrentItem;
  bookmark->Order = CurrentItem != nullptr ? GetRecordNo() : -1;
}

void TMemData::SetToBookmark(TRecBookmark* bookmark) {
  // If the item is gone or cannot be made current, the inherited method positions by the bookmark
  // instead.
  if (bookmark != nullptr && BookmarkItemAlive(bookmark) && SetToItem(bookmark->Item)) return;
  TData::SetToBookmark(bookmark);
}

bool TMemData::BookmarkValid(TRecBookmark* bookmark) {
  if (bookmark == nullptr) return false;
  bool result = false;
  const bool alive = BookmarkItemAlive(bookmark);
  // The saved number is enough by itself: a bookmark with Order 7 passes while there are 10
  // records, even if its item is gone. Otherwise the item's present number is tried, provided it
  // is alive.
  if (bookmark->Order != -1 && bookmark->Order <= FRecordCount) result = true;
  else if (alive && bookmark->Item->Order != -1 && bookmark->Item->Order <= FRecordCount) result = true;
  if (result && IsFiltering() && alive && OmitRecord(bookmark->Item)) result = false;
  return result;
}

int TMemData::CompareBookmarks(TRecBookmark* bookmark1, TRecBookmark* bookmark2) {
  if (bookmark1 != nullptr && bookmark2 != nullptr && bookmark1->RefreshIteration == bookmark2->RefreshIteration &&
      bookmark1->Item != nullptr && bookmark2->Item != nullptr && BookmarkItemAlive(bookmark1) &&
      BookmarkItemAlive(bookmark2)) {
    if (bookmark1->Item == bookmark2->Item) return 0;
    // The items' present numbers are compared, not those saved in the bookmarks, so records that
    // moved since are still ordered correctly.
    const int32_t o1 = bookmark1->Item->Order;
    const int32_t o2 = bookmark2->Item->Order;
    if (o1 < o2) return -1;
    if (o1 > o2) return 1;
    // Hidden items share Order 0: two different records are told apart by
    // their place in the list.
    for (TItemHeader* item = bookmark1->Item->Next; item != nullptr; item = item->Next)
      if (item == bookmark2->Item) return -1;
    return 1;
  }
  return TData::CompareBookmarks(bookmark1, bookmark2);
}

}  // namespace jvo
