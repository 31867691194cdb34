// TAsyncResult: the completion object of an operation that finishes on
// another thread.
//
// It carries the caller's state object (not owned), tells whether the
// operation has completed, offers a manual-reset event to wait on (created on
// first request, signalled at completion), calls the completion callback
// once, and keeps the exception the operation ended with so that the waiting
// side can raise it again (RaiseLastError).
//
// Reference counted: create it with TAsyncResult::Create and hold it through
// std::shared_ptr; the callback receives the same reference.
//
// Notify is called by the completing thread with the optional lock held; the
// lock is left while the callback runs and entered again afterwards. The
// completed flag is written once, before the event is signalled.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "foundation/sc_async_result.h"
#include "rtl/exception.h"
#include "rtl/method.h"
#include "rtl/sync.h"

namespace jvo {

using AsyncCallback = TMethod<void(const std::shared_ptr<IScAsyncResult>&)>;

class TAsyncResult : public IScAsyncResult, public std::enable_shared_from_this<TAsyncResult> {
 public:
  static std::shared_ptr<TAsyncResult> Create(const AsyncCallback& callback, void* state, TCriticalSection* lock);

  void* get_AsyncState() const override { return FState; }
  // get_AsyncWaitHandle: the event (owned by this object), signalled when
  // the operation has completed.
  TEvent* get_AsyncWaitHandle() override;
  bool get_IsCompleted() const override { return FCompleted.load(); }

  // Notify: completes once (later calls do nothing and free their error);
  // takes ownership of error. The second form completes with the error
  // already stored.
  void Notify(std::unique_ptr<Exception> error);
  void Notify();
  // RaiseLastError: takes the stored error out and raises it; nothing when
  // none is stored.
  void RaiseLastError();

  struct TToken {};  // only Create makes one
  TAsyncResult(TToken, const AsyncCallback& callback, void* state, TCriticalSection* lock)
      : FState(state), FLock(lock), FCallback(callback) {}

 private:
  void Complete();

  std::atomic<bool> FCompleted{false};
  void* FState;
  TCriticalSection* FLock;
  std::mutex FEventLock;  // guards FWaitEvent and FError
  std::unique_ptr<TEvent> FWaitEvent;
  std::unique_ptr<Exception> FError;
  AsyncCallback FCallback;
};

}  // namespace jvo
