// Small synchronisation helpers of the transport layer: an event object with
// manual or automatic reset and timed waits, and the process tick counter.
//
// TTransportEvent: Set wakes every waiter (manual reset: stays signalled until
// ResetEvent) or exactly one (auto reset: the wait that sees the signal
// consumes it). WaitFor(ms) returns True when the event was signalled within
// ms milliseconds; a negative ms waits without limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace jvo::transport_detail {

class TTransportEvent {
 public:
  explicit TTransportEvent(bool manualReset, bool initialState = false)
      : FManualReset(manualReset), FSignalled(initialState) {}
  TTransportEvent(const TTransportEvent&) = delete;
  TTransportEvent& operator=(const TTransportEvent&) = delete;

  void SetEvent() {
    std::lock_guard<std::mutex> guard(FLock);
    FSignalled = true;
    if (FManualReset)
      FCond.notify_all();
    else
      FCond.notify_one();
  }
  void ResetEvent() {
    std::lock_guard<std::mutex> guard(FLock);
    FSignalled = false;
  }
  bool WaitFor(int64_t milliseconds) {
    std::unique_lock<std::mutex> guard(FLock);
    if (milliseconds < 0) {
      FCond.wait(guard, [this] { return FSignalled; });
    } else if (!FCond.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return FSignalled; })) {
      return false;
    }
    if (!FManualReset) FSignalled = false;
    return true;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> guard(FLock);
    return FSignalled;
  }

 private:
  const bool FManualReset;
  bool FSignalled;
  std::mutex FLock;
  std::condition_variable FCond;
};

// TickCount: milliseconds of a monotonic clock, 32 bits, wrapping. Intervals
// are measured as the difference of two values modulo 2^32.
inline uint32_t TickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

}  // namespace jvo::transport_detail
