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
// The host's own fork handlers: POSIX runs prepare handlers in the reverse
// order of their registration and parent and child handlers in that
// order, so the prepare and parent handlers of a host that registered them
// before it loaded the library run while the library's handler holds every
// lock, on the forking thread, and so do its child handlers in the child,
// before the library's. A call such a handler makes of the library on the
// forking thread in the parent (from the end of the library's prepare
// handler to the start of its parent handler) is refused at once: the
// exports ask CallEpoch, which gives kForkingEpoch there, and fail
// (0xFFFF) before they take any lock or touch the handle's object: every
// lock it would wait for is its own thread's, or another thread's that
// waits for one of them. The first call in the child does the library's
// child step at once (the epoch raised, the child hooks run, every lock let
// go of) and goes on as any call of the child; the library's own child
// handler then finds the step done and does nothing more: a child is
// adopted once, its epoch raised once.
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
// the handler did not see). One relaxed load while the process is the one
// whose state the library holds: the process mark, on the page a child
// finds zero-filled, holds the epoch itself (ProcessMarkOf), never 0.
// While the forking thread runs the host's handlers in the parent (the
// library's own prepare handler done, its parent handler not yet begun),
// and once the library's static destructors have begun (EndCalls), the
// mark is 0, so every read goes the long way.
extern constinit std::atomic<uint32_t> gForkEpoch;
extern constinit std::atomic<uint32_t>* gProcessMark;
inline constexpr uint32_t kProcessMarkSet = 0x4A564F31u;
constexpr uint32_t ProcessMarkOf(uint32_t epoch) noexcept { return kProcessMarkSet ^ epoch; }
[[gnu::cold, gnu::noinline]] uint32_t SeeUnmarkedProcess() noexcept;
inline uint32_t ForkEpoch() noexcept {
  const uint32_t mark = gProcessMark->load(std::memory_order_relaxed);
  if (mark == 0) [[unlikely]]
    return SeeUnmarkedProcess();
  return mark ^ kProcessMarkSet;
}
// CallMark: the process mark as an exported call compares it with the mark
// of its connection's gate (ProcessMarkOf the gate's epoch): equal, the
// call goes on; else CallEpoch says why not.
inline uint32_t CallMark() noexcept { return gProcessMark->load(std::memory_order_relaxed); }
// CallEpoch: ForkEpoch as an exported call sees it: kForkingEpoch for a
// call of the forking thread while the library's fork handler holds every
// lock (a prepare or parent handler of the host's, see above), kEndedEpoch
// once the library's static destructors have begun (at exit or unload:
// a host's exit handler registered before the library was loaded runs
// after them), else ForkEpoch.
inline constexpr uint32_t kForkingEpoch = UINT32_MAX;
inline constexpr uint32_t kEndedEpoch = UINT32_MAX - 1;
[[gnu::cold, gnu::noinline]] uint32_t CallEpoch() noexcept;
// EndCalls: every exported call from now on is refused (CallEpoch gives
// kEndedEpoch); the first step of the library's end (exports/library_end,
// the one owner of the order of the library's end at exit or unload).
void EndCalls() noexcept;
// LeaveStateAtEnd: the library's end found a host's call still inside the
// library after its wait (a thread blocked on its server, or in the host's
// own trace callback, while another thread ends the process): what such a
// call may touch is left as it is from then on: the unload functions free
// nothing, join no thread, close no descriptor and unmap nothing (the
// process is ending: its memory goes with it). Set once, never cleared.
bool LeaveStateAtEnd() noexcept;
void SetLeaveStateAtEnd() noexcept;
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
