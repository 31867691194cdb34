// TMemData: item list, navigation, record numbers, visibility, bookmarks and
// record changes.
#include "memdata/mem_data.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "memdata/blob.h"
#include "memdata/memdata_consts.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// The refresh iteration counter shared by every record set of the process.
std::atomic<int32_t> gRefreshIteration{1};

}  // namespace

// Virtual calls made during construction reach this class's version, so an InitData override in a
// derived class does not run here.
TMemData::TMemData() { InitData(); }

// FreeData has to come before ClearFields, because it walks FFields to find the values that need
// releasing.
TMemData::~TMemData() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    Close();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
  FreeData();
  ClearFields();
  FreeSortData();
}

// Resets pointers and counters without freeing anything, so items and cache entries must already
// be released, as FreeData does before calling it. The iteration counter starts at 1, so the first
// record set of the process gets 2 and the next call anywhere gets 3.
void TMemData::InitData() {
  TData::InitData();
  FirstItem = LastItem = CurrentItem = nullptr;
  Cache = LastCacheItem = nullptr;
  FRowsFetched = 0;
  FOrderSaved = false;
  FSavedOrder = {};
  // The block manager's free list belongs to its blocks; it is emptied with
  // them by FreeAllBlocks.
  FRefreshIteration = gRefreshIteration.fetch_add(1) + 1;
  FRecordNoCache.clear();
  FFreedItems = 0;
}

// Releases all records, choosing between two ways: string values can go with the whole heap at
// once, while other complex values, or strings when SysGetMem is true, are released item by item.
// The closing InitData starts a new refresh iteration, which makes bookmarks to the freed items
// fall back to their record number.
void TMemData::FreeData() {
  bool oneByOne = false;
  bool heapFields = false;
  for (TFieldDesc* f : FFields) {
    if (f == nullptr || !f->FIsComplex) continue;
    if (IsHeapDataType(f->FDataType)) heapFields = true;
    else oneByOne = true;
  }
  if (heapFields && FStringHeap.SysGetMem()) oneByOne = true;
  if (!oneByOne) FStringHeap.Clear();
  if (oneByOne) {
    for (TItemHeader* item = FirstItem; item != nullptr; item = item->Next) {
      FreeComplexFields(ItemRecord(item), true);
      // Rollback copies are outside the list, so they are reached only through their item.
      if (TItemHeader* r = RollbackOf(item); r != nullptr) FreeComplexFields(ItemRecord(r), true);
    }
  }
  while (Cache != nullptr) {
    TCacheItem* next = Cache->Next;
    FreeCacheItem(Cache);
    Cache = next;
  }
  LastCacheItem = nullptr;
  FStringHeap.Clear();
  FRollbacks.clear();
  FSavedOrder = {};
  // Only now may the blocks go: the walk over the items and the freeing of cache entries above
  // still read them.
  BlockMan.FreeAllBlocks();
  InitData();
}

bool TMemData::GetEOF() const { return CurrentItem == nullptr && FEOF; }
bool TMemData::GetBOF() const { return CurrentItem == nullptr && FBOF; }

// The const_cast is needed because OmitRecord stores its verdict in the item.
int32_t TMemData::GetRecordNo() const {
  if (CurrentItem == nullptr) return 0;
  // A hidden current record (deleted in cached mode, filtered out) has no
  // number among the visible ones.
  if (const_cast<TMemData*>(this)->OmitRecord(CurrentItem)) return 0;
  return CurrentItem->Order + FRecordNoOffset;
}

bool TMemData::IsFiltering() const {
  return FCachedUpdates || static_cast<bool>(FFilterFunc) || static_cast<bool>(FFilterMDFunc) ||
         GetFilterExpression() != nullptr;
}

// Allocates on first use and keeps the buffer in the caller's pointer. The size is fixed at that
// moment, so a changed record layout needs the buffer released and the pointer nulled first.
void* TMemData::CalcBuffer(void*& buf) {
  if (buf == nullptr) {
    buf = std::malloc(static_cast<size_t>(FRecordSize + FCalcRecordSize));
    if (buf == nullptr) throw EOutOfMemory("Out of memory");
  }
  return buf;
}

// Decides visibility once per item and keeps the verdict in FilterResult until something resets it
// to fsNotChecked. The tests run from status mask to range function, and the first one that fails
// hides the record.
bool TMemData::OmitRecord(TItemHeader* item) {
  if (item == nullptr) return true;
  if (item->FilterResult != fsNotChecked) return item->FilterResult == fsOmitted;
  bool omit = false;
  if (FCachedUpdates && (FFilterItemTypes & ItemTypeBit(item->Status)) == 0) {
    omit = true;
  } else {
    // The expression gets no buffer as an argument, so FilterRecBuf must be set before Eval is
    // called.
    FilterRecBuf = ItemRecord(item);
    TExpressionNode* expression = GetFilterExpression();
    // Filter functions cannot tell beforehand which fields they read, so they get the larger
    // buffer whenever calculated fields exist; an expression gets it only when it uses them.
    if (FCalcRecordSize > 0 &&
        (FFilterFunc || FFilterMDFunc || (expression != nullptr && expression->UseCalculatedFields))) {
      void* calc = CalcBuffer(FCalcRecBuf);
      if (FOnGetCachedBuffer) FOnGetCachedBuffer(calc, ItemRecord(item));
      else std::memcpy(calc, ItemRecord(item), static_cast<size_t>(FRecordSize));
      FilterRecBuf = calc;
    }
    if (FFilterFunc && !FFilterFunc(FilterRecBuf)) omit = true;
    else if (FFilterMDFunc && !FFilterMDFunc(FilterRecBuf)) omit = true;
    else if (expression != nullptr && !Eval(expression, nullptr, nullptr)) omit = true;
    else if (FFilterRangeFunc && !FFilterRangeFunc(FilterRecBuf)) omit = true;
  }
  // Stored last, so a filter that throws leaves the item unchecked and it is tested again next
  // time.
  item->FilterResult = omit ? fsOmitted : fsNotOmitted;
  return omit;
}

// Drops the verdicts only. Order and the record count stay as they were until ReorderItems runs,
// as in FilterUpdated.
void TMemData::ClearItemsOmittedStatus() {
  for (TItemHeader* item = FirstItem; item != nullptr; item = item->Next) item->FilterResult = fsNotChecked;
}

// ---- navigation ----

void TMemData::SetToBegin() {
  CurrentItem = nullptr;
  FBOF = true;
  // On an empty list FEOF keeps its value, so begin and end can both be true.
  if (FirstItem != nullptr) FEOF = false;
}

void TMemData::SetToEnd() {
  CurrentItem = nullptr;
  FEOF = true;
  if (FirstItem != nullptr) FBOF = false;
}

// Steps to the next visible item. With A, hidden B and C, a call at A lands on C, and a further
// call sets FEOF, clears CurrentItem and leaves recBuf untouched. A null recBuf moves the position
// without copying.
void TMemData::GetNextRecord(void* recBuf) {
  if (GetEOF()) return;
  TItemHeader* cand;
  if (GetBOF()) {
    FBOF = false;
    cand = FirstItem;
  } else {
    cand = CurrentItem != nullptr ? CurrentItem->Next : FirstItem;
  }
  while (cand != nullptr && OmitRecord(cand)) cand = cand->Next;
  if (cand != nullptr) {
    CurrentItem = cand;
    if (recBuf != nullptr) BlockMan.GetRecord(cand, recBuf);
  } else {
    CurrentItem = nullptr;
    FEOF = true;
  }
}

void TMemData::GetPriorRecord(void* recBuf) {
  if (GetBOF()) return;
  TItemHeader* cand;
  if (GetEOF()) {
    FEOF = false;
    cand = LastItem;
  } else {
    cand = CurrentItem != nullptr ? CurrentItem->Prev : LastItem;
  }
  while (cand != nullptr && OmitRecord(cand)) cand = cand->Prev;
  if (cand != nullptr) {
    CurrentItem = cand;
    if (recBuf != nullptr) BlockMan.GetRecord(cand, recBuf);
  } else {
    CurrentItem = nullptr;
    FBOF = true;
  }
}

// Reading can move the position: when the current record is hidden, the next visible one becomes
// current.
void TMemData::GetRecord(void* recBuf) {
  if (GetEOF() || GetBOF()) return;
  if (CurrentItem == nullptr || OmitRecord(CurrentItem)) GetNextRecord(recBuf);
  else BlockMan.GetRecord(CurrentItem, recBuf);
}

bool TMemData::SetToItem(TItemHeader* item) {
  // The flag rejects an item that was freed while its block still exists; it does not protect
  // against a pointer into a released block.
  if (item == nullptr || item->Flag != kItemFlagUsed) return false;
  CurrentItem = item;
  FBOF = false;
  FEOF = false;
  return true;
}

// Goes to a visible record by number, directly through FRecordNoCache when it is filled, otherwise
// by walking from the nearest of three starting points. Without a match the walk leaves the
// position unchanged.
void TMemData::SetRecordNo(int32_t value) {
  if (FirstItem == nullptr || value < 1) return;
  if (!FRecordNoCache.empty()) {
    if (static_cast<size_t>(value) > FRecordNoCache.size()) {
      CurrentItem = nullptr;
      FEOF = true;
    } else {
      SetToItem(FRecordNoCache[static_cast<size_t>(value) - 1]);
    }
    return;
  }
  TItemHeader* lastVisible = LastItem;
  while (lastVisible != nullptr && OmitRecord(lastVisible)) lastVisible = lastVisible->Prev;
  TItemHeader* cur = CurrentItem != nullptr ? CurrentItem : FirstItem;
  auto numberOf = [this](TItemHeader* item) -> int64_t {
    return OmitRecord(item) ? 0 : static_cast<int64_t>(item->Order) + FRecordNoOffset;
  };
  const int64_t dLast = lastVisible != nullptr ? std::llabs(numberOf(lastVisible) - value) : INT64_MAX;
  const int64_t dCur = std::llabs(numberOf(cur) - value);
  TItemHeader* item;
  bool forward;
  // With 100 visible records and record 40 current, 10 is sought from the first item (10 against
  // 90 and 30), 95 backward from the last (5 against 55), and 50 forward from the current one (10
  // against 50).
  if (value < dLast && value < dCur) {
    item = FirstItem;
    forward = true;
  } else if (dLast < dCur) {
    item = lastVisible;
    forward = numberOf(item) < value;
  } else {
    item = cur;
    forward = numberOf(item) < value;
  }
  while (item != nullptr) {
    if (!OmitRecord(item) && item->Order + FRecordNoOffset == value) {
      SetToItem(item);
      return;
    }
    if (forward) {
      // An override of Fetch may link more rows behind this item, so Next is read only after the
      // call.
      if (item->Next == nullptr) Fetch(false);
      item = item->Next;
    } else {
      item = item->Prev;
    }
  }
}

// Element n - 1 holds visible record n. An empty vector means not built, so code that changes
// order or visibility must clear it.
void TMemData::PrepareRecNoCache(int& count) {
  if (FRecordNoCache.empty()) {
    for (TItemHeader* item = FirstItem; item != nullptr; item = item->Next)
      if (!OmitRecord(item)) FRecordNoCache.push_back(item);
  }
  count = static_cast<int>(FRecordNoCache.size());
}

// ---- item list ----

void TMemData::InitItemHeader(TItemHeader* item) {
  item->Status = isUnmodified;
  item->UpdateResult = urNone;
  item->FilterResult = fsNotChecked;
  item->Order = 0;
  ForgetSavedOrder(item);
}

void TMemData::AppendItem() {
  TItemHeader* item = BlockMan.AllocItem();
  InitItemHeader(item);
  item->Prev = LastItem;
  item->Next = nullptr;
  // Provisional number: after an item with Order 7 the new one gets 8.
  item->Order = LastItem != nullptr ? LastItem->Order + 1 : 1;
  if (LastItem != nullptr) LastItem->Next = item;
  else FirstItem = item;
  LastItem = item;
  CurrentItem = item;
}

// Links a new item before the current one, or appends at the end or in an empty list. An inserted
// item keeps Order 0 until the list is renumbered.
void TMemData::InsertItem() {
  if (GetEOF() || FirstItem == nullptr) {
    AppendItem();
    return;
  }
  if (GetBOF()) CurrentItem = FirstItem;
  if (CurrentItem == nullptr) {
    AppendItem();
    return;
  }
  TItemHeader* item = BlockMan.AllocItem();
  InitItemHeader(item);
  TItemHeader* before = CurrentItem;
  item->Next = before;
  item->Prev = before->Prev;
  if (before->Prev != nullptr) before->Prev->Next = item;
  else FirstItem = item;
  before->Prev = item;
  CurrentItem = item;
}

// Neither FRecordCount nor the cached-updates list is adjusted here; callers such as RevertItem
// and CommitUpdates do that themselves.
void TMemData::UnlinkItem(TItemHeader* item) {
  if (item == nullptr) return;
  FRecordNoCache.clear();
  if (item == FirstItem && item == LastItem) {
    FirstItem = LastItem = CurrentItem = nullptr;
    FBOF = FEOF = true;
  } else if (item == FirstItem) {
    FirstItem = item->Next;
    FirstItem->Prev = nullptr;
    if (CurrentItem == item) CurrentItem = FirstItem;
  } else if (item == LastItem) {
    LastItem = item->Prev;
    LastItem->Next = nullptr;
    // There is no next item here, so the position falls back to the previous one.
    if (CurrentItem == item) CurrentItem = LastItem;
  } else {
    if (CurrentItem == item) CurrentItem = item->Next;
    item->Prev->Next = item->Next;
    item->Next->Prev = item->Prev;
  }
  FreeRollback(item);
  FreeComplexFields(ItemRecord(item), true);
  ForgetSavedOrder(item);
  BlockMan.FreeItem(item);
  // ApplyUpdates compares this count to learn whether a remembered item pointer may have gone
  // stale.
  ++FFreedItems;
}

TItemHeader* TMemData::CopyItem(TItemHeader* source) {
  TItemHeader* copy = BlockMan.AllocItem();
  InitItemHeader(copy);
  copy->Prev = copy->Next = nullptr;
  BlockMan.CopyRecord(source, copy);
  // The record bytes were copied with their references, so the copy needs its own count or freeing
  // one item would release values of the other.
  AddRefComplexFields(ItemRecord(copy), false);
  return copy;
}

void TMemData::FreeRollback(TItemHeader* item) {
  TItemHeader* r = RollbackOf(item);
  if (r == nullptr) return;
  // Erased from the map before the memory goes, so RollbackOf cannot return a freed item.
  SetRollback(item, nullptr);
  FreeComplexFields(ItemRecord(r), true);
  BlockMan.FreeItem(r);
}

// ---- fields and re-opening ----

bool TMemData::HasUnappliedUpdates() {
  for (TCacheItem* e = Cache; e != nullptr; e = e->Next)
    if (e->Item->UpdateResult != urApplied) return true;
  return false;
}

void TMemData::SetFilterItemTypes(TItemTypes value) {
  if (value == FFilterItemTypes) return;
  FFilterItemTypes = value;
  if (FActive) FilterUpdated();
}

void TMemData::FilterUpdated() {
  ClearItemsOmittedStatus();
  ReorderItems(nullptr, roFull);
  // Read after renumbering, because the count depends on the new verdicts.
  FEOF = GetRecordCount() == 0;
}

void TMemData::Reopen() {
  TData::Reopen();
  FRecordNoCache.clear();
  if (!FFilterText.empty()) FilterUpdated();
  if (FIndexFields.Count() > 0) SortItems();
}

void TMemData::InitFields() {
  TData::InitFields();
  // Must follow TData::InitFields and precede the first AllocItem, since items are sized by it.
  BlockMan.RecordSize = FRecordSize;
  ParseIndexFieldNames();
}

void TMemData::ClearFields() {
  // Sort columns point to field descriptors, so they go before the descriptors do.
  FreeSortData();
  TData::ClearFields();
}

bool TMemData::Fetch(bool) { return false; }

void TMemData::InitSortColumn(TSortColumn* sortColumn) {
  sortColumn->DescendingOrder = false;
  sortColumn->SortType = stCaseSensitive;
}

TItemStatus TMemData::GetUpdateStatus() { return CurrentItem != nullptr ? CurrentItem->Status : isUnmodified; }

TUpdateRecAction TMemData::GetUpdateResult() { return CurrentItem != nullptr ? CurrentItem->UpdateResult : urNone; }

// The caller keeps ownership of both buffers. They must be set before ApplyUpdates, which copies
// whole records into them and reads the new one back.
void TMemData::SetCacheRecBuf(void* newBuf, void* oldBuf) {
  FNewCacheRecBuf = newBuf;
  FOldCacheRecBuf = oldBuf;
}

}  // namespace jvo
