// Helpers of the peer tests: hexadecimal text of bytes and of UTF-16 units.
// Running the tools, scratch folders and the missing-tool rule come from
// the test-support library.
#pragma once

#include <string>

#include "rtl/ustring.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"

namespace jvo::test {

std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const TBytes& b) { return ToHex(b.data(), b.size()); }
std::string ToHex(StringView s);  // UTF-16LE bytes of the units
TBytes FromHex(const std::string& hex);

}  // namespace jvo::test
