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

#include <emmintrin.h>  // SSE2: every x86-64 processor has it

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

// A text slot's whole length. A record's text slot of Room units (bytes
// for 8-bit text, UTF-16 units for wide text) holds a value of at most
// Room - 1 units and, after it, a zero unit: readers that stop at the first
// zero unit read it so. The last unit of the room (its tail) keeps the
// value's length when the value is shorter than the room allows: Room -
// Length when that is below the unit's largest value, else the largest
// value with the length as a 32-bit number in the 4 bytes before the tail
// (the value then ends far enough before them). A value that fills the room
// has its terminator there, or 1 when it has a zero unit of its own (which
// ends it for the readers above). A tail of zero says nothing: the value
// ends at its first zero unit (writers of zero-terminated values put
// ClearTextTail beside their terminator).

// WideHasZero: whether count UTF-16 units at p (any alignment) have a zero
// unit.
inline bool WideHasZero(const void* p, size_t count) {
  const auto* b = static_cast<const uint8_t*>(p);
  if (count < 8) {
    for (size_t i = 0; i < count; ++i)
      if ((b[2 * i] | b[2 * i + 1]) == 0) return true;
    return false;
  }
  // Eight units at a time; the last eight end at the value's end (they may
  // overlap the ones before).
  const __m128i zero = _mm_setzero_si128();
  __m128i any = zero;
  for (size_t i = 0; i + 8 < count; i += 8)
    any = _mm_or_si128(any, _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * i)), zero));
  any = _mm_or_si128(any,
                     _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * (count - 8))), zero));
  return _mm_movemask_epi8(any) != 0;
}
// TextHasZero: whether count units at p have a zero unit.
template <class Unit>
bool TextHasZero(const void* p, size_t count) {
  if constexpr (sizeof(Unit) == 1) {
    return count > 0 && std::memchr(p, 0, count) != nullptr;
  } else {
    return WideHasZero(p, count);
  }
}
// ClearTextTail: a zero tail in a room of Room units.
template <class Unit>
void ClearTextTail(void* buf, int32_t room) {
  if (room > 0) Store<Unit>(static_cast<uint8_t*>(buf) + size_t(room - 1) * sizeof(Unit), Unit(0));
}
// EndText: the tail of a value of length units (at most Room - 1) just
// written with its terminator into a room of Room units.
template <class Unit>
inline void EndText(void* buf, int32_t room, int32_t length) {
  constexpr int32_t kMax = Unit(~Unit(0));
  uint8_t* tail = static_cast<uint8_t*>(buf) + size_t(room - 1) * sizeof(Unit);
  const int32_t gap = room - length;
  if (gap > 1 && gap < kMax) [[likely]] {
    Store<Unit>(tail, Unit(gap));
  } else if (gap > 1) {
    Store<Unit>(tail, Unit(kMax));
    Store<uint32_t>(tail - 4, uint32_t(length));
  } else if (gap == 1 && TextHasZero<Unit>(buf, size_t(length))) {
    Store<Unit>(tail, Unit(1));
  }
}
// TextUnits: the whole length of the value in a room of Room units: its
// tail's, or up to its first zero unit.
template <class Unit>
int32_t TextUnits(const void* buf, int32_t room) {
  if (buf == nullptr || room <= 0) return 0;
  const auto* b = static_cast<const uint8_t*>(buf);
  int32_t first = 0;
  if constexpr (sizeof(Unit) == 1) {
    const void* zero = std::memchr(b, 0, size_t(room - 1));
    first = zero != nullptr ? int32_t(static_cast<const uint8_t*>(zero) - b) : room - 1;
  } else {
    while (first < room - 1 && (b[2 * first] | b[2 * first + 1]) != 0) ++first;
  }
  if (first == room - 1) return first;
  const uint8_t* tail = b + size_t(room - 1) * sizeof(Unit);
  const int64_t t = Load<Unit>(tail);
  if (t == 0) return first;
  constexpr int64_t kMax = Unit(~Unit(0));
  const int64_t length = t < kMax ? int64_t(room) - t : int64_t(Load<uint32_t>(tail - 4));
  if (length < first || length > room - 1) return first;
  return int32_t(length);
}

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
