// TCRIntervalThread and TCRIntervalProcessor: a thread that calls a handler
// every Interval milliseconds, and an object that owns one.
//
// The handler runs on the timer's own thread. The thread waits Interval ms
// on its event; only a wait that timed out (not one that was woken) calls
// OnTimer, and only while Enabled is still True and OnTimer still assigned.
// With Interval 0, Enabled False or no OnTimer it waits until a setting
// changes. Setting Enabled, Interval or OnTimer to a different value wakes
// the thread only when the new settings make it run (Interval not 0, Enabled
// True, OnTimer assigned); otherwise the current wait runs out first, so a
// disabled timer may fire at most once more.
//
// An exception that leaves OnTimer is handed to HandleApplicationException
// (rtl/thread.h) and ends the timer thread for good.
#pragma once

#include <cstdint>
#include <mutex>

#include "rtl/method.h"
#include "rtl/sync.h"
#include "rtl/thread.h"

namespace jvo {

class TCRIntervalThread final : public TThread {
  JVO_CLASS(TCRIntervalThread, TThread)
 public:
  // Create: defaults Interval 1000, Enabled True, no OnTimer; the thread
  // starts at once. Owner is accepted for the design's signature and not kept.
  explicit TCRIntervalThread(TObject* Owner = nullptr);
  // Destroy: terminate flag, Enabled False, signal, wait for the thread. Not
  // to be called from OnTimer (the processor handles that case).
  ~TCRIntervalThread() override;

  bool GetEnabled() const;
  void SetEnabled(bool Value);
  uint32_t GetInterval() const;
  void SetInterval(uint32_t Value);
  TNotifyEvent GetOnTimer() const;
  // SetOnTimer: a handler with a different code pointer counts as a change.
  void SetOnTimer(TNotifyEvent Value);

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  void WakeUp();  // caller holds FLock

  TEvent FIntervalEvent{true, false};
  mutable std::mutex FLock;
  uint32_t FInterval = 1000;
  TNotifyEvent FOnTimer;
  bool FEnabled = true;
};

// TCRIntervalProcessor: owns one TCRIntervalThread, created with it and
// freed with it; its properties are the thread's. Freeing it from inside its
// own OnTimer is allowed: the thread is then told to stop and frees itself
// once the handler returns.
class TCRIntervalProcessor : public TObject {
  JVO_CLASS(TCRIntervalProcessor, TObject)
 public:
  explicit TCRIntervalProcessor(TObject* Owner = nullptr);
  ~TCRIntervalProcessor() override;
  TCRIntervalProcessor(const TCRIntervalProcessor&) = delete;
  TCRIntervalProcessor& operator=(const TCRIntervalProcessor&) = delete;

  bool GetEnabled() const { return FIntervalThread->GetEnabled(); }
  void SetEnabled(bool Value) { FIntervalThread->SetEnabled(Value); }
  uint32_t GetInterval() const { return FIntervalThread->GetInterval(); }
  void SetInterval(uint32_t Value) { FIntervalThread->SetInterval(Value); }
  TNotifyEvent GetOnTimer() const { return FIntervalThread->GetOnTimer(); }
  void SetOnTimer(TNotifyEvent Value) { FIntervalThread->SetOnTimer(Value); }

 private:
  TCRIntervalThread* FIntervalThread;
};

}  // namespace jvo
