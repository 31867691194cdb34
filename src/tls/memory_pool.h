// TMemoryPool: the process-wide pool of raw blocks beneath the byte pipes.
//
// Four size classes (4096, 16384, 32768, 65536 bytes), each keeping at most
// 64 returned blocks, reused last in, first out. A request is rounded up to
// the smallest class that holds it; a request above 65536 bytes gets a block
// of exactly its size, which is freed, never pooled, when returned.
//
// Every block is overwritten with zeros when it comes back (Return), before
// it is pooled or freed: pipe segments carry TLS records and handshake
// bytes, and a pooled block must not keep them for the next renter. Newly
// allocated blocks are not cleared.
//
// One global instance lives from this unit's start-up to its shut-down
// (GlobalMemoryPool; null outside that time). Rent and Return are safe from
// any thread; allocation, freeing and wiping happen outside the lock.
#pragma once

#include <array>
#include <cstdint>

#include "rtl/fork_locks.h"
#include "tls/memory_view.h"

namespace jvo {

class TMemoryPool {
 public:
  static constexpr int ClassCount = 4;
  static constexpr int BlocksPerClass = 64;
  static constexpr std::array<int32_t, ClassCount> ClassSizes{4096, 16384, 32768, 65536};

  TMemoryPool() = default;
  // Destruction frees every pooled block.
  ~TMemoryPool();
  TMemoryPool(const TMemoryPool&) = delete;
  TMemoryPool& operator=(const TMemoryPool&) = delete;

  // Rent: a block of at least size bytes (size >= 0, else ArgumentException
  // "Size"); EOutOfMemory when the heap refuses.
  TMemoryBlock Rent(int32_t size);
  // Return: takes the block back (a block without data is ignored).
  void Return(TMemoryBlock block);

  // PooledCount: blocks kept in one size class (0..3).
  int32_t PooledCount(int sizeClass);
  // ClassOf: the class whose size is exactly size, or -1.
  static int ClassOf(int32_t size);

 private:
  std::array<std::array<TMemoryBlock, BlocksPerClass>, ClassCount> FBlocks{};
  std::array<int32_t, ClassCount> FCounts{};
  TForkSafeSection FLock;  // held across fork
};

// GlobalMemoryPool: the shared pool, or null before start-up and after
// shut-down.
TMemoryPool* GlobalMemoryPool();

}  // namespace jvo
