// Bounded text routines of the record store over raw field buffers.
//
// Unlike the foundation layer's StrLenW / StrLCopyW / StrTrimW (see
// foundation/mem_utils.h, which serves time stamps, 8-bit trimming and the
// rest), these take a length bound and accept UTF-16 buffers at any byte
// address: a record buffer or a caller's buffer need not be 2-aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtl/bcd.h"
#include "rtl/sql_timestamp_types.h"
#include "rtl/ustring.h"

namespace jvo::mdutil {

// Load / Store: a T at any byte address.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}
inline uint16_t LoadU16(const void* p) { return Load<uint16_t>(p); }

// ReadWide: count units (none when count <= 0) of UTF-16 at p.
String ReadWide(const void* p, int count);

// ValueBufRelease: on leaving its scope frees (with free) a value buffer
// that a child field's object handed out (native false); a record's own
// bytes (native true) are left alone.
class ValueBufRelease {
 public:
  ValueBufRelease(void* buf, bool native) : FBuf(buf), FNative(native) {}
  ~ValueBufRelease() {
    if (!FNative) std::free(FBuf);
  }
  ValueBufRelease(const ValueBufRelease&) = delete;
  ValueBufRelease& operator=(const ValueBufRelease&) = delete;

 private:
  void* FBuf;
  bool FNative;
};

// HeapAlloc: malloc that raises EOutOfMemory "Out of memory" instead of
// returning null.
void* HeapAlloc(size_t size);

// StrLCopyW: copies units of source up to a zero unit or maxLen units, then
// writes one zero unit. Buffers may be unaligned.
void StrLCopyW(void* dest, const void* source, int maxLen);
// StrLenA / StrLenW: units before the first zero, at most maxLen (-1: no
// limit).
inline int StrLenA(const void* s, int maxLen = -1) {
  if (s == nullptr) return 0;
  const auto* p = static_cast<const char*>(s);
  if (maxLen < 0) return static_cast<int>(std::strlen(p));
  const void* zero = std::memchr(p, 0, static_cast<size_t>(maxLen));
  return zero != nullptr ? static_cast<int>(static_cast<const char*>(zero) - p) : maxLen;
}
int StrLenW(const void* s, int maxLen = -1);
// StrTrimW: from the end of the first len units (-1: up to the first zero)
// backwards, zeros are skipped and blanks overwritten with zeros until
// another unit comes.
void StrTrimW(void* buf, int len);

// Packed-decimal slots. A field of code 20 keeps only the bytes its
// precision needs: the first 2 + (digits + 1) / 2 bytes of a TBcd, digits
// being the field's Length when it is 1 to 64 (otherwise all 34 bytes). The
// value's Precision never exceeds the slot's digits, so the bytes left out
// are zero nibbles. A caller's TBcd (GetField, PutField, Variants) stays the
// whole 34 bytes.
constexpr int BcdSlotDigits(int length) { return length >= 1 && length <= 64 ? length : 64; }
constexpr int BcdSlotSize(int length) { return 2 + (BcdSlotDigits(length) + 1) / 2; }
// LoadBcdSlot: the slot's value as a whole TBcd (never reads past the slot;
// a slot that holds no value, such as a null field's, reads as some value
// within the slot's digits).
TBcd LoadBcdSlot(const void* slot, int length);
// StoreBcdSlot: value in the slot. Unless roundScale is -1 (a server's
// value, stored as it is) or the field has no precision (length outside 1 to
// 64), fraction digits beyond roundScale, the field's scale, are first
// rounded half away from zero (BcdRoundHalfAway, as a parameter's value is
// when sent), and a value whose integer part then needs more than length -
// roundScale digits is refused. A value with more digits than the slot holds then loses its
// leading zeros and its trailing zeros after the point (the same number);
// one that still needs more, or is not a valid TBcd, raises EConvertError
// "Value is too long for the field" and the slot is unchanged.
void StoreBcdSlot(void* slot, int length, const TBcd& value, int roundScale);

// Time-stamp slots. A field of code 24 keeps its TSQLTimeStamp in 9 bytes,
// one 72-bit little-endian number: Fractions in bits 0-29, Second 30-35,
// Minute 36-41, Hour 42-46, Day 47-51, Month 52-55, Year 56-71. Every
// valid time stamp (and every nanosecond) fits; callers see the whole
// 16-byte TSQLTimeStamp.
constexpr int kStampSlotSize = 9;
TSQLTimeStamp LoadStampSlot(const void* slot);
// StoreStampSlot: raises EConvertError, leaving the slot unchanged, when a
// part is beyond its bits (Month above 15, Day or Hour above 31, Minute or
// Second above 63, Fractions of 2^30 or more): no valid time stamp has one.
void StoreStampSlot(void* slot, const TSQLTimeStamp& value);

}  // namespace jvo::mdutil
