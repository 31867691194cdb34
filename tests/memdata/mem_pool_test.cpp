// The pool of freed blocks and pages: reuse by exact size, the bound on the
// bytes held, the limited number of sizes, the time what it keeps is kept,
// Close, and the record store's blocks and pages going through it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memdata/block_manager.h"
#include "memdata/mem_pool.h"
#include "memdata/string_heap.h"

namespace jvo {
namespace {

TEST(MemPool, ChunksAreReusedBySizeWithinTheBound) {
  struct Case {
    const char* Name;
    size_t Limit;
    size_t GiveSize;
    size_t TakeSize;
    bool Reused;
  };
  const Case cases[] = {
      {"same size", 4096, 1000, 1000, true},
      {"other size", 4096, 1000, 1008, false},
      {"exactly the bound", 1000, 1000, 1000, true},
      {"over the bound", 999, 1000, 1000, false},
      {"bound zero", 0, 64, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemPool pool(c.Limit);
    void* chunk = pool.Take(c.GiveSize);
    std::memset(chunk, 0x5A, c.GiveSize);
    pool.Give(chunk, c.GiveSize);
    const size_t kept = c.Limit >= c.GiveSize ? c.GiveSize : 0;
    EXPECT_EQ(pool.CachedBytes(), kept);
    void* again = pool.Take(c.TakeSize);
    // (A chunk the pool let go may come back from the general heap at the
    // same address: what the pool still holds tells.)
    if (c.Reused) {
      EXPECT_EQ(again, chunk);
    }
    EXPECT_EQ(pool.CachedBytes(), c.Reused ? 0 : kept);
    std::memset(again, 0, c.TakeSize);  // the whole chunk is usable
    pool.Give(again, c.TakeSize);
  }
}

TEST(MemPool, BoundCountsEveryCachedChunkAndTrimEmpties) {
  TMemPool pool(3 * 512);
  std::vector<void*> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(pool.Take(512));
  for (void* p : chunks) pool.Give(p, 512);
  EXPECT_EQ(pool.CachedBytes(), 3u * 512);  // the last two went to the general heap
  // Newest first: the chunks given last that the pool kept come back first.
  EXPECT_EQ(pool.Take(512), chunks[2]);
  EXPECT_EQ(pool.CachedBytes(), 2u * 512);
  pool.Give(chunks[2], 512);
  pool.Trim();
  EXPECT_EQ(pool.CachedBytes(), 0u);
  void* fresh = pool.Take(512);
  pool.Give(fresh, 512);
  pool.Give(nullptr, 512);  // nothing
  EXPECT_EQ(pool.CachedBytes(), 512u);
}

TEST(MemPool, SizesBeyondTheSlotsGoToTheHeapUntilASlotEmpties) {
  TMemPool pool(1 << 20);
  std::vector<void*> held;
  for (int i = 0; i < TMemPool::kSizeSlots; ++i) {
    const size_t size = 64 + 8 * static_cast<size_t>(i);
    held.push_back(pool.Take(size));
    pool.Give(held.back(), size);
  }
  const size_t full = pool.CachedBytes();
  void* odd = pool.Take(4000);
  pool.Give(odd, 4000);
  EXPECT_EQ(pool.CachedBytes(), full);  // no slot for a ninth size
  // Once a slot's list is empty it serves a new size.
  EXPECT_EQ(pool.Take(64), held[0]);
  void* odd2 = pool.Take(4000);
  pool.Give(odd2, 4000);
  EXPECT_EQ(pool.Take(4000), odd2);
  pool.Give(odd2, 4000);
  pool.Give(held[0], 64);
}

TEST(MemPool, FreshChunksAreCarvedFromRegionsThatGoWhenEmpty) {
  TMemPool pool(0);  // nothing cached: every chunk given goes back to its region
  const size_t region = TMemPool::CarvesRegions() ? TMemPool::kRegionSize : 0;
  constexpr size_t kChunk = 3000;
  std::vector<uint8_t*> chunks;
  for (int i = 0; i < 1000; ++i) {
    auto* p = static_cast<uint8_t*>(pool.Take(kChunk));
    std::memset(p, i & 0xFF, kChunk);
    chunks.push_back(p);
  }
  EXPECT_EQ(pool.MappedBytes(), 2 * region);  // about 697 chunks a region
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(chunks[i][0], i & 0xFF);
    EXPECT_EQ(chunks[i][kChunk - 1], i & 0xFF);  // no chunk overlaps the next
    if (region != 0) {
      const auto off = reinterpret_cast<uintptr_t>(chunks[i]) % region;
      EXPECT_GE(off, 64u);
      EXPECT_LE(off + kChunk, region);
    }
  }
  void* large = pool.Take(TMemPool::kMaxCarved + 1);  // from the general heap
  EXPECT_EQ(pool.MappedBytes(), 2 * region);
  pool.Give(large, TMemPool::kMaxCarved + 1);
  // The full region turns idle with its last chunk; the one being carved
  // stays and is carved again from its start.
  for (int i = 0; i < 1000; ++i) pool.Give(chunks[i], kChunk);
  EXPECT_EQ(pool.MappedBytes(), 2 * region);
  std::vector<uint8_t*> again;
  for (int i = 0; i < 1000; ++i) {
    again.push_back(static_cast<uint8_t*>(pool.Take(kChunk)));
    std::memset(again.back(), 0x33, kChunk);
  }
  if (region != 0) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again[0]) % region, 64u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again[0]) / region, reinterpret_cast<uintptr_t>(chunks[999]) / region);
    // The idle region serves the chunks that no longer fit: nothing new is
    // mapped.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again[999]) / region, reinterpret_cast<uintptr_t>(chunks[0]) / region);
  }
  EXPECT_EQ(pool.MappedBytes(), 2 * region);
  for (uint8_t* p : again) pool.Give(p, kChunk);
}

TEST(MemPool, LargeChunksAreCarvedFromLargerRegionsHoldingEightOrMore) {
  // The blocks of a store that fetches 1000 rows a block are hundreds of
  // KiB: they are carved too, from regions that hold at least eight of them
  // and leave little unused at their end (regions of one size each are
  // reused for that size only).
  const bool carves = TMemPool::CarvesRegions();
  struct TCase {
    size_t Chunk, Region;
    int PerRegion;
  } cases[] = {
      {194 * 1024, size_t{4} << 20, 21},    // 2 MiB would leave 5% unused, 4 MiB 0.5%
      {164032, size_t{8} << 20, 51},        // 1000 records of 164 bytes: 6%, 2.2%, then 0.3%
      {size_t{1} << 20, size_t{32} << 20, 31},  // never under 1/64: the smallest share lost
      {TMemPool::kMaxCarved, TMemPool::kMaxRegionSize, 8},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Chunk);
    TMemPool pool(0);  // one per case: no idle region of an earlier case is reused
    const size_t before = pool.MappedBytes();
    std::vector<uint8_t*> chunks;
    for (int i = 0; i < c.PerRegion + 1; ++i) {
      chunks.push_back(static_cast<uint8_t*>(pool.Take(c.Chunk)));
      chunks.back()[0] = chunks.back()[c.Chunk - 1] = static_cast<uint8_t>(i);
    }
    if (!carves) {
      for (uint8_t* p : chunks) pool.Give(p, c.Chunk);
      continue;
    }
    EXPECT_EQ(pool.MappedBytes() - before, 2 * c.Region);  // the last chunk needed a second region
    for (int i = 0; i < c.PerRegion + 1; ++i) {
      EXPECT_EQ(chunks[i][0], i);
      EXPECT_EQ(chunks[i][c.Chunk - 1], i);
      const auto off = reinterpret_cast<uintptr_t>(chunks[i]) % c.Region;
      EXPECT_GE(off, 64u);
      EXPECT_LE(off + c.Chunk, c.Region);
    }
    // Given back and taken again: the full region waits idle and serves
    // the next fill; nothing more is mapped.
    for (uint8_t* p : chunks) pool.Give(p, c.Chunk);
    for (uint8_t*& p : chunks) p = static_cast<uint8_t*>(pool.Take(c.Chunk));
    EXPECT_EQ(pool.MappedBytes() - before, 2 * c.Region);
    for (uint8_t* p : chunks) pool.Give(p, c.Chunk);
  }
  // One byte more than the largest carved chunk comes from the general heap.
  TMemPool pool(0);
  const size_t mapped = pool.MappedBytes();
  void* large = pool.Take(TMemPool::kMaxCarved + 1);
  EXPECT_EQ(pool.MappedBytes(), mapped);
  pool.Give(large, TMemPool::kMaxCarved + 1);
}

TEST(MemPool, SizesAreCarvedFromRegionsOfTheirOwn) {
  // Blocks and pages taken in turn, as a store fills; the pages stay cached
  // when it closes, the blocks beyond the bound go back. The blocks' regions
  // then empty and serve the next fill without mapping anything new.
  // (Under the address sanitizer chunks come from the general heap: only
  // the bookkeeping is checked.)
  const bool carves = TMemPool::CarvesRegions();
  constexpr size_t kBlock = 3120, kPage = 16384;
  TMemPool pool(400 * kPage);
  std::vector<void*> blocks, pages;
  for (int i = 0; i < 2000; ++i) {
    blocks.push_back(pool.Take(kBlock));
    if (i % 5 == 0) pages.push_back(pool.Take(kPage));
  }
  std::vector<uintptr_t> blockRegions, pageRegions;
  for (void* b : blocks) blockRegions.push_back(reinterpret_cast<uintptr_t>(b) / TMemPool::kRegionSize);
  for (void* p : pages) pageRegions.push_back(reinterpret_cast<uintptr_t>(p) / TMemPool::kRegionSize);
  if (carves) {
    for (uintptr_t r : pageRegions) EXPECT_EQ(std::count(blockRegions.begin(), blockRegions.end(), r), 0);
  }
  const size_t mapped = pool.MappedBytes();
  for (void* p : pages) pool.Give(p, kPage);
  for (void* b : blocks) pool.Give(b, kBlock);
  EXPECT_EQ(pool.CachedBytes(), 400 * kPage);
  for (int i = 0; i < 2000; ++i) {
    blocks[static_cast<size_t>(i)] = pool.Take(kBlock);
    if (i % 5 == 0) pages[static_cast<size_t>(i / 5)] = pool.Take(kPage);
  }
  EXPECT_EQ(pool.MappedBytes(), mapped);
  for (void* p : pages) pool.Give(p, kPage);
  for (void* b : blocks) pool.Give(b, kBlock);
  pool.Trim();
}

// A clock the test moves by hand.
int64_t gFakeNow = 0;
int64_t FakeNow() { return gFakeNow; }

TEST(MemPool, WhatIsKeptGoesOnceTheKeepTimeHasPassed) {
  // Twenty chunks to a 2 MiB region. Forty chunks are taken and given back,
  // the second region's first: those 20 stay cached (the bound), the first
  // region's empty it, and it goes idle. The kept bytes go at the first call that
  // finds the keep time passed since the last chunk came back; a call
  // before that keeps them, and a chunk given back starts the time again.
  constexpr size_t kChunk = 104848;  // 20 to a 2 MiB region
  constexpr int64_t kKeep = 1000;
  struct Case {
    const char* Name;
    int64_t Wait;      // after the last chunk came back
    bool GiveBetween;  // a chunk taken and given back at 3/4 of the keep time
    bool Kept;
  };
  const Case cases[] = {
      {"before the keep time", kKeep - 1, false, true},
      {"at the keep time", kKeep, false, false},
      {"long after", 60 * kKeep, false, false},
      {"a chunk came back meanwhile", kKeep + kKeep / 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    gFakeNow = 5000;
    TMemPool pool(20 * kChunk, kKeep, FakeNow);
    std::vector<void*> chunks;
    for (int i = 0; i < 40; ++i) chunks.push_back(pool.Take(kChunk));
    for (auto p = chunks.rbegin(); p != chunks.rend(); ++p) pool.Give(*p, kChunk);
    EXPECT_EQ(pool.CachedBytes(), 20 * kChunk);
    const size_t idle = TMemPool::CarvesRegions() ? TMemPool::kRegionSize : 0;
    EXPECT_EQ(pool.IdleBytes(), idle);
    if (c.GiveBetween) {
      gFakeNow += kKeep * 3 / 4;
      pool.Give(pool.Take(kChunk), kChunk);
      gFakeNow += c.Wait - kKeep * 3 / 4;
    } else {
      gFakeNow += c.Wait;
    }
    // Any call looks at the time; this one takes nothing the pool keeps (a
    // chunk from the general heap).
    void* other = pool.Take(TMemPool::kMaxCarved + 1);
    EXPECT_EQ(pool.CachedBytes(), c.Kept ? 20 * kChunk : 0);
    EXPECT_EQ(pool.IdleBytes(), c.Kept ? idle : 0);
    // The second region is being carved: it stays.
    EXPECT_EQ(pool.MappedBytes(), (c.Kept ? 2 : 1) * idle);
    pool.Give(other, TMemPool::kMaxCarved + 1);
  }
}

TEST(MemPool, CloseReturnsWhatIsKeptAndKeepsNothingAfter) {
  // One chunk stays out over Close: its region stays mapped until it comes
  // back; every other region, idle or cached, goes at once, and chunks given
  // back after Close are not cached.
  constexpr size_t kChunk = 104848;  // 20 to a 2 MiB region
  TMemPool pool(size_t{64} << 20);
  std::vector<void*> chunks;
  for (int i = 0; i < 50; ++i) chunks.push_back(pool.Take(kChunk));  // 3 regions
  void* kept = chunks.back();
  chunks.pop_back();
  for (void* p : chunks) pool.Give(p, kChunk);
  EXPECT_EQ(pool.CachedBytes(), 49 * kChunk);
  pool.Close();
  EXPECT_EQ(pool.CachedBytes(), 0u);
  EXPECT_EQ(pool.IdleBytes(), 0u);
  const size_t region = TMemPool::CarvesRegions() ? TMemPool::kRegionSize : 0;
  EXPECT_EQ(pool.MappedBytes(), region);
  std::memset(kept, 0x5A, kChunk);  // still writable
  pool.Give(kept, kChunk);
  EXPECT_EQ(pool.MappedBytes(), 0u);
  void* again = pool.Take(kChunk);
  std::memset(again, 0x5A, kChunk);
  pool.Give(again, kChunk);
  EXPECT_EQ(pool.CachedBytes(), 0u);
  EXPECT_EQ(pool.MappedBytes(), region);  // the region being carved
}

TEST(MemPool, BlocksAndPagesOfAClosedStoreServeTheNext) {
  TMemPool::Global().Trim();
  std::vector<void*> blocks;
  uint8_t* page = nullptr;
  {
    TBlockManager bm;
    bm.RecordSize = 24;
    for (int i = 0; i < 60; ++i) bm.AllocItem();  // three blocks
    for (TBlockHeader* b = bm.FirstBlock; b != nullptr; b = b->Next) blocks.push_back(b);
    TStringHeap heap;
    heap.NewBuf(100);
    page = heap.FRoot;
  }
  EXPECT_EQ(TMemPool::Global().CachedBytes(), 3 * ((24 + sizeof(TItemHeader)) * 25 + 20) + size_t{TStringHeap::kPageSize});
  TBlockManager bm;
  bm.RecordSize = 24;
  TItemHeader* item = bm.AllocItem();
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), static_cast<void*>(bm.BlockOf(item))), blocks.end());
  // A reused block is set up as a new one: 25 items, one in use, the others
  // free.
  EXPECT_EQ(static_cast<int>(bm.BlockOf(item)->ItemCount), 25);
  EXPECT_EQ(static_cast<int>(bm.BlockOf(item)->UsedItems), 1);
  int free = 0;
  for (TItemHeader* f = bm.FirstFree; f != nullptr; f = f->Next) ++free;
  EXPECT_EQ(free, 24);
  TStringHeap heap;
  void* buf = heap.NewBuf(10);
  EXPECT_EQ(heap.FRoot, page);
  EXPECT_EQ(static_cast<uint8_t*>(buf), page + 8 + TStringHeap::kPrefixSize);
  EXPECT_EQ(TStringHeap::BufRefWord(buf), TStringHeap::kRefOne);
}

}  // namespace
}  // namespace jvo
