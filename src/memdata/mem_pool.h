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
// Fresh chunks of up to kMaxCarved bytes (4 MiB) are carved one after the
// other from regions mapped from the system. A region is a power-of-two
// multiple of 2 MiB (up to kMaxRegionSize, 32 MiB) that holds at least
// kMinChunksPerRegion (8) chunks, the smallest one that leaves at most 1/64
// of itself unused at its end (else the one that leaves the smallest
// share): the blocks of a record set that fetches 1000 rows a block are
// carved too, without losing a few percent of every region. A region is
// carved in one chunk size only (up to kSizeSlots sizes are carved at a
// time): what a closed record set gives back beyond the bound then empties
// whole regions instead of leaving each one held by a cached chunk of
// another size. A chunk that leaves the pool goes back to its region, found
// from its address (regions are aligned to their size and begin with a
// small header counting the chunks in use). A region whose last chunk came
// back is kept idle for the next regions asked for, up to kIdleRegions (128
// MiB of address space), its pages handed to the system with MADV_FREE: the
// system takes them back when it needs memory, and until then the next
// record set reuses them without a fault. Idle regions beyond that are
// unmapped; the region being carved is kept for the next chunks. Larger
// chunks, and every chunk under the address sanitizer (so that it keeps
// checking block bounds), come from the general heap.
//
// Regions are kept in small pages (MADV_NOHUGEPAGE). A huge page needs a
// free 2 MiB block of the system's, and on a virtual machine whose guest
// reports free memory to its host (free page reporting) those are exactly
// the blocks the host took back: each must be backed again on its first
// touch. Touching 160 MiB of fresh memory, 2.5 s after the last such touch
// and under a parallel build, took 0.19-0.31 s of system time in huge pages
// and 0.06-0.10 s in small ones, which the system takes from the smaller
// free blocks that are never reported.
//
// What the pool keeps (cached chunks and idle regions) it keeps for a
// bounded time: once kKeepForMs (10 s) has passed since a chunk last came back, the
// next Take or Give returns all of it to the system first (a decay, as
// general allocators apply to the dirty pages they keep; without a thread
// of its own, the pool looks at the time only when it is called). Until
// such a call the memory stays held, so its owner says when nothing will
// ask for it soon: SetKeeping(false) returns it at once and keeps nothing
// until SetKeeping(true) (the driver turns keeping off while no connection
// is open); ReleaseKept returns it at once and goes on keeping.
//
// Life cycle. The pool starts no thread. Global() lives in the library's
// storage: when the library is unloaded (or the process exits) Close()
// returns every cached chunk and every region without a chunk in use to
// the system; a region still in use goes when its last chunk comes back,
// and chunks given back after that are not kept. Around fork() the pool's
// lock is held (a TForkSafeMutex: the library's fork handler takes it), so a
// child never inherits it locked by another thread or the lists
// half-changed; the child keeps a copy of the pool's contents and
// goes on using it alone.
//
// Thread-safe: one mutex guards the lists and regions; it is taken once per
// chunk (a block of items or a 16 KiB page), never per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "rtl/fork_locks.h"

namespace jvo {

class TMemPool {
 public:
  static constexpr size_t kDefaultLimit = size_t{64} << 20;
  static constexpr int kSizeSlots = 8;
  static constexpr size_t kRegionSize = size_t{2} << 20;
  static constexpr size_t kMaxRegionSize = size_t{32} << 20;
  static constexpr size_t kMinChunksPerRegion = 8;
  static constexpr size_t kMaxCarved = (kMaxRegionSize - 64) / kMinChunksPerRegion / 16 * 16;
  static constexpr int kIdleRegions = 64;
  static constexpr size_t kIdleBytes = size_t{128} << 20;
  static constexpr int64_t kKeepForMs = 10000;

  // limit: the bound on cached bytes; keepForMs: how long what the pool
  // keeps outlives the last chunk given back; now: the millisecond clock
  // (a steady clock when null).
  explicit TMemPool(size_t limit = kDefaultLimit, int64_t keepForMs = kKeepForMs, int64_t (*now)() = nullptr);
  // ~TMemPool: Close().
  ~TMemPool();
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
  // Trim: frees every cached chunk (their regions may stay idle).
  void Trim();
  // Close: returns what the pool keeps to the system, and keeps nothing
  // from now on (chunks given back are freed, emptied regions unmapped).
  // The pool stays usable.
  void Close();
  // SetKeeping: whether chunks given back are cached and emptied regions
  // kept idle (True when made). False returns what is kept to the system
  // now, stops carving the current regions (each goes once its chunks are
  // back) and from then on frees chunks as they come back.
  void SetKeeping(bool Keep);
  // ReleaseKept: cached chunks and idle regions back to the system now.
  void ReleaseKept();

  size_t CachedBytes() const;
  // CarvesRegions: whether fresh chunks come from regions (not under the
  // address sanitizer).
  static bool CarvesRegions();
  // MappedBytes: the bytes of the regions mapped now (idle ones included).
  size_t MappedBytes() const;
  // IdleBytes: the bytes of the idle regions kept for reuse.
  size_t IdleBytes() const;
  size_t Limit() const { return FLimit; }

 private:
  struct Slot {
    size_t Size = 0;   // 0: unused
    void* Head = nullptr;
    size_t Count = 0;
  };
  void* CarveLocked(size_t bytes);
  uint8_t* TakeIdleLocked(size_t size);
  void ReleaseLocked(void* chunk, size_t bytes);
  void RetireLocked(uint8_t* region, size_t size);
  void TrimLocked();
  // StopCarvingLocked: no region is carved any more; those without a chunk
  // out are retired now.
  void StopCarvingLocked();
  // ReleaseKeptLocked: cached chunks and idle regions back to the system.
  void ReleaseKeptLocked();
  // DecayLocked: ReleaseKeptLocked once kept longer than FKeepFor.
  void DecayLocked();
  mutable TForkSafeMutex FLock;
  uint8_t* FCarving[kSizeSlots] = {};  // the regions being carved, one per chunk size
  unsigned FNextVictim = 0;             // the entry a further size takes over
  size_t FMapped = 0;
  uint8_t* FIdle[kIdleRegions] = {};
  size_t FIdleSize[kIdleRegions] = {};
  int FIdleCount = 0;
  size_t FIdleBytes = 0;
  Slot FSlots[kSizeSlots];
  size_t FCached = 0;
  size_t FLimit;
  int64_t FKeepFor;
  int64_t (*FNow)();
  int64_t FLastGive = 0;  // FNow() when a chunk last came back
  bool FClosed = false;
  bool FKeeping = true;
};

}  // namespace jvo
