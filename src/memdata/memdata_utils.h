// Small memory and text routines of the record store.
//
// These are the record store's own copies of the platform-style helpers it
// needs (trimming, bounded UTF-16 copy, time stamps, powers of ten); they
// live in their own namespace so that they never collide with the general
// utilities of the foundation layer.
#pragma once

#include <cstdint>

#include "rtl/datetime.h"
#include "rtl/ustring.h"

namespace jvo::mdutil {

// MemTimeStampToDateTime: Date - 693594 days plus (or, before 1899-12-30,
// minus) the time fraction. Time < 0 or Date <= 0 raises EConvertError
// "'<date>.<time>' is not a valid timestamp".
TDateTime MemTimeStampToDateTime(const TTimeStamp& ts);

// PowerOfTen: 10^n as a double, exact from a table up to 18.
double PowerOfTen(uint32_t n);

// StrLCopyW: copies units of source up to a zero unit or maxLen units, then
// writes one zero unit. Buffers may be unaligned.
void StrLCopyW(void* dest, const void* source, int maxLen);
// StrLenA / StrLenW: units before the first zero, at most maxLen (-1: no
// limit).
int StrLenA(const void* s, int maxLen = -1);
int StrLenW(const void* s, int maxLen = -1);
// StrTrimA / StrTrimW: from the end of the first len units (-1: up to the
// first zero) backwards, zeros are skipped and blanks overwritten with
// zeros until another unit comes.
void StrTrimA(void* buf, int len);
void StrTrimW(void* buf, int len);

// FormatS: fmt with its first "%s" replaced by arg.
String FormatS(StringView fmt, StringView arg);

}  // namespace jvo::mdutil
