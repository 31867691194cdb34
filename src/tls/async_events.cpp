#include "tls/async_events.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "foundation/utility_exceptions.h"
#include "rtl/fork_locks.h"

namespace jvo {

// TAsyncEventThread

void TAsyncEventThread::Execute() {
  while (!Terminated()) {
    FProcessor->FQueueEvent.WaitFor(INFINITE);
    if (Terminated()) break;
    FProcessor->ProcessNext(true);
  }
}

void TAsyncEventThread::TerminatedSet() { FProcessor->FQueueEvent.SetEvent(); }

// TAsyncEventProcessor

TAsyncEventProcessor::TAsyncEventProcessor() : FQueue(32) { FThread = std::make_unique<TAsyncEventThread>(this); }

TAsyncEventProcessor::~TAsyncEventProcessor() { FThread.reset(); }

void TAsyncEventProcessor::StartThread() {
  if (!FThread->Started()) FThread->Start();
}

void TAsyncEventProcessor::Post(const TThreadMethod& method) {
  if (!method) return;
  TCriticalSectionLock lock(FLock);
  for (int32_t i = 0; i < FCount; ++i)
    if (MethodsEqual(FQueue[i], method)) return;
  if (FCount == static_cast<int32_t>(FQueue.size())) FQueue.resize(FQueue.size() * 2);
  FQueue[FCount++] = method;
  FQueueEvent.SetEvent();
}

void TAsyncEventProcessor::Remove(const TThreadMethod& method) {
  bool wait = false;
  {
    TCriticalSectionLock lock(FLock);
    for (int32_t i = 0; i < FCount; ++i) {
      if (MethodsEqual(FQueue[i], method)) {
        std::move(FQueue.begin() + i + 1, FQueue.begin() + FCount, FQueue.begin() + i);
        FQueue[--FCount] = TThreadMethod();
        break;
      }
    }
    wait = MethodsEqual(FCurrent, method) && method.Assigned() &&
           (FCurrentThread == 0 || FCurrentThread != GetCurrentThreadID());
  }
  // Waiting without the lock lets the running method post or remove events.
  if (wait && FDoneEvent.WaitFor(INFINITE) != wrSignaled) throw Exception(u"Timeout expired");
}

void TAsyncEventProcessor::ProcessNext(bool mainThread) {
  TThreadMethod current;
  {
    TCriticalSectionLock lock(FLock);
    if (FCount == 0) {
      FQueueEvent.ResetEvent();
      return;
    }
    current = FQueue[0];
    std::move(FQueue.begin() + 1, FQueue.begin() + FCount, FQueue.begin());
    FQueue[--FCount] = TThreadMethod();
    FCurrent = current;
    FCurrentThread = 0;
    FDoneEvent.ResetEvent();
  }
  auto run = [this, current] {
    {
      TCriticalSectionLock lock(FLock);
      FCurrentThread = GetCurrentThreadID();
    }
    current();
  };
  // The done event is signalled whatever the method did, so that a Remove
  // waiting for it never hangs; a failure goes to the application handler
  // and the next event still runs.
  try {
    if (mainThread)
      SynchronizeWithMainThread(std::function<void()>(run));
    else
      run();
  } catch (const Exception& e) {
    HandleApplicationException(e);
  } catch (const std::exception& e) {
    HandleApplicationException(Exception(e.what()));
  }
  {
    TCriticalSectionLock lock(FLock);
    FCurrent = TThreadMethod();
    FCurrentThread = 0;
    FDoneEvent.SetEvent();
  }
}

int32_t TAsyncEventProcessor::Count() {
  TCriticalSectionLock lock(FLock);
  return FCount;
}

int32_t TAsyncEventProcessor::Capacity() {
  TCriticalSectionLock lock(FLock);
  return static_cast<int32_t>(FQueue.size());
}

// Globals of the unit, in creation order; destroyed in the safe order: the
// processor first (its thread may be running a pending callback), then the
// callbacks that never ran.
namespace {

struct TAsyncGlobals {
  TForkSafeSection AsyncEventLock;  // both held across fork
  TForkSafeMutex PendingLock;
  std::vector<TScheduledCallback*> PendingCallbacks;
  std::unique_ptr<TAsyncEventProcessor> Processor;
  std::atomic<TAsyncEventProcessor*> ProcessorPtr{nullptr};
  std::atomic<bool> Alive{true};
  // A child of fork forgets the parent's processor (its thread is not in
  // the child: never joined or freed) and the callbacks pending there; its
  // first post makes a processor of its own. Made last: in a child it runs
  // while the locks above are still held.
  TForkChildHook ChildHook{&ForgetInChild};
  static void ForgetInChild() noexcept;

  ~TAsyncGlobals() {
    // A child no fork handler ran in forgets its parent's thread first.
    SeeProcess();
    ProcessorPtr.store(nullptr);
    Processor.reset();
    Alive.store(false);
    std::vector<TScheduledCallback*> left;
    {
      std::lock_guard<TForkSafeMutex> lock(PendingLock);
      left.swap(PendingCallbacks);
    }
    for (TScheduledCallback* c : left) delete c;
  }
};
TAsyncGlobals GAsync;

void TAsyncGlobals::ForgetInChild() noexcept {
  (void)GAsync.Processor.release();
  GAsync.ProcessorPtr.store(nullptr);
  // Each pending callback is the parent's: left behind, never run or freed.
  GAsync.PendingCallbacks.clear();
}

void AddPending(TScheduledCallback* c) {
  std::lock_guard<TForkSafeMutex> lock(GAsync.PendingLock);
  GAsync.PendingCallbacks.push_back(c);
}

bool TakePending(TScheduledCallback* c) {
  std::lock_guard<TForkSafeMutex> lock(GAsync.PendingLock);
  auto it = std::find(GAsync.PendingCallbacks.begin(), GAsync.PendingCallbacks.end(), c);
  if (it == GAsync.PendingCallbacks.end()) return false;
  GAsync.PendingCallbacks.erase(it);
  return true;
}

}  // namespace

void EnsureAsyncEventProcessor() {
  if (GAsync.ProcessorPtr.load() != nullptr) return;
  // Made outside the lock (its own lock joins the fork handler's list),
  // and dropped again when another thread published one first.
  auto made = std::make_unique<TAsyncEventProcessor>();
  TAsyncEventProcessor* created = nullptr;
  {
    TCriticalSectionLock lock(GAsync.AsyncEventLock);
    if (!GAsync.Processor) {
      GAsync.Processor = std::move(made);
      created = GAsync.Processor.get();
    }
  }
  if (created == nullptr) return;  // the one made here goes outside the lock
  // Started outside the lock; posts made meanwhile wait in the queue.
  created->StartThread();
  GAsync.ProcessorPtr.store(created);
}

TAsyncEventProcessor* AsyncEventProcessor() {
  if (TAsyncEventProcessor* p = GAsync.ProcessorPtr.load()) return p;
  TCriticalSectionLock lock(GAsync.AsyncEventLock);
  return GAsync.Processor.get();
}

void PostAsyncEvent(const TThreadMethod& method) {
  TAsyncEventProcessor* p = AsyncEventProcessor();
  if (p == nullptr) throw Exception(u"Async event processor must be started");
  p->Post(method);
}

void RemoveAsyncEvent(const TThreadMethod& method) {
  if (TAsyncEventProcessor* p = AsyncEventProcessor()) p->Remove(method);
}

// TScheduledCallback

TScheduledCallback::~TScheduledCallback() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  if (FMode == cmAsyncProcessor && GAsync.Alive.load()) RemoveAsyncEvent(RunMethod());
}

void TScheduledCallback::Schedule(std::unique_ptr<TScheduledCallback> callback, TCallbackMode mode) {
  if (!callback) return;
  callback->FMode = mode;
  switch (mode) {
    case cmAsyncProcessor: {
      TScheduledCallback* c = callback.release();
      AddPending(c);
      try {
        PostAsyncEvent(c->RunMethod());
      } catch (...) {
        TakePending(c);
        c->FMode = cmInline;  // never posted: nothing to remove
        delete c;
        throw;
      }
      return;
    }
    case cmMainThread:
      SynchronizeWithMainThread(std::function<void()>([&] { callback->Invoke(); }));
      return;
    case cmInline:
      callback->Invoke();
      return;
  }
  RaiseAssertion(u"Assertion failure", u"ZUD\\Source\\TdsThread", 612);
}

void TScheduledCallback::RunScheduledCallback() {
  struct TRelease {
    TScheduledCallback* Self;
    ~TRelease() {
      if (TakePending(Self)) delete Self;
    }
  } release{this};
  Invoke();
}

int32_t TScheduledCallback::PendingCount() {
  std::lock_guard<TForkSafeMutex> lock(GAsync.PendingLock);
  return static_cast<int32_t>(GAsync.PendingCallbacks.size());
}

}  // namespace jvo
