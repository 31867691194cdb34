// TMemPool: a process-wide cache of freed record-store memory (item blocks
// and string-heap pages), handed to the next record set instead of fresh
// memory from the general heap.
//
// Memory the general heap gives back to the system has to be faulted in page
// by page when it is asked for again; a record set that closes and the next
// one that fills would otherwise pay that for every block. The pool keeps
// freed chunks on one list per exact size (a record set's blocks all have
// the same size, string pages are 16 KiB), up to a bound on the bytes held:
// kDefaultLimit, 64 MiB, what about 450,000 records of 140 bytes occupy.
// Chunks beyond the bound, and chunks of a size when all kSizeSlots lists
// hold other sizes, go straight back to the general heap. Trim frees every
// cached chunk.
//
// Thread-safe: one mutex guards the lists; it is taken once per chunk (a
// block of items or a 16 KiB page), never per record.
#pragma once

#include <cstddef>
#include <mutex>

namespace jvo {

class TMemPool {
 public:
  static constexpr size_t kDefaultLimit = size_t{64} << 20;
  static constexpr int kSizeSlots = 8;

  explicit TMemPool(size_t limit = kDefaultLimit) : FLimit(limit) {}
  ~TMemPool() { Trim(); }
  TMemPool(const TMemPool&) = delete;
  TMemPool& operator=(const TMemPool&) = delete;

  // The pool the record store allocates through.
  static TMemPool& Global();

  // Take: a chunk of bytes bytes (bytes >= 8), a cached one when there is
  // one of that size, else from the general heap. Out of memory raises
  // EOutOfMemory. Its contents are undefined.
  void* Take(size_t bytes);
  // Give: returns a chunk that Take handed out for the same bytes; it is
  // cached while the bound allows, else freed. Null does nothing.
  void Give(void* chunk, size_t bytes);
  // Trim: frees every cached chunk.
  void Trim();

  size_t CachedBytes() const;
  size_t Limit() const { return FLimit; }

 private:
  struct Slot {
    size_t Size = 0;   // 0: unused
    void* Head = nullptr;
    size_t Count = 0;
  };
  mutable std::mutex FLock;
  Slot FSlots[kSizeSlots];
  size_t FCached = 0;
  size_t FLimit;
};

}  // namespace jvo
