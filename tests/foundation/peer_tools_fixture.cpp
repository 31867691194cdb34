/*
 * Converts bytes and UTF-16 units to lowercase hexadecimal text, and such text back to bytes.
 */
#include "peer_tools.h"

namespace jvo::test {

std::string ToHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string ToHex(StringView s) {
  TBytes b;
  b.reserve(s.size() * 2);
  for (char16_t u : s) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return ToHex(b);
}

TBytes FromHex(const std::string& hex) {
  // Setting bit 0x20 folds upper case to lower: 'B' becomes 'b', giving 11. Input must be hex
  // digits; an odd last one is dropped.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  TBytes b(hex.size() / 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return b;
}

}  // namespace jvo::test
