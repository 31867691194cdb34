// TMemData: the in-memory record set behind every result set.
//
// Records are items of a doubly linked list (FirstItem..LastItem) whose
// storage comes from a TBlockManager: a 26-byte TItemHeader followed by the
// record buffer. The fetch engine of the access layer takes stand-alone
// blocks of FetchRows items, fills them and links them into this list.
//
// Visible records are numbered: the record number of a visible item is
// Order + FRecordNoOffset, consecutive from 1 in list order; hidden items
// (filtered out, or deleted in cached mode) have Order 0 after renumbering.
// RecordCount is the number of visible items.
//
// Modes: direct (each change goes to InternalAppend/InternalUpdate/
// InternalDelete first, then to memory), cached (changes are recorded in the
// cached-updates list with rollback copies of changed items and applied
// later through ApplyUpdates/CommitUpdates), local (cached with
// FLocalUpdate: changes stay in memory only).
//
// Bookmarks carry the refresh iteration (a process-wide counter, one new
// value per InitData), the item and its record number: within one iteration
// they find their item, across iterations their record number.
//
// All operations run on the owner's thread.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/cr_object_list.h"
#include "memdata/block_manager.h"
#include "memdata/data.h"

namespace jvo {

// TSortColumn: one column of the index.
class TSortColumn {
 public:
  TFieldDesc* FieldDesc = nullptr;
  bool DescendingOrder = false;
  TSortType SortType = stCaseSensitive;
  bool UseForRangeStart = false;
  bool UseForRangeEnd = false;
};

// TCacheItem: one entry of the cached-updates list, in the order of the
// first change.
struct TCacheItem {
  TItemHeader* Item = nullptr;
  TItemHeader* Restore = nullptr;  // saved rollback, taken when an update is applied
  TCacheItem* Next = nullptr;
};

class TMemData : public TData {
  JVO_CLASS_META(TMemData, TData, TDataClassInfo)
 public:
  TMemData();
  ~TMemData() override;

  // ---- overrides of TData ----
  void InitData() override;
  void FreeData() override;
  bool GetEOF() const override;
  bool GetBOF() const override;
  int32_t GetRecordNo() const override;
  void SetRecordNo(int32_t value) override;
  bool HasUnappliedUpdates() override;
  void SetFilterItemTypes(TItemTypes value) override;
  void Reopen() override;
  void InitFields() override;
  void ClearFields() override;

  void GetRecord(void* recBuf) override;
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  void PutRecord(void* recBuf) override;
  void AppendRecord(void* recBuf) override;
  void InsertRecord(void* recBuf) override;
  void UpdateRecord(void* recBuf) override;
  void DeleteRecord() override;
  void PostRecord(void* recBuf) override;

  void SetToBegin() override;
  void SetToEnd() override;
  void GetBookmark(TRecBookmark* bookmark) override;
  void SetToBookmark(TRecBookmark* bookmark) override;
  bool BookmarkValid(TRecBookmark* bookmark) override;
  int CompareBookmarks(TRecBookmark* bookmark1, TRecBookmark* bookmark2) override;

  TItemStatus GetUpdateStatus() override;
  TUpdateRecAction GetUpdateResult() override;
  bool HasUpdatedOrDeletedRecords() override;
  void SetCacheRecBuf(void* newBuf, void* oldBuf) override;
  void ApplyUpdates(TUpdateRecKinds updateRecKinds) override;
  void CommitUpdates() override;
  void CancelUpdates() override;
  void RestoreUpdates() override;
  void RevertRecord() override;
  void GetOldRecord(void* recBuf) override;
  void FilterUpdated() override;

  // ---- own virtual operations ----
  virtual void InitItemHeader(TItemHeader* item);
  // UnlinkItem: removes an item from the list (moving the current position
  // to its next item when it was current), releases its complex values and
  // frees it.
  virtual void UnlinkItem(TItemHeader* item);
  virtual void InitSortColumn(TSortColumn* sortColumn);
  // Fetch: False; a record set that reads from a server fetches more rows.
  virtual bool Fetch(bool fetchBack = false);
  virtual void SetIndexFieldNames(const String& value);
  virtual void SortItems();

  // ---- further operations ----
  void AddRecord(void* recBuf);
  void RemoveRecord();
  void RefreshRecord(void* recBuf);
  bool OmitRecord(TItemHeader* item);
  void UpdateCachedBuffer(TItemHeader* fItem, TItemHeader* lItem);
  TItemHeader* GetFirstItem() const { return FirstItem; }
  TItemHeader* GetLastItem() const { return LastItem; }
  TItemHeader* GetCurrentItem() const { return CurrentItem; }
  bool SetToItem(TItemHeader* item);
  void PrepareRecNoCache(int& count);
  int32_t GetRefreshIteration() const { return FRefreshIteration; }
  void ClearItemsOmittedStatus();
  TSortColumn* GetIndexField(int index) const { return FIndexFields.Items(index); }
  int IndexFieldCount() const { return FIndexFields.Count(); }
  bool IsFiltering() const;

  // ---- ordering ----
  void ParseIndexFieldNames();
  // CompareRecords: the order of two records under the index (0 without
  // index columns).
  int CompareRecords(void* recBuf1, void* recBuf2);
  void MoveToSortedPosition(int direction);
  using TItemsCompareFunction = int (TMemData::*)(TItemHeader*, TItemHeader*);
  void QuickSort(TItemHeader* l, TItemHeader* r, TItemHeader* pivot, TItemsCompareFunction compare);
  void ExchangeItems(TItemHeader* item1, TItemHeader* item2);
  // QuickSortPlain: sorts the stretch l..r (l before r) by relinking.
  void QuickSortPlain(TItemHeader* l, TItemHeader* r, TItemsCompareFunction compare);
  int CompareItemsByIndex(TItemHeader* a, TItemHeader* b);
  int CompareItemsBySavedOrder(TItemHeader* a, TItemHeader* b);
  // SaveArrivalOrder: remembers every item's place in the list before the
  // first sort by an index, so that removing the index brings the list back.
  void SaveArrivalOrder();
  // SavedOrderOf: the saved place of an item, 0 for none.
  int32_t SavedOrderOf(const TItemHeader* item) const;
  // ForgetSavedOrder: a freed or new item has no saved place (its memory may
  // have held an item that had one).
  void ForgetSavedOrder(const TItemHeader* item);
  void ReorderItems(TItemHeader* item, TReorderOption option);
  void RenumberItemsFrom(TItemHeader* item, bool noCount, bool backward);
  void FreeSortData();

  void* ItemRecord(TItemHeader* item) const { return TBlockManager::GetRecordPtr(item); }

  TCacheItem* Cache = nullptr;
  TCacheItem* LastCacheItem = nullptr;
  int32_t FRefreshIteration = 0;
  TCRObjectList<TSortColumn> FIndexFields;
  void* FCalcRecBuf = nullptr;
  void* FCalcRecBuf2 = nullptr;
  std::vector<TItemHeader*> FRecordNoCache;
  String FIndexFieldNames;
  int32_t FRowsFetched = 0;
  // FOrderSaved: the list is in index order and FSavedOrder holds the place
  // in the list (from 1) each item had before, sorted by item address (16
  // bytes an item, only while an index is set); items that came later have
  // place 0 and go last when the index is removed.
  bool FOrderSaved = false;
  std::vector<std::pair<const TItemHeader*, int32_t>> FSavedOrder;
  TItemHeader* FirstItem = nullptr;
  TItemHeader* LastItem = nullptr;
  TItemHeader* CurrentItem = nullptr;
  TBlockManager BlockMan;

 protected:
  void InsertItem();
  void AppendItem();
  void AddCacheItem(TItemHeader* item);
  void RemoveCacheItem(TItemHeader* item);
  void FreeCacheItem(TCacheItem* cacheItem);
  void RevertItem(TItemHeader* item);
  void RestoreFromRollback(TItemHeader* item);
  void FreeRollback(TItemHeader* item);
  // RollbackOf: the copy an updated item had before its first cached
  // change, null when it has none.
  TItemHeader* RollbackOf(const TItemHeader* item) const {
    if (FRollbacks.empty()) return nullptr;
    auto it = FRollbacks.find(item);
    return it != FRollbacks.end() ? it->second : nullptr;
  }
  void SetRollback(const TItemHeader* item, TItemHeader* rollback) {
    if (rollback != nullptr) FRollbacks[item] = rollback;
    else FRollbacks.erase(item);
  }
  TItemHeader* CopyItem(TItemHeader* source);
  void* CalcBuffer(void*& buf);
  // BookmarkItemAlive: the bookmark's item may be touched (it belongs to
  // this iteration and is still in the list).
  bool BookmarkItemAlive(const TRecBookmark* bookmark);
  TItemHeader* MergeSortChain(TItemHeader* head, TItemsCompareFunction compare);

  // Items freed in this refresh iteration; a bookmark remembers the count in
  // its reserved word, so that an item pointer is trusted only while no item
  // could have been freed under it.
  uint32_t FFreedItems = 0;

 private:
  // The rollback copies of cached-updates mode, by item: only updated items
  // have one, so they are kept here rather than in every item's header.
  std::unordered_map<const TItemHeader*, TItemHeader*> FRollbacks;
};

}  // namespace jvo
