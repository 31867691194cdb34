// Constant-time helpers: every comparison of secret data (MACs, GCM tags,
// Finished messages) and every wipe of key material goes through these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/secure_bytes.h"
#include "rtl/ustring.h"

namespace jvo {

// ConstantTimeEqual: true when the count bytes at a and b are equal. The
// time depends only on count, never on the contents.
bool ConstantTimeEqual(const void* a, const void* b, size_t count);
// ConstantTimeEqual (arrays): false for different lengths (the lengths are
// not secret); otherwise as above.
bool ConstantTimeEqual(const TBytes& a, const TBytes& b);

// SecureZero comes from foundation/secure_bytes.h.

}  // namespace jvo
