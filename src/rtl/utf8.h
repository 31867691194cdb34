// UTF-16 <-> UTF-8 conversion into bounded buffers: the one decoder and
// encoder of the library (the runtime's Utf8ToString/StringToUtf8 and the
// foundation's buffer and encoding classes all convert through it).
//
// Ill-formed input never fails a conversion: an unpaired surrogate becomes
// U+FFFD (EF BF BD); an ill-formed UTF-8 sequence becomes one U+FFFD per
// maximal subpart (Unicode 15, section 3.9, "U+FFFD Substitution of Maximal
// Subparts"), so that "E2 82 41" gives U+FFFD 'A' and "C0 80" gives two.
// Overlong forms, encoded surrogates (ED A0..BF ..) and values above U+10FFFF
// are ill-formed.
#pragma once

#include <cstddef>

namespace jvo {

// IsHighSurrogate / IsLowSurrogate: the first and second unit of a UTF-16
// surrogate pair.
inline bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
// StartsSurrogatePair: s[i] and s[i + 1], both below count, are a pair.
inline bool StartsSurrogatePair(const char16_t* s, size_t i, size_t count) {
  return i + 1 < count && IsHighSurrogate(s[i]) && IsLowSurrogate(s[i + 1]);
}

// Utf16ToUtf8Raw: converts count units, writing at most maxDest bytes (the
// last character may be cut part-way when dest fills up); returns the bytes
// written, or with dest null the bytes the whole conversion needs.
size_t Utf16ToUtf8Raw(const char16_t* source, size_t count, char* dest, size_t maxDest);
// Utf8ToUtf16Raw: the same from UTF-8 to UTF-16 units (a surrogate pair may
// be cut after its high half when dest fills up).
size_t Utf8ToUtf16Raw(const char* source, size_t count, char16_t* dest, size_t maxDest);

}  // namespace jvo
