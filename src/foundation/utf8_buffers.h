// UTF-16 <-> UTF-8 conversion into bounded buffers and into strings, and the
// check for a UTF-8 sequence cut at the end of a buffer.
//
// Ill-formed input follows the runtime's rule (rtl/utf8.h): one U+FFFD per
// unpaired surrogate and per maximal subpart of an ill-formed UTF-8 sequence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/ustring.h"
#include "rtl/utf8.h"

namespace jvo {

// Utf16ToUtf8Raw / Utf8ToUtf16Raw (the bounded converters) come from rtl/utf8.h.

// UnicodeToUtf8Buf: converts SourceChars units of Source into Dest, at most
// MaxDestBytes bytes including a zero terminator. Returns the bytes used,
// terminator counted. A full buffer drops its whole last character to make
// room for the terminator (never a cut sequence). Source null: 0; Dest null:
// the bytes needed without terminator; SourceChars <= 0: 0.
uint32_t UnicodeToUtf8Buf(char* Dest, uint32_t MaxDestBytes, const char16_t* Source, int SourceChars);

// Utf8ToUnicodeBuf: converts SourceBytes bytes into Dest, at most
// MaxDestChars units including a zero terminator; returns the units used,
// terminator counted. A full buffer drops its last character, a whole
// surrogate pair when it ends in one. Source null: 0; Dest null or
// MaxDestChars 0: the units needed without terminator; SourceBytes <= 0: 0.
uint32_t Utf8ToUnicodeBuf(char16_t* Dest, uint32_t MaxDestChars, const char* Source, int SourceBytes);

// UnicodeToUtf8String / Utf8ToUnicodeString: whole-string conversions, the
// same as StringToUtf8 / Utf8ToString.
UTF8String UnicodeToUtf8String(StringView s);
String Utf8ToUnicodeString(std::string_view s);

// DetectUtf8LastBrokenChar: the number of bytes at the end of Buf[0, Len)
// that start a UTF-8 sequence but do not complete it (only the last 6 bytes
// are examined), else 0. A continuation byte without a lead byte in view
// gives 0.
int DetectUtf8LastBrokenChar(const char* Buf, int Len);

}  // namespace jvo
