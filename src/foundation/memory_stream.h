// MemoryStream: a growable byte stream over one buffer (not a TStream).
//
// The buffer's length is the capacity; Length() bytes of it are the stream.
// Position() may stand anywhere from 0 up (Write past the end grows the
// stream; setting Position beyond Length grows Length first).
//
// Differences from an unchecked buffer, for safety: the array forms of Read
// and Write check Offset and Count against the array (ERangeError, nothing
// moves), and ReadByte at or beyond Length raises ERangeError instead of
// reading outside the buffer. Negative lengths and positions raise
// ERangeError.
#pragma once

#include <cstdint>

#include "rtl/ustring.h"

namespace jvo {

class MemoryStream {
 public:
  explicit MemoryStream(int Capacity);
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  // Write: nothing when Position is negative or Count < 1; else Count bytes
  // at Position (Length grows to Position + Count when that is larger) and
  // Position advances.
  void Write(const TBytes& Buffer, int Offset, int Count);
  void Write(const void* Buffer, int Offset, int Count);
  void WriteByte(uint8_t Value);
  // Read: min(Count, Length - Position) bytes to Buffer + Offset; returns
  // how many (0 when none is left or Count < 1).
  int Read(TBytes& Buffer, int Offset, int Count);
  int Read(void* Buffer, int Offset, int Count);
  uint8_t ReadByte();
  // Seek: Origin 0 from the start, 1 from Position, 2 back from the end
  // (Length - Offset); other origins keep Position; the result is clamped
  // to 0 .. Length and returned.
  int Seek(int Offset, uint16_t Origin);

  int Length() const { return FLength; }
  // SetLength: grows the capacity to max(Value, capacity * 3 / 2) when it is
  // below Value; Position is not touched.
  void SetLength(int Value);
  int Position() const { return FPosition; }
  void SetPosition(int Value);

  // GetBuffer: the internal buffer (null while the capacity is 0); valid
  // until the next growth.
  uint8_t* GetBuffer() { return FData.empty() ? nullptr : FData.data(); }
  // ToArray: the first Position bytes.
  TBytes ToArray() const;
  void Close();

 private:
  void Reserve(int needed);
  TBytes FData;
  int FPosition = 0;
  int FLength = 0;
};

}  // namespace jvo
