#include "tls/thread_timer.h"

namespace jvo {

TTimerThread::TTimerThread() { Start(); }

TTimerThread::~TTimerThread() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  {
    std::lock_guard<std::mutex> lock(FPropLock);
    FEnabled = false;
  }
  TerminateAndWait();
}

void TTimerThread::WakeIfArmed() {
  if (FInterval != 0 && FEnabled && FOnTimer.Assigned()) FEvent.SetEvent();
}

bool TTimerThread::Enabled() {
  std::lock_guard<std::mutex> lock(FPropLock);
  return FEnabled;
}

void TTimerThread::SetEnabled(bool value) {
  std::lock_guard<std::mutex> lock(FPropLock);
  if (FEnabled == value) return;
  FEnabled = value;
  WakeIfArmed();
}

uint32_t TTimerThread::Interval() {
  std::lock_guard<std::mutex> lock(FPropLock);
  return FInterval;
}

void TTimerThread::SetInterval(uint32_t value) {
  std::lock_guard<std::mutex> lock(FPropLock);
  if (FInterval == value) return;
  FInterval = value;
  WakeIfArmed();
}

TNotifyEvent TTimerThread::OnTimer() {
  std::lock_guard<std::mutex> lock(FPropLock);
  return FOnTimer;
}

void TTimerThread::SetOnTimer(const TNotifyEvent& value) {
  std::lock_guard<std::mutex> lock(FPropLock);
  // The same code bound to another object is a new handler: keeping the old
  // one would call an object the owner may already have freed.
  if (MethodsEqual(FOnTimer, value)) return;
  FOnTimer = value;
  WakeIfArmed();
}

void TTimerThread::Execute() {
  while (!Terminated()) {
    uint32_t interval;
    bool armed;
    {
      std::lock_guard<std::mutex> lock(FPropLock);
      interval = FInterval;
      armed = FInterval != 0 && FEnabled && FOnTimer.Assigned();
    }
    if (armed) {
      if (FEvent.WaitFor(interval) == wrTimeout && !Terminated()) {
        TNotifyEvent handler;
        {
          std::lock_guard<std::mutex> lock(FPropLock);
          if (FEnabled && FOnTimer.Assigned()) handler = FOnTimer;
        }
        if (handler) {
          try {
            handler(this);
          } catch (const Exception& e) {
            HandleApplicationException(e);
          }
        }
      }
    } else {
      FEvent.WaitFor(INFINITE);
    }
    // A change made while the handler ran signals after this reset is not
    // lost: the next round reads the properties again before waiting.
    FEvent.ResetEvent();
  }
}

}  // namespace jvo
