// TThread: a thread object with a terminate flag, on std::thread.
//
// Differences from the platform's thread class, on purpose:
// - A constructor never starts the thread (the derived part is not built
//   yet when a base constructor runs); call Start(). A final class may call
//   Start() at the end of its own constructor.
// - There is no main-thread message loop in a shared library: OnTerminate and
//   Synchronize run the call inline, on the calling thread (for OnTerminate,
//   the worker itself). SynchronizeWithMainThread does the same.
// - Destroying a started, unfinished thread sets Terminated, calls
//   TerminatedSet and waits for it. Because the base destructor runs after
//   the derived members are gone, a derived class whose Execute touches its
//   own members calls TerminateAndWait() in its own destructor.
//
// An exception that leaves Execute is caught; a copy (a jvo::Exception, or an
// Exception carrying what() for other exceptions) is kept as FatalException.
// FreeOnTerminate makes the thread free its own object after Execute and
// OnTerminate; such an object must not be freed or waited for by anyone else
// (a detached thread). Set it before Start, or from the thread itself while
// Execute runs (an owner that is being freed by the thread's own callback
// hands the thread over this way).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "rtl/classinfo.h"
#include "rtl/exception.h"
#include "rtl/method.h"
#include "rtl/sync.h"

namespace jvo {

using TThreadID = uint64_t;

// GetCurrentThreadID: the kernel thread id of the caller (unique while the
// thread lives). MainThreadID: the process's first thread (its id equals the
// process id), whichever thread loaded the library. IsMainThread compares.
TThreadID GetCurrentThreadID();
TThreadID MainThreadID();
inline bool IsCurrentThreadID(TThreadID id) { return id == GetCurrentThreadID(); }
inline bool IsMainThreadNow() { return GetCurrentThreadID() == MainThreadID(); }

// SynchronizeWithMainThread: runs method and returns when it has run. A
// shared library has no main-thread loop to hand the call to, so it runs
// inline on the calling thread.
void SynchronizeWithMainThread(const TThreadMethod& method);
void SynchronizeWithMainThread(const std::function<void()>& fn);

// HandleApplicationException: the platform's application-wide exception
// handler for exceptions that no caller can receive (a failed timer
// callback, a worker's unhandled failure on the main thread). It calls the
// handler installed with SetApplicationExceptionHandler; without one, the
// default display writes one line "Exception <class>: <message>" to stderr.
// The handler may run on any thread and must not throw (a throw is dropped).
using TApplicationExceptionHandler = std::function<void(const Exception&)>;
void SetApplicationExceptionHandler(TApplicationExceptionHandler handler);
void HandleApplicationException(const Exception& e);

class TThread : public TObject {
  JVO_CLASS(TThread, TObject)
 public:
  TThread();
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Start: starts Execute on a new thread; returns once the thread runs and
  // ThreadID is known. A second Start raises EThreadError "Thread already
  // started"; a failure to create the thread raises EThreadError.
  void Start();
  // Terminate: sets the terminate flag (Execute is expected to poll
  // Terminated) and calls TerminatedSet. Safe from any thread.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // WaitFor: waits until the thread has ended (joins it). Not started: returns
  // at once. From the thread itself: raises EThreadError "Cannot wait for own
  // thread". The timed form only waits for the end and returns wrTimeout when
  // it has not come.
  void WaitFor();
  TWaitResult WaitFor(uint32_t timeoutMs);
  // TerminateAndWait: Terminate, then WaitFor (when started).
  void TerminateAndWait();

  bool Started() const { return FStarted.load(); }
  bool Finished() const { return FFinished.load(); }
  TThreadID ThreadID() const { return FThreadID.load(); }
  void SetFreeOnTerminate(bool v) { FFreeOnTerminate.store(v); }
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  // FatalException: the copy of the exception that left Execute, or null.
  // Owned by the thread object; read it after WaitFor.
  const Exception* FatalException() const { return FFatalException.get(); }

  // OnTerminate: called on the thread after Execute (also after an
  // exception), when assigned.
  TNotifyEvent OnTerminate;

  // Synchronize: runs method inline (see above).
  static void Synchronize(const TThreadMethod& method) { SynchronizeWithMainThread(method); }

 protected:
  virtual void Execute() = 0;
  // TerminatedSet: called by Terminate, on the terminating thread, after the
  // flag is set; a thread that blocks on its own events wakes itself here.
  virtual void TerminatedSet() {}
  // DoTerminate: runs OnTerminate; override to add to it.
  virtual void DoTerminate();

 private:
  void Run();

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::atomic<TThreadID> FThreadID{0};
  std::atomic<bool> FFreeOnTerminate{false};
  std::unique_ptr<Exception> FFatalException;
  TEvent FStartGate{true, false};  // Start has finished with FThread
  TEvent FRunning{true, false};
  TEvent FEnded{true, false};
  std::mutex FJoinLock;
};

}  // namespace jvo
