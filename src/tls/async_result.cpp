/*
 * Runs a one-time completion: both Notify forms lead to Complete, where the first caller to set
 * FCompleted runs the callback and then sets the wait event, if one was made. FEventLock covers
 * the event and the error but is not held while the callback runs. The waiting side takes the
 * error out through RaiseLastError.
 */
#include "tls/async_result.h"

namespace jvo {

std::shared_ptr<TAsyncResult> TAsyncResult::Create(const AsyncCallback& callback, void* state,
                                                   TCriticalSection* lock) {
  return std::make_shared<TAsyncResult>(TToken{}, callback, state, lock);
}

TEvent* TAsyncResult::get_AsyncWaitHandle() {
  std::lock_guard<std::mutex> guard(FEventLock);
  if (!FWaitEvent) FWaitEvent = std::make_unique<TEvent>(true, FCompleted.load());
  // FCompleted is set before the callback runs, so a handle asked for during the callback comes
  // back signalled and does not wait for the callback to end.
  if (FCompleted.load()) FWaitEvent->SetEvent();
  return FWaitEvent.get();
}

void TAsyncResult::Notify(std::unique_ptr<Exception> error) {
  {
    std::lock_guard<std::mutex> guard(FEventLock);
    if (FCompleted.load()) return;
    FError = std::move(error);
  }
  Complete();
}

void TAsyncResult::Notify() {
  if (FCompleted.load()) return;
  Complete();
}

void TAsyncResult::Complete() {
  {
    std::lock_guard<std::mutex> guard(FEventLock);
    // Exactly one caller gets past this point.
    if (FCompleted.exchange(true)) return;
  }
  auto signal = [this] {
    std::lock_guard<std::mutex> guard(FEventLock);
    if (FWaitEvent) FWaitEvent->SetEvent();
  };
  if (FCallback) {
    // Keeps this object alive through the callback and hands it the same
    // reference.
    const std::shared_ptr<IScAsyncResult> self = shared_from_this();
    try {
      if (FLock != nullptr) FLock->Leave();
      struct TRelock {
        TCriticalSection* Lock;
        // Runs on normal exit and during unwinding alike, so the lock is held again before the
        // event is set.
        ~TRelock() {
          if (Lock != nullptr) Lock->Enter();
        }
      } relock{FLock};
      FCallback(self);
    } catch (...) {
      // A failing callback still releases every waiter.
      signal();
      throw;
    }
  }
  signal();
}

void TAsyncResult::RaiseLastError() {
  std::unique_ptr<Exception> error;
  {
    std::lock_guard<std::mutex> guard(FEventLock);
    error = std::move(FError);
  }
  if (error) error->Raise();
}

}  // namespace jvo
