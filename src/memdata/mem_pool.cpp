#include "memdata/mem_pool.h"

#include <sys/mman.h>
#include <unistd.h>


#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "memdata/memdata_utils.h"
#include "rtl/exception.h"

#if defined(__SANITIZE_ADDRESS__)
#define JVO_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JVO_POOL_ASAN 1
#endif
#endif
#if defined(JVO_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#define JVO_POOL_CARVE 0
#define JVO_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define JVO_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define JVO_POOL_CARVE 1
#define JVO_POOL_POISON(p, n) ((void)(p), (void)(n))
#define JVO_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace jvo {

namespace {

// A cached chunk's first bytes link it to the next chunk of its list; the
// rest stays poisoned under the address sanitizer, so that a use of a block
// after its record set freed it is still caught.
void* NextOf(void* chunk) {
  JVO_POOL_UNPOISON(chunk, sizeof(void*));
  void* next;
  std::memcpy(&next, chunk, sizeof next);
  return next;
}

void Link(void* chunk, void* next, size_t bytes) {
  JVO_POOL_UNPOISON(chunk, bytes);
  std::memcpy(chunk, &next, sizeof next);
  JVO_POOL_POISON(static_cast<char*>(chunk) + sizeof(void*), bytes - sizeof(void*));
}

// A region's header: its size, chunks handed out and not yet back, the
// offset of the next chunk to carve, the one chunk size it is carved in, and
// whether it is being carved now.
struct TRegionHeader {
  size_t Size;
  size_t Live;
  size_t Carved;
  size_t ChunkSize;
  bool Carving;
};
constexpr size_t kRegionHeaderSize = 64;
static_assert(sizeof(TRegionHeader) <= kRegionHeaderSize, "a region's header fits before its first chunk");

constexpr size_t kChunkAlign = 16;

size_t Rounded(size_t bytes) { return (bytes + kChunkAlign - 1) & ~(kChunkAlign - 1); }

// RegionSizeFor: the size of the regions a chunk of need bytes is carved
// from: a power-of-two multiple of kRegionSize, up to kMaxRegionSize, that
// holds kMinChunksPerRegion of them; of those the smallest whose unusable
// end is at most 1/64 of it, else the one that loses the smallest share (a
// block of 1000 records of 164 bytes leaves 6% of a 2 MiB region unused,
// 0.3% of an 8 MiB one). 0 when no region holds kMinChunksPerRegion.
// A region's pages are faulted in as its chunks are carved (or a step
// ahead), so a larger one costs no more resident memory than the chunks
// carved from it.
size_t RegionSizeFor(size_t need) {
  size_t best = 0;
  size_t bestLoss = 0;
  for (size_t size = TMemPool::kRegionSize; size <= TMemPool::kMaxRegionSize; size *= 2) {
    const size_t usable = size - kRegionHeaderSize;
    if (usable / need < TMemPool::kMinChunksPerRegion) continue;
    const size_t loss = usable % need + kRegionHeaderSize;
    if (loss * 64 <= size) return size;
    // loss / size < bestLoss / best, without division.
    if (best == 0 || loss * best < bestLoss * size) {
      best = size;
      bestLoss = loss;
    }
  }
  return best;
}

TRegionHeader* RegionOf(void* chunk, size_t regionSize) {
  return reinterpret_cast<TRegionHeader*>(reinterpret_cast<uintptr_t>(chunk) & ~(regionSize - 1));
}

bool Carved(size_t bytes) { return JVO_POOL_CARVE && bytes <= TMemPool::kMaxCarved; }

// MapRegion: size bytes aligned to their size (a double mapping is cut down
// to the aligned part), kept in small pages (see TMemPool) also where the
// system would otherwise back it with huge pages on its own.
uint8_t* MapRegion(size_t size) {
  const size_t span = 2 * size;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw EOutOfMemory("Out of memory");
  auto* raw = static_cast<uint8_t*>(p);
  auto* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + size - 1) & ~(size - 1));
  if (base > raw) munmap(raw, static_cast<size_t>(base - raw));
  const size_t tail = static_cast<size_t>(raw + span - (base + size));
  if (tail > 0) munmap(base + size, tail);
#ifdef MADV_NOHUGEPAGE
  madvise(base, size, MADV_NOHUGEPAGE);  // a hint: the region works either way
#endif
  return base;
}

}  // namespace

static_assert(TMemPool::kMaxCarved % kChunkAlign == 0 &&
                  (TMemPool::kMaxRegionSize - kRegionHeaderSize) / TMemPool::kMaxCarved ==
                      TMemPool::kMinChunksPerRegion,
              "the largest carved chunk fills the largest region");

void* TMemPool::CarveLocked(size_t bytes) {
  const size_t need = Rounded(bytes);
  // Each chunk size is carved from regions of its own: the chunks a closed
  // record set gives back then empty whole regions, instead of leaving
  // every region held by a few chunks of another size that stay cached.
  int entry = -1;
  for (int i = 0; i < kSizeSlots; ++i) {
    if (FCarving[i] != nullptr && reinterpret_cast<TRegionHeader*>(FCarving[i])->ChunkSize == need) {
      entry = i;
      break;
    }
  }
  if (entry < 0) {
    for (int i = 0; i < kSizeSlots && entry < 0; ++i)
      if (FCarving[i] == nullptr) entry = i;
    if (entry < 0) entry = FNextVictim++ % kSizeSlots;
  }
  auto* header = reinterpret_cast<TRegionHeader*>(FCarving[entry]);
  if (header == nullptr || header->ChunkSize != need || header->Carved + need > header->Size) {
    const size_t size = RegionSizeFor(need);
    uint8_t* region = TakeIdleLocked(size);
    if (region == nullptr) {
      region = MapRegion(size);
      FMapped += size;
    }
    // The region given up goes once its last chunk comes back (now, if none
    // is out).
    if (header != nullptr) {
      header->Carving = false;
      if (header->Live == 0) RetireLocked(FCarving[entry], header->Size);
    }
    FCarving[entry] = region;
    header = reinterpret_cast<TRegionHeader*>(region);
    header->Size = size;
    header->Live = 0;
    header->Carved = kRegionHeaderSize;
    header->ChunkSize = need;
    header->Carving = true;
  }
  void* chunk = FCarving[entry] + header->Carved;
  header->Carved += need;
  ++header->Live;
  return chunk;
}

uint8_t* TMemPool::TakeIdleLocked(size_t size) {
  for (int i = FIdleCount - 1; i >= 0; --i) {
    if (FIdleSize[i] != size) continue;
    uint8_t* region = FIdle[i];
    FIdleBytes -= size;
    --FIdleCount;
    FIdle[i] = FIdle[FIdleCount];
    FIdleSize[i] = FIdleSize[FIdleCount];
    return region;
  }
  return nullptr;
}

void TMemPool::ReleaseLocked(void* chunk, size_t bytes) {
  if (!Carved(bytes)) {
    std::free(chunk);
    return;
  }
  const size_t size = RegionSizeFor(Rounded(bytes));
  TRegionHeader* header = RegionOf(chunk, size);
  if (--header->Live != 0) return;
  if (header->Carving) {
    header->Carved = kRegionHeaderSize;  // carved again from the start
  } else {
    RetireLocked(reinterpret_cast<uint8_t*>(header), size);
  }
}

void TMemPool::RetireLocked(uint8_t* region, size_t size) {
  if (!FClosed && FKeeping && FIdleCount < kIdleRegions && FIdleBytes + size <= kIdleBytes) {
#ifdef MADV_FREE
    // The system may take the pages whenever it needs them; until it does,
    // the region is reused without faulting its pages in again.
    if (madvise(region, size, MADV_FREE) == 0) {
      FIdle[FIdleCount] = region;
      FIdleSize[FIdleCount++] = size;
      FIdleBytes += size;
      return;
    }
#endif
  }
  munmap(region, size);
  FMapped -= size;
}

void TMemPool::TrimLocked() {
  for (Slot& slot : FSlots) {
    while (slot.Head != nullptr) {
      void* chunk = slot.Head;
      slot.Head = NextOf(chunk);
      JVO_POOL_UNPOISON(chunk, slot.Size);
      ReleaseLocked(chunk, slot.Size);
    }
    slot.Count = 0;
    slot.Size = 0;
  }
  FCached = 0;
}

void TMemPool::ReleaseKeptLocked() {
  TrimLocked();
  while (FIdleCount > 0) {
    --FIdleCount;
    munmap(FIdle[FIdleCount], FIdleSize[FIdleCount]);
    FMapped -= FIdleSize[FIdleCount];
  }
  FIdleBytes = 0;
}

void TMemPool::DecayLocked() {
  if (FCached == 0 && FIdleBytes == 0) return;
  if (FNow() - FLastGive >= FKeepFor) ReleaseKeptLocked();
}

void TMemPool::StopCarvingLocked() {
  // A region being carved goes now when it has no chunk out, else when its
  // last chunk comes back (RetireLocked unmaps while nothing is kept).
  for (uint8_t*& region : FCarving) {
    auto* header = reinterpret_cast<TRegionHeader*>(region);
    if (header == nullptr) continue;
    header->Carving = false;
    if (header->Live == 0) RetireLocked(region, header->Size);
    region = nullptr;
  }
}

void TMemPool::Close() {
  const std::lock_guard<TForkSafeMutex> lock(FLock);
  FClosed = true;
  ReleaseKeptLocked();
  StopCarvingLocked();
}

void TMemPool::SetKeeping(bool Keep) {
  const std::lock_guard<TForkSafeMutex> lock(FLock);
  FKeeping = Keep;
  if (Keep) return;
  ReleaseKeptLocked();
  StopCarvingLocked();
}

void TMemPool::ReleaseKept() {
  const std::lock_guard<TForkSafeMutex> lock(FLock);
  ReleaseKeptLocked();
}

TMemPool::~TMemPool() { Close(); }

namespace {

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The global pool lives in the library's own storage and is never
// destroyed (record sets of static lifetime may give their blocks back
// late); TPoolUnload closes it when the library is unloaded or the process
// exits, and a chunk given back after that goes straight to the system.
alignas(TMemPool) unsigned char gPoolStorage[sizeof(TMemPool)];
std::atomic<TMemPool*> gPool{nullptr};

struct TPoolUnload {
  TPoolUnload() = default;
  TPoolUnload(const TPoolUnload&) = delete;
  TPoolUnload& operator=(const TPoolUnload&) = delete;
  ~TPoolUnload() {
    if (TMemPool* pool = gPool.load(std::memory_order_acquire)) pool->Close();
  }
} gPoolUnload;

}  // namespace

TMemPool::TMemPool(size_t limit, int64_t keepForMs, int64_t (*now)())
    : FLimit(limit), FKeepFor(keepForMs), FNow(now != nullptr ? now : SteadyMilliseconds) {
  FLastGive = FNow();
}

TMemPool& TMemPool::Global() {
  static TMemPool* const pool = [] {
    auto* p = new (gPoolStorage) TMemPool();
    gPool.store(p, std::memory_order_release);
    return p;
  }();
  return *pool;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gMemPoolAtLoad = (static_cast<void>(TMemPool::Global()), true);
}  // namespace

void* TMemPool::Take(size_t bytes) {
  {
    const std::lock_guard<TForkSafeMutex> lock(FLock);
    DecayLocked();
    for (Slot& slot : FSlots) {
      if (slot.Size != bytes || slot.Head == nullptr) continue;
      void* chunk = slot.Head;
      slot.Head = NextOf(chunk);
      --slot.Count;
      FCached -= bytes;
      JVO_POOL_UNPOISON(chunk, bytes);
      return chunk;
    }
    if (Carved(bytes)) return CarveLocked(bytes);
  }
  return mdutil::HeapAlloc(bytes);
}

void TMemPool::Give(void* chunk, size_t bytes) {
  if (chunk == nullptr) return;
  {
    const std::lock_guard<TForkSafeMutex> lock(FLock);
    DecayLocked();
    FLastGive = FNow();
    if (!FClosed && FKeeping && bytes >= sizeof(void*) && FCached + bytes <= FLimit) {
      Slot* target = nullptr;
      Slot* unused = nullptr;
      for (Slot& slot : FSlots) {
        if (slot.Size == bytes) {
          target = &slot;
          break;
        }
        if (unused == nullptr && slot.Count == 0) unused = &slot;
      }
      if (target == nullptr && unused != nullptr) {
        target = unused;
        target->Size = bytes;
      }
      if (target != nullptr) {
        Link(chunk, target->Head, bytes);
        target->Head = chunk;
        ++target->Count;
        FCached += bytes;
        return;
      }
    }
    ReleaseLocked(chunk, bytes);
  }
}

void TMemPool::Trim() {
  const std::lock_guard<TForkSafeMutex> lock(FLock);
  TrimLocked();
}

bool TMemPool::CarvesRegions() { return JVO_POOL_CARVE != 0; }

size_t TMemPool::MappedBytes() const {
  const std::lock_guard<TForkSafeMutex> lock(FLock);
  return FMapped;
}

size_t TMemPool::IdleBytes() const {
  const std::lock_guard<TForkSafeMutex> lock(FLock);
  return FIdleBytes;
}

size_t TMemPool::CachedBytes() const {
  const std::lock_guard<TForkSafeMutex> lock(FLock);
  return FCached;
}

}  // namespace jvo
