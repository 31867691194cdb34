// The record store's small memory and text helpers: time-stamp conversion,
// copies, trimming of fixed-length character fields, comparison of UTF-16
// text, byte reversal and the handles of shared objects.
//
// Buffers are raw: staying inside them is the caller's duty. Len -1 means
// "up to the first zero byte / unit".
#pragma once

#include <cstdint>

#include "rtl/datetime.h"
#include "rtl/ustring.h"

namespace jvo {

// MemTimeStampToDateTime: Date - 693594 days plus Time / 86400000, the
// fraction moving away from zero for dates before 1899-12-30 (Date 693593 at
// noon is -1.5). Time < 0 or Date <= 0 raises EConvertError
// "'<Date>.<Time>' is not a valid timestamp".
TDateTime MemTimeStampToDateTime(const TTimeStamp& Value);

// CopyBuffer: Count bytes; overlapping ranges are allowed. Count <= 0: none.
void CopyBuffer(const void* Source, void* Dest, int64_t Count);

// A record buffer stores a shared object's address as its handle.
inline void* AllocObjectHandle(void* Obj) { return Obj; }
inline void* GetObjectFromHandle(void* Handle) { return Handle; }
inline void FreeObjectHandle(void*) {}

// StrLCopyW: units of Source up to its zero unit or MaxLen units, then one
// zero unit; Dest holds MaxLen + 1 units.
void StrLCopyW(char16_t* Dest, const char16_t* Source, int MaxLen);
// StrLenW: units before the first zero unit; 0 for null.
int StrLenW(const char16_t* Str);

// StrTrimA / StrTrimW: from the end backwards, zero bytes (units) are skipped
// and blanks are overwritten with zero until another byte (unit) is met.
void StrTrimA(char* Buf, int Len);
void StrTrimW(char16_t* Buf, int Len);
// StrTrimToStringA: the bytes from the start up to the last one that is
// neither zero nor blank; Buf is not changed.
UTF8String StrTrimToStringA(const char* Buf, int Len);
// StrTrimToStringW: the same over units; the trailing blanks in Buf are
// overwritten with zero units on the way.
String StrTrimToStringW(char16_t* Buf, int Len);

// Comparison of UTF-16 text (result < 0, 0, > 0): by code point (a surrogate
// pair counts as its character), case-insensitive forms folding with the
// Unicode simple upper-case mapping of the fixed C.UTF-8 locale (never the
// process locale, so the order does not change with the machine). The L
// forms compare at most MaxLen units of each text.
int WideStrLCompare(StringView S1, StringView S2, int MaxLen);
int WideStrLCompareText(StringView S1, StringView S2, int MaxLen);
int WideStrCompare(StringView S1, StringView S2);
int WideStrCompareText(StringView S1, StringView S2);

// UnicodeUpperChar / UnicodeLowerChar: the simple case mapping of one code
// point in the fixed C.UTF-8 locale (ASCII letters only when that locale is
// missing); a surrogate code unit maps to itself. The one case mapping of the
// library's text comparisons and name folding.
char32_t UnicodeUpperChar(char32_t c);
char32_t UnicodeLowerChar(char32_t c);

// Reverse8: reverses the 8 bytes at P in place.
void Reverse8(void* P);

}  // namespace jvo
