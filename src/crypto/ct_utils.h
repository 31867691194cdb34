// Constant-time helpers: every comparison of secret data (MACs, GCM tags,
// Finished messages) and every wipe of key material goes through these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/ustring.h"

namespace jvo {

// ConstantTimeEqual: true when the count bytes at a and b are equal. The
// time depends only on count, never on the contents.
bool ConstantTimeEqual(const void* a, const void* b, size_t count);
// ConstantTimeEqual (arrays): false for different lengths (the lengths are
// not secret); otherwise as above.
bool ConstantTimeEqual(const TBytes& a, const TBytes& b);

// SecureZero: overwrites count bytes with zeros in a way the compiler does
// not remove. A null pointer does nothing.
void SecureZero(void* p, size_t count);
inline void SecureZero(TBytes& b) { SecureZero(b.data(), b.size()); }

}  // namespace jvo
