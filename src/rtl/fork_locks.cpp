#include "rtl/fork_locks.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace jvo {

constinit std::atomic<uint32_t> gForkEpoch{0};

namespace {
// gUnwipedMark: the mark where the kernel gives no wipe-on-fork page (or
// before the page is made and after it is gone): never set, so every
// ForkEpoch asks getpid.
constinit std::atomic<uint32_t> gUnwipedMark{0};
// gMarkedPid: the process whose state the library holds (0 before load).
constinit std::atomic<pid_t> gMarkedPid{0};
// gAdopting: a thread is adopting the process (the others wait for it).
constinit std::atomic<bool> gAdopting{false};
// gForkingThread: the thread that forks while the library's fork handler
// holds every lock (from the end of its prepare handler to its parent or
// child step), else 0; a thread is its thread pointer.
constinit std::atomic<uintptr_t> gForkingThread{0};
// gCallsEnded: EndCalls ran (the process mark stays 0 from then on).
constinit std::atomic<bool> gCallsEnded{false};
// gLeaveState: LeaveStateAtEnd.
constinit std::atomic<bool> gLeaveState{false};
uintptr_t ThisThread() noexcept { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }
constinit void* gMarkPage = nullptr;
constinit size_t gMarkPageSize = 0;
}  // namespace

constinit std::atomic<uint32_t>* gProcessMark = &gUnwipedMark;

// TForkLockList: the library's fork-safe locks, one list per rank, its child
// hooks, and the lock that guards the lists (itself held across the fork,
// taken first).
struct TForkLockList {
  static constinit std::mutex Lock;
  static constinit TForkLockBase* Heads[4];
  static constinit TForkChildHook* Hooks;
  static constinit bool HandlerRegistered;

  // Register: the handler, once (under Lock).
  static void Register() noexcept {
    if (HandlerRegistered) return;
    // Registered from this library: the handlers go when it is unloaded.
    pthread_atfork(&Prepare, &Parent, &Child);
    HandlerRegistered = true;
  }
  static void AddHook(TForkChildHook* hook) noexcept {
    const std::lock_guard<std::mutex> guard(Lock);
    Register();
    TForkChildHook** at = &Hooks;  // kept in the order made
    while (*at != nullptr) at = &(*at)->FNext;
    *at = hook;
  }
  static void RemoveHook(TForkChildHook* hook) noexcept {
    const std::lock_guard<std::mutex> guard(Lock);
    for (TForkChildHook** at = &Hooks; *at != nullptr; at = &(*at)->FNext)
      if (*at == hook) {
        *at = hook->FNext;
        return;
      }
  }
  static void Add(TForkLockBase* lock) noexcept {
    const std::lock_guard<std::mutex> guard(Lock);
    Register();
    TForkLockBase*& head = Heads[lock->FRank];
    lock->FNext = head;
    if (head != nullptr) head->FPrev = lock;
    head = lock;
  }
  static void Remove(TForkLockBase* lock) noexcept {
    const std::lock_guard<std::mutex> guard(Lock);
    if (lock->FPrev != nullptr) {
      lock->FPrev->FNext = lock->FNext;
    } else {
      Heads[lock->FRank] = lock->FNext;
    }
    if (lock->FNext != nullptr) lock->FNext->FPrev = lock->FPrev;
  }
  static void Prepare() {
    Lock.lock();
    for (TForkLockBase* head : Heads)
      for (TForkLockBase* l = head; l != nullptr; l = l->FNext) {
        if (l->FKind == TForkLockBase::kPlain) {
          static_cast<TForkSafeMutex*>(l)->FMutex.lock();
        } else {
          static_cast<TForkSafeSection*>(l)->Enter();
        }
      }
    RefuseForkingThread();
  }
  // (End of Prepare: calls of the forking thread are refused from here on,
  // see CallEpoch.)
  static void RefuseForkingThread() noexcept {
    gForkingThread.store(ThisThread(), std::memory_order_relaxed);
    if (gProcessMark != &gUnwipedMark) gProcessMark->store(0, std::memory_order_relaxed);
  }
  static void Parent() {
    gForkingThread.store(0, std::memory_order_relaxed);
    if (gProcessMark != &gUnwipedMark && !gCallsEnded.load(std::memory_order_relaxed))
      gProcessMark->store(ProcessMarkOf(gForkEpoch.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    Release(false);
  }
  // Child: the child step, unless a call of a child handler the host
  // registered before the library's made it already (ChildStep).
  static void Child() {
    if (gForkingThread.load(std::memory_order_relaxed) == 0) return;
    ChildStep();
  }
  static void ChildStep() noexcept {
    gForkingThread.store(0, std::memory_order_relaxed);
    gForkEpoch.store(gForkEpoch.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    MarkProcess();
    for (TForkChildHook* h = Hooks; h != nullptr; h = h->FNext) h->Run();
    Release(true);
  }
  // MarkProcess: this process is the one whose state the library holds.
  static void MarkProcess() noexcept {
    gAdopting.store(false, std::memory_order_relaxed);
    gMarkedPid.store(::getpid(), std::memory_order_release);
    if (gProcessMark != &gUnwipedMark && !gCallsEnded.load(std::memory_order_relaxed))
      gProcessMark->store(ProcessMarkOf(gForkEpoch.load(std::memory_order_relaxed)), std::memory_order_release);
  }
  // Adopt: what Child does, in a child of a fork no handler ran in: no lock
  // was taken before that fork, so each is made anew, free, whoever held it
  // (a thread of the parent; no thread of this process holds one: the
  // first call of the library adopts, before it takes any).
  static void Adopt() noexcept {
    gForkingThread.store(0, std::memory_order_relaxed);
    new (&Lock) std::mutex();
    gForkEpoch.store(gForkEpoch.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    for (TForkChildHook* h = Hooks; h != nullptr; h = h->FNext) h->Run();
    for (TForkLockBase* head : Heads)
      for (TForkLockBase* l = head; l != nullptr; l = l->FNext) {
        if (l->FKind == TForkLockBase::kPlain) {
          new (&static_cast<TForkSafeMutex*>(l)->FMutex) std::mutex();
        } else {
          static_cast<TForkSafeSection*>(l)->MakeAnew();
        }
      }
  }
  // Release: every lock let go of, rank by rank from the inner ones; the
  // child makes the recursive ones anew (RemakeFree) instead of leaving them.
  static void Release(bool child) noexcept {
    for (int rank = frLeaf; rank >= 0; --rank)
      for (TForkLockBase* l = Heads[rank]; l != nullptr; l = l->FNext) {
        if (l->FKind == TForkLockBase::kPlain) {
          static_cast<TForkSafeMutex*>(l)->FMutex.unlock();
        } else if (child) {
          static_cast<TForkSafeSection*>(l)->RemakeFree();
        } else {
          static_cast<TForkSafeSection*>(l)->Leave();
        }
      }
    Lock.unlock();
  }
};

constinit std::mutex TForkLockList::Lock;
constinit TForkLockBase* TForkLockList::Heads[4] = {};
constinit TForkChildHook* TForkLockList::Hooks = nullptr;
constinit bool TForkLockList::HandlerRegistered = false;

TForkChildHook::TForkChildHook(void (*hook)() noexcept) noexcept : FHook(hook) { TForkLockList::AddHook(this); }

TForkChildHook::TForkChildHook(void (*hook)(void*) noexcept, void* context) noexcept
    : FContextHook(hook), FContext(context) {
  TForkLockList::AddHook(this);
}

TForkChildHook::~TForkChildHook() { TForkLockList::RemoveHook(this); }

void TForkLockBase::Join() noexcept { TForkLockList::Add(this); }

void TForkLockBase::Quit() noexcept { TForkLockList::Remove(this); }

TForkSafeSection& BuildLock() {
  // Made by the first table built (while the library loads, at the latest
  // below), destroyed at unload after every table built under it.
  static TForkSafeSection lock(frBuild);
  return lock;
}

namespace {
[[maybe_unused]] TForkSafeSection& gBuildLockAtLoad = BuildLock();

// The process mark's page, made before any other object of the library
// and gone after every one (the priority puts this pair outside the
// objects' own construction and destruction).
[[gnu::constructor(101)]] void MakeProcessMark() {
  gMarkedPid.store(::getpid(), std::memory_order_relaxed);
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t size = page > 0 ? size_t(page) : 4096;
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return;
  if (::madvise(at, size, MADV_WIPEONFORK) != 0) {
    ::munmap(at, size);
    return;
  }
  gMarkPage = at;
  gMarkPageSize = size;
  gProcessMark = new (at) std::atomic<uint32_t>(ProcessMarkOf(gForkEpoch.load(std::memory_order_relaxed)));
}

[[gnu::destructor(101)]] void DropProcessMark() {
  // A call still inside may read the mark through the pointer it loaded.
  if (gMarkPage == nullptr || LeaveStateAtEnd()) return;
  // A read after this asks getpid (the word it finds is never set).
  gProcessMark = &gUnwipedMark;
  ::munmap(gMarkPage, gMarkPageSize);
  gMarkPage = nullptr;
}
}  // namespace

uint32_t SeeUnmarkedProcess() noexcept {
  const pid_t pid = ::getpid();
  const bool forkingThread = gForkingThread.load(std::memory_order_relaxed) == ThisThread();
  if (pid != gMarkedPid.load(std::memory_order_acquire)) {
    if (forkingThread) {
      // A child whose fork handler holds every lock and whose child step
      // has not run yet: a child handler of the host's, registered before
      // the library's, calls it. The step is done now (the library's own
      // child handler then does nothing); there is no other thread.
      TForkLockList::ChildStep();
      return gForkEpoch.load(std::memory_order_relaxed);
    }
    bool expected = false;
    if (gAdopting.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      TForkLockList::Adopt();
      TForkLockList::MarkProcess();
    } else {
      while (gMarkedPid.load(std::memory_order_acquire) != pid) ::sched_yield();
    }
  }
  return gForkEpoch.load(std::memory_order_relaxed);
}

uint32_t CallEpoch() noexcept {
  if (gCallsEnded.load(std::memory_order_relaxed)) return kEndedEpoch;
  // A prepare or parent handler of the host's, run while the library's
  // handler holds every lock on this thread (in a child the long way does
  // the child step instead).
  if (gForkingThread.load(std::memory_order_relaxed) == ThisThread() &&
      ::getpid() == gMarkedPid.load(std::memory_order_acquire))
    return kForkingEpoch;
  return ForkEpoch();
}

void EndCalls() noexcept {
  gCallsEnded.store(true, std::memory_order_relaxed);
  if (gProcessMark != &gUnwipedMark) gProcessMark->store(0, std::memory_order_relaxed);
}

bool LeaveStateAtEnd() noexcept { return gLeaveState.load(std::memory_order_acquire); }

void SetLeaveStateAtEnd() noexcept { gLeaveState.store(true, std::memory_order_release); }

}  // namespace jvo
