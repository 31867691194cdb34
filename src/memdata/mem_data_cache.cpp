// TMemData: cached updates (the list of changed items, rollback copies,
// revert, cancel, apply and commit).
#include <cstring>

#include "memdata/blob.h"
#include "memdata/mem_data.h"
#include "memdata/memdata_consts.h"
#include "rtl/exception.h"

namespace jvo {

// Appends at the tail, which keeps the order of first changes. Duplicates are not checked, so
// callers must add an item only once.
void TMemData::AddCacheItem(TItemHeader* item) {
  auto* entry = new TCacheItem();
  entry->Item = item;
  if (LastCacheItem != nullptr) LastCacheItem->Next = entry;
  else Cache = entry;
  LastCacheItem = entry;
}

void TMemData::RemoveCacheItem(TItemHeader* item) {
  TCacheItem* prev = nullptr;
  for (TCacheItem* e = Cache; e != nullptr; prev = e, e = e->Next) {
    if (e->Item != item) continue;
    if (prev != nullptr) prev->Next = e->Next;
    else Cache = e->Next;
    // Removing the tail makes the previous entry the tail, or null when the list becomes empty.
    if (LastCacheItem == e) LastCacheItem = prev;
    FreeCacheItem(e);
    return;
  }
}

// The entry must already be out of the list. Restore holds its own references to complex values,
// so these are released before its memory.
void TMemData::FreeCacheItem(TCacheItem* cacheItem) {
  if (cacheItem->Restore != nullptr) {
    FreeComplexFields(ItemRecord(cacheItem->Restore), true);
    BlockMan.FreeItem(cacheItem->Restore);
  }
  delete cacheItem;
}

// Puts the saved record back into the item and dissolves the rollback copy. Nothing happens for an
// item without one.
void TMemData::RestoreFromRollback(TItemHeader* item) {
  TItemHeader* r = RollbackOf(item);
  if (r == nullptr) return;
  if (FHasBlobFields) {
    for (TFieldDesc* f : FFields) {
      if (f == nullptr || !f->FIsBlob || f->FHasParent) continue;
      uint8_t* rSlot = static_cast<uint8_t*>(ItemRecord(r)) + f->FOffset;
      auto* itemBlob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(static_cast<uint8_t*>(ItemRecord(item)) + f->FOffset));
      auto* rBlob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(rSlot));
      if (itemBlob == nullptr || rBlob == nullptr || itemBlob == rBlob) continue;
      // The item's blob object survives and takes over the old data, so whoever holds that object
      // sees the reverted value. The added reference belongs to the rollback slot and outlives the
      // release of the item's own fields below.
      itemBlob->AddRef();
      itemBlob->SetUseRollback(false);
      itemBlob->SetData(rBlob->GetData());
      WritePtr(rSlot, itemBlob->GCHandle());
      rBlob->Free();
    }
  }
  // Compared before the copy, while both the old and the new key still exist; the sign tells which
  // way the item must move.
  const int direction = FIndexFields.Count() > 0 ? CompareRecords(ItemRecord(r), ItemRecord(item)) : 0;
  FreeComplexFields(ItemRecord(item), true);
  BlockMan.CopyRecord(r, item);
  // Only the memory is freed: CopyRecord has handed the complex values over to the item, so
  // releasing them here would destroy what it now uses.
  BlockMan.FreeItem(r);
  SetRollback(item, nullptr);
  item->FilterResult = fsNotChecked;
  FRecordNoCache.clear();
  if (FIndexFields.Count() > 0 && direction != 0) {
    TItemHeader* saved = CurrentItem;
    // MoveToSortedPosition works on the current item, so the position is borrowed for the call and
    // put back.
    CurrentItem = item;
    MoveToSortedPosition(direction);
    CurrentItem = saved;
  }
}

// Undoes one item according to its status. An appended item is freed here, so callers must not
// touch it afterwards; renumbering is also left to them.
void TMemData::RevertItem(TItemHeader* item) {
  switch (item->Status) {
    case isUnmodified:
      item->UpdateResult = urNone;
      item->FilterResult = fsNotChecked;
      break;
    case isUpdated:
      RestoreFromRollback(item);
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
      item->FilterResult = fsNotChecked;
      break;
    case isAppended: {
      // Asked before unlinking, because the item is gone afterwards and only a visible one was
      // counted.
      const bool visible = !OmitRecord(item);
      UnlinkItem(item);
      if (visible) --FRecordCount;
      break;
    }
    case isDeleted:
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
      item->FilterResult = fsNotChecked;
      ++FRecordCount;
      break;
  }
  NotifyRevertRecord();
}

void TMemData::RevertRecord() {
  if (Cache == nullptr || CurrentItem == nullptr) return;
  TCacheItem* prev = nullptr;
  TCacheItem* e = Cache;
  for (; e != nullptr; prev = e, e = e->Next)
    if (e->Item == CurrentItem) break;
  if (e == nullptr) return;
  // The entry leaves the list before the item is reverted, since reverting an appended record
  // frees the item the entry points to.
  if (prev != nullptr) prev->Next = e->Next;
  else Cache = e->Next;
  if (LastCacheItem == e) LastCacheItem = prev;
  try {
    RevertItem(CurrentItem);
  } catch (...) {
    FreeCacheItem(e);
    throw;
  }
  FreeCacheItem(e);
  // Reverting changes visibility; the numbering follows at once.
  ReorderItems(nullptr, roFull);
}

void TMemData::CancelUpdates() {
  if (Cache == nullptr) return;
  NotifyCancelUpdates();
  while (Cache != nullptr) {
    TCacheItem* e = Cache;
    // The head is detached first, so if RevertItem throws, the list still holds exactly the
    // entries not yet handled.
    Cache = e->Next;
    if (Cache == nullptr) LastCacheItem = nullptr;
    try {
      RevertItem(e->Item);
    } catch (...) {
      FreeCacheItem(e);
      throw;
    }
    FreeCacheItem(e);
  }
  LastCacheItem = nullptr;
  ReorderItems(nullptr, roFull);
}

// Takes back the effects of an apply that was not committed: the saved rollback returns to its
// place and the results are reset, so the same changes can be applied again.
void TMemData::RestoreUpdates() {
  if (!FCachedUpdates) return;
  for (TCacheItem* e = Cache; e != nullptr; e = e->Next) {
    if (e->Restore != nullptr) {
      TItemHeader* rollback = RollbackOf(e->Item);
      if (rollback != nullptr) {
        FreeComplexFields(ItemRecord(rollback), true);
        BlockMan.CopyRecord(e->Restore, rollback);
        // Its complex values now belong to the rollback, so the memory alone is freed.
        BlockMan.FreeItem(e->Restore);
      } else {
        SetRollback(e->Item, e->Restore);
      }
      e->Restore = nullptr;
    }
    e->Item->UpdateResult = urNone;
  }
}

// Sends each entry not yet applied to ApplyRecord with the item as current record, stores the
// outcome, and finally restores the position. The first exception stops the loop, but is rethrown
// only after results and flags are in order.
void TMemData::ApplyUpdates(TUpdateRecKinds updateRecKinds) {
  if (!FCachedUpdates) return;
  TItemHeader* restorePos = CurrentItem;
  const uint32_t freedBefore = FFreedItems;
  // The position to restore is touched only while it is known to be alive:
  // no item was freed meanwhile, or it is still in the list.
  auto alive = [this, freedBefore](TItemHeader* item) {
    if (item == nullptr) return false;
    // An unchanged count proves that no item was freed, which saves the walk through the list.
    if (FFreedItems == freedBefore) return true;
    for (TItemHeader* p = FirstItem; p != nullptr; p = p->Next)
      if (p == item) return true;
    return false;
  };
  FInCacheProcessing = true;
  TCacheItem* firstSuspended = nullptr;
  bool fullRenumber = false;
  TCacheItem* e = Cache;
  std::exception_ptr failure;
  while (e != nullptr) {
    if (e->Item->UpdateResult == urApplied) {
      e = e->Next;
      continue;
    }
    TCacheItem* n = e->Next;
    TItemHeader* item = e->Item;
    CurrentItem = item;
    // Stands as the result if ApplyRecord throws before setting another one.
    TUpdateRecAction action = urFail;
    const bool lastItem = e->Next == nullptr;
    try {
      switch (item->Status) {
        case isUpdated:
          if ((updateRecKinds & UpdateKindBit(ukUpdate)) != 0) {
            BlockMan.GetRecord(item, FNewCacheRecBuf);
            TItemHeader* rollback = RollbackOf(item);
            if (rollback != nullptr) BlockMan.GetRecord(rollback, FOldCacheRecBuf);
            else BlockMan.GetRecord(item, FOldCacheRecBuf);
            ApplyRecord(ukUpdate, action, lastItem);
            if (action != urSkip) {
              // ApplyRecord may have changed the buffer, key fields included, so it is compared
              // with the stored record before PutRecord overwrites that.
              const int direction = FIndexFields.Count() > 0 ? CompareRecords(FNewCacheRecBuf, ItemRecord(item)) : 0;
              BlockMan.PutRecord(item, FNewCacheRecBuf);
              item->FilterResult = fsNotChecked;
              if (rollback != nullptr) {
                // Saved only the first time, so a retry does not replace the original old values
                // with those of the previous attempt. From here on the rollback holds the values
                // just sent, and RestoreUpdates can bring the original back.
                if (e->Restore == nullptr) e->Restore = CopyItem(rollback);
                FreeComplexFields(ItemRecord(rollback), true);
                BlockMan.CopyRecord(item, rollback);
                AddRefComplexFields(ItemRecord(rollback), false);
              }
              if (direction != 0) {
                MoveToSortedPosition(direction);
                fullRenumber = true;
              }
            }
          }
          break;
        case isAppended:
          if ((updateRecKinds & UpdateKindBit(ukInsert)) != 0) {
            BlockMan.GetRecord(item, FNewCacheRecBuf);
            BlockMan.GetRecord(item, FOldCacheRecBuf);
            ApplyRecord(ukInsert, action, lastItem);
            const int direction = FIndexFields.Count() > 0 ? CompareRecords(FNewCacheRecBuf, ItemRecord(item)) : 0;
            BlockMan.PutRecord(item, FNewCacheRecBuf);
            item->FilterResult = fsNotChecked;
            if (direction != 0) {
              MoveToSortedPosition(direction);
              fullRenumber = true;
            }
          }
          break;
        case isDeleted:
          if ((updateRecKinds & UpdateKindBit(ukDelete)) != 0) {
            BlockMan.GetRecord(item, FNewCacheRecBuf);
            BlockMan.GetRecord(item, FOldCacheRecBuf);
            ApplyRecord(ukDelete, action, lastItem);
          }
          break;
        default:
          JVO_ASSERT(false, kMemDataUnit);
      }
    } catch (const abi::__forced_unwind&) {
      // Thread cancellation unwinds with this type, and the GNU runtime aborts the process when a
      // handler does not rethrow it, so it cannot be kept in failure.
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    // The outcome is recorded also when applying raised.
    if (action != urSuspended) {
      // A suspended entry shares the outcome of the next one that is not suspended: with A and B
      // suspended and C applied, A and B become urApplied too.
      for (TCacheItem* s = firstSuspended; s != nullptr && s != e; s = s->Next) s->Item->UpdateResult = action;
    }
    item->UpdateResult = action;
    TCacheItem* suspendedStart = firstSuspended;
    if (action == urSuspended) {
      if (firstSuspended == nullptr) firstSuspended = e;
    } else if (action != urRetry) {
      firstSuspended = nullptr;
    }
    if (failure) {
      // After a failure the position goes to the entry following the failed one, if there is one.
      if (n != nullptr && Cache != nullptr) restorePos = n->Item;
      break;
    }
    if (action == urRetry) {
      // A retry repeats the whole suspended group from its first entry: with A and B suspended and
      // C asking for a retry, the loop resumes at A.
      if (suspendedStart != nullptr) {
        e = suspendedStart;
        firstSuspended = nullptr;
      }
      // otherwise e is applied again
      continue;
    }
    e = n;
  }
  FInCacheProcessing = false;
  if (failure) {
    if (alive(restorePos)) CurrentItem = restorePos;
    std::rethrow_exception(failure);
  }
  DoAfterApplyUpdates();
  CurrentItem = alive(restorePos) ? restorePos : nullptr;
  if (fullRenumber) ReorderItems(nullptr, roFull);
  NotifyApplyUpdates();
}

// Applies what is pending, then makes applied changes final: rollback copies go, deleted items
// leave the list, and the rest become unmodified. Entries with another result stay for a later
// attempt.
void TMemData::CommitUpdates() {
  if (UpdatesPending()) ApplyUpdates(ukAllKinds);
  FInCacheProcessing = true;
  try {
    LastCacheItem = nullptr;
    TCacheItem* prev = nullptr;
    TCacheItem* e = Cache;
    bool freed = false;
    while (e != nullptr) {
      TCacheItem* next = e->Next;
      TItemHeader* item = e->Item;
      if (item->UpdateResult != urApplied) {
        // The tail is rebuilt during the walk and ends up as the last entry kept.
        LastCacheItem = e;
        prev = e;
        e = next;
        continue;
      }
      FreeRollback(item);
      if (item->Status == isDeleted) {
        UnlinkItem(item);
        freed = true;
      } else {
        item->Status = isUnmodified;
        item->UpdateResult = urNone;
      }
      if (prev != nullptr) prev->Next = next;
      else Cache = next;
      // FreeCacheItem does not read Item, so it may follow the unlinking of a deleted item.
      FreeCacheItem(e);
      e = next;
    }
    if (freed) FRecordNoCache.clear();
  } catch (...) {
    FInCacheProcessing = false;
    throw;
  }
  FInCacheProcessing = false;
}

bool TMemData::HasUpdatedOrDeletedRecords() {
  // Appended records do not count, nor do changes already applied but not yet committed.
  for (TCacheItem* e = Cache; e != nullptr; e = e->Next)
    if ((e->Item->Status == isUpdated || e->Item->Status == isDeleted) && e->Item->UpdateResult != urApplied)
      return true;
  return false;
}

void TMemData::GetOldRecord(void* recBuf) {
  if (GetEOF() || GetBOF() || CurrentItem == nullptr) return;
  // A hidden current record moves the position to the next visible one. If none follows, recBuf is
  // left as it was.
  if (OmitRecord(CurrentItem)) GetNextRecord(recBuf);
  if (CurrentItem == nullptr) return;
  TItemHeader* rollback = RollbackOf(CurrentItem);
  // An item without a rollback copy has no earlier values, so its present record serves as the old
  // one.
  TItemHeader* source = rollback != nullptr ? rollback : CurrentItem;
  BlockMan.GetRecord(source, recBuf);
}

}  // namespace jvo
