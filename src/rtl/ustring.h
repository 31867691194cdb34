// String types of the library and the conversions every layer needs before
// the encodings are up.
//
// String is UTF-16 (one char16_t per code unit, surrogate pairs for the
// characters above U+FFFF). 8-bit strings (std::string) hold UTF-8 text.
// wchar_t is never used. TBytes is a growable byte array.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace jvo {

using String = std::u16string;
using StringView = std::u16string_view;
using UTF8String = std::string;
using TBytes = std::vector<uint8_t>;

// Utf8ToString: decodes UTF-8; an ill-formed or truncated sequence becomes one
// U+FFFD per maximal subpart (the rule of rtl/utf8.h). Never throws on content.
String Utf8ToString(std::string_view utf8);

// Utf8InvalidAt: the offset of the first ill-formed or cut sequence of Utf8
// (an overlong form, an encoded surrogate, a value past U+10FFFF, a byte
// that starts no character, a sequence cut short), npos when it is all
// well-formed. Why, when given, receives what is wrong there.
size_t Utf8InvalidAt(std::string_view utf8, const char16_t** why = nullptr);

// Utf8ToStringStrict: decodes UTF-8 that must be well-formed: text from a
// host, where a loose decode could make a character of bytes the caller
// never meant as one (C0 A7 as '). Ill-formed text raises EConvertError
// "<What> is not well-formed UTF-8: <why> at byte <n>".
String Utf8ToStringStrict(std::string_view utf8, StringView what);

// StringToUtf8: encodes UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
UTF8String StringToUtf8(StringView s);

// AsciiToString: widens 7-bit text (literals, numbers) unit by unit.
String AsciiToString(std::string_view ascii);

// IntToStr / IntToHex: decimal and upper-case hexadecimal text of an integer;
// IntToHex pads with zeros to at least Digits characters.
String IntToStr(int64_t value);
String UIntToStr(uint64_t value);
String IntToHex(uint64_t value, int digits);

// UpperCase / LowerCase / SameText / CompareText: ASCII-only case mapping and
// comparison ('a'..'z' <-> 'A'..'Z'), independent of any locale.
String UpperCase(StringView s);
String LowerCase(StringView s);
int CompareText(StringView a, StringView b);
bool SameText(StringView a, StringView b);

// SameUnits: a and b hold the same UTF-16 units: their sizes compared
// first, then their bytes in one memcmp (std::u16string's == compares unit
// by unit, which a long text kept for a memo pays at every lookup).
inline bool SameUnits(StringView a, StringView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

// Trim: s without its leading and trailing units at or below U+0020 (blanks
// and control characters), the one trim every layer uses.
String Trim(StringView s);

}  // namespace jvo
