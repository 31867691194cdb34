// Byte and word helpers shared by the ciphers, the digests, the random
// generators and the TLS and key code.
//
// All functions take raw pointers; callers own the buffers and guarantee the
// stated lengths. Nothing here allocates or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtl/ustring.h"

namespace jvo {

inline uint32_t RotateLeft32(uint32_t value, int n) {
  n &= 31;
  return n == 0 ? value : (value << n) | (value >> (32 - n));
}

// Reverse4Bits: the low 4 bits of value (0..15) in reverse order.
uint32_t Reverse4Bits(uint32_t value);

inline uint32_t SwapUInt32(uint32_t value) { return __builtin_bswap32(value); }
inline uint64_t SwapUInt64(uint64_t value) { return __builtin_bswap64(value); }

// SwapUInt32Buffer / SwapUInt64Buffer: count words byte-swapped from source
// to dest; source and dest may be the same buffer.
void SwapUInt32Buffer(const void* source, void* dest, int32_t count);
void SwapUInt64Buffer(const void* source, void* dest, int32_t count);

// XorBuffers: XORs count bytes of data into buffer from byte 4*wordIndex.
// A null buffer does nothing.
void XorBuffers(uint8_t* buffer, int32_t wordIndex, const uint8_t* data, int32_t count);

// kLcgMultiplier: the multiplier of LcgMixBuffer (congruent to 1 modulo 4,
// so the generator seed := seed*M + 1 has the full period 2^32).
constexpr uint32_t kLcgMultiplier = 0x0019660Du;

// LcgMixBuffer: for each byte, seed := (seed XOR byte)*M + 1 and the byte
// becomes bits 24..31 of the new seed. Returns the final seed; a null buffer
// or count <= 0 returns the seed unchanged.
uint32_t LcgMixBuffer(uint32_t seed, uint8_t* buffer, int32_t count);

// CompareBuffers: 0 when the first count bytes are equal, otherwise
// b[i] - a[i] at the first difference. Its time depends on the data: never
// use it for MACs, tags or other secrets (see ConstantTimeEqual).
int32_t CompareBuffers(const void* a, const void* b, int32_t count);
int32_t CompareBuffers(const TBytes& a, const TBytes& b, int32_t count);

// ReverseBytes: reverses buffer[position .. position+count-1] in place.
void ReverseBytes(uint8_t* buffer, int32_t position, int32_t count);
void ReverseBytes(TBytes& buffer, int32_t position, int32_t count);

inline uint32_t GetUInt32BE(const uint8_t* bytes, int32_t position) {
  uint32_t v;
  std::memcpy(&v, bytes + position, 4);
  return __builtin_bswap32(v);
}
inline uint32_t GetUInt32LE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t GetUInt64BE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void PutUInt32BE(uint32_t value, uint8_t* bytes, int32_t position) {
  value = __builtin_bswap32(value);
  std::memcpy(bytes + position, &value, 4);
}
inline void PutUInt32LE(uint32_t value, uint8_t* p) { std::memcpy(p, &value, 4); }
inline void PutUInt64BE(uint64_t value, uint8_t* bytes, int32_t position) {
  value = __builtin_bswap64(value);
  std::memcpy(bytes + position, &value, 8);
}
inline uint32_t GetUInt32BE(const TBytes& bytes, int32_t position) { return GetUInt32BE(bytes.data(), position); }
inline void PutUInt32BE(uint32_t value, TBytes& bytes, int32_t position) { PutUInt32BE(value, bytes.data(), position); }
inline void PutUInt64BE(uint64_t value, TBytes& bytes, int32_t position) { PutUInt64BE(value, bytes.data(), position); }

}  // namespace jvo
