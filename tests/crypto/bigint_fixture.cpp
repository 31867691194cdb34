/*
 * Converts between TBigInteger and signed hexadecimal text through byte arrays, most significant
 * byte first; in both directions the sign is handled apart from the magnitude.
 */
#include "crypto/bigint_fixture.h"

#include <string>

namespace jvo::bigint_test {

TBigIntegerPtr FromHex(std::string_view hex) {
  bool neg = !hex.empty() && hex[0] == '-';
  if (neg) hex.remove_prefix(1);
  std::string digits(hex);
  // Pads to whole bytes: "abc" becomes "0abc", bytes 0a and bc.
  if (digits.size() % 2) digits.insert(digits.begin(), '0');
  TBytes bytes(digits.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  auto x = std::make_unique<TBigInteger>(bytes);
  return neg ? x->Negate() : std::move(x);
}

std::string ToHex(const TBigInteger& x) {
  static const char kHex[] = "0123456789abcdef";
  TBytes bytes = x.Abs()->GetBytes();
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  // Drops leading zero digits; if nothing else is left, the number is zero.
  size_t nz = s.find_first_not_of('0');
  s = nz == std::string::npos ? "0" : s.substr(nz);
  return x.IsNegative() ? "-" + s : s;
}

}  // namespace jvo::bigint_test
