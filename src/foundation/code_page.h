// Windows code pages: the process ANSI code page and conversion between
// UTF-16 and the code pages 874, 1250-1258 (own tables) and 932, 936, 949,
// 950 (glibc's iconv, whose mappings of these four agree with the Windows
// ones).
//
// Conversions never fail on content: a byte sequence the code page does not
// define becomes U+FFFD (one per offending byte; a lead byte whose trail byte
// is invalid or missing is one offending byte); a character the code page
// cannot hold, and an unpaired surrogate, becomes '?'. No best-fit mapping
// is applied, except the three that glibc's CP932 shares with the Windows
// code page (U+00A5 -> 5C, U+203E -> 7E, U+2014 -> 81 5C). A character with
// two codes in a double-byte code page gets the one Windows writes (in 932
// the IBM extension rows FA-FC before the NEC-selected rows ED-EE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtl/ustring.h"

namespace jvo {

// GetACP: the process ANSI code page, derived once (on first use) from the
// language of the process locale as the environment names it (LC_ALL, else
// LC_CTYPE, else LANG): CodePageOfLocale of that name. Stable for the life of
// the process.
uint32_t GetACP();

// CodePageOfLocale: the Windows ANSI code page of a POSIX locale name
// ("ru_RU.UTF-8", "zh_TW", "sr_RS@latin"): 1250 central European, 1251
// Cyrillic, 1253 Greek, 1254 Turkish, 1255 Hebrew, 1256 Arabic, 1257 Baltic,
// 1258 Vietnamese, 874 Thai, 932 Japanese, 936 Chinese (950 for the
// territories TW, HK and MO), 949 Korean; 1252 for every other language, for
// "C", "POSIX" and for an empty or malformed name.
uint32_t CodePageOfLocale(std::string_view localeName);

// IsSupportedCodePage: True for the code pages listed above.
bool IsSupportedCodePage(uint32_t codePage);

// CodePageToUnicode / UnicodeToCodePage: whole conversions. An unsupported
// code page raises ENotSupported; a code page whose iconv module is missing
// from the system raises EConvertError.
String CodePageToUnicode(uint32_t codePage, const uint8_t* bytes, size_t count);
TBytes UnicodeToCodePage(uint32_t codePage, const char16_t* chars, size_t count);

// Utf8ToCodePage: UTF-8 text in the code page, the bytes UnicodeToCodePage
// gives for the decoded text, in one pass over it for the single-byte code
// pages; Holds tells whether the code page holds the text: the bytes read
// back (CodePageToUnicode) are the text, so no character became '?' or a
// best-fit code, and the UTF-8 was well formed. StopAtLoss: a single-byte
// code page's bytes stop at the first character it lacks (Holds False).
// An unsupported code page raises ENotSupported.
TBytes Utf8ToCodePage(uint32_t codePage, std::string_view utf8, bool& Holds, bool StopAtLoss = false);

}  // namespace jvo
