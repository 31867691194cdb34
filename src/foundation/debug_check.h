// JVO_DEBUG_CHECK(cond, unit): a range check of the raw-memory helpers
// (BitConverter, Marshal, Buffer, the Base64 internals) whose contracts leave
// staying inside the buffers to the caller. Debug builds raise
// EAssertionFailed when the caller breaks the contract; release builds check
// nothing, as the contract says: there the condition and unit are compiled
// (so what they name counts as used) but never evaluated.
#pragma once

#include "rtl/exception.h"

#ifdef NDEBUG
#define JVO_DEBUG_CHECK(cond, unit) \
  do {                              \
    if (false) {                    \
      (void)(cond);                 \
      (void)(unit);                 \
    }                               \
  } while (0)
#else
#define JVO_DEBUG_CHECK(cond, unit) JVO_ASSERT(cond, unit)
#endif

namespace jvo::detail {
// RangeInside: [offset, offset + count) lies inside a block of size bytes.
inline bool RangeInside(int64_t offset, int64_t count, size_t size) {
  return offset >= 0 && count >= 0 && static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) <= size;
}
}  // namespace jvo::detail
