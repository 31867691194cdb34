/*
 * Blocks come from the C heap through malloc, realloc and free, so one made here is resized and
 * released here, not with delete. The string readers build their result from a raw pointer, and
 * both copies return on a zero or negative length before they look at the array.
 */
#include "foundation/marshal.h"

#include <cstdlib>

#include "rtl/exception.h"

namespace jvo {

namespace {
constexpr const char16_t* kUnit = u"Common\\Source\\CLRClasses";
}

void* Marshal::AllocHGlobal(size_t cb) {
  // malloc may answer null for 0 bytes, which the next line would take for an exhausted heap.
  void* p = std::malloc(cb != 0 ? cb : 1);
  if (p == nullptr) throw EOutOfMemory(u"Out of memory");
  return p;
}

void* Marshal::ReallocHGlobal(void* pv, size_t cb) {
  // When realloc fails it leaves the old block alone, so after the exception pv is still the
  // caller's to free.
  void* p = std::realloc(pv, cb != 0 ? cb : 1);
  if (p == nullptr) throw EOutOfMemory(u"Out of memory");
  return p;
}

void Marshal::FreeHGlobal(void* hglobal) { std::free(hglobal); }

UTF8String Marshal::PtrToStringAnsi(const void* ptr, int len) {
  if (ptr == nullptr) return {};
  const auto* p = static_cast<const char*>(ptr);
  return len < 0 ? UTF8String(p) : UTF8String(p, static_cast<size_t>(len));
}

String Marshal::PtrToStringUni(const void* ptr, int len) {
  if (ptr == nullptr) return {};
  const auto* p = static_cast<const char16_t*>(ptr);
  return len < 0 ? String(p) : String(p, static_cast<size_t>(len));
}

void Marshal::Copy(const TBytes& source, int startIndex, void* destination, int length) {
  if (length <= 0) return;
  JVO_DEBUG_CHECK(detail::RangeInside(startIndex, length, source.size()), kUnit);
  std::memmove(destination, source.data() + startIndex, static_cast<size_t>(length));
}

void Marshal::Copy(const void* source, TBytes& destination, int startIndex, int length) {
  if (length <= 0) return;
  JVO_DEBUG_CHECK(detail::RangeInside(startIndex, length, destination.size()), kUnit);
  std::memmove(destination.data() + startIndex, source, static_cast<size_t>(length));
}

}  // namespace jvo
