// kCast128SBox: the eight CAST-128 substitution boxes of RFC 2144.
#pragma once
#include <cstdint>
namespace jvo {
extern const uint32_t kCast128SBox[8][256];
}  // namespace jvo
