/*
 * Calls a handler periodically on a thread of its own. The thread sleeps on an event with the
 * interval as timeout: a timeout is a tick, a signal means that settings changed or the thread
 * must stop. Setters store under FLock and signal through WakeUp, which restarts the wait. The
 * processor owns the thread and stops it when destroyed.
 */
#include "foundation/interval_timer.h"

namespace jvo {

TCRIntervalThread::TCRIntervalThread(TObject* Owner) {
  (void)Owner;
  Start();
}

TCRIntervalThread::~TCRIntervalThread() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  Terminate();
  SetEnabled(false);
  // SetEnabled(false) sends no signal, since WakeUp then finds FEnabled false, so the wait is
  // ended here.
  FIntervalEvent.SetEvent();
  // Freed by its own thread (handed over by the processor): nothing to wait for.
  if (ThreadID() != GetCurrentThreadID()) WaitFor();
}

bool TCRIntervalThread::GetEnabled() const {
  std::lock_guard<std::mutex> g(FLock);
  return FEnabled;
}

void TCRIntervalThread::SetEnabled(bool Value) {
  std::lock_guard<std::mutex> g(FLock);
  if (Value == FEnabled) return;
  FEnabled = Value;
  WakeUp();
}

uint32_t TCRIntervalThread::GetInterval() const {
  std::lock_guard<std::mutex> g(FLock);
  return FInterval;
}

void TCRIntervalThread::SetInterval(uint32_t Value) {
  std::lock_guard<std::mutex> g(FLock);
  if (Value == FInterval) return;
  FInterval = Value;
  WakeUp();
}

TNotifyEvent TCRIntervalThread::GetOnTimer() const {
  std::lock_guard<std::mutex> g(FLock);
  return FOnTimer;
}

void TCRIntervalThread::SetOnTimer(TNotifyEvent Value) {
  std::lock_guard<std::mutex> g(FLock);
  if (Value.GetCode() == FOnTimer.GetCode()) {
    FOnTimer = Value;  // same code: stored without waking the thread
    return;
  }
  FOnTimer = Value;
  WakeUp();
}

void TCRIntervalThread::WakeUp() {
  // Needs FLock held. Disabling does not wake the thread; its wait runs out, and Execute then
  // finds FEnabled false and skips the tick.
  if (FInterval != 0 && FEnabled && FOnTimer.Assigned()) FIntervalEvent.SetEvent();
}

void TCRIntervalThread::TerminatedSet() { FIntervalEvent.SetEvent(); }

void TCRIntervalThread::Execute() {
  while (!Terminated()) {
    uint32_t interval;
    bool run;
    {
      std::lock_guard<std::mutex> g(FLock);
      interval = FInterval;
      run = FInterval != 0 && FEnabled && FOnTimer.Assigned();
    }
    if (run) {
      if (FIntervalEvent.WaitFor(interval) == wrTimeout && !Terminated()) {
        TNotifyEvent handler;
        {
          // The handler is copied under the lock but called outside it, so it may use the setters,
          // which lock the same non-recursive mutex.
          std::lock_guard<std::mutex> g(FLock);
          if (FEnabled) handler = FOnTimer;
        }
        if (handler.Assigned()) {
          try {
            handler(this);
          } catch (const Exception& e) {
            // An exception ends the thread, so no further tick comes.
            HandleApplicationException(e);
            return;
          } catch (const std::exception& e) {
            HandleApplicationException(Exception(e.what()));
            return;
          }
        }
      }
    } else {
      FIntervalEvent.WaitFor(INFINITE);
    }
    // The reset comes before the fields and Terminated() are read again. Setters store a change
    // before they signal it, so one whose signal is wiped here is still seen.
    FIntervalEvent.ResetEvent();
  }
}

TCRIntervalProcessor::TCRIntervalProcessor(TObject* Owner) : FIntervalThread(new TCRIntervalThread(Owner)) {}

TCRIntervalProcessor::~TCRIntervalProcessor() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  if (FIntervalThread->ThreadID() == GetCurrentThreadID()) {
    // Freed by its own OnTimer: the thread cannot wait for itself. It stops
    // after the handler returns and frees itself.
    FIntervalThread->SetEnabled(false);
    FIntervalThread->SetFreeOnTerminate(true);
    FIntervalThread->Terminate();
    return;
  }
  // Blocks until a handler that is still running returns.
  delete FIntervalThread;
}

}  // namespace jvo
