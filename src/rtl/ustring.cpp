/*
 * Text helpers that depend on no locale and keep no state: ASCII case mapping and comparison,
 * number formatting and trimming. AsciiUpper and AsciiLower map one unit and leave all but the 26
 * letters alone; the string functions apply them unit by unit. SameText rests on CompareText, and
 * IntToStr takes its digits from UIntToStr.
 */
#include "rtl/ustring.h"

namespace jvo {

namespace {

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

String AsciiToString(std::string_view ascii) {
  String out;
  out.reserve(ascii.size());
  // Going through uint8_t stops sign extension where char is signed: byte E9 becomes U+00E9, not
  // U+FFE9.
  for (char c : ascii) out.push_back(static_cast<uint8_t>(c));
  return out;
}

String UIntToStr(uint64_t value) {
  // The longest value, 2^64 - 1, has 20 digits; they are written from the end backwards.
  char16_t buf[24];
  int pos = 24;
  do {
    buf[--pos] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  return String(buf + pos, buf + 24);
}

String IntToStr(int64_t value) {
  if (value >= 0) return UIntToStr(static_cast<uint64_t>(value));
  // Not u"-" + ...: GCC 12 at -O3 warns falsely of a huge memcpy in that operator+.
  String s = UIntToStr(0 - static_cast<uint64_t>(value));
  // The magnitude was negated as unsigned, so even the smallest int64_t, which has no positive
  // counterpart, gets its digits.
  s.insert(s.begin(), u'-');
  return s;
}

String IntToHex(uint64_t value, int digits) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  String out;
  // The test comes last so that 0 still yields one digit.
  do {
    out.insert(out.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (static_cast<int>(out.size()) < digits) out.insert(out.begin(), u'0');
  return out;
}

String UpperCase(StringView s) {
  String out(s);
  for (auto& c : out) c = AsciiUpper(c);
  return out;
}

String LowerCase(StringView s) {
  String out(s);
  for (auto& c : out) c = AsciiLower(c);
  return out;
}

int CompareText(StringView a, StringView b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = AsciiUpper(a[i]);
    const char16_t y = AsciiUpper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With the common part equal, the shorter text sorts first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool SameText(StringView a, StringView b) { return a.size() == b.size() && CompareText(a, b) == 0; }

String Trim(StringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return String(s.substr(b, e - b));
}

}  // namespace jvo
