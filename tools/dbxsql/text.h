// Text helpers of dbxsql: UTF-8 and UTF-16 conversions and the display
// width of a UTF-8 text on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dbxsql {

// Utf16: UTF-8 text as UTF-16 (a byte that starts no valid sequence as
// U+FFFD).
std::u16string Utf16(const std::string& s);

// PutUtf8: UTF-16 units appended to out as UTF-8 (a lone surrogate as U+FFFD).
void PutUtf8(std::string& out, const char16_t* p, size_t n);

std::string Utf8(const char16_t* p, size_t n);
std::string Utf8(const std::u16string& s);

// DisplayWidth: the terminal cells a UTF-8 text takes: two for an East
// Asian wide or fullwidth character and an emoji, none for a combining
// mark, a zero-width character or a variation selector, one for every
// other character and for each byte that starts no valid sequence. The
// table is the program's own, so the width does not depend on the locale.
size_t DisplayWidth(std::string_view s);

}  // namespace dbxsql
