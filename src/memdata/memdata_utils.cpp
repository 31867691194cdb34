#include "memdata/memdata_utils.h"

#include <cstring>

#include "rtl/exception.h"

namespace jvo::mdutil {

TDateTime MemTimeStampToDateTime(const TTimeStamp& ts) {
  if (ts.Time < 0 || ts.Date <= 0)
    throw EConvertError(u"'" + IntToStr(ts.Date) + u"." + IntToStr(ts.Time) + u"' is not a valid timestamp");
  const double day = static_cast<double>(ts.Date) - DateDelta;
  const double frac = static_cast<double>(ts.Time) / MSecsPerDay;
  return day >= 0 ? day + frac : day - frac;
}

double PowerOfTen(uint32_t n) {
  static const double table[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                   1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  if (n <= 18) return table[n];
  double x = 1e18;
  n -= 18;
  while (n >= 19) {
    x = x * 1e18;
    n -= 18;
  }
  return x * table[n];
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

int StrLenA(const void* s, int maxLen) {
  if (s == nullptr) return 0;
  const auto* p = static_cast<const char*>(s);
  int n = 0;
  while ((maxLen < 0 || n < maxLen) && p[n] != 0) ++n;
  return n;
}

int StrLenW(const void* s, int maxLen) {
  if (s == nullptr) return 0;
  int n = 0;
  while ((maxLen < 0 || n < maxLen) && LoadW(s, n) != 0) ++n;
  return n;
}

void StrTrimA(void* buf, int len) {
  auto* p = static_cast<char*>(buf);
  if (len < 0) len = StrLenA(buf);
  for (int i = len - 1; i >= 0; --i) {
    if (p[i] == 0) continue;
    if (p[i] != ' ') break;
    p[i] = 0;
  }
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

String FormatS(StringView fmt, StringView arg) {
  String s(fmt);
  const size_t at = s.find(u"%s");
  if (at != String::npos) s.replace(at, 2, arg);
  return s;
}

}  // namespace jvo::mdutil
