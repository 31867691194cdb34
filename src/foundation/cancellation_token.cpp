#include "foundation/cancellation_token.h"

#include <algorithm>

#include "foundation/utility_exceptions.h"

namespace jvo {

TScCancellationToken::TScCancellationToken() = default;

TScCancellationToken::~TScCancellationToken() { FWaiter.SetEvent(); }

void TScCancellationToken::ReInit() {
  {
    TCriticalSectionLock lock(FLock);
    FState = ctsInited;
    FOnCancelEventList.clear();
  }
  FWaiter.ResetEvent();
}

void TScCancellationToken::Cancel() {
  std::vector<TThreadMethod> callbacks;
  {
    TCriticalSectionLock lock(FLock);
    if (FState != ctsInited) return;
    // The state changes before the event is signalled: a Delay woken by the
    // event must already see the request, or it would take the wake-up for
    // a spurious one and return quietly.
    FState = ctsNotifying;
    FWaiter.SetEvent();
    callbacks.swap(FOnCancelEventList);
  }
  std::vector<std::unique_ptr<Exception>> errors;
  for (const auto& callback : callbacks) {
    try {
      callback();
    } catch (const Exception& e) {
      errors.push_back(CloneException(&e));
    } catch (const std::exception& e) {
      // Not of the library's family: kept as a plain message so that the
      // remaining callbacks still run and the state still completes.
      errors.push_back(std::make_unique<Exception>(e.what()));
    }
  }
  {
    TCriticalSectionLock lock(FLock);
    FState = ctsCanceled;
  }
  if (!errors.empty()) throw AggregateException(std::move(errors));
}

void TScCancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledException(u"Operation canceled");
}

void TScCancellationToken::Delay(uint32_t Timeout) {
  ThrowIfCancellationRequested();
  if (FWaiter.WaitFor(Timeout) != wrSignaled) return;
  ThrowIfCancellationRequested();
  FWaiter.ResetEvent();
}

void TScCancellationToken::Register(const TThreadMethod& Event) {
  if (!Event) return;
  bool runNow = false;
  {
    TCriticalSectionLock lock(FLock);
    if (FState != ctsInited) {
      runNow = true;
    } else if (std::find(FOnCancelEventList.begin(), FOnCancelEventList.end(), Event) == FOnCancelEventList.end()) {
      FOnCancelEventList.push_back(Event);
    }
  }
  if (runNow) Event();
}

void TScCancellationToken::Unregister(const TThreadMethod& Event) {
  if (!Event) return;
  TCriticalSectionLock lock(FLock);
  auto it = std::find(FOnCancelEventList.begin(), FOnCancelEventList.end(), Event);
  if (it != FOnCancelEventList.end()) FOnCancelEventList.erase(it);
}

}  // namespace jvo
