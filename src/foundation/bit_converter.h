// BitConverter: numbers to byte arrays and back, in the machine's native
// (little-endian) order; nothing swaps bytes. Class functions only.
//
// The To* functions read size bytes at startIndex; staying inside the array
// is the caller's duty (checked only in debug builds). The address forms read
// from any address without alignment.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/debug_check.h"
#include "rtl/ustring.h"

namespace jvo {

class BitConverter {
 public:
  BitConverter() = delete;

  // The argument's type picks the array length: 2, 4 or 8 bytes. A plain int matches no overload
  // exactly and is ambiguous, so callers must convert to the width they want. The uint16_t value
  // 0x1234 comes out as 34 12.
  static TBytes GetBytes(uint16_t value) { return Bytes(&value, sizeof value); }
  static TBytes GetBytes(uint32_t value) { return Bytes(&value, sizeof value); }
  static TBytes GetBytes(int64_t value) { return Bytes(&value, sizeof value); }
  static TBytes GetBytes(double value) { return Bytes(&value, sizeof value); }
  static TBytes GetBytes(float value) { return Bytes(&value, sizeof value); }

  // Reinterprets the bit pattern and does not convert the number: 0x3FF0000000000000 becomes 1.0,
  // not a huge double.
  static double Int64BitsToDouble(int64_t value) { return BitCast<double>(value); }
  static int64_t DoubleToInt64Bits(double value) { return BitCast<int64_t>(value); }

  static double ToDouble(const TBytes& value, int startIndex) { return At<double>(value, startIndex); }
  // A raw address carries no length, so this form has no range check even in debug builds; the
  // TBytes form checks before it reads.
  static double ToDouble(const void* value, int startIndex) { return At<double>(value, startIndex); }
  static float ToSingle(const TBytes& value, int startIndex) { return At<float>(value, startIndex); }
  static int16_t ToInt16(const TBytes& value, int startIndex) { return At<int16_t>(value, startIndex); }
  static uint16_t ToUInt16(const TBytes& value, int startIndex) { return At<uint16_t>(value, startIndex); }
  static uint16_t ToUInt16(const void* value, int startIndex) { return At<uint16_t>(value, startIndex); }
  static int32_t ToInt32(const TBytes& value, int startIndex) { return At<int32_t>(value, startIndex); }
  static int32_t ToInt32(const void* value, int startIndex) { return At<int32_t>(value, startIndex); }
  static uint32_t ToUInt32(const TBytes& value, int startIndex) { return At<uint32_t>(value, startIndex); }
  static int64_t ToInt64(const TBytes& value, int startIndex) { return At<int64_t>(value, startIndex); }
  static int64_t ToInt64(const void* value, int startIndex) { return At<int64_t>(value, startIndex); }

  static constexpr bool IsLittleEndian() { return true; }

 private:
  // n must be the exact size of the object at p, which the GetBytes overloads ensure with sizeof
  // value.
  static TBytes Bytes(const void* p, size_t n) {
    TBytes b(n);
    std::memcpy(b.data(), p, n);
    return b;
  }
  template <class T, class F>
  static T BitCast(F from) {
    static_assert(sizeof(T) == sizeof(F));
    T to;
    // Copying the bytes avoids the undefined behaviour of reading an object through a pointer to
    // an unrelated type. The assertion on equal sizes keeps the copy inside both objects.
    std::memcpy(&to, &from, sizeof to);
    return to;
  }
  template <class T>
  static T At(const TBytes& b, int startIndex) {
    JVO_DEBUG_CHECK(detail::RangeInside(startIndex, sizeof(T), b.size()), u"Common\\Source\\CLRClasses");
    return At<T>(static_cast<const void*>(b.data()), startIndex);
  }
  template <class T>
  static T At(const void* p, int startIndex) {
    T v;
    // startIndex counts bytes, not elements of T, so the second int32_t of a block is at 4. Going
    // through memcpy is what allows an unaligned address, which dereferencing a cast pointer would
    // not.
    std::memcpy(&v, static_cast<const uint8_t*>(p) + startIndex, sizeof v);
    return v;
  }
};

// Stops the build on a big-endian target, where IsLittleEndian would be wrong and the byte order
// of these arrays would change.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the library assumes a little-endian machine");

}  // namespace jvo
