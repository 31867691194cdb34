// The block fetch engine of TCRRecordSet: Fetch, InternalFetch, the linking
// of a filled block into the record list, and moving over records that may
// still have to be fetched.
#include <cxxabi.h>

#include <cstdlib>

#include "access/cr_record_set.h"
#include "memdata/block_manager.h"

namespace jvo {

void TCRRecordSet::FreeFetchBuffer() {
  std::free(FFetchBuffer);
  FFetchBuffer = nullptr;
  FFetchBufferSize = 0;
}

bool TCRRecordSet::Fetch(bool fetchBack) {
  bool result = false;
  TCRCommand* command = GetCommand();
  const TCursorState state = command->GetCursorState();
  if (state != csInactive && state != csFetched) {
    bool cancel = false;
    DoBeforeFetch(cancel);
    if (cancel) return false;
    try {
      result = InternalFetch(fetchBack);
    } catch (...) {
      if (fetchBack) FBOF = true;
      else FEOF = true;
      DoAfterFetch();
      throw;
    }
    DoAfterFetch();
  }
  if (command->GetCursorState() == csFetched && NeedUnPrepareAfterFetch()) {
    const TCommandType type = command->FCommandType;
    InternalUnPrepare();
    command->FCommandType = type;
    FPrepared = false;
  }
  return result;
}

void TCRRecordSet::DoBeforeFetch(bool& cancel) {
  if (FWaitForFetchBreak) throw Exception(u"Query opening was canceled during data fetching");
  cancel = false;
  if (FOnBeforeFetch) FOnBeforeFetch(cancel);
  if (cancel) {
    const TCursorState state = GetCommand()->GetCursorState();
    if (state == csFetching || state == csFetchingAll) GetCommand()->SetCursorState(csFetched);
  }
}

void TCRRecordSet::DoAfterFetch() {
  if (FOnAfterFetch) FOnAfterFetch();
}

void TCRRecordSet::FetchAll() {
  while (Fetch(false)) {
  }
}

void TCRRecordSet::FreeBlockComplexFields(TBlockHeader* block) {
  if (!FHasComplexFields) return;
  for (int i = 0; i < FFillReached; ++i) FreeComplexFields(ItemRecord(BlockMan.ItemAt(block, i)), true);
}

void TCRRecordSet::InitBlock(TBlockHeader* block) {
  (void)block;
  FFillReached = 0;
  FFillSlots.clear();
  if (!FHasComplexFields) return;
  // The fields FreeComplexFields visits (room for all at once: one
  // allocation for the record set).
  FFillSlots.reserve(static_cast<size_t>(FFields.Count()));
  for (TFieldDesc* f : FFields)
    if (IsFillSlotField(f)) FFillSlots.push_back(f->FOffset);
}

void TCRRecordSet::ReleaseReusedBlock(TBlockHeader* block) {
  // A raw tail is listed first, so that every item's flag is known. Only the
  // items in use hold values: a free item's slots may still show values
  // that were released or moved to another item when it was freed.
  if (BlockMan.RawTailBlock() == block) BlockMan.ListRawTail();
  const bool release = !FFillSlots.empty();
  // Stepped through with plain pointers: a forward-only record set does
  // this before each block.
  const size_t step = BlockMan.ItemSize();
  auto* at = reinterpret_cast<uint8_t*>(BlockMan.ItemAt(block, 0));
  const int itemCount = block->ItemCount;
  for (int i = 0; i < itemCount; ++i, at += step) {
    auto* item = reinterpret_cast<TItemHeader*>(at);
    const uint8_t flag = item->Flag;
    if (flag == kItemFlagUsed) {
      if (!release) continue;
      void* rec = ItemRecord(item);
      FreeComplexFields(rec, true);
      for (int32_t offset : FFillSlots) WritePtr(static_cast<uint8_t*>(rec) + offset, nullptr);
    } else if (flag == kItemFlagFree) {
      // Items still on the free list from an earlier partial fill leave it,
      // so that no item is listed twice.
      if (item == BlockMan.FirstFree) BlockMan.FirstFree = item->Next;
      if (item->Prev != nullptr) item->Prev->Next = item->Next;
      if (item->Next != nullptr) item->Next->Prev = item->Prev;
      item->Prev = item->Next = nullptr;
      item->Flag = 0;
    }
  }
}

void TCRRecordSet::DropFailedBlock(TBlockHeader* block, bool newBlock, TItemHeader* oldFirst, TItemHeader* oldLast) {
  FreeBlockComplexFields(block);
  if (newBlock && BlockMan.FirstBlock != nullptr) {
    // The block goes; the item list is as it was before it.
    BlockMan.FreeBlock(block, false);
    FirstItem = oldFirst;
    LastItem = oldLast;
    if (FirstItem != nullptr) FirstItem->Prev = nullptr;
    if (LastItem != nullptr) LastItem->Next = nullptr;
    if (FirstItem == nullptr) CurrentItem = nullptr;
  }
  if (BlockMan.FirstBlock == nullptr) InitData();
}

bool TCRRecordSet::InternalFetch(bool fetchBack) {
  TCRCommand* command = GetCommand();
  if (command->GetCursorState() <= csExecuted) command->SetCursorState(csFetching);
  if (!InitFetch(fetchBack)) return false;
  if (FFetchRows < 1 || FFetchRows > kMaxFetchRows) throw Exception(u"Invalid FetchRows value");

  TBlockHeader* block = nullptr;
  const bool newBlock = BlockMan.FirstBlock == nullptr || (!FUniDirectional && !ReuseFetchBlock());
  if (!newBlock) {
    block = BlockMan.FirstBlock;
  } else {
    // Items untouched: LinkFetchedBlock gives each its place and flag, in the
    // one walk over the block that it makes anyway.
    BlockMan.AllocRawBlock(block, static_cast<uint16_t>(FFetchRows));
    if (FFetchBuffer == nullptr) {
      try {
        AllocFetchBuffer();
      } catch (...) {
        BlockMan.FreeBlock(block, false);
        if (BlockMan.FirstBlock == nullptr) InitData();
        throw;
      }
    }
  }
  InitBlock(block);
  if (!newBlock) ReleaseReusedBlock(block);
  TItemHeader* oldFirst = FirstItem;
  TItemHeader* oldLast = LastItem;
  bool result = false;
  try {
    int rows = 0;
    FBlockEndedEarly = false;
    FetchBlock(block, fetchBack, rows);
    FLastRowsObtained = rows;
    result = rows > 0;
    if (result) {
      LinkFetchedBlock(block, rows, fetchBack);
      AfterFetchBlock(block, fetchBack);
      const TCursorState state = command->GetCursorState();
      if (state == csInactive || state == csFetched) FreeFetchBuffer();
    } else {
      FreeBlockComplexFields(block);
      if (newBlock) BlockMan.FreeBlock(block, false);
      FreeFetchBuffer();
      FetchEnd(fetchBack);
      if (BlockMan.FirstBlock == nullptr) InitData();
    }
  } catch (const abi::__forced_unwind&) {
    // A host thread cancelled inside the fetch: the record set is left as a
    // failure leaves it.
    DropFailedBlock(block, newBlock, oldFirst, oldLast);
    throw;
  } catch (const std::exception& e) {
    DropFailedBlock(block, newBlock, oldFirst, oldLast);
    if (!IgnoreFetchError(e)) throw;
    result = false;
  }
  return result;
}

void TCRRecordSet::LinkFetchedBlock(TBlockHeader* block, int count, bool fetchBack) {
  const int32_t firstOrder = FirstItem != nullptr ? FirstItem->Order : 0;
  const int32_t lastOrder = LastItem != nullptr ? LastItem->Order : 0;
  const bool wasEmpty = FirstItem == nullptr;
  // An item the fill took after the rows holds a row begun and given up.
  if (FHasComplexFields)
    for (int i = count; i < FFillReached; ++i) FreeComplexFields(ItemRecord(BlockMan.ItemAt(block, i)), true);
  // A new block's items are raw (AllocRawBlock): each gets its place here.
  for (int i = 0; i < count; ++i) {
    TItemHeader* item = BlockMan.ItemAt(block, i);
    item->Index = static_cast<uint16_t>(i);
    item->Flag = kItemFlagUsed;
    InitItemHeader(item);
  }
  // The rest stay raw until the free list needs them: a short result does
  // not walk the whole block once more.
  BlockMan.SetRawTail(block, static_cast<uint16_t>(count));
  block->UsedItems = static_cast<uint16_t>(count);

  TItemHeader* firstNew = BlockMan.ItemAt(block, 0);
  TItemHeader* lastNew = BlockMan.ItemAt(block, count - 1);
  if (fetchBack) {
    if (wasEmpty) LastItem = lastNew;
    if (FirstItem != nullptr) FirstItem->Order = firstOrder;
    for (int i = count - 1; i >= 0; --i) {
      TItemHeader* item = BlockMan.ItemAt(block, i);
      if (FirstItem != nullptr && FirstItem != item) {
        item->Order = FirstItem->Order - 1;
        item->Next = FirstItem;
        FirstItem->Prev = item;
      } else {
        item->Order = FRecordCount;
        item->Next = nullptr;
      }
      item->Prev = nullptr;
      FirstItem = item;
    }
  } else {
    if (FUniDirectional || wasEmpty) FirstItem = firstNew;
    if (LastItem != nullptr) LastItem->Order = lastOrder;
    int32_t order = LastItem != nullptr ? lastOrder : 0;
    TItemHeader* prev = LastItem;
    for (int i = 0; i < count; ++i) {
      TItemHeader* item = BlockMan.ItemAt(block, i);
      item->Order = ++order;
      if (prev != nullptr && prev != item) {
        if (prev->Flag != kItemFlagFree) prev->Next = item;
        item->Prev = prev;
      } else {
        item->Prev = nullptr;
      }
      item->Next = nullptr;
      prev = item;
    }
    LastItem = prev;
  }
  if (FirstItem != nullptr) FirstItem->Prev = nullptr;
  if (LastItem != nullptr) LastItem->Next = nullptr;
  UpdateCachedBuffer(firstNew, lastNew);
  ProcessFetchedBlock(block, count, fetchBack);
  if (!fetchBack) {
    if (!FNoCountData) FRowsFetched += count;
    if (block->ItemCount > count && !FBlockEndedEarly) FNoCountData = true;
  }
}

void TCRRecordSet::ProcessFetchedBlock(TBlockHeader* block, int count, bool fetchBack) {
  if (IsFiltered()) {
    // Visible items only are numbered and counted (also when all rows are
    // fetched at once: hidden rows must not count as records).
    if (fetchBack) RenumberItemsFrom(BlockMan.ItemAt(block, count - 1), true, true);
    else RenumberItemsFrom(BlockMan.ItemAt(block, 0), FNoCountData, false);
  } else if (!fetchBack && !FNoCountData) {
    FRecordCount += count;
  }
}

// ---- moving ----

void TCRRecordSet::GetNextRecord(void* recBuf) {
  // The position's flags are read as the record store keeps them, without
  // the virtual call: the one override (TSqlRecordSet's) only takes the
  // fetch lock, which its GetNextRecord holds around this one already.
  if (TMemData::GetEOF()) return;
  TItemHeader* item;
  if (FirstItem == nullptr) {
    if (!Fetch(false)) {
      FEOF = true;
      CurrentItem = nullptr;
      return;
    }
    item = FirstItem;
  } else {
    const bool bof = TMemData::GetBOF();
    item = (bof || CurrentItem == nullptr) ? FirstItem : CurrentItem->Next;
    if (bof) FBOF = false;
  }
  while (true) {
    while (item == nullptr) {
      TItemHeader* remembered = LastItem;
      if (!Fetch(false)) {
        FEOF = true;
        CurrentItem = nullptr;
        return;
      }
      if (FUniDirectional || ReuseFetchBlock()) {
        if (FirstItem != nullptr) FirstItem->Prev = nullptr;
        if (LastItem != nullptr) LastItem->Next = nullptr;
      }
      item = (remembered == nullptr || remembered->Next == nullptr || FUniDirectional || ReuseFetchBlock() ||
              remembered->Flag != kItemFlagUsed)
                 ? FirstItem
                 : remembered->Next;
    }
    if (!OmitRecord(item)) break;
    item = item->Next;
  }
  CurrentItem = item;
  FBOF = false;
  FEOF = false;
  if (recBuf != nullptr) BlockMan.GetRecord(item, recBuf);
}

void TCRRecordSet::GetPriorRecord(void* recBuf) {
  if (FUniDirectional) {
    FBOF = true;
    CurrentItem = nullptr;
    return;
  }
  if (!ReuseFetchBlock()) {
    TMemData::GetPriorRecord(recBuf);
    return;
  }
  if (GetBOF()) return;
  TItemHeader* item;
  if (LastItem == nullptr) {
    if (!Fetch(true)) {
      FBOF = true;
      CurrentItem = nullptr;
      return;
    }
    item = LastItem;
  } else {
    item = (GetEOF() || CurrentItem == nullptr) ? LastItem : CurrentItem->Prev;
    if (GetEOF()) FEOF = false;
  }
  while (true) {
    while (item == nullptr) {
      if (!Fetch(true)) {
        FBOF = true;
        CurrentItem = nullptr;
        return;
      }
      if (FirstItem != nullptr) FirstItem->Prev = nullptr;
      if (LastItem != nullptr) LastItem->Next = nullptr;
      item = LastItem;
    }
    if (!OmitRecord(item)) break;
    item = item->Prev;
  }
  CurrentItem = item;
  FBOF = false;
  FEOF = false;
  if (recBuf != nullptr) BlockMan.GetRecord(item, recBuf);
}

void TCRRecordSet::DeleteRecord() {
  if (!FUniDirectional) {
    TMemData::DeleteRecord();
    return;
  }
  TItemHeader* item = CurrentItem;
  if (item == nullptr) return;
  InternalDelete();
  if (item->Next != nullptr) {
    const int32_t order = item->Order;
    RemoveRecord();
    if (CurrentItem != nullptr && CurrentItem->Prev == nullptr && CurrentItem->Next == nullptr)
      CurrentItem->Order = order;
  } else {
    --item->Order;
    Fetch(false);
    CurrentItem = FirstItem;
  }
}

void TCRRecordSet::FilterUpdated() {
  const TCursorState state = GetCommand()->GetCursorState();
  const bool fetching = state >= csOpen && state <= csFetchingAll;
  TMemData::FilterUpdated();
  FEOF = FEOF && !fetching;
}

void TCRRecordSet::SortItems() {
  if (FIndexFields.Count() > 0 || FOrderSaved) {
    FetchAll();
    TMemData::SortItems();
  }
}

}  // namespace jvo
