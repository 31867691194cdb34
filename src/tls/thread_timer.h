// TTimerThread and TThreadTimer: a timer served by its own thread.
//
// The thread starts when the timer is created. While the interval is not 0,
// the timer is enabled and OnTimer is set, it waits for the interval and then
// calls OnTimer on the timer thread with the thread object as sender;
// otherwise it waits until a property changes. Changing a property to a new
// value starts a fresh wait; setting the current value (OnTimer: the same
// code and object) does nothing. Properties may be set from any thread;
// OnTimer is called without any lock held, so it may change them.
// Destruction stops the thread and waits for it (a running OnTimer finishes
// first).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "rtl/method.h"
#include "rtl/sync.h"
#include "rtl/thread.h"

namespace jvo {

class TTimerThread final : public TThread {
  JVO_CLASS(TTimerThread, TThread)
 public:
  TTimerThread();
  ~TTimerThread() override;

  bool Enabled();
  void SetEnabled(bool value);
  uint32_t Interval();
  void SetInterval(uint32_t value);
  TNotifyEvent OnTimer();
  void SetOnTimer(const TNotifyEvent& value);

 protected:
  void Execute() override;
  void TerminatedSet() override { FEvent.SetEvent(); }

 private:
  // Wake: called after a change, under FPropLock.
  void WakeIfArmed();

  TEvent FEvent{true, false};
  std::mutex FPropLock;
  uint32_t FInterval = 1000;
  TNotifyEvent FOnTimer;
  bool FEnabled = true;
};

class TThreadTimer {
 public:
  TThreadTimer() : FTimerThread(std::make_unique<TTimerThread>()) {}
  bool Enabled() { return FTimerThread->Enabled(); }
  void SetEnabled(bool v) { FTimerThread->SetEnabled(v); }
  uint32_t Interval() { return FTimerThread->Interval(); }
  void SetInterval(uint32_t v) { FTimerThread->SetInterval(v); }
  TNotifyEvent OnTimer() { return FTimerThread->OnTimer(); }
  void SetOnTimer(const TNotifyEvent& v) { FTimerThread->SetOnTimer(v); }

 private:
  std::unique_ptr<TTimerThread> FTimerThread;
};

}  // namespace jvo
