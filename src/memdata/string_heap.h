// TStringHeap: reference-counted buffers for string values that live
// outside the record buffer (ExtString, ExtWideString, ExtVarBytes).
//
// Every buffer is preceded by a 4-byte prefix: a 16-bit size word, then a
// 16-bit reference word (101 = one reference, each further reference adds
// one, 100 = free). A buffer from the general heap has the size word
// kLargeSize and its 32-bit size in the 4 bytes before the prefix. Callers
// hold the address after the prefix; the buffer addresses are 4-byte
// aligned, and callers copy multi-byte values in and out with memcpy.
//
// Requests of up to 2,000 bytes (size class (Size + 3) / 4 of 2 to 500: 8
// bytes at least, room for the free-list link) are carved from 16 KiB pages
// (8 bytes of page link, 16,376 bytes of buffers) and recycled through one
// free list per class; larger requests come from the general heap one by
// one. Clear drops every page at once: the pointers into pages die, and
// large buffers must have been given back with DisposeBuf before
// (FSysGetMem tells whether any were taken).
//
// Text buffers (the values of wide-string fields) hold their text one byte
// per character when every character is below U+0100 and fits a page
// buffer, marked by kNarrowText in the size word; other text as UTF-16.
// A text (also of AllocStr and AllocWideStr) with a zero character of its
// own keeps its length in its buffer's last 4 bytes, marked kWholeLength
// in the size word (kLargeWholeLength in a large buffer's size).
// Both end with a zero of their width. Such a buffer is read only through
// TextLength, WholeTextLength, CopyText and TextOf, never as char16_t*.
//
// Unlocked by default. SetThreadSafety(true) puts NewBuf, DisposeBuf, AddRef
// and Clear under one lock, for a background fetch filling records while the
// owner reads them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "rtl/ustring.h"

namespace jvo {

class TStringHeap {
 public:
  static constexpr int kPageSize = 16384;               // one page from the general heap
  static constexpr int kPageData = 16376;               // usable bytes after the page link
  static constexpr int kPrefixSize = 4;                 // size word (uint16) + reference word (uint16)
  static constexpr int kClassStep = 4;                  // bytes between two size classes
  static constexpr int kMinClass = 2;                   // 8 bytes: a free buffer holds its list link
  static constexpr int kSmallClasses = 500;             // classes 2..500: up to 2,000 bytes
  static constexpr uint16_t kLargeSize = 0xFFFF;        // size word of a buffer from the general heap
  static constexpr uint16_t kNarrowText = 0x8000;      // size-word mark of a one-byte-per-character text
  static constexpr uint16_t kWholeLength = 0x4000;     // size-word mark of a text that keeps its length
  static constexpr int32_t kLargeWholeLength = 0x40000000;  // the same in a large buffer's 32-bit size
  static constexpr uint16_t kRefOne = 101;
  static constexpr uint16_t kRefFree = 100;

  TStringHeap();
  ~TStringHeap();
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;

  // NewBuf: a buffer of at least size bytes with one reference; null when
  // size < 1. Out of memory raises EOutOfMemory. Inline: the common case, a
  // small buffer carved from the current page (no lock on, no free buffer
  // of its class, room left for the smallest buffer after it); the same
  // buffer as NewBufSlow would give.
  void* NewBuf(int32_t size) {
    if (!FThreadSafety && size > (kMinClass - 1) * kClassStep && IsSmallSize(size) && FRoot != nullptr) {
      const int32_t cls = ClassOf(size);
      const int32_t need = cls * kClassStep;
      const int32_t rest = FFree - need - kPrefixSize;
      if (rest >= kSmallestBuf && FSmallTab[cls] == nullptr) {
        FEmpty = false;
        uint8_t* prefix = FRoot + 8 + (kPageData - FFree);
        FFree = rest;
        SetPrefix(prefix, need, kRefOne);
        return prefix + kPrefixSize;
      }
    }
    return NewBufSlow(size);
  }
  // AllocStr: a new buffer holding len characters of str (len -1: up to the
  // terminator) and a zero byte; Trim drops trailing blanks first. Null for
  // a null str. The len characters may include zero ones: the buffer then
  // keeps the whole length (WholeStrLength), as AllocWideStr, AllocText and
  // AllocTextLE do.
  char* AllocStr(const char* str, bool trim = false, int32_t len = -1);
  // AllocCountedStr: the same for len characters (not null) of which the
  // caller knows whether one is zero (hasZero).
  char* AllocCountedStr(const char* str, int32_t len, bool hasZero);
  // AllocWideStr: the same for UTF-16 (2 x len + 2 bytes).
  char16_t* AllocWideStr(const char16_t* str, bool trim = false, int32_t len = -1);
  // AllocText: a text buffer holding len characters of str (len -1: up to
  // the terminator), narrow when every character allows. Null for a null
  // str.
  void* AllocText(const char16_t* str, int32_t len = -1);
  // AllocTextLE: the same from count characters of little-endian UTF-16
  // bytes (any alignment), as they come from the wire.
  void* AllocTextLE(const uint8_t* bytes, int32_t count);
  // TextLength: characters of a text buffer before its terminator, at most
  // maxLen (-1: no bound). CopyText: count characters of it as UTF-16 to
  // dest (any alignment), no terminator. TextOf: the text, at most maxLen
  // characters; empty for null.
  static bool IsNarrowText(const void* buf);
  static int32_t TextLength(const void* buf, int32_t maxLen = -1);
  static void CopyText(const void* buf, void* dest, int32_t count);
  static String TextOf(const void* buf, int32_t maxLen = -1);
  // WholeTextLength / WholeStrLength: the characters of a text buffer / the
  // bytes of an AllocStr buffer, zero characters of the value's own
  // included (the Alloc functions keep the length of a counted value that
  // has one, marked kWholeLength, in the buffer's last 4 bytes).
  static int32_t WholeTextLength(const void* buf);
  static int32_t WholeStrLength(const char* buf);
  char* ReAllocStr(char* str, bool trim);
  char16_t* ReAllocWideStr(char16_t* str, bool trim);
  // DisposeBuf: drops one reference; the last one frees the buffer (back to
  // its class list, or to the general heap for a large one). Null does
  // nothing. A reference word below 101 fails with "DisposeBuf failed".
  void DisposeBuf(void* buf);
  // AddRef: one more reference; null does nothing; a word below 101 fails
  // with "AddRefStr failed"; a word that would overflow 16 bits raises
  // ERangeError instead of wrapping.
  void AddRef(void* buf);
  // Clear: frees every page and empties the free lists; nothing when empty.
  void Clear();
  void SetThreadSafety(bool value);

  static bool IsSmallSize(int32_t size) { return (size + kClassStep - 1) / kClassStep <= kSmallClasses; }
  // Prefix accessors of a buffer handed out by a heap.
  static int32_t BufSize(const void* buf);
  static uint16_t BufRefWord(const void* buf);

  bool Empty() const { return FEmpty; }
  bool SysGetMem() const { return FSysGetMem; }
  bool ThreadSafety() const { return FThreadSafety; }

  // Fields as the record store reads them.
  void* FSmallTab[kSmallClasses + 1] = {};  // indexes below kMinClass unused
  int32_t FFree = kPageData;
  uint8_t* FRoot = nullptr;
  bool FEmpty = true;
  bool FSysGetMem = false;
  bool FThreadSafety = false;

 private:
  class Guard;
  // kSmallestBuf: the room of the smallest page buffer with its prefix.
  static constexpr int32_t kSmallestBuf = kMinClass * kClassStep + kPrefixSize;
  // ClassOf: the size class of a buffer of Size bytes (kMinClass at least).
  static int32_t ClassOf(int64_t size) {
    const auto cls = static_cast<int32_t>((size + kClassStep - 1) / kClassStep);
    return cls < kMinClass ? kMinClass : cls;
  }
  // SetPrefix: the prefix of a page buffer (size up to kSmallClasses steps).
  static void SetPrefix(uint8_t* prefix, int32_t size, uint16_t ref) {
    const auto word = static_cast<uint16_t>(size);
    std::memcpy(prefix, &word, 2);
    std::memcpy(prefix + 2, &ref, 2);
  }
  void* NewBufSlow(int32_t size);
  // NewTextBuf: NewBuf(size) for a text of length units; keepLength: 4
  // bytes more, holding the length, and the buffer marked.
  void* NewTextBuf(int32_t size, int32_t length, bool keepLength);
  static bool KeepsLength(const void* buf);
  // KeptLength: the length a marked buffer of Unit-byte characters keeps
  // (-1 when it does not fit the buffer).
  static int32_t KeptLength(const void* buf, int32_t unit);
  void* NewBufLocked(int32_t size);
  void NewPage();
  // ListFree: buf onto the free list of its class.
  void ListFree(int32_t cls, void* buf);
  // The classes whose free lists were used since the last Clear: the part
  // of FSmallTab that Clear empties (none when FListedLow > FListedHigh).
  int32_t FListedLow = kSmallClasses + 1;
  int32_t FListedHigh = 0;
  std::unique_ptr<std::recursive_mutex> FThreadSafetyCS;
};

}  // namespace jvo
