/*
 * Reads and writes big-endian binary fields over byte arrays. The reader moves a position through
 * bytes it does not own, and its reads test the remaining count with Need before touching the
 * data. The writer appends at FLength into a buffer that Grow extends first, so FLength stays
 * within FCapacity, which equals the buffer's size. Strings and big integers are built from the
 * integer and raw byte calls, and the bit-count classes override just the big integer form.
 */
#include "pki/packet_io.h"

#include <algorithm>
#include <cstring>

namespace jvo {

// ---- reader -------------------------------------------------------------------

TPacketReader::TPacketReader(const TBytes& Data) : FData(Data), FCount(static_cast<int32_t>(std::min<size_t>(Data.size(), INT32_MAX))) {}

TPacketReader::TPacketReader(const TBytes& Data, int32_t Count)
    : FData(Data), FCount(std::clamp<int32_t>(Count, 0, static_cast<int32_t>(std::min<size_t>(Data.size(), INT32_MAX)))) {}

// The remaining count is subtracted rather than n added to the position, and in 64 bits, so a huge
// length cannot wrap past the test. A negative n is refused here too, which covers negative
// lengths passed on by ReadString.
void TPacketReader::Need(int64_t n) const {
  if (n < 0 || n > static_cast<int64_t>(FCount) - FPosition) RaiseScError(seUnexpectedEOP);
}

uint8_t TPacketReader::ReadByte() {
  Need(1);
  return FData[static_cast<size_t>(FPosition++)];
}

uint8_t TPacketReader::PeekByte() const {
  Need(1);
  return FData[static_cast<size_t>(FPosition)];
}

uint16_t TPacketReader::ReadUInt16() {
  Need(2);
  const uint8_t* p = FData.data() + FPosition;
  FPosition += 2;
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t TPacketReader::ReadUInt32() {
  Need(4);
  const uint8_t* p = FData.data() + FPosition;
  FPosition += 4;
  // The casts come before the shifts because a byte promotes to int, where 0x80 << 24 would
  // overflow.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int64_t TPacketReader::ReadInt64() {
  Need(8);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | FData[static_cast<size_t>(FPosition + i)];
  FPosition += 8;
  return static_cast<int64_t>(v);
}

TBytes TPacketReader::ReadBytes(int32_t Count) {
  Need(Count);
  TBytes b(FData.begin() + FPosition, FData.begin() + FPosition + Count);
  FPosition += Count;
  return b;
}

TBytes TPacketReader::ReadString() { return ReadBytes(ReadInt32()); }

int32_t TPacketReader::ReadStringTo(TBytes& Buffer, int32_t Offset, int32_t MaxLength) {
  const int32_t len = ReadInt32();
  if (len < 0 || len > MaxLength) RaiseScError(seUnexpectedEOP);
  Need(len);
  // Offset is tested first so that the size subtraction cannot wrap below zero.
  if (Offset < 0 || static_cast<size_t>(Offset) > Buffer.size() || static_cast<size_t>(len) > Buffer.size() - static_cast<size_t>(Offset))
    RaiseScError(seUnexpectedEOP);
  if (len > 0) std::memcpy(Buffer.data() + Offset, FData.data() + FPosition, static_cast<size_t>(len));
  FPosition += len;
  return len;
}

std::unique_ptr<TBigInteger> TPacketReader::ReadBigInteger() { return std::make_unique<TBigInteger>(ReadString()); }

TBytes TPacketReader::ReadRest() { return ReadBytes(GetRestCount()); }

std::unique_ptr<TBigInteger> TBitCountPacketReader::ReadBigInteger() {
  const int32_t bits = ReadInt32();
  if (bits < 0) RaiseScError(seUnexpectedEOP);
  // Rounds bits up to whole bytes: 1024 gives 128 and 1025 gives 129. The sum is 64-bit because
  // bits + 7 could overflow near INT32_MAX.
  return std::make_unique<TBigInteger>(ReadBytes(static_cast<int32_t>((static_cast<int64_t>(bits) + 7) / 8)));
}

// ---- writer -------------------------------------------------------------------

TPacketWriter::TPacketWriter(int32_t Capacity) : FData(static_cast<size_t>(std::max(Capacity, 0))), FCapacity(std::max(Capacity, 0)) {}

// Requires Offset + Count to lie within Data, written as a subtraction so the sum cannot overflow.
void TPacketWriter::CheckRange(const TBytes& Data, int32_t Offset, int32_t Count) {
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) > Data.size() || static_cast<size_t>(Count) > Data.size() - static_cast<size_t>(Offset))
    RaiseScError(seInvalidInputArgs);
}

// Grow: before a write of n bytes; the buffer grows by the shortfall, but by
// at least the current capacity while that is at most 1023 bytes and by at
// least 1024 bytes above that.
void TPacketWriter::Grow(int64_t n) {
  const int64_t need = static_cast<int64_t>(FLength) + n;
  if (need <= FCapacity) return;
  // Lengths and positions are 32-bit signed, so the buffer must not pass INT32_MAX.
  if (need > INT32_MAX) throw EOutOfMemory("Out of memory");
  int64_t delta = need - FCapacity;
  // A full 100-byte buffer that needs one more byte grows to 200; a full 1024-byte one grows to
  // 2048. From capacity 0 the shortfall alone decides.
  delta = std::max<int64_t>(delta, FCapacity <= 1023 ? FCapacity : 1024);
  const int64_t cap = std::min<int64_t>(static_cast<int64_t>(FCapacity) + delta, INT32_MAX);
  FData.resize(static_cast<size_t>(cap));
  FCapacity = static_cast<int32_t>(cap);
}

void TPacketWriter::WriteByte(uint8_t Value) {
  Grow(1);
  FData[static_cast<size_t>(FLength++)] = Value;
}

void TPacketWriter::WriteUInt16(uint16_t Value) {
  Grow(2);
  FData[static_cast<size_t>(FLength++)] = static_cast<uint8_t>(Value >> 8);
  FData[static_cast<size_t>(FLength++)] = static_cast<uint8_t>(Value);
}

void TPacketWriter::WriteInt32(int32_t Value) {
  Grow(4);
  // The unsigned copy gives negative values their two's complement bytes and keeps the shifts
  // logical.
  const uint32_t v = static_cast<uint32_t>(Value);
  for (int i = 3; i >= 0; --i) FData[static_cast<size_t>(FLength++)] = static_cast<uint8_t>(v >> (8 * i));
}

void TPacketWriter::WriteInt64(int64_t Value) {
  Grow(8);
  const uint64_t v = static_cast<uint64_t>(Value);
  for (int i = 7; i >= 0; --i) FData[static_cast<size_t>(FLength++)] = static_cast<uint8_t>(v >> (8 * i));
}

void TPacketWriter::WriteBytes(const TBytes& Data, int32_t Offset, int32_t Count) {
  CheckRange(Data, Offset, Count);
  Grow(Count);
  if (Count > 0) std::memcpy(FData.data() + FLength, Data.data() + Offset, static_cast<size_t>(Count));
  FLength += Count;
}

void TPacketWriter::WriteString(const TBytes& Data, int32_t Offset, int32_t Count) {
  // Checked before the prefix goes out, so a bad range does not leave a length without its bytes
  // in the buffer.
  CheckRange(Data, Offset, Count);
  WriteInt32(Count);
  WriteBytes(Data, Offset, Count);
}

void TPacketWriter::WriteAsciiString(StringView Text) {
  TBytes b(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) b[i] = Text[i] <= 0xFF ? static_cast<uint8_t>(Text[i]) : static_cast<uint8_t>('?');
  WriteString(b);
}

void TPacketWriter::WriteUtf8String(StringView Text) {
  const std::string u = StringToUtf8(Text);
  WriteString(TBytes(u.begin(), u.end()));
}

// Takes Data as an unsigned magnitude. The single byte 80 is written as 00 00 00 02 00 80, since
// without the 00 it would read as negative; Count 0 gives a zero length, the encoding of zero.
void TPacketWriter::WriteMPInt(const TBytes& Data, int32_t Offset, int32_t Count) {
  CheckRange(Data, Offset, Count);
  if (Count == 0) {
    WriteInt32(0);
    return;
  }
  if (Data[static_cast<size_t>(Offset)] & 0x80) {
    WriteInt32(Count + 1);
    WriteByte(0);
  } else {
    WriteInt32(Count);
  }
  WriteBytes(Data, Offset, Count);
}

void TPacketWriter::WriteBigInteger(const TBigInteger& Value) { WriteMPInt(Value.GetBytes()); }

// The reader works out the byte count as (bits + 7) / 8, so GetBytes must yield exactly that many
// bytes or the fields after it shift.
void TBitCountPacketWriter::WriteBigInteger(const TBigInteger& Value) {
  WriteInt32(Value.BitCount());
  WriteBytes(Value.GetBytes());
}

}  // namespace jvo
