// Helpers of the TBigInteger tests: numbers from and to signed hexadecimal
// text without going through TBigInteger's own text conversions, and running
// a peer tool.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bigint.h"

namespace jvo::bigint_test {

// FromHex: "-1f", "0", "abc" -> the number (built from its bytes, then negated).
TBigIntegerPtr FromHex(std::string_view hex);
// ToHex: the signed lower-case hexadecimal text of x, "0" for zero.
std::string ToHex(const TBigInteger& x);
// RunCommand: the standard output of a shell command; exit status in *status.
std::string RunCommand(const std::string& command, int* status = nullptr);
// SourcePath: a path below the source tree.
std::string SourcePath(const std::string& relative);

}  // namespace jvo::bigint_test
