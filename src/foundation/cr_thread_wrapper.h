// TCRThreadWrapper: runs one piece of work (DoExecute) on a thread of its own
// and reports to its owner through handlers: events the work posts or sends,
// an exception the work raises, and its end.
//
// Lifecycle: tsSuspended --Resume--> tsExecuting --TryTerminate-->
// tsTerminating; the end of the thread body moves any state to tsFinished.
// The worker thread starts at creation and blocks until Resume; a wrapper
// freed while suspended never runs its work but still runs DoTerminate (and
// OnTerminate) on its way out.
//
// Synchronous delivery (the library's only mode: AsyncEventProcessing is
// False): OnPostEvent and OnSendEvent run at once on the thread that posts or
// sends; OnException and OnTerminate run on the worker thread. Handlers must
// be safe to call from the worker thread. The asynchronous mode (a delivery
// timer, TCRIntervalProcessor, that delivers queued events every 10 ms) is
// built but never switched on by the library.
//
// Exceptions of the work never leave the worker thread: a copy
// (CloneException: by default a plain Exception with the message) is offered
// to OnException(Sender, E, Fail); then, when Fail is still True and the
// handling runs on the main thread, it goes to HandleApplicationException;
// otherwise it is freed. EAbort ends the work silently. Exceptions that are
// not jvo::Exception (std::exception) are handled as a plain Exception with
// their what() text.
//
// Ownership: free a wrapper with Free() (the design's Destroy), which waits
// for the worker before the object goes. Deleting it directly is allowed only
// once WaitForExit has returned, because the work runs the derived class's
// DoExecute. Neither may run on the worker thread (the worker cannot wait for
// itself).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/interval_timer.h"
#include "rtl/classinfo.h"
#include "rtl/exception.h"
#include "rtl/method.h"
#include "rtl/sync.h"
#include "rtl/thread.h"

namespace jvo {

enum TCRThreadState { tsSuspended = 0, tsExecuting = 1, tsTerminating = 2, tsFinished = 3 };

using TCRThreadEvent = TMethod<void(TObject* Sender, void* Event)>;
using TCRThreadExceptionEvent = TMethod<void(TObject* Sender, Exception* E, bool& Fail)>;
using TCRThreadTerminateEvent = TMethod<void(TObject* Sender)>;

// AsyncEventProcessing: the switch of the asynchronous delivery mode; False
// from the unit's start and never changed by the library.
extern std::atomic<bool> AsyncEventProcessing;

class TCRThreadWrapper;

// TCRThread: the worker thread of a wrapper. Body: wait for the resume
// event, signal the started event, run the owner's DoExecute unless
// terminated, hand an exception to DoException, and run DoTerminate last in
// every case.
class TCRThread final : public TThread {
  JVO_CLASS(TCRThread, TThread)
 public:
  explicit TCRThread(TCRThreadWrapper* Owner);
  ~TCRThread() override;

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  friend class TCRThreadWrapper;
  TCRThreadWrapper* FOwner;
  TEvent FStartedEvent{true, false};
  TEvent FResumedEvent{true, false};
};

class TCRThreadWrapper : public TObject {
  JVO_CLASS(TCRThreadWrapper, TObject)
 public:
  // Create: the lock, the event list, FSendEventProcessed and the worker
  // thread (started, blocked until Resume); state tsSuspended. In the
  // asynchronous mode it also starts the delivery timer when created on the
  // main thread or with ForceStartTimer, else joins PendingThreadWrappers.
  explicit TCRThreadWrapper(bool ForceStartTimer = false);
  ~TCRThreadWrapper() override;
  TCRThreadWrapper(const TCRThreadWrapper&) = delete;
  TCRThreadWrapper& operator=(const TCRThreadWrapper&) = delete;

  // Free: the design's Destroy. Does nothing while destruction is under
  // way; during a timer delivery it only marks the wrapper, which that
  // delivery frees when it ends; otherwise it waits for the worker
  // (WaitForExit) and frees the wrapper.
  void Free();

  // Resume: only in tsSuspended: tsExecuting, wake the thread, and wait
  // (under the lock) until it has started. Otherwise nothing.
  void Resume();
  // TryTerminate: only in tsExecuting: tsTerminating and the thread's
  // terminate flag (the work is expected to poll Terminated).
  void TryTerminate();
  // WaitFor: in tsExecuting or tsTerminating, and in tsFinished from any
  // thread but the worker (OnTerminate may still be running), waits until the
  // thread ends; then delivers what is still queued when the delivery timer is enabled.
  void WaitFor();
  // WaitForExit: tsExecuting: TryTerminate, release a blocked SendEvent,
  // WaitFor; tsTerminating, tsFinished: WaitFor; tsSuspended: nothing.
  void WaitForExit();
  bool Terminated() const;
  bool InThread() const;
  TCRThreadState ThreadState() const { return FThreadState.load(); }

  // PostEvent: synchronous mode: OnPostEvent(this, Event) now, on this
  // thread, when assigned; asynchronous mode: queued for the timer.
  void PostEvent(void* Event);
  // SendEvent: nothing once Terminated. Synchronous mode: OnSendEvent now,
  // when assigned; asynchronous mode: hands Event to the timer and waits
  // until it was delivered (or WaitForExit releases it).
  void SendEvent(void* Event);

  // LastException: the copy of the work's exception while it is handled.
  Exception* LastException() const { return FException.get(); }

  TCRThreadEvent OnPostEvent;
  TCRThreadEvent OnSendEvent;
  TCRThreadExceptionEvent OnException;
  TCRThreadTerminateEvent OnTerminate;

 protected:
  // DoExecute: the work; does nothing here. Runs on the worker thread.
  virtual void DoExecute() {}
  // CloneException: the copy to keep; a plain Exception with E's message.
  virtual Exception* CloneException(const Exception& E);

 private:
  friend class TCRThread;
  void DoException(const Exception& E);
  void HandleException();
  void DoTerminate();
  void StartTimer();
  void StopTimer();
  void ProcessEvents(TObject* Sender);

  std::unique_ptr<TCRIntervalProcessor> FIntervalProcessor;
  std::unique_ptr<TCRThread> FThread;
  TCriticalSection FLockState;
  std::mutex FEventsLock;
  std::vector<void*> FEvents;
  std::unique_ptr<Exception> FException;
  std::atomic<TCRThreadState> FThreadState{tsSuspended};
  std::atomic<bool> FDoTimerProcessing{false};
  std::atomic<bool> FLockDestroy{false};
  std::atomic<bool> FDestroyAfterTimer{false};
  std::atomic<void*> FSendEvent{nullptr};
  std::atomic<bool> FSendPending{false};  // FSendEvent holds an event (which may be null)
  TEvent FSendEventProcessed{true, false};
};

}  // namespace jvo
