// TFreedBlockWatch: finds secrets left in heap blocks as they are freed.
//
// While a watch is open, every block given back through the global operator
// delete (and delete[]) of the program is searched for the watched bytes
// before it is freed; Hits() counts the blocks that still held them. That
// covers every copy made with new: containers, strings, stream buffers of
// the standard library. Blocks freed with free() directly are not seen.
//
// TFreedBlockRecorder is the form for secrets known only at the end (a
// handshake's master secret, its traffic secrets): while it is open it
// keeps a copy of every freed block, and Held(bytes) then says whether one
// of them held the bytes.
//
// Exactly one file of a test program writes JVO_DEFINE_FREED_BLOCK_WATCH at
// namespace scope: it replaces the program's global operator new and delete
// (under AddressSanitizer it installs the sanitizer's free hook instead).
// Only one watch or recorder may be open at a time.
#pragma once

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <span>
#include <string>

namespace jvo::test {

namespace freed_block_watch {
inline std::atomic<bool> Active{false};
inline std::string Needle;
inline std::atomic<int> Hits{0};

// The recorder's copies: one area malloc'd when it opens (nothing is
// allocated while a block is being freed), the blocks one after the other
// with a zero byte between them; a block that no longer fits sets
// RecordOverflow.
inline std::atomic<bool> Recording{false};
inline std::mutex RecordLock;
inline char* RecordData = nullptr;
inline size_t RecordLength = 0, RecordCapacity = 0;
inline bool RecordOverflow = false;

inline void Record(const void* p, size_t size) {
  if (!Recording.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(RecordLock);
  if (RecordData == nullptr || RecordLength + size + 1 > RecordCapacity) {
    RecordOverflow = true;
    return;
  }
  memcpy(RecordData + RecordLength, p, size);
  RecordLength += size;
  RecordData[RecordLength++] = 0;
}

inline void Inspect(const void* p, size_t size) {
  if (p == nullptr) return;
  Record(p, size);
  if (!Active.load(std::memory_order_acquire)) return;
  if (Needle.size() <= size && memmem(p, size, Needle.data(), Needle.size()) != nullptr) Hits.fetch_add(1);
}
inline void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace freed_block_watch

class TFreedBlockWatch {
 public:
  // Needle: the bytes no freed block may hold (at least 8 of them, so that
  // no unrelated block holds them by chance).
  explicit TFreedBlockWatch(std::string Needle) {
    freed_block_watch::Needle = std::move(Needle);
    freed_block_watch::Hits = 0;
    freed_block_watch::Active.store(true, std::memory_order_release);
  }
  ~TFreedBlockWatch() { Stop(); }
  TFreedBlockWatch(const TFreedBlockWatch&) = delete;
  TFreedBlockWatch& operator=(const TFreedBlockWatch&) = delete;

  // Stop: no more blocks are searched; Hits stays.
  void Stop() { freed_block_watch::Active.store(false, std::memory_order_release); }
  int Hits() const { return freed_block_watch::Hits.load(); }
};

class TFreedBlockRecorder {
 public:
  // Capacity: the most bytes of freed blocks it keeps.
  explicit TFreedBlockRecorder(size_t Capacity = size_t(256) << 20) {
    std::lock_guard<std::mutex> lock(freed_block_watch::RecordLock);
    freed_block_watch::RecordData = static_cast<char*>(std::malloc(Capacity));
    freed_block_watch::RecordCapacity = freed_block_watch::RecordData ? Capacity : 0;
    freed_block_watch::RecordLength = 0;
    freed_block_watch::RecordOverflow = false;
    freed_block_watch::Recording.store(true, std::memory_order_release);
  }
  ~TFreedBlockRecorder() {
    Stop();
    std::lock_guard<std::mutex> lock(freed_block_watch::RecordLock);
    std::free(freed_block_watch::RecordData);
    freed_block_watch::RecordData = nullptr;
    freed_block_watch::RecordLength = freed_block_watch::RecordCapacity = 0;
  }
  TFreedBlockRecorder(const TFreedBlockRecorder&) = delete;
  TFreedBlockRecorder& operator=(const TFreedBlockRecorder&) = delete;

  // Stop: no more blocks are kept; what was kept stays.
  void Stop() { freed_block_watch::Recording.store(false, std::memory_order_release); }
  // Held: whether a block freed while recording held Bytes (at least 8).
  bool Held(std::span<const uint8_t> Bytes) const {
    std::lock_guard<std::mutex> lock(freed_block_watch::RecordLock);
    return Bytes.size() >= 8 && freed_block_watch::RecordData != nullptr &&
           memmem(freed_block_watch::RecordData, freed_block_watch::RecordLength, Bytes.data(), Bytes.size()) !=
               nullptr;
  }
  // Kept: the bytes kept so far (the recorder's own check that it saw the
  // blocks at all); Complete: every freed block fitted.
  size_t Kept() const {
    std::lock_guard<std::mutex> lock(freed_block_watch::RecordLock);
    return freed_block_watch::RecordLength;
  }
  bool Complete() const {
    std::lock_guard<std::mutex> lock(freed_block_watch::RecordLock);
    return !freed_block_watch::RecordOverflow;
  }
};

}  // namespace jvo::test

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the program's allocation functions are the
// sanitizer's: its free hook runs before a block is released (operator
// delete and free alike), while the block is still readable.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*MallocHook)(const volatile void*, size_t),
                                              void (*FreeHook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* p);
size_t __sanitizer_get_allocated_size(const volatile void* p);
}

#define JVO_DEFINE_FREED_BLOCK_WATCH                                                                    \
  namespace {                                                                                           \
  void JvoWatchMallocHook(const volatile void*, size_t) {}                                              \
  void JvoWatchFreeHook(const volatile void* p) {                                                       \
    const void* block = const_cast<const void*>(p);                                                     \
    if (block != nullptr && __sanitizer_get_ownership(block))                                           \
      jvo::test::freed_block_watch::Inspect(block, __sanitizer_get_allocated_size(block));              \
  }                                                                                                     \
  [[maybe_unused]] const int kJvoWatchHooks =                                                           \
      __sanitizer_install_malloc_and_free_hooks(&JvoWatchMallocHook, &JvoWatchFreeHook);                \
  }
#else
// Replacements of the global allocation functions (default visibility, so
// that the standard library's own code frees through them too).
#define JVO_DEFINE_FREED_BLOCK_WATCH                                                                           \
  __attribute__((visibility("default"))) void* operator new(size_t n) {                                        \
    return jvo::test::freed_block_watch::Allocate(n);                                                          \
  }                                                                                                            \
  __attribute__((visibility("default"))) void* operator new[](size_t n) {                                      \
    return jvo::test::freed_block_watch::Allocate(n);                                                          \
  }                                                                                                            \
  __attribute__((visibility("default"))) void operator delete(void* p) noexcept {                              \
    jvo::test::freed_block_watch::Inspect(p, p ? malloc_usable_size(p) : 0);                                   \
    std::free(p);                                                                                              \
  }                                                                                                            \
  __attribute__((visibility("default"))) void operator delete[](void* p) noexcept {                            \
    jvo::test::freed_block_watch::Inspect(p, p ? malloc_usable_size(p) : 0);                                   \
    std::free(p);                                                                                              \
  }                                                                                                            \
  __attribute__((visibility("default"))) void operator delete(void* p, size_t n) noexcept {                    \
    jvo::test::freed_block_watch::Inspect(p, n);                                                               \
    std::free(p);                                                                                              \
  }                                                                                                            \
  __attribute__((visibility("default"))) void operator delete[](void* p, size_t n) noexcept {                  \
    jvo::test::freed_block_watch::Inspect(p, n);                                                               \
    std::free(p);                                                                                              \
  }

#endif
