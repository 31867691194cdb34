// TByteReader: a bounds-checked reader over bytes from outside (a peer's
// message): a span with a position, where every read first checks that the
// bytes are there. A read that would pass the end calls the reader's Fail,
// the caller's protocol error, which must throw; nothing is read then.
//
// Numbers are big-endian unless the name says LE. A length-prefixed part
// (Prefixed8/16/24) comes out as a reader of its own over just that part,
// so a length inside it can never reach past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

class TByteReader {
 public:
  // TFail: raises the caller's error for input that is cut short or too
  // long; it must not return.
  using TFail = void (*)();

  TByteReader(std::span<const uint8_t> Data, TFail Fail) : FData(Data), FFail(Fail) {}

  size_t Position() const { return FPos; }
  size_t Remaining() const { return FData.size() - FPos; }
  bool Empty() const { return FPos == FData.size(); }

  uint8_t U8() { return Take(1)[0]; }
  uint16_t U16() {
    const auto b = Take(2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  }
  uint32_t U24() {
    const auto b = Take(3);
    return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
  }
  uint32_t U32() {
    const auto b = Take(4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  }
  uint16_t U16LE() {
    const auto b = Take(2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  uint32_t U32LE() {
    const auto b = Take(4);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  }
  // Bytes: the next Count bytes (a view into the data).
  std::span<const uint8_t> Bytes(size_t Count) { return Take(Count); }
  TBytes Copy(size_t Count) {
    const auto b = Take(Count);
    return TBytes(b.begin(), b.end());
  }
  void Skip(size_t Count) { Take(Count); }
  // Sub: a reader over the next Count bytes, which this one passes.
  TByteReader Sub(size_t Count) { return TByteReader(Take(Count), FFail); }
  TByteReader Prefixed8() { return Sub(U8()); }
  TByteReader Prefixed16() { return Sub(U16()); }
  TByteReader Prefixed24() { return Sub(U24()); }
  // Rest: every byte left.
  std::span<const uint8_t> Rest() { return Take(Remaining()); }
  // ExpectEnd: fails when bytes are left over.
  void ExpectEnd() const {
    if (!Empty()) Fail();
  }
  // At: a reader over the same data from Offset on (for formats that point
  // at their parts by offset); fails when Offset is past the end.
  TByteReader At(size_t Offset) const {
    if (Offset > FData.size()) Fail();
    return TByteReader(FData.subspan(Offset), FFail);
  }

 private:
  std::span<const uint8_t> Take(size_t Count) {
    if (Count > Remaining()) Fail();
    const auto b = FData.subspan(FPos, Count);
    FPos += Count;
    return b;
  }
  [[noreturn]] void Fail() const {
    FFail();
    // A failure handler that returned is a programming error.
    throw ERangeError(u"Read past the end of the received data");
  }

  std::span<const uint8_t> FData;
  size_t FPos = 0;
  TFail FFail;
};

}  // namespace jvo
