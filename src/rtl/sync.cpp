#include "rtl/sync.h"

#include <chrono>
#include <thread>

namespace jvo {

void TEvent::SetEvent() {
  // Notified under the lock: a released waiter may free the event as soon as
  // it returns, so SetEvent must not touch it after the unlock.
  std::lock_guard<std::mutex> g(FMutex);
  FSignaled = true;
  // A manual-reset event releases everyone; an auto-reset one releases one
  // waiter, which resets it on its way out.
  if (FManualReset) {
    FCond.notify_all();
  } else {
    FCond.notify_one();
  }
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> g(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(FMutex);
  const auto ready = [this] { return FSignaled; };
  if (timeoutMs == INFINITE) {
    FCond.wait(lk, ready);
  } else if (!FCond.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
    return wrTimeout;
  }
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

void Sleep(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

}  // namespace jvo
