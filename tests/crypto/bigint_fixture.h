// Helpers of the TBigInteger tests: numbers from and to signed hexadecimal
// text without going through TBigInteger's own text conversions.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bigint.h"

namespace jvo::bigint_test {

// FromHex: "-1f", "0", "abc" -> the number (built from its bytes, then negated).
TBigIntegerPtr FromHex(std::string_view hex);
// ToHex: the signed lower-case hexadecimal text of x, "0" for zero.
std::string ToHex(const TBigInteger& x);

}  // namespace jvo::bigint_test
