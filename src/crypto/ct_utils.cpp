#include "crypto/ct_utils.h"

namespace jvo {

bool ConstantTimeEqual(const void* a, const void* b, size_t count) {
  // --- constant-time: no branch or index depends on the bytes ---
  auto* pa = static_cast<const volatile uint8_t*>(a);
  auto* pb = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < count; ++i) diff |= static_cast<uint8_t>(pa[i] ^ pb[i]);
  // Map 0 -> 1 and 1..255 -> 0 without a branch.
  return ((static_cast<uint32_t>(diff) - 1) >> 8) & 1;
  // --- end constant-time ---
}

bool ConstantTimeEqual(const TBytes& a, const TBytes& b) {
  if (a.size() != b.size()) return false;
  return ConstantTimeEqual(a.data(), b.data(), a.size());
}

}  // namespace jvo
