#include "memdata/mem_pool.h"

#include <cstdlib>
#include <cstring>

#include "memdata/memdata_utils.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define JVO_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define JVO_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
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

}  // namespace

TMemPool& TMemPool::Global() {
  // Never destroyed: record sets of static lifetime may give their blocks
  // back after the end of main.
  static TMemPool* pool = new TMemPool();
  return *pool;
}

void* TMemPool::Take(size_t bytes) {
  {
    const std::lock_guard<std::mutex> lock(FLock);
    for (Slot& slot : FSlots) {
      if (slot.Size != bytes || slot.Head == nullptr) continue;
      void* chunk = slot.Head;
      slot.Head = NextOf(chunk);
      --slot.Count;
      FCached -= bytes;
      JVO_POOL_UNPOISON(chunk, bytes);
      return chunk;
    }
  }
  return mdutil::HeapAlloc(bytes);
}

void TMemPool::Give(void* chunk, size_t bytes) {
  if (chunk == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(FLock);
    if (bytes >= sizeof(void*) && FCached + bytes <= FLimit) {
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
  }
  std::free(chunk);
}

void TMemPool::Trim() {
  const std::lock_guard<std::mutex> lock(FLock);
  for (Slot& slot : FSlots) {
    while (slot.Head != nullptr) {
      void* chunk = slot.Head;
      slot.Head = NextOf(chunk);
      JVO_POOL_UNPOISON(chunk, slot.Size);
      std::free(chunk);
    }
    slot.Count = 0;
    slot.Size = 0;
  }
  FCached = 0;
}

size_t TMemPool::CachedBytes() const {
  const std::lock_guard<std::mutex> lock(FLock);
  return FCached;
}

}  // namespace jvo
