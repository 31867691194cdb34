// Marshal: unmanaged memory blocks and reads and writes of values at an
// address plus a byte offset, in native (little-endian) order and without
// alignment. Class functions only.
//
// Nothing here checks an address or offset against the block it points
// into: staying inside is the caller's duty.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/debug_check.h"
#include "rtl/ustring.h"

namespace jvo {

class Marshal {
 public:
  Marshal() = delete;

  // AllocHGlobal: a new block of cb bytes, not cleared; EOutOfMemory when the
  // heap refuses. ReallocHGlobal: the block resized (it may move; contents up
  // to the smaller size stay). FreeHGlobal: returns the block (null: nothing).
  static void* AllocHGlobal(size_t cb);
  static void* ReallocHGlobal(void* pv, size_t cb);
  static void FreeHGlobal(void* hglobal);
  static void FreeCoTaskMem(void*) {}

  static uint8_t ReadByte(const void* ptr, int ofs = 0) { return Read<uint8_t>(ptr, ofs); }
  static int16_t ReadInt16(const void* ptr, int ofs = 0) { return Read<int16_t>(ptr, ofs); }
  static int32_t ReadInt32(const void* ptr, int ofs = 0) { return Read<int32_t>(ptr, ofs); }
  static int64_t ReadInt64(const void* ptr, int ofs = 0) { return Read<int64_t>(ptr, ofs); }
  static intptr_t ReadNativeInt(const void* ptr, int ofs = 0) { return Read<intptr_t>(ptr, ofs); }
  static void* ReadIntPtr(const void* ptr, int ofs = 0) { return Read<void*>(ptr, ofs); }

  static void WriteByte(void* ptr, uint8_t val) { Write(ptr, 0, val); }
  static void WriteByte(void* ptr, int ofs, uint8_t val) { Write(ptr, ofs, val); }
  static void WriteInt16(void* ptr, int16_t val) { Write(ptr, 0, val); }
  static void WriteInt16(void* ptr, int ofs, int16_t val) { Write(ptr, ofs, val); }
  static void WriteInt32(void* ptr, int32_t val) { Write(ptr, 0, val); }
  static void WriteInt32(void* ptr, int ofs, int32_t val) { Write(ptr, ofs, val); }
  static void WriteInt64(void* ptr, int64_t val) { Write(ptr, 0, val); }
  static void WriteInt64(void* ptr, int ofs, int64_t val) { Write(ptr, ofs, val); }
  // WriteInt64 of a double stores its 8 bytes.
  static void WriteInt64(void* ptr, int ofs, double val) { Write(ptr, ofs, val); }
  static void WriteNativeInt(void* ptr, int ofs, intptr_t val) { Write(ptr, ofs, val); }
  static void WriteIntPtr(void* ptr, int ofs, void* val) { Write(ptr, ofs, val); }

  // PtrToStringAnsi: the zero-terminated text at ptr when len is negative,
  // else exactly len bytes (zero bytes included). Null ptr: empty.
  static UTF8String PtrToStringAnsi(const void* ptr, int len = -1);
  // PtrToStringUni: the same over UTF-16 units.
  static String PtrToStringUni(const void* ptr, int len = -1);

  // StringToHGlobalAnsi / StringToHGlobalUni: the address of the string's
  // own zero-terminated characters (a valid empty text for an empty string).
  // Nothing is copied: the address lives as long as s is alive and not
  // changed, and must not be freed.
  static const void* StringToHGlobalAnsi(const UTF8String& s) { return s.c_str(); }
  static const void* StringToHGlobalUni(const String& s) { return s.c_str(); }

  // Copy: length bytes from source[startIndex] to destination, or from source
  // to destination[startIndex]; nothing when length <= 0. The array side is
  // checked in debug builds.
  static void Copy(const TBytes& source, int startIndex, void* destination, int length);
  static void Copy(const void* source, TBytes& destination, int startIndex, int length);

 private:
  template <class T>
  static T Read(const void* ptr, int ofs) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(ptr) + ofs, sizeof v);
    return v;
  }
  template <class T>
  static void Write(void* ptr, int ofs, T v) {
    std::memcpy(static_cast<uint8_t*>(ptr) + ofs, &v, sizeof v);
  }
};

}  // namespace jvo
