// Bounded text routines of the record store over raw field buffers.
//
// Unlike the foundation layer's StrLenW / StrLCopyW / StrTrimW (see
// foundation/mem_utils.h, which serves time stamps, 8-bit trimming and the
// rest), these take a length bound and accept UTF-16 buffers at any byte
// address: a record buffer or a caller's buffer need not be 2-aligned.
#pragma once

namespace jvo::mdutil {

// StrLCopyW: copies units of source up to a zero unit or maxLen units, then
// writes one zero unit. Buffers may be unaligned.
void StrLCopyW(void* dest, const void* source, int maxLen);
// StrLenA / StrLenW: units before the first zero, at most maxLen (-1: no
// limit).
int StrLenA(const void* s, int maxLen = -1);
int StrLenW(const void* s, int maxLen = -1);
// StrTrimW: from the end of the first len units (-1: up to the first zero)
// backwards, zeros are skipped and blanks overwritten with zeros until
// another unit comes.
void StrTrimW(void* buf, int len);

}  // namespace jvo::mdutil
