// UTF-16 <-> UTF-8 conversion into bounded buffers and into strings, and the
// check for a UTF-8 sequence cut at the end of a buffer.
//
// Ill-formed input never fails a conversion: an unpaired surrogate becomes
// U+FFFD (EF BF BD); an ill-formed UTF-8 sequence becomes one U+FFFD per
// maximal subpart (Unicode 15, section 3.9, "U+FFFD Substitution of Maximal
// Subparts"), so that "E2 82 41" gives U+FFFD 'A' and "C0 80" gives two.
// Overlong forms, encoded surrogates (ED A0..BF ..) and values above U+10FFFF
// are ill-formed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/ustring.h"

namespace jvo {

// Utf16ToUtf8Raw: converts count units, writing at most maxDest bytes (the
// last character may be cut part-way when dest fills up); returns the bytes
// written, or with dest null the bytes the whole conversion needs.
size_t Utf16ToUtf8Raw(const char16_t* source, size_t count, char* dest, size_t maxDest);
// Utf8ToUtf16Raw: the same from UTF-8 to UTF-16 units (a surrogate pair may
// be cut after its high half when dest fills up).
size_t Utf8ToUtf16Raw(const char* source, size_t count, char16_t* dest, size_t maxDest);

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

// UnicodeToUtf8String / Utf8ToUnicodeString: whole-string conversions.
UTF8String UnicodeToUtf8String(StringView s);
String Utf8ToUnicodeString(std::string_view s);

// DetectUtf8LastBrokenChar: the number of bytes at the end of Buf[0, Len)
// that start a UTF-8 sequence but do not complete it (only the last 6 bytes
// are examined), else 0. A continuation byte without a lead byte in view
// gives 0.
int DetectUtf8LastBrokenChar(const char* Buf, int Len);

}  // namespace jvo
