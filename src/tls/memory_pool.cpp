/*
 * Hands out raw byte blocks and takes them back, keeping returned ones in a stack per size class
 * so that later requests can skip the heap. Rent pops from the smallest class that fits, or
 * allocates when that stack is empty; Return wipes a block, then stacks or frees it. The stacks
 * and their counts are shared state guarded by FLock. A static holder publishes one instance
 * through an atomic pointer.
 */
#include "tls/memory_pool.h"

#include <atomic>
#include <memory>

#include "crypto/ct_utils.h"
#include "foundation/marshal.h"
#include "foundation/utility_exceptions.h"

namespace jvo {

TMemoryPool::~TMemoryPool() {
  // No lock is taken here, so no other thread may still use the pool. Blocks out on rent are not
  // tracked and stay with their renters.
  for (int c = 0; c < ClassCount; ++c) {
    for (int i = 0; i < FCounts[c]; ++i) Marshal::FreeHGlobal(FBlocks[c][i].Data);
    FCounts[c] = 0;
  }
}

int TMemoryPool::ClassOf(int32_t size) {
  for (int c = 0; c < ClassCount; ++c)
    if (ClassSizes[c] == size) return c;
  return -1;
}

TMemoryBlock TMemoryPool::Rent(int32_t size) {
  if (size < 0) throw ArgumentException(u"Size");
  int cls = -1;
  for (int c = 0; c < ClassCount; ++c) {
    // ClassSizes ascends, so the first fit is the smallest: 5000 gives the 16384 class, 0 gives
    // 4096, and 70000 leaves cls at -1.
    if (size <= ClassSizes[c]) {
      cls = c;
      break;
    }
  }
  if (cls >= 0) {
    TCriticalSectionLock lock(FLock);
    if (FCounts[cls] > 0) {
      --FCounts[cls];
      TMemoryBlock b = FBlocks[cls][FCounts[cls]];
      FBlocks[cls][FCounts[cls]] = TMemoryBlock{};
      return b;
    }
  }
  // The block records the rounded size, because Return finds the class again by exact match.
  const int32_t rounded = cls >= 0 ? ClassSizes[cls] : size;
  return TMemoryBlock{static_cast<uint8_t*>(Marshal::AllocHGlobal(static_cast<size_t>(rounded))), rounded};
}

void TMemoryPool::Return(TMemoryBlock block) {
  if (block.Data == nullptr) return;
  if (block.Size > 0) SecureZero(block.Data, static_cast<size_t>(block.Size));
  const int cls = ClassOf(block.Size);
  if (cls >= 0) {
    TCriticalSectionLock lock(FLock);
    if (FCounts[cls] < BlocksPerClass) {
      FBlocks[cls][FCounts[cls]++] = block;
      return;
    }
  }
  Marshal::FreeHGlobal(block.Data);
}

int32_t TMemoryPool::PooledCount(int sizeClass) {
  if (sizeClass < 0 || sizeClass >= ClassCount) return 0;
  TCriticalSectionLock lock(FLock);
  return FCounts[sizeClass];
}

namespace {

std::atomic<TMemoryPool*> GPool{nullptr};

// The unit's start-up creates the pool and its shut-down frees it; a pipe
// still alive after that finds no pool and frees its blocks directly.
struct TGlobalPoolHolder {
  std::unique_ptr<TMemoryPool> Pool = std::make_unique<TMemoryPool>();
  // The Pool member is built before this body runs and destroyed after the destructor's body, so
  // the published pointer is withdrawn before the pool is freed.
  TGlobalPoolHolder() { GPool.store(Pool.get()); }
  ~TGlobalPoolHolder() { GPool.store(nullptr); }
};
TGlobalPoolHolder GPoolHolder;

}  // namespace

TMemoryPool* GlobalMemoryPool() { return GPool.load(std::memory_order_acquire); }

}  // namespace jvo
