// TTDSByteBuffer, TTDSPacketWriter, TTDS7PacketWriter: the byte image of one
// outgoing message.
//
// A request builder starts every message with ResetPositions and Reserve(8)
// (room for the first packet header), then appends the payload with the typed
// writes below; WriteTdsPackets (zud_link.h) cuts the image into packets in
// place. All multi-byte values are little-endian. Wide strings go out as their
// UTF-16LE code units; 8-bit strings (std::string) go out byte for byte.
//
// Limits are checked before anything is written: a failing write leaves the
// buffer as it was. Errors are plain jvo::Exception with the texts below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

class TBlob;

class TTDSByteBuffer {
 public:
  static constexpr int64_t kInitialCapacity = 4096;
  static constexpr int64_t kKeepCapacity = 32768;

  TTDSByteBuffer();
  virtual ~TTDSByteBuffer();
  TTDSByteBuffer(const TTDSByteBuffer&) = delete;
  TTDSByteBuffer& operator=(const TTDSByteBuffer&) = delete;

  // ResetPositions: both positions 0 and no referred bytes; capacity and
  // content are kept.
  void ResetPositions() {
    ReadPos = 0;
    WritePos = 0;
    FReferred.clear();
    FReferredBytes = 0;
  }
  // Clear: above 32768 bytes of capacity the storage returns to 4096 bytes
  // (content dropped); then both positions 0.
  void Clear();
  // Compact: once ReadPos has reached 32768, moves the unread bytes to the
  // front.
  virtual void Compact();
  // EnsureRoom: n more bytes fit at WritePos.
  void EnsureRoom(int64_t n) {
    if (n < 0 || Capacity - WritePos < n) Grow(WritePos + n);
  }
  // Grow: capacity for need bytes (doubling, or exactly need when doubling
  // is not enough). Above 0x7FFFFFFF: "Size %d exceeds limits".
  void Grow(int64_t need);
  uint8_t* GetBytes() { return Data.get(); }
  const uint8_t* GetBytes() const { return Data.get(); }
  // Wipe: zeroes the written bytes [0, WritePos) (a message that carried a
  // secret, such as the obfuscated password of a login).
  void Wipe();

  // Referred bytes: a long value can be part of the message without being
  // copied into the buffer. The message is then the buffer's bytes with each
  // referred run inserted where it was written (MessageLength bytes in all),
  // and WriteTdsPackets copies it packet by packet (CopyMessage). A referred
  // run must stay unchanged until the message has been sent; the next
  // ResetPositions or Clear forgets it.
  bool HasReferredBytes() const { return !FReferred.empty(); }
  int64_t MessageLength() const { return WritePos + FReferredBytes; }
  size_t ReferredCount() const { return FReferred.size(); }
  // CopyMessage: Count bytes of the message from offset From into Dest
  // (From + Count <= MessageLength).
  void CopyMessage(int64_t From, uint8_t* Dest, int64_t Count) const;
  // RollBack: the message as it was when WritePos was Pos and ReferredCount
  // was Count (a value that failed half-way leaves nothing behind).
  void RollBack(int64_t Pos, size_t Count);

  int64_t ReadPos = 0;
  int64_t WritePos = 0;
  int64_t Capacity = 0;

 protected:
  // TReferredRun: Count bytes at Bytes, inserted before the buffer's byte At.
  struct TReferredRun {
    int64_t At;
    const uint8_t* Bytes;
    int64_t Count;
  };
  // Refer: a run of Count bytes at the write position, not copied.
  void Refer(const void* p, int64_t Count);

  std::unique_ptr<uint8_t[]> Data;
  std::vector<TReferredRun> FReferred;  // in message order
  int64_t FReferredBytes = 0;
};

class TTDSPacketWriter : public TTDSByteBuffer {
 public:
  TTDSPacketWriter() = default;

  // Create: the virtual constructor through which a context makes the writer
  // class it needs.
  virtual std::unique_ptr<TTDSPacketWriter> Create() const { return std::make_unique<TTDSPacketWriter>(); }

  void WriteByte(uint8_t v) { Put(&v, 1); }
  void WriteWord(uint16_t v);
  void WriteLongWord(uint32_t v);
  void WriteInt64(int64_t v);
  void WriteSingle(float v);
  void WriteDouble(double v);
  void WriteBytes(const void* p, int64_t count);
  void WriteBytes(const TBytes& b, int64_t offset, int64_t count);
  void WriteWideChars(StringView s);
  void WriteAnsiChars(const std::string& s) { WriteBytes(s.data(), int64_t(s.size())); }

  // 1-byte length values. A length above 255 raises "B_VARBYTE size %d
  // exceeds max length %d" instead of writing a wrapped length byte; for the
  // wide form the length byte counts bytes (2 per code unit).
  void WriteBVarBytes(const void* p, int64_t length);
  void WriteBVarAnsiString(const std::string& s) { WriteBVarBytes(s.data(), int64_t(s.size())); }
  void WriteBVarWideString(StringView s);
  void WriteBVarBlob(TBlob* blob);

  // 2-byte length values (see the ZUD 7 overrides for the PLP form). The
  // nullable forms write NULL (0xFFFF) for a null pointer or blob only; an
  // empty value is a length of 0.
  virtual void WriteUSVarNullableBytes(const void* p, int64_t length, bool AsPLP = false);
  virtual void WriteUSVarBlob(TBlob* blob, bool AsPLP = false);
  virtual void WriteUSVarBytes(const void* p, int64_t length, bool AsPLP = false);
  void WriteUSVarBytes(const TBytes& b, bool AsPLP = false) { WriteUSVarBytes(b.data(), int64_t(b.size()), AsPLP); }
  void WriteUSVarBytes(const std::string& s, bool AsPLP = false) {
    WriteUSVarBytes(s.data(), int64_t(s.size()), AsPLP);
  }
  virtual void WriteUSVarWideString(StringView s, bool AsPLP = false);

  // 4-byte length values.
  virtual void WriteLongBytes(const void* p, int64_t length);
  void WriteLongBytes(const TBytes& b) { WriteLongBytes(b.data(), int64_t(b.size())); }
  void WriteLongBytes(const std::string& s) { WriteLongBytes(s.data(), int64_t(s.size())); }
  virtual void WriteLongWideString(StringView s);
  void WriteLongNullableBytes(const void* p, int64_t length);
  void WriteLongBlob(TBlob* blob);
  // WriteBlobData: the blob's bytes only.
  void WriteBlobData(TBlob* blob);

  // WriteAt: count bytes at an absolute offset (>= 0), growing the buffer
  // when needed; WritePos is not moved.
  void WriteAt(const void* p, int64_t count, int64_t offset);
  // Reserve: WritePos += n without writing (the first packet header).
  void Reserve(int64_t n) {
    EnsureRoom(n);
    WritePos += n;
  }
  void SkipRead(int64_t n) { ReadPos += n; }

  int32_t NullMarker = 0;

 protected:
  void Put(const void* p, int64_t n);
  // WriteBlobBytes: size bytes of the blob from offset 0.
  void WriteBlobBytes(TBlob* blob, uint32_t size);
  [[noreturn]] static void RaiseSize(const char16_t* kind, int64_t size, int64_t max);
  void WritePLP(const void* p, int64_t length);

 public:
  // kMinReferred: a value shorter than this is copied (a packet or so costs
  // less to copy than to send apart).
  static constexpr int64_t kMinReferred = 65536;
  // WritePLPReferred: the PLP form of a non-null value, as WritePLP, with
  // the value's bytes referred to instead of copied when they are at least
  // kMinReferred (see HasReferredBytes): the caller keeps them unchanged
  // until the message is sent.
  void WritePLPReferred(const void* p, int64_t length);
};

class TTDS7PacketWriter : public TTDSPacketWriter {
 public:
  static constexpr int64_t kMaxBytes = 8000;
  static constexpr int64_t kMaxChars = 4000;

  TTDS7PacketWriter() { NullMarker = -1; }
  std::unique_ptr<TTDSPacketWriter> Create() const override { return std::make_unique<TTDS7PacketWriter>(); }

  using TTDSPacketWriter::WriteUSVarBytes;
  void WriteUSVarNullableBytes(const void* p, int64_t length, bool AsPLP = false) override;
  void WriteUSVarBlob(TBlob* blob, bool AsPLP = false) override;
  void WriteUSVarBytes(const void* p, int64_t length, bool AsPLP = false) override;
  void WriteUSVarWideString(StringView s, bool AsPLP = false) override;
};

}  // namespace jvo
