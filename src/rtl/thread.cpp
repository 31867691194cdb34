#include "rtl/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "rtl/fork_locks.h"

namespace jvo {

TThreadID GetCurrentThreadID() { return static_cast<TThreadID>(::syscall(SYS_gettid)); }

// On Linux the first thread of a process has the process id as its thread
// id, so this holds also when the library is loaded from another thread.
TThreadID MainThreadID() { return static_cast<TThreadID>(::getpid()); }

void SynchronizeWithMainThread(const TThreadMethod& method) {
  if (method) method();
}

void SynchronizeWithMainThread(const std::function<void()>& fn) {
  if (fn) fn();
}

namespace {
TForkSafeMutex gAppHandlerLock;
TApplicationExceptionHandler gAppHandler;
}  // namespace

void SetApplicationExceptionHandler(TApplicationExceptionHandler handler) {
  std::lock_guard<TForkSafeMutex> g(gAppHandlerLock);
  gAppHandler = std::move(handler);
}

void HandleApplicationException(const Exception& e) {
  TApplicationExceptionHandler handler;
  {
    std::lock_guard<TForkSafeMutex> g(gAppHandlerLock);
    handler = gAppHandler;
  }
  try {
    if (handler) {
      handler(e);
    } else {
      std::fprintf(stderr, "Exception %s: %s\n", e.ClassName(), e.what());
    }
  } catch (...) {
    // Nothing can receive a failure of the last-resort handler.
  }
}

TThread::TThread() = default;

TThread::~TThread() {
  if (!FStarted.load()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    // Freed from its own thread (FreeOnTerminate): nobody can join it.
    if (FThread.joinable()) FThread.detach();
    return;
  }
  FTerminated.store(true);
  TerminatedSet();
  std::lock_guard<std::mutex> g(FJoinLock);
  // A destructor lets no cancel unwind it (the join is a cancellation point).
  const TNoCancel noCancel;
  if (FThread.joinable()) FThread.join();
}

void TThread::Start() {
  bool expected = false;
  if (!FStarted.compare_exchange_strong(expected, true)) throw EThreadError(u"Thread already started");
  try {
    FThread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    FStarted.store(false);
    throw EThreadError(u"Thread creation error: " + Utf8ToString(e.what()));
  }
  if (FFreeOnTerminate) {
    // The object may be gone as soon as Run ends: detach before Run goes on.
    FThread.detach();
    FStartGate.SetEvent();
    return;
  }
  FStartGate.SetEvent();
  FRunning.WaitFor();
}

void TThread::Run() {
  FStartGate.WaitFor();
  FThreadID.store(GetCurrentThreadID());
  FRunning.SetEvent();
  try {
    Execute();
  } catch (const Exception& e) {
    FFatalException.reset(e.Clone());
  } catch (const std::exception& e) {
    FFatalException = std::make_unique<Exception>(e.what());
  } catch (...) {
    FFatalException = std::make_unique<Exception>("Unknown exception in thread");
  }
  try {
    DoTerminate();
  } catch (...) {
    // An OnTerminate failure cannot travel anywhere from here.
  }
  const bool selfFreeing = FFreeOnTerminate;
  FFinished.store(true);
  FEnded.SetEvent();
  if (selfFreeing) delete this;
}

void TThread::DoTerminate() {
  if (OnTerminate) OnTerminate(this);
}

void TThread::Terminate() {
  FTerminated.store(true);
  TerminatedSet();
}

void TThread::WaitFor() {
  if (!FStarted.load()) return;
  if (FThreadID.load() == GetCurrentThreadID()) throw EThreadError(u"Cannot wait for own thread");
  std::lock_guard<std::mutex> g(FJoinLock);
  if (FThread.joinable()) FThread.join();
}

TWaitResult TThread::WaitFor(uint32_t timeoutMs) {
  if (!FStarted.load()) return wrSignaled;
  if (FThreadID.load() == GetCurrentThreadID()) throw EThreadError(u"Cannot wait for own thread");
  return FEnded.WaitFor(timeoutMs);
}

void TThread::TerminateAndWait() {
  Terminate();
  WaitFor();
}

}  // namespace jvo
