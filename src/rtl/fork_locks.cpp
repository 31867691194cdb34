#include "rtl/fork_locks.h"

#include <pthread.h>

namespace jvo {

// TForkLockList: the library's fork-safe locks, one list per rank, and the
// lock that guards the lists (itself held across the fork, taken first).
struct TForkLockList {
  static constinit std::mutex Lock;
  static constinit TForkLockBase* Heads[3];
  static constinit bool HandlerRegistered;

  static void Add(TForkLockBase* lock) noexcept {
    const std::lock_guard<std::mutex> guard(Lock);
    if (!HandlerRegistered) {
      // Registered from this library: the handlers go when it is unloaded.
      pthread_atfork(&Prepare, &Parent, &Child);
      HandlerRegistered = true;
    }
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
  static void Child() { Release(true); }
  // Release: every lock let go of, rank by rank from the inner ones; the
  // child makes the recursive ones anew (RemakeFree) instead of leaving them.
  static void Release(bool child) {
    for (int rank = 2; rank >= 0; --rank)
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
constinit TForkLockBase* TForkLockList::Heads[3] = {};
constinit bool TForkLockList::HandlerRegistered = false;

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
