// TScCancellationToken: lets one thread ask work on another thread to stop.
//
// States: ctsInited --Cancel--> ctsNotifying (callbacks run) --> ctsCanceled
// --ReInit--> ctsInited. The work polls IsCancellationRequested or
// ThrowIfCancellationRequested, waits with Delay instead of sleeping, or
// registers callbacks that Cancel runs.
//
// Thread safety: Cancel, Register, Unregister and ReInit may be called from
// any thread. No callback runs while the token's lock is held, so a callback
// may Register or Unregister. Callbacks run on the thread that calls Cancel,
// or, when registered after cancellation started, at once on the registering
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtl/method.h"
#include "rtl/sync.h"

namespace jvo {

enum TScCancellationTokenState { ctsInited, ctsNotifying, ctsCanceled };

class TScCancellationToken {
 public:
  TScCancellationToken();
  // Destruction signals the wait event first.
  ~TScCancellationToken();
  TScCancellationToken(const TScCancellationToken&) = delete;
  TScCancellationToken& operator=(const TScCancellationToken&) = delete;

  // ReInit: back to ctsInited; registered callbacks are dropped and the wait
  // event is reset.
  void ReInit();
  // Cancel: the first call signals the wait event and runs every registered
  // callback once, in registration order, on the calling thread; exceptions
  // they raise are collected (CloneException copies) and, after the state
  // has reached ctsCanceled, raised together as one AggregateException.
  // Later calls do nothing until ReInit.
  void Cancel();
  bool IsCancellationRequested() const { return FState.load() != ctsInited; }
  TScCancellationTokenState State() const { return FState.load(); }
  // ThrowIfCancellationRequested: OperationCanceledException "Operation
  // canceled" once cancellation was requested.
  void ThrowIfCancellationRequested() const;
  // Delay: waits up to Timeout ms; returns on time-out; raises as
  // ThrowIfCancellationRequested when cancelled before or during the wait.
  void Delay(uint32_t Timeout);
  bool CanBeCanceled() const { return true; }
  // Register: an unassigned method is ignored; a method equal to one already
  // registered is not added twice; after cancellation started the method
  // runs at once on the calling thread.
  void Register(const TThreadMethod& Event);
  // Unregister: removes the first equal registered method.
  void Unregister(const TThreadMethod& Event);

 private:
  std::atomic<TScCancellationTokenState> FState{ctsInited};
  TEvent FWaiter{true, false};
  TCriticalSection FLock;
  std::vector<TThreadMethod> FOnCancelEventList;
};

}  // namespace jvo
