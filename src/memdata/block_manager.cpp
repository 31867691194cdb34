#include "memdata/block_manager.h"

#include <cstring>

#include "memdata/mem_pool.h"
#include "memdata/memdata_consts.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// Blocks come from and go back to the process-wide pool: a record set that
// fills after another one closed reuses its blocks instead of fresh pages.
size_t BlockBytes(size_t itemSize, uint16_t itemCount) { return itemSize * itemCount + sizeof(TBlockHeader); }

// TakeBlock: a block from the pool with its header set (no items in use, no
// links); the items are untouched.
TBlockHeader* TakeBlock(size_t itemSize, uint16_t itemCount) {
  auto* block = static_cast<TBlockHeader*>(TMemPool::Global().Take(BlockBytes(itemSize, itemCount)));
  block->ItemCount = itemCount;
  block->UsedItems = 0;
  block->Prev = nullptr;
  block->Next = nullptr;
  return block;
}

void ReleaseBlock(TBlockHeader* block, size_t itemSize) {
  TMemPool::Global().Give(block, BlockBytes(itemSize, block->ItemCount));
}

// InitItems: each item of a fresh block learns its place; its flag says
// "never handed out", so that a block that is only partly filled can still
// be freed. The items are otherwise left uninitialised.
void InitItems(const TBlockManager& manager, TBlockHeader* block) {
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* item = manager.ItemAt(block, i);
    item->Index = static_cast<uint16_t>(i);
    item->Flag = 0;
  }
}

}  // namespace

TBlockManager::~TBlockManager() { FreeAllBlocks(); }

void TBlockManager::AllocBlock(TBlockHeader*& block, uint16_t itemCount, bool standAloneBlock) {
  if (standAloneBlock) {
    JVO_ASSERT(RecordSize >= 0, kMemDataUnit);
    block = TakeBlock(ItemSize(), itemCount);
  } else {
    AllocRawBlock(block, itemCount);
  }
  InitItems(*this, block);
}

void TBlockManager::AllocRawBlock(TBlockHeader*& block, uint16_t itemCount) {
  JVO_ASSERT(RecordSize >= 0, kMemDataUnit);
  block = TakeBlock(ItemSize(), itemCount);
  block->Next = FirstBlock;
  if (FirstBlock != nullptr) FirstBlock->Prev = block;
  FirstBlock = block;
}

void TBlockManager::ReAllocBlock(TBlockHeader*& block, uint16_t itemCount) {
  if (block == FRawTailBlock) FRawTailBlock = nullptr;
  TBlockHeader* nb = TakeBlock(ItemSize(), itemCount);
  InitItems(*this, nb);
  nb->Prev = block->Prev;
  nb->Next = block->Next;
  if (nb->Prev != nullptr) nb->Prev->Next = nb;
  if (nb->Next != nullptr) nb->Next->Prev = nb;
  if (FirstBlock == block) FirstBlock = nb;
  ReleaseBlock(block, ItemSize());
  block = nb;
}

void TBlockManager::FreeBlock(TBlockHeader* block, bool standAloneBlock) {
  if (block == nullptr) return;
  if (block == FRawTailBlock) FRawTailBlock = nullptr;
  if (!standAloneBlock) {
    if (block == FirstBlock) FirstBlock = block->Next;
    if (block->Prev != nullptr) block->Prev->Next = block->Next;
    if (block->Next != nullptr) block->Next->Prev = block->Prev;
  }
  ReleaseBlock(block, ItemSize());
}

void TBlockManager::InitFreeItems() {
  TBlockHeader* block;
  AllocBlock(block, DefaultItemCount, false);
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* item = ItemAt(block, i);
    item->Prev = nullptr;
    item->Next = FirstFree;
    item->Flag = kItemFlagFree;
    if (FirstFree != nullptr) FirstFree->Prev = item;
    FirstFree = item;
  }
  block->UsedItems = 0;
}

void TBlockManager::AllocItem(TItemHeader*& item) {
  if (FirstFree == nullptr) ListRawTail();
  if (FirstFree == nullptr) InitFreeItems();
  item = FirstFree;
  JVO_ASSERT(item->Flag == kItemFlagFree, kMemDataUnit);
  item->Flag = kItemFlagUsed;
  FirstFree = item->Next;
  if (FirstFree != nullptr) FirstFree->Prev = nullptr;
  TBlockHeader* block = BlockOf(item);
  block->UsedItems = static_cast<uint16_t>(block->UsedItems + 1);
}

void TBlockManager::FreeItem(TItemHeader* item) {
  JVO_ASSERT(item != nullptr && item->Flag == kItemFlagUsed, kMemDataUnit);
  item->Flag = kItemFlagFree;
  TBlockHeader* block = BlockOf(item);
  if (block->UsedItems == 1) {
    // A raw tail's items were never set up nor listed.
    const int listed = block == FRawTailBlock ? FRawTailFrom : block->ItemCount;
    for (int i = 0; i < listed; ++i) {
      TItemHeader* other = ItemAt(block, i);
      if (other == item) continue;
      JVO_ASSERT(other->Flag != kItemFlagUsed, kMemDataUnit);
      if (other->Flag != kItemFlagFree) continue;  // never handed out (a partly filled fetch block)
      if (other == FirstFree) FirstFree = other->Next;
      if (other->Prev != nullptr) other->Prev->Next = other->Next;
      if (other->Next != nullptr) other->Next->Prev = other->Prev;
    }
    FreeBlock(block, false);
    return;
  }
  item->Prev = nullptr;
  item->Next = FirstFree;
  if (FirstFree != nullptr) FirstFree->Prev = item;
  FirstFree = item;
  block->UsedItems = static_cast<uint16_t>(block->UsedItems - 1);
}

void TBlockManager::PutRecord(TItemHeader* item, const void* rec) const {
  std::memcpy(GetRecordPtr(item), rec, static_cast<size_t>(RecordSize));
}

void TBlockManager::GetRecord(const TItemHeader* item, void* rec) const {
  std::memcpy(rec, GetRecordPtr(item), static_cast<size_t>(RecordSize));
}

void TBlockManager::CopyRecord(const TItemHeader* itemSrc, TItemHeader* itemDest) const {
  std::memmove(GetRecordPtr(itemDest), GetRecordPtr(itemSrc), static_cast<size_t>(RecordSize));
}

void TBlockManager::FreeAllBlocks() {
  // Oldest block first, the order in which they were allocated: what the
  // pool does not keep reaches the general heap in that order, which then
  // gives its top back to the system once at the end, not again and again
  // while the newest blocks (at its top) are freed one by one.
  TBlockHeader* block = FirstBlock;
  while (block != nullptr && block->Next != nullptr) block = block->Next;
  while (block != nullptr) {
    TBlockHeader* prev = block->Prev;
    ReleaseBlock(block, ItemSize());
    block = prev;
  }
  FirstBlock = nullptr;
  FirstFree = nullptr;
  FRawTailBlock = nullptr;
}

void TBlockManager::SetRawTail(TBlockHeader* block, uint16_t from) {
  if (FRawTailBlock != nullptr && FRawTailBlock != block) ListRawTail();
  FRawTailBlock = from < block->ItemCount ? block : nullptr;
  FRawTailFrom = from;
}

void TBlockManager::ListRawTail() {
  TBlockHeader* const block = FRawTailBlock;
  if (block == nullptr) return;
  FRawTailBlock = nullptr;
  const int itemCount = block->ItemCount;
  if (FRawTailFrom >= itemCount) return;
  // Each item's Prev is the item after it; stepped with plain pointers, as
  // this may run over most of a block.
  const size_t step = ItemSize();
  TItemHeader* const first = ItemAt(block, FRawTailFrom);
  auto* at = reinterpret_cast<uint8_t*>(first);
  TItemHeader* head = FirstFree;
  for (int i = FRawTailFrom; i < itemCount; ++i, at += step) {
    auto* item = reinterpret_cast<TItemHeader*>(at);
    item->Index = static_cast<uint16_t>(i);
    item->Flag = kItemFlagFree;
    item->Status = isUnmodified;
    item->UpdateResult = urNone;
    item->Prev = i + 1 < itemCount ? reinterpret_cast<TItemHeader*>(at + step) : nullptr;
    item->Next = head;
    head = item;
  }
  if (FirstFree != nullptr) FirstFree->Prev = first;
  FirstFree = head;
}

}  // namespace jvo
