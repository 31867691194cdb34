// TPacketReader / TPacketWriter: big-endian fields with 32-bit length
// prefixes, the SSH wire encoding of RFC 4251 (uint32, string, mpint,
// boolean, byte), over byte arrays. TBitCountPacketReader/Writer read and
// write big integers as a 32-bit bit count followed by the magnitude (the
// older SSH key layout).
//
// Reader: a read that needs more bytes than remain raises seUnexpectedEOP
// before the position moves (a length prefix already read stays consumed).
// The reader keeps a reference to the bytes it was given; they must outlive
// it. Neither class locks.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/bigint.h"
#include "pki/sc_error.h"
#include "rtl/classinfo.h"

namespace jvo {

class TPacketReader : public TObject {
  JVO_CLASS(TPacketReader, TObject)
 public:
  explicit TPacketReader(const TBytes& Data);
  // Count: the first count bytes only (clamped to the array).
  TPacketReader(const TBytes& Data, int32_t Count);

  virtual void Reset() { FPosition = 0; }
  uint8_t ReadByte();
  uint8_t PeekByte() const;
  bool ReadBoolean() { return ReadByte() != 0; }
  uint16_t ReadUInt16();
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }
  uint32_t ReadUInt32();
  int64_t ReadInt64();
  TBytes ReadBytes(int32_t Count);
  // ReadString: a signed 32-bit length, then that many bytes.
  TBytes ReadString();
  // ReadStringTo: the length, then the bytes copied to Buffer[Offset..];
  // a length above MaxLength, negative, beyond the data or beyond the buffer
  // raises seUnexpectedEOP. Returns the length.
  int32_t ReadStringTo(TBytes& Buffer, int32_t Offset, int32_t MaxLength);
  virtual std::unique_ptr<TBigInteger> ReadBigInteger();
  TBytes ReadRest();
  int32_t GetRestCount() const { return FCount - FPosition; }
  int32_t Position() const { return FPosition; }

 protected:
  void Need(int64_t n) const;

  const TBytes& FData;
  int32_t FPosition = 0;
  int32_t FCount;
};

class TPacketWriter : public TObject {
  JVO_CLASS(TPacketWriter, TObject)
 public:
  TPacketWriter() : TPacketWriter(1024) {}
  explicit TPacketWriter(int32_t Capacity);

  void Reset() { FLength = 0; }
  TBytes ToBytes() const { return TBytes(FData.begin(), FData.begin() + FLength); }
  int32_t Length() const { return FLength; }
  int32_t Capacity() const { return FCapacity; }

  void WriteByte(uint8_t Value);
  void WriteBoolean(bool Value) { WriteByte(Value ? 1 : 0); }
  void WriteUInt16(uint16_t Value);
  void WriteInt32(int32_t Value);
  void WriteInt64(int64_t Value);
  void WriteBytes(const TBytes& Data) { WriteBytes(Data, 0, static_cast<int32_t>(Data.size())); }
  void WriteBytes(const TBytes& Data, int32_t Offset, int32_t Count);
  void WriteString(const TBytes& Data) { WriteString(Data, 0, static_cast<int32_t>(Data.size())); }
  void WriteString(const TBytes& Data, int32_t Offset, int32_t Count);
  // WriteAsciiString: the character count, then one byte per character
  // ('?' for characters above 0xFF).
  void WriteAsciiString(StringView Text);
  void WriteUtf8String(StringView Text);
  // WriteMPInt: an SSH mpint; a 00 byte goes in front of a first byte with
  // its top bit set. Leading zero bytes are not stripped.
  void WriteMPInt(const TBytes& Data) { WriteMPInt(Data, 0, static_cast<int32_t>(Data.size())); }
  void WriteMPInt(const TBytes& Data, int32_t Offset, int32_t Count);
  virtual void WriteBigInteger(const TBigInteger& Value);

 protected:
  void Grow(int64_t n);
  static void CheckRange(const TBytes& Data, int32_t Offset, int32_t Count);

  TBytes FData;
  int32_t FLength = 0;
  int32_t FCapacity;
};

class TBitCountPacketReader : public TPacketReader {
  JVO_CLASS(TBitCountPacketReader, TPacketReader)
 public:
  using TPacketReader::TPacketReader;
  std::unique_ptr<TBigInteger> ReadBigInteger() override;
};

class TBitCountPacketWriter : public TPacketWriter {
  JVO_CLASS(TBitCountPacketWriter, TPacketWriter)
 public:
  using TPacketWriter::TPacketWriter;
  void WriteBigInteger(const TBigInteger& Value) override;
};

}  // namespace jvo
