/*
 * Small loops over raw bytes and words: swapping, XORing, mixing, comparing and reversing. The
 * pointer versions rely on the caller for lengths, while the TBytes overloads of CompareBuffers
 * and ReverseBytes first cut the range to what the arrays hold and then call them.
 */
#include "crypto/dec_util.h"

namespace jvo {

uint32_t Reverse4Bits(uint32_t value) {
  return ((value & 1) << 3) | ((value & 2) << 1) | ((value & 4) >> 1) | ((value & 8) >> 3);
}

namespace {

// SwapWords: count words of type T from source to dest, each byte-reversed
// (the buffers may be unaligned).
template <class T, T (*Swap)(T)>
void SwapWords(const void* source, void* dest, int32_t count) {
  auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(dest);
  for (int32_t i = 0; i < count; ++i) {
    T v;
    // Each word is copied out whole before it is written back, which is what lets source and dest
    // be the same buffer.
    std::memcpy(&v, s + sizeof(T) * i, sizeof(T));
    v = Swap(v);
    std::memcpy(d + sizeof(T) * i, &v, sizeof(T));
  }
}

}  // namespace

void SwapUInt32Buffer(const void* source, void* dest, int32_t count) {
  SwapWords<uint32_t, SwapUInt32>(source, dest, count);
}

void SwapUInt64Buffer(const void* source, void* dest, int32_t count) {
  SwapWords<uint64_t, SwapUInt64>(source, dest, count);
}

void XorBuffers(uint8_t* buffer, int32_t wordIndex, const uint8_t* data, int32_t count) {
  if (buffer == nullptr || count <= 0) return;
  uint8_t* p = buffer + 4 * static_cast<ptrdiff_t>(wordIndex);
  int32_t i = 0;
  // With count 13, one 8-byte step is followed by 5 single bytes. XOR works bytewise, so the
  // host's byte order does not matter.
  for (; i + 8 <= count; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, data + i, 8);
    a ^= b;
    std::memcpy(p + i, &a, 8);
  }
  for (; i < count; ++i) p[i] ^= data[i];
}

uint32_t LcgMixBuffer(uint32_t seed, uint8_t* buffer, int32_t count) {
  if (buffer == nullptr || count <= 0) return seed;
  for (int32_t i = 0; i < count; ++i) {
    // Arithmetic wraps modulo 2^32. Seed 0 and byte 0x10 give 0x019660D1, so the byte becomes
    // 0x01; each output depends on all earlier bytes.
    seed = (seed ^ buffer[i]) * kLcgMultiplier + 1;
    buffer[i] = static_cast<uint8_t>(seed >> 24);
  }
  return seed;
}

int32_t CompareBuffers(const void* a, const void* b, int32_t count) {
  auto* pa = static_cast<const uint8_t*>(a);
  auto* pb = static_cast<const uint8_t*>(b);
  for (int32_t i = 0; i < count; ++i)
    if (pa[i] != pb[i]) return static_cast<int32_t>(pb[i]) - static_cast<int32_t>(pa[i]);
  return 0;
}

// Only the common prefix counts: {1, 2} against {1, 2, 3} with count 3 returns 0.
int32_t CompareBuffers(const TBytes& a, const TBytes& b, int32_t count) {
  // Beyond either array the bytes do not exist: compare what both hold.
  if (count > static_cast<int32_t>(a.size())) count = static_cast<int32_t>(a.size());
  if (count > static_cast<int32_t>(b.size())) count = static_cast<int32_t>(b.size());
  return CompareBuffers(a.data(), b.data(), count);
}

void ReverseBytes(uint8_t* buffer, int32_t position, int32_t count) {
  if (buffer == nullptr || count <= 1) return;
  uint8_t* lo = buffer + position;
  uint8_t* hi = lo + count - 1;
  // An odd count leaves the middle byte in place.
  while (lo < hi) {
    uint8_t t = *lo;
    *lo++ = *hi;
    *hi-- = t;
  }
}

void ReverseBytes(TBytes& buffer, int32_t position, int32_t count) {
  if (position < 0 || count <= 1 || static_cast<size_t>(position) >= buffer.size()) return;
  // The position check above keeps this subtraction from wrapping. Size 10, position 7 and count 5
  // reverse the last 3 bytes.
  if (static_cast<size_t>(count) > buffer.size() - static_cast<size_t>(position))
    count = static_cast<int32_t>(buffer.size() - static_cast<size_t>(position));
  ReverseBytes(buffer.data(), position, count);
}

}  // namespace jvo
