// Process-wide locks and lazily built tables across fork().
//
// A host may fork at any moment, from any thread, while other threads of it
// are inside the library. The child has one thread: a lock another thread
// held at that moment, or a table another thread was building, would stay
// held or half made in the child for ever. So every process-wide lock of the
// library is a TForkSafeMutex or a TForkSafeSection: one handler of the
// library (pthread_atfork) takes them all before the fork, in rank order,
// and lets go of them after it in the parent and in the child (the child's
// copies are then free and what they guard is whole). Tables built on first
// use are built under the build lock (CallOnce), which that handler holds
// too; the rest are built while the library loads.
//
// What a child must forget or remake of its parent's state (threads it does
// not have, locks only such a thread could let go of) it does in a child
// hook (TForkChildHook): the same handler runs the hooks in the child, in
// the order they were made, before it lets go of any lock, so a hook reads
// and changes what the locks guard without taking them. ForkEpoch tells a
// process from the one it was forked from: every child's epoch is higher
// than any its ancestors had.
//
// Forks the handler does not see: glibc's _Fork(), a raw fork system call
// (syscall(SYS_fork), clone without CLONE_VM) run no pthread_atfork
// handler. The library tells such a child by a word on a page the kernel
// hands every child of any kind of fork zero-filled (MADV_WIPEONFORK; set
// in the process that holds the library's state): ForkEpoch reads it with
// one relaxed load, and the first read that finds it zero (a call of the
// library, a lock of the driver, the unload or the process's exit)
// adopts the process: it does what the handler does in a child (the epoch
// raised, the child hooks run) except that it takes no lock first: it
// makes every fork-safe lock anew, free (a lock a thread of the parent
// held stays held in no process). Where the kernel has no such page the
// word stays zero and the check compares getpid() with the process the
// state belongs to, on every read. A vfork() or posix_spawn() child shares
// the parent's memory until it execs: it sees nothing, and the library's
// descriptors are close-on-exec, so an exec'd program holds none of them.
//
// Ranks: a lock may be taken while one of a lower rank is held, never the
// other way round, and two locks of one rank are never held together
// (frInner: nothing else is taken under it). The handler takes every lock
// of rank frOuter first, then the build lock (and the locks of its rank,
// which are never held with it), then the inner ones, then the leaves.
// A leaf (frLeaf) guards a few words and nothing at all is taken under it,
// so it may be taken while any lock is held, an inner one or a plain mutex
// of the library taken under one included (a socket handle made or freed
// under a connect attempt's lock, which the connector list takes): taken
// last by the handler, it is always let go of by its holder.
//
// Life cycle: a lock or a hook joins the handler's list when it is made
// (most at load) and leaves it when it is destroyed (at unload); the
// handler itself, the library's one pthread_atfork registration, goes with
// the library (glibc drops the handlers a module registered when it is
// unloaded).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "rtl/sync.h"

namespace jvo {

enum TForkRank : uint8_t { frOuter = 0, frBuild = 1, frInner = 2, frLeaf = 3 };

// TForkLockBase: a lock's place in the handler's list. A lock joins the
// list once its mutex is made and leaves it before its mutex goes, so the
// handler never meets half a lock.
class TForkLockBase {
 public:
  TForkLockBase(const TForkLockBase&) = delete;
  TForkLockBase& operator=(const TForkLockBase&) = delete;

 protected:
  enum TKind : uint8_t { kPlain, kRecursive };
  constexpr TForkLockBase(TForkRank rank, TKind kind) noexcept : FRank(rank), FKind(kind) {}
  ~TForkLockBase() = default;
  void Join() noexcept;
  void Quit() noexcept;

 private:
  friend struct TForkLockList;
  const TForkRank FRank;
  const TKind FKind;
  TForkLockBase* FNext = nullptr;
  TForkLockBase* FPrev = nullptr;
};

// TForkSafeMutex: a std::mutex (Lockable) held across fork; the child lets
// go of it.
class TForkSafeMutex final : public TForkLockBase {
 public:
  explicit TForkSafeMutex(TForkRank rank = frInner) noexcept : TForkLockBase(rank, kPlain) { Join(); }
  ~TForkSafeMutex() { Quit(); }
  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }
  bool try_lock() { return FMutex.try_lock(); }

 private:
  friend struct TForkLockList;
  std::mutex FMutex;
};

// TForkSafeSection: a TCriticalSection (recursive) held across fork. The
// child makes it anew, free, instead of letting go of it (see RemakeFree).
class TForkSafeSection final : public TCriticalSection, public TForkLockBase {
 public:
  explicit TForkSafeSection(TForkRank rank = frInner) noexcept : TForkLockBase(rank, kRecursive) { Join(); }
  ~TForkSafeSection() { Quit(); }

 private:
  friend struct TForkLockList;
};

// TForkChildHook: a function the fork handler runs in the child while it
// still holds every fork-safe lock (so the function takes none of them).
// It must not raise; it joins the handler's list when made and leaves it
// when destroyed.
// The second form passes Context to the function (an object of the
// library that forgets its own threads: the monitor client).
class TForkChildHook {
 public:
  explicit TForkChildHook(void (*hook)() noexcept) noexcept;
  TForkChildHook(void (*hook)(void*) noexcept, void* context) noexcept;
  ~TForkChildHook();
  TForkChildHook(const TForkChildHook&) = delete;
  TForkChildHook& operator=(const TForkChildHook&) = delete;

 private:
  friend struct TForkLockList;
  void Run() const noexcept {
    if (FHook != nullptr) FHook();
    else FContextHook(FContext);
  }
  void (*const FHook)() noexcept = nullptr;
  void (*const FContextHook)(void*) noexcept = nullptr;
  void* const FContext = nullptr;
  TForkChildHook* FNext = nullptr;
};

// ForkEpoch: this process's epoch: 0 in the process that loaded the
// library, one more than its parent's in a child of fork (raised by the
// fork handler before any child hook runs, or by the adoption of a child
// the handler did not see). One relaxed load of the process mark and one
// of the epoch while the process is the one whose state the library holds.
extern constinit std::atomic<uint32_t> gForkEpoch;
extern constinit std::atomic<uint32_t>* gProcessMark;
inline constexpr uint32_t kProcessMarkSet = 0x4A564F31u;
[[gnu::cold, gnu::noinline]] uint32_t SeeUnmarkedProcess() noexcept;
inline uint32_t ForkEpoch() noexcept {
  if (gProcessMark->load(std::memory_order_relaxed) != kProcessMarkSet) [[unlikely]]
    return SeeUnmarkedProcess();
  return gForkEpoch.load(std::memory_order_relaxed);
}
// SeeProcess: adopts a child that no fork handler ran in (ForkEpoch's
// check alone), before a thread of the library is joined or a lock of it
// taken by code that does not read the epoch.
inline void SeeProcess() noexcept { (void)ForkEpoch(); }

// BuildLock: the lock tables built on first use are built under (rank
// frBuild; recursive: building one table may need another).
TForkSafeSection& BuildLock();

// TOnceFlag, CallOnce: std::call_once's pair with the call made under the
// build lock (a flag is constant-initialised; a call that raises leaves it
// unset, so the next caller tries again).
class TOnceFlag {
 public:
  constexpr TOnceFlag() = default;
  TOnceFlag(const TOnceFlag&) = delete;
  TOnceFlag& operator=(const TOnceFlag&) = delete;

 private:
  template <class F>
  friend void CallOnce(TOnceFlag& flag, F&& call);
  std::atomic<bool> FDone{false};
};

template <class F>
void CallOnce(TOnceFlag& flag, F&& call) {
  if (flag.FDone.load(std::memory_order_acquire)) return;
  const std::lock_guard<TForkSafeSection> lock(BuildLock());
  if (flag.FDone.load(std::memory_order_relaxed)) return;
  call();
  flag.FDone.store(true, std::memory_order_release);
}

}  // namespace jvo
