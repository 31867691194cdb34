/*
 * Copies byte ranges between raw memory, byte arrays and word arrays. Each BlockCopy overload ends
 * in Move, which does the copying. Overloads with arrays on both sides go through Copy, which
 * checks both ranges in debug builds; those with one raw side check only the array, since a bare
 * pointer has no known size.
 */
#include "foundation/buffer_block_copy.h"

#include <cstring>

#include "foundation/debug_check.h"

namespace jvo {

namespace {

constexpr const char16_t* kUnit = u"Common\\Source\\CLRClasses";

size_t ByteSize(const TBytes& b) { return b.size(); }
// Offsets and counts are in bytes, so the limit must be too: three words allow 12 bytes, and word
// 1 starts at offset 4.
size_t ByteSize(const TCardinalArray& a) { return a.size() * sizeof(uint32_t); }

void Move(const void* src, int srcOffset, void* dst, int dstOffset, int count) {
  // A negative count must stop here, because the cast to size_t would turn it into an enormous
  // length.
  if (count <= 0) return;
  std::memmove(static_cast<uint8_t*>(dst) + dstOffset, static_cast<const uint8_t*>(src) + srcOffset,
               static_cast<size_t>(count));
}

template <class S, class D>
void Copy(const S& src, int srcOffset, D& dst, int dstOffset, int count) {
  // Returns before the range checks, so an empty copy is accepted whatever its offsets are, even
  // on empty arrays.
  if (count == 0) return;
  JVO_DEBUG_CHECK(detail::RangeInside(srcOffset, count, ByteSize(src)), kUnit);
  JVO_DEBUG_CHECK(detail::RangeInside(dstOffset, count, ByteSize(dst)), kUnit);
  Move(src.data(), srcOffset, dst.data(), dstOffset, count);
}

}  // namespace

void Buffer::BlockCopy(const void* src, int srcOffset, void* dst, int dstOffset, int count) {
  Move(src, srcOffset, dst, dstOffset, count);
}

void Buffer::BlockCopy(const void* src, int srcOffset, TCardinalArray& dst, int dstOffset, int count) {
  if (count == 0) return;
  // Only dst can be checked here; the caller must know that src holds srcOffset + count readable
  // bytes.
  JVO_DEBUG_CHECK(detail::RangeInside(dstOffset, count, ByteSize(dst)), kUnit);
  Move(src, srcOffset, dst.data(), dstOffset, count);
}

void Buffer::BlockCopy(const void* src, int srcOffset, TBytes& dst, int dstOffset, int count) {
  if (count == 0) return;
  JVO_DEBUG_CHECK(detail::RangeInside(dstOffset, count, ByteSize(dst)), kUnit);
  Move(src, srcOffset, dst.data(), dstOffset, count);
}

void Buffer::BlockCopy(const TCardinalArray& src, int srcOffset, TCardinalArray& dst, int dstOffset, int count) {
  Copy(src, srcOffset, dst, dstOffset, count);
}

void Buffer::BlockCopy(const TCardinalArray& src, int srcOffset, TBytes& dst, int dstOffset, int count) {
  Copy(src, srcOffset, dst, dstOffset, count);
}

void Buffer::BlockCopy(const TBytes& src, int srcOffset, void* dst, int dstOffset, int count) {
  if (count == 0) return;
  JVO_DEBUG_CHECK(detail::RangeInside(srcOffset, count, ByteSize(src)), kUnit);
  Move(src.data(), srcOffset, dst, dstOffset, count);
}

void Buffer::BlockCopy(const TBytes& src, int srcOffset, TCardinalArray& dst, int dstOffset, int count) {
  Copy(src, srcOffset, dst, dstOffset, count);
}

void Buffer::BlockCopy(const TBytes& src, int srcOffset, TBytes& dst, int dstOffset, int count) {
  Copy(src, srcOffset, dst, dstOffset, count);
}

}  // namespace jvo
