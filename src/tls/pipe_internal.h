// Helpers shared by the reading and writing halves of TPipe. Internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "rtl/sync.h"

namespace jvo::pipe_detail {

using Clock = std::chrono::steady_clock;

// TWaitClock: the time left of a wait that began at construction.
class TWaitClock {
 public:
  explicit TWaitClock(uint32_t timeoutMs) : FTimeout(timeoutMs), FStart(Clock::now()) {}
  // Remaining: INFINITE for an unlimited wait, else the milliseconds left.
  uint32_t Remaining() const {
    if (FTimeout == INFINITE) return INFINITE;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - FStart).count();
    return spent >= FTimeout ? 0 : static_cast<uint32_t>(FTimeout - spent);
  }

 private:
  uint32_t FTimeout;
  Clock::time_point FStart;
};

// Runs the callbacks taken out under the lock in order; the first failure
// is raised after all have run.
inline void RunAll(const std::vector<std::function<void()>>& calls) {
  std::exception_ptr first;
  for (const auto& call : calls) {
    try {
      call();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}


}  // namespace jvo::pipe_detail
