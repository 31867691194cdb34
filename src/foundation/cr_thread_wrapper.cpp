#include "foundation/cr_thread_wrapper.h"

#include <algorithm>

#include "rtl/fork_locks.h"

namespace jvo {

std::atomic<bool> AsyncEventProcessing{false};

namespace {

// PendingThreadWrappers: wrappers created off the main thread in the
// asynchronous mode, waiting for another wrapper's timer to start theirs.
struct PendingList {
  TForkSafeMutex Lock;
  std::vector<TCRThreadWrapper*> Items;
};

PendingList& PendingThreadWrappers() {
  static PendingList list;
  return list;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gCrThreadWrapperAtLoad = (static_cast<void>(PendingThreadWrappers()), true);
}  // namespace

void RemovePending(TCRThreadWrapper* w) {
  PendingList& p = PendingThreadWrappers();
  std::lock_guard<TForkSafeMutex> g(p.Lock);
  p.Items.erase(std::remove(p.Items.begin(), p.Items.end(), w), p.Items.end());
}

// Calls a delivery handler; a failure goes to the application handler so
// the next event still follows.
template <class F>
void Deliver(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    HandleApplicationException(e);
  } catch (const std::exception& e) {
    HandleApplicationException(Exception(e.what()));
  }
}

}  // namespace

// --- TCRThread -----------------------------------------------------------------

TCRThread::TCRThread(TCRThreadWrapper* Owner) : FOwner(Owner) {}

TCRThread::~TCRThread() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  TerminateAndWait();
}

// Freeing the thread (or terminating it) wakes a thread still waiting for
// Resume, which then skips the work and only runs DoTerminate.
void TCRThread::TerminatedSet() { FResumedEvent.SetEvent(); }

void TCRThread::Execute() {
  FResumedEvent.WaitFor(INFINITE);
  FStartedEvent.SetEvent();
  try {
    try {
      if (!Terminated()) FOwner->DoExecute();
    } catch (const EAbort&) {
      // The silent end of the work.
    } catch (const Exception& e) {
      FOwner->DoException(e);
    } catch (const std::exception& e) {
      FOwner->DoException(Exception(e.what()));
    }
  } catch (...) {
    FOwner->DoTerminate();
    throw;
  }
  FOwner->DoTerminate();
}

// --- TCRThreadWrapper ----------------------------------------------------------

TCRThreadWrapper::TCRThreadWrapper(bool ForceStartTimer) {
  FThread = std::make_unique<TCRThread>(this);
  FThread->Start();
  if (AsyncEventProcessing.load()) {
    if (IsMainThreadNow() || ForceStartTimer) {
      StartTimer();
    } else {
      PendingList& p = PendingThreadWrappers();
      std::lock_guard<TForkSafeMutex> g(p.Lock);
      p.Items.push_back(this);
    }
  }
}

TCRThreadWrapper::~TCRThreadWrapper() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  FLockDestroy.store(true);
  WaitForExit();
  RemovePending(this);
  // In this order: the thread (a suspended one wakes, skips the work and
  // runs DoTerminate while everything else still exists), the event list,
  // the delivery timer; the event and the lock go with the members.
  FThread.reset();
  {
    std::lock_guard<std::mutex> g(FEventsLock);
    FEvents.clear();
  }
  FIntervalProcessor.reset();
}

void TCRThreadWrapper::Free() {
  if (FLockDestroy.load()) return;
  if (FDoTimerProcessing.load()) {
    FDestroyAfterTimer.store(true);
    return;
  }
  FLockDestroy.store(true);
  WaitForExit();
  delete this;
}

void TCRThreadWrapper::Resume() {
  TCriticalSectionLock lock(FLockState);
  if (FThreadState.load() != tsSuspended) return;
  FThreadState.store(tsExecuting);
  FThread->FResumedEvent.SetEvent();
  FThread->FStartedEvent.WaitFor(INFINITE);
}

void TCRThreadWrapper::TryTerminate() {
  TCriticalSectionLock lock(FLockState);
  if (FThreadState.load() != tsExecuting) return;
  FThreadState.store(tsTerminating);
  FThread->Terminate();
}

void TCRThreadWrapper::WaitFor() {
  // The state turns tsFinished before the worker runs OnTerminate, so a
  // finished wrapper's thread may still be running: join it too, except from
  // the worker itself (a handler asking for its own end).
  const TCRThreadState st = FThreadState.load();
  if (st == tsExecuting || st == tsTerminating || (st == tsFinished && !InThread())) {
    FThread->WaitFor();
  }
  if (FIntervalProcessor && FIntervalProcessor->GetEnabled()) ProcessEvents(this);
}

void TCRThreadWrapper::WaitForExit() {
  switch (FThreadState.load()) {
    case tsExecuting:
      TryTerminate();
      FSendEventProcessed.SetEvent();  // a blocked SendEvent must not hold the worker
      WaitFor();
      break;
    case tsTerminating:
    case tsFinished:
      WaitFor();
      break;
    case tsSuspended:
      break;
  }
}

bool TCRThreadWrapper::Terminated() const {
  const TCRThreadState st = FThreadState.load();
  return st == tsTerminating || st == tsFinished;
}

bool TCRThreadWrapper::InThread() const { return FThread && IsCurrentThreadID(FThread->ThreadID()); }

void TCRThreadWrapper::PostEvent(void* Event) {
  if (!AsyncEventProcessing.load()) {
    if (OnPostEvent) OnPostEvent(this, Event);
    return;
  }
  std::lock_guard<std::mutex> g(FEventsLock);
  FEvents.push_back(Event);
}

void TCRThreadWrapper::SendEvent(void* Event) {
  if (Terminated()) return;
  if (!AsyncEventProcessing.load()) {
    if (OnSendEvent) OnSendEvent(this, Event);
    return;
  }
  FSendEvent.store(Event);
  FSendPending.store(true);
  FSendEventProcessed.WaitFor(INFINITE);
  FSendEventProcessed.ResetEvent();
}

Exception* TCRThreadWrapper::CloneException(const Exception& E) { return new Exception(E.Message()); }

void TCRThreadWrapper::DoException(const Exception& E) {
  // A second exception before the first was handled is an internal fault.
  JVO_ASSERT(FException == nullptr, u"Common\\Source\\CRThread");
  FException.reset(CloneException(E));
  if (!AsyncEventProcessing.load()) HandleException();
}

void TCRThreadWrapper::HandleException() {
  struct Release {
    std::unique_ptr<Exception>& e;
    ~Release() { e.reset(); }
  } release{FException};
  bool fail = true;
  if (OnException) OnException(this, FException.get(), fail);
  if (FThreadState.load() == tsFinished && OnTerminate) OnTerminate(this);
  if (fail && IsMainThreadNow()) {
    try {
      FException->Raise();
    } catch (const Exception& e) {
      HandleApplicationException(e);
    }
  }
}

void TCRThreadWrapper::DoTerminate() {
  {
    TCriticalSectionLock lock(FLockState);
    FThreadState.store(tsFinished);
  }
  if (!AsyncEventProcessing.load() && OnTerminate) OnTerminate(this);
}

void TCRThreadWrapper::StartTimer() {
  TCriticalSectionLock lock(FLockState);
  if (!FIntervalProcessor) {
    FIntervalProcessor = std::make_unique<TCRIntervalProcessor>();
    FIntervalProcessor->SetEnabled(false);
    FIntervalProcessor->SetInterval(10);
    FIntervalProcessor->SetOnTimer(TNotifyEvent::Bind<&TCRThreadWrapper::ProcessEvents>(this));
  }
  FIntervalProcessor->SetEnabled(true);
}

void TCRThreadWrapper::StopTimer() {
  TCriticalSectionLock lock(FLockState);
  if (FIntervalProcessor) FIntervalProcessor->SetEnabled(false);
}

void TCRThreadWrapper::ProcessEvents(TObject*) {
  bool expected = false;
  if (!FDoTimerProcessing.compare_exchange_strong(expected, true)) return;
  StopTimer();
  std::vector<TCRThreadWrapper*> pending;
  {
    PendingList& p = PendingThreadWrappers();
    std::lock_guard<TForkSafeMutex> g(p.Lock);
    pending.swap(p.Items);
  }
  for (TCRThreadWrapper* w : pending) w->StartTimer();

  if (FSendPending.exchange(false)) {
    void* ev = FSendEvent.exchange(nullptr);
    if (OnSendEvent) Deliver([&] { OnSendEvent(this, ev); });
    FSendEventProcessed.SetEvent();
  }
  std::vector<void*> events;
  {
    std::lock_guard<std::mutex> g(FEventsLock);
    events.swap(FEvents);
  }
  for (void* ev : events) {
    if (OnPostEvent) Deliver([&] { OnPostEvent(this, ev); });
  }
  if (FException) {
    Deliver([&] { HandleException(); });
  } else if (FThreadState.load() == tsFinished && OnTerminate) {
    Deliver([&] { OnTerminate(this); });
  }

  FDoTimerProcessing.store(false);
  if (FDestroyAfterTimer.load()) {
    Free();
    return;
  }
  if (FThreadState.load() == tsExecuting) StartTimer();
}

}  // namespace jvo
