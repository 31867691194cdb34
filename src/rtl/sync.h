// Synchronisation primitives on the standard library: events with timed
// waits, a recursive critical section, atomic counters and a millisecond
// sleep.
//
// None of them is copyable; each is owned by whoever created it. Timeouts
// are in milliseconds; INFINITE waits without limit. Waits measure time on
// the steady (monotonic) clock, so changes of the wall clock do not shorten
// or extend them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

namespace jvo {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum TWaitResult { wrSignaled, wrTimeout };

// TEvent: a manual-reset or auto-reset event.
//   manual reset: SetEvent releases every waiter (now and later) until
//                 ResetEvent.
//   auto reset:   SetEvent releases exactly one waiter (a waiting one, or the
//                 next to come); the release resets the event. Setting an
//                 already signalled auto-reset event does nothing more (no
//                 counting).
// WaitFor returns wrSignaled or wrTimeout; WaitFor(0) only tests.
class TEvent {
 public:
  TEvent(bool manualReset, bool initialState) : FManualReset(manualReset), FSignaled(initialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);
  bool IsManualReset() const { return FManualReset; }
  // MakeAnew: the event made anew, not signalled, without destroying the
  // old one: in a child of fork, for an event a thread of the parent
  // waited on or held (destroying a condition a waiter of another process
  // counted itself on would wait for that waiter for ever).
  void MakeAnew() {
    new (&FMutex) std::mutex();
    new (&FCond) std::condition_variable();
    FSignaled = false;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  const bool FManualReset;
  bool FSignaled;
};

// TCriticalSection: a recursive lock (the owning thread may enter again; each
// Enter needs its Leave). Leave by a thread that does not hold it is a
// programmer error with undefined result, as with the platform.
class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }

  // BasicLockable, so std::lock_guard / std::unique_lock work too.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 protected:
  // RemakeFree: the lock made anew, free: in a child of fork, which holds
  // it by the fork handler's take, though by the platform's account (the
  // owner's kernel thread id) another thread does.
  void RemakeFree() {
    // Refused by the platform, but the sanitizers see the lock let go of
    // before it is made anew.
    FMutex.unlock();
    FMutex.~recursive_mutex();
    new (&FMutex) std::recursive_mutex();
  }
  // MakeAnew: the lock made anew, free, without letting go of it first: in
  // a child of a fork no handler ran in, where whoever held it is a thread
  // of the parent.
  void MakeAnew() { new (&FMutex) std::recursive_mutex(); }

 private:
  std::recursive_mutex FMutex;
};

// TCriticalSectionLock: holds a critical section for one scope.
class TCriticalSectionLock {
 public:
  explicit TCriticalSectionLock(TCriticalSection& cs) : FCs(cs) { FCs.Enter(); }
  ~TCriticalSectionLock() { FCs.Leave(); }
  TCriticalSectionLock(const TCriticalSectionLock&) = delete;
  TCriticalSectionLock& operator=(const TCriticalSectionLock&) = delete;

 private:
  TCriticalSection& FCs;
};

// AtomicIncrement / AtomicDecrement: add or subtract one and return the new
// value (sequentially consistent). AtomicExchange returns the old value.
inline int32_t AtomicIncrement(std::atomic<int32_t>& v) { return v.fetch_add(1) + 1; }
inline int32_t AtomicDecrement(std::atomic<int32_t>& v) { return v.fetch_sub(1) - 1; }
inline int64_t AtomicIncrement(std::atomic<int64_t>& v) { return v.fetch_add(1) + 1; }
inline int64_t AtomicDecrement(std::atomic<int64_t>& v) { return v.fetch_sub(1) - 1; }
inline int32_t AtomicExchange(std::atomic<int32_t>& v, int32_t value) { return v.exchange(value); }

// Sleep: blocks the calling thread for at least ms milliseconds (0 yields).
void Sleep(uint32_t ms);

}  // namespace jvo
