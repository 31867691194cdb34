#include "foundation/secure_bytes.h"

#include <cstring>

namespace jvo {

void SecureZero(void* p, size_t count) {
  if (p == nullptr || count == 0) return;
  std::memset(p, 0, count);
  // The barrier makes the zeroed memory observable, so the store stays.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace jvo
