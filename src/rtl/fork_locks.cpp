#include "rtl/fork_locks.h"

#include <pthread.h>

namespace jvo {

constinit std::atomic<uint32_t> gForkEpoch{0};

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
  }
  static void Parent() { Release(false); }
  static void Child() {
    gForkEpoch.store(gForkEpoch.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    for (TForkChildHook* h = Hooks; h != nullptr; h = h->FNext) h->FHook();
    Release(true);
  }
  // Release: every lock let go of, rank by rank from the inner ones; the
  // child makes the recursive ones anew (RemakeFree) instead of leaving them.
  static void Release(bool child) {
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
}  // namespace

}  // namespace jvo
