// The asynchronous event processor and scheduled callbacks: where a byte
// pipe's completion callbacks run.
//
// TCallbackMode says where a scheduled callback runs: cmAsyncProcessor
// posts it to the one global processor (a queue of method calls served by
// its own thread, each call handed to the main thread), cmMainThread runs it
// at once through SynchronizeWithMainThread, cmInline runs it at once on the
// calling thread. The library's own pipes use cmInline only, so the
// processor is created on first use and never on the login road.
//
// Threads: the processor's thread starts when the processor is created
// (outside the creation lock) and is stopped and joined at shut-down. A
// child of fork keeps its parent's processor without its thread: what it
// posts is queued and not run.
//
// Locks: the processor's own lock and the lock it is created under are
// held across fork (rtl/fork_locks.h); the processor is made outside the
// creation lock, since making a fork-safe lock while holding one would
// wait on a fork that waits on the lock held.
// Queued methods run one at a time in posting order, outside the queue lock,
// so a running method may post or remove events. A method already queued is
// not queued twice. An exception raised by a queued method is handed to
// HandleApplicationException and the processor goes on with the next event.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rtl/fork_locks.h"
#include "rtl/method.h"
#include "rtl/sync.h"
#include "rtl/thread.h"

namespace jvo {

enum TCallbackMode : uint8_t { cmAsyncProcessor = 0, cmMainThread = 1, cmInline = 2 };

class TAsyncEventProcessor;

class TAsyncEventThread : public TThread {
  JVO_CLASS(TAsyncEventThread, TThread)
 public:
  explicit TAsyncEventThread(TAsyncEventProcessor* processor) : FProcessor(processor) {}
  ~TAsyncEventThread() override {
    const TInDestructor inDestructor;  // nothing may leave a destructor
    TerminateAndWait();
  }

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  TAsyncEventProcessor* FProcessor;
};

class TAsyncEventProcessor {
 public:
  // The thread is created here and started by StartThread (the creator calls
  // it once the processor is published, outside any lock).
  TAsyncEventProcessor();
  // Destruction stops the thread (the running method finishes first); queued
  // methods are not run.
  ~TAsyncEventProcessor();
  TAsyncEventProcessor(const TAsyncEventProcessor&) = delete;
  TAsyncEventProcessor& operator=(const TAsyncEventProcessor&) = delete;

  void StartThread();
  // Post: a method without code is ignored; an equal queued method (same
  // code and object) leaves the queue unchanged; otherwise it is appended.
  void Post(const TThreadMethod& method);
  // Remove: drops the first equal queued method; when an equal method is
  // running on another thread, waits until it has ended.
  void Remove(const TThreadMethod& method);
  // ProcessNext: runs the first queued method (on the main thread when
  // mainThread is true); does nothing when the queue is empty.
  void ProcessNext(bool mainThread);

  int32_t Count();
  int32_t Capacity();

 private:
  friend class TAsyncEventThread;

  std::unique_ptr<TAsyncEventThread> FThread;
  // Held across fork (nothing else is taken under it), so that a child does
  // not inherit it taken by the processor's thread or a poster.
  TForkSafeSection FLock{frInner};
  TEvent FDoneEvent{true, false};
  TEvent FQueueEvent{true, false};
  std::vector<TThreadMethod> FQueue;
  TThreadMethod FCurrent;
  TThreadID FCurrentThread = 0;
  int32_t FCount = 0;
};

// EnsureAsyncEventProcessor: creates the global processor once.
void EnsureAsyncEventProcessor();
// AsyncEventProcessor: the global processor, or null.
TAsyncEventProcessor* AsyncEventProcessor();
// PostAsyncEvent: a plain Exception "Async event processor must be started"
// without a processor.
void PostAsyncEvent(const TThreadMethod& method);
// RemoveAsyncEvent: nothing without a processor.
void RemoveAsyncEvent(const TThreadMethod& method);

// TScheduledCallback: a callback handed to a place of execution.
class TScheduledCallback {
 public:
  virtual ~TScheduledCallback();
  TScheduledCallback(const TScheduledCallback&) = delete;
  TScheduledCallback& operator=(const TScheduledCallback&) = delete;

  virtual void Invoke() = 0;
  TCallbackMode Mode() const { return FMode; }

  // Schedule: takes ownership of callback and frees it in every path:
  // cmInline and cmMainThread run Invoke at once and free it (also when
  // Invoke raises; the exception travels on); cmAsyncProcessor records it
  // among the pending callbacks and posts it, and the processor frees it
  // after it has run (a failed post frees it and raises). Another mode is an
  // assertion failure.
  static void Schedule(std::unique_ptr<TScheduledCallback> callback, TCallbackMode mode);
  // PendingCount: callbacks posted to the processor and not yet run.
  static int32_t PendingCount();

 protected:
  TScheduledCallback() = default;

 private:
  void RunScheduledCallback();
  TThreadMethod RunMethod() { return TThreadMethod::Bind<&TScheduledCallback::RunScheduledCallback>(this); }

  TCallbackMode FMode = cmInline;
};

}  // namespace jvo
