// TBlockManager: the item allocator under the in-memory record set.
//
// An item is a 26-byte TItemHeader followed directly by one record buffer of
// RecordSize bytes. Items are carved from blocks: a 20-byte TBlockHeader and
// N items, (RecordSize + 26) x N + 20 bytes in all. An item knows its place
// in its block (Index, set when the block is taken), from which BlockOf
// finds the block: no pointer per item. Blocks made for the free
// list hold DefaultItemCount (25) items; a block goes back when its last item
// is freed. Blocks are taken from and given back to TMemPool::Global(), by
// their size: RecordSize must not change while blocks exist. Stand-alone blocks (AllocBlock with
// StandAloneBlock True) stay outside the chain and belong to whoever asked
// for them: the fetch engine fills their items and links them into a record
// list itself, and frees them with FreeBlock(block, true).
//
// The layouts are packed and fixed: the SQL Server record set relies on
// records following each other at ItemSize() bytes inside a block.
// Header fields are reached through the packed structs (the compiler emits
// unaligned accesses); record bytes are reached with memcpy.
//
// A block manager is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memdata/data_types.h"

namespace jvo {

#pragma pack(push, 1)
struct TItemHeader;

struct TBlockHeader {
  uint16_t ItemCount;  // items in the block
  uint16_t UsedItems;  // items handed out
  TBlockHeader* Prev;  // chain links; null for stand-alone blocks
  TBlockHeader* Next;
};

struct TItemHeader {
  TItemHeader* Prev;             // free list links while free; record list links while used
  TItemHeader* Next;
  TItemStatus Status;
  TUpdateRecAction UpdateResult;
  int32_t Order;                 // record number in the current order (minus the offset)
  uint16_t Index;                // place in the block (see BlockOf); set by AllocBlock
  uint8_t Flag;                  // 0xEE in use, 0xDD free
  TItemFilterState FilterResult;
};
#pragma pack(pop)

static_assert(sizeof(TBlockHeader) == 20, "block header layout");
static_assert(sizeof(TItemHeader) == 26, "item header layout");
static_assert(alignof(TItemHeader) == 1 && alignof(TBlockHeader) == 1, "packed headers");

constexpr uint8_t kItemFlagUsed = 0xEE;
constexpr uint8_t kItemFlagFree = 0xDD;

class TBlockManager {
 public:
  TBlockManager() = default;
  ~TBlockManager();
  TBlockManager(const TBlockManager&) = delete;
  TBlockManager& operator=(const TBlockManager&) = delete;

  // AllocBlock: a block of itemCount items with ItemCount set and UsedItems
  // 0; the items are uninitialised but for their Index and a Flag of 0
  // (never handed out). A stand-alone block has null links and
  // is not chained; any other block becomes the head of the chain.
  // Out-of-memory raises EOutOfMemory.
  void AllocBlock(TBlockHeader*& block, uint16_t itemCount, bool standAloneBlock = false);
  // AllocRawBlock: AllocBlock without touching the items, not even their
  // Index and Flag: for a caller that sets every item's Index and Flag
  // itself before the block is used through the item functions (the fetch
  // engine, which otherwise walks each item of a mostly empty block twice).
  void AllocRawBlock(TBlockHeader*& block, uint16_t itemCount);
  // ReAllocBlock: replaces a chained block by a new one of itemCount items;
  // only the header is carried over (UsedItems 0); items are not copied
  // (the new ones are set up as AllocBlock's).
  void ReAllocBlock(TBlockHeader*& block, uint16_t itemCount);
  // FreeBlock: unlinks a chained block (not a stand-alone one) and frees it.
  void FreeBlock(TBlockHeader* block, bool standAloneBlock = false);

  // AllocItem: an item from the free list (the raw tail's items, then a new
  // block, when it is empty),
  // Flag 0xEE; Prev and Next are left for the caller. Its record holds
  // whatever it held before (a free item's record is never read, and may
  // still show values that were released or moved to another item): the
  // caller writes it whole.
  void AllocItem(TItemHeader*& item);
  TItemHeader* AllocItem() {
    TItemHeader* item;
    AllocItem(item);
    return item;
  }
  // FreeItem: returns an item in use; the whole block is released when it
  // was the block's last item in use (its free items leave the free list;
  // items never handed out are skipped). An item that is not in use fails the
  // consistency check (EAssertionFailed).
  void FreeItem(TItemHeader* item);

  void PutRecord(TItemHeader* item, const void* rec) const;
  void GetRecord(const TItemHeader* item, void* rec) const;
  static void* GetRecordPtr(TItemHeader* item) { return reinterpret_cast<uint8_t*>(item) + sizeof(TItemHeader); }
  static const void* GetRecordPtr(const TItemHeader* item) {
    return reinterpret_cast<const uint8_t*>(item) + sizeof(TItemHeader);
  }
  void CopyRecord(const TItemHeader* itemSrc, TItemHeader* itemDest) const;

  // ItemAt: the index-th item of a block (items follow each other at
  // ItemSize() bytes).
  TItemHeader* ItemAt(TBlockHeader* block, int index) const {
    return reinterpret_cast<TItemHeader*>(reinterpret_cast<uint8_t*>(block) + sizeof(TBlockHeader) +
                                          static_cast<size_t>(index) * ItemSize());
  }
  // BlockOf: the block an item of this manager's blocks lives in.
  TBlockHeader* BlockOf(const TItemHeader* item) const {
    return reinterpret_cast<TBlockHeader*>(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(item)) -
                                           static_cast<size_t>(item->Index) * ItemSize() - sizeof(TBlockHeader));
  }
  size_t ItemSize() const { return static_cast<size_t>(RecordSize) + sizeof(TItemHeader); }

  void InitFreeItems();
  // FreeAllBlocks: frees every chained block; the free list becomes empty.
  void FreeAllBlocks();

  // SetRawTail: items from..ItemCount-1 of a chained block are free but not
  // yet set up (their Index, Flag, status and links unset) nor on the free
  // list: a fetch that filled few items of a large block leaves them so
  // instead of walking them. They join the free list (ListRawTail) when it
  // runs empty, before another raw tail is set, or when the caller needs
  // every item of the block in a known state; the block's last freed item
  // and FreeBlock leave them alone. One raw tail at a time.
  void SetRawTail(TBlockHeader* block, uint16_t from);
  // ListRawTail: the raw tail's items pushed onto the front of the free list
  // in order (the last one at its head), each with Flag 0xDD, status
  // unmodified and update result none; nothing when there is none.
  void ListRawTail();
  TBlockHeader* RawTailBlock() const { return FRawTailBlock; }

  int32_t RecordSize = 0;
  TItemHeader* FirstFree = nullptr;
  TBlockHeader* FirstBlock = nullptr;
  uint16_t DefaultItemCount = 25;

 private:
  TBlockHeader* FRawTailBlock = nullptr;
  uint16_t FRawTailFrom = 0;
};

}  // namespace jvo
