// Waiting in threaded tests for what another thread does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace jvo::test {

// WaitUntil: polls cond every millisecond until it holds (true) or the guard
// runs out (false). The guard is a hang guard, not a speed claim: a minute
// is far past what a busy machine needs, so a false means the awaited thing
// never happens.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds guard = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace jvo::test
