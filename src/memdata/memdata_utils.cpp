#include "memdata/memdata_utils.h"

#include <cstdlib>

#include "rtl/exception.h"

namespace jvo::mdutil {

String ReadWide(const void* p, int count) {
  String s(static_cast<size_t>(count > 0 ? count : 0), u'\0');
  if (count > 0) std::memcpy(s.data(), p, static_cast<size_t>(count) * 2);
  return s;
}

void* HeapAlloc(size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) throw EOutOfMemory("Out of memory");
  return p;
}

namespace {
char16_t LoadW(const void* p, int i) {
  char16_t c;
  std::memcpy(&c, static_cast<const uint8_t*>(p) + static_cast<size_t>(i) * 2, 2);
  return c;
}
void StoreW(void* p, int i, char16_t c) { std::memcpy(static_cast<uint8_t*>(p) + static_cast<size_t>(i) * 2, &c, 2); }
}  // namespace

void StrLCopyW(void* dest, const void* source, int maxLen) {
  int i = 0;
  for (; i < maxLen; ++i) {
    const char16_t c = LoadW(source, i);
    if (c == 0) break;
    StoreW(dest, i, c);
  }
  StoreW(dest, i, 0);
}

int StrLenW(const void* s, int maxLen) {
  if (s == nullptr) return 0;
  int n = 0;
  while ((maxLen < 0 || n < maxLen) && LoadW(s, n) != 0) ++n;
  return n;
}

void StrTrimW(void* buf, int len) {
  if (len < 0) len = StrLenW(buf);
  for (int i = len - 1; i >= 0; --i) {
    const char16_t c = LoadW(buf, i);
    if (c == 0) continue;
    if (c != u' ') break;
    StoreW(buf, i, 0);
  }
}

}  // namespace jvo::mdutil
