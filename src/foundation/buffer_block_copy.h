// Buffer: byte copies between byte arrays, arrays of 32-bit words
// (TCardinalArray) and raw memory. Class functions only.
//
// BlockCopy copies count bytes from byte offset srcOffset of src to byte
// offset dstOffset of dst (offsets are in bytes for the word arrays too);
// the ranges may overlap (the copy behaves as memmove); a count of 0 copies
// nothing. Staying inside both blocks is the caller's duty: debug builds
// assert it for the array kinds, release builds check nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "rtl/ustring.h"

namespace jvo {

using TCardinalArray = std::vector<uint32_t>;

class Buffer {
 public:
  Buffer() = delete;

  static void BlockCopy(const void* src, int srcOffset, void* dst, int dstOffset, int count);
  static void BlockCopy(const void* src, int srcOffset, TCardinalArray& dst, int dstOffset, int count);
  static void BlockCopy(const void* src, int srcOffset, TBytes& dst, int dstOffset, int count);
  static void BlockCopy(const TCardinalArray& src, int srcOffset, TCardinalArray& dst, int dstOffset, int count);
  static void BlockCopy(const TCardinalArray& src, int srcOffset, TBytes& dst, int dstOffset, int count);
  static void BlockCopy(const TBytes& src, int srcOffset, void* dst, int dstOffset, int count);
  static void BlockCopy(const TBytes& src, int srcOffset, TCardinalArray& dst, int dstOffset, int count);
  static void BlockCopy(const TBytes& src, int srcOffset, TBytes& dst, int dstOffset, int count);

  static uint8_t GetByte(const void* src, int Index) { return static_cast<const uint8_t*>(src)[Index]; }
  static void SetByte(void* src, int Index, uint8_t Value) { static_cast<uint8_t*>(src)[Index] = Value; }
};

}  // namespace jvo
