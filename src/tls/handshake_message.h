// THandshakeMessage, TRecordBuffer and TRecordHeader: the byte carriers
// between the TLS channel, the record layer and the handshake.
//
// THandshakeMessage is one handshake message: its type, the 4-byte header
// (type, then the body length as 3 bytes big-endian) and the body, a range
// of a byte array shared with its creator (not copied).
//
// TRecordBuffer holds received record bytes, which the record layer parses
// and decrypts in place: the unprocessed bytes run from FReadPos to
// FWritePos in FData. Its arrays hold decrypted data, so every array it
// lets go of (on growth and on destruction) is overwritten with zeros first.
//
// TRecordHeader writes the 5-byte header of an outgoing record.
//
// Every offset and length is checked; a bad one raises the secure-connection
// error "Invalid input arguments".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "rtl/ustring.h"

namespace jvo {

class THandshakeMessage {
 public:
  // The whole array is the body.
  THandshakeMessage(uint8_t type, std::shared_ptr<const TBytes> data);
  THandshakeMessage(uint8_t type, TBytes body) : THandshakeMessage(type, std::make_shared<const TBytes>(std::move(body))) {}
  // length bytes from offset are the body; the range must lie inside the
  // array and the length must fit in 3 bytes.
  THandshakeMessage(uint8_t type, std::shared_ptr<const TBytes> data, int32_t offset, int32_t length);

  uint8_t Type() const { return FType; }
  const std::array<uint8_t, 4>& Header() const { return FHeader; }
  const TBytes& Data() const { return *FData; }
  int32_t Offset() const { return FOffset; }
  int32_t Length() const { return FLength; }
  std::span<const uint8_t> Body() const { return {FData->data() + FOffset, static_cast<size_t>(FLength)}; }

 private:
  void BuildHeader();

  uint8_t FType;
  std::array<uint8_t, 4> FHeader{};
  std::shared_ptr<const TBytes> FData;
  int32_t FOffset;
  int32_t FLength;
};

class TRecordBuffer {
 public:
  static constexpr int32_t InitialSize = 36864;
  static constexpr int32_t CompactThreshold = 16384;

  TRecordBuffer() : FData(InitialSize) {}
  ~TRecordBuffer();
  TRecordBuffer(const TRecordBuffer&) = delete;
  TRecordBuffer& operator=(const TRecordBuffer&) = delete;

  // EnsureSpace: at least n bytes free after FWritePos; grows FData to
  // FWritePos + n when fewer are free (never shrinks). n below 0, or a size
  // beyond 2^31 - 1, is refused.
  void EnsureSpace(int32_t n);
  // Compact: all processed: both positions 0; else, from FReadPos 16384 on,
  // moves the unprocessed bytes to the start.
  void Compact();
  // WritePseudoHeader: content type, version and payloadLength (0..65535,
  // big-endian) as 5 bytes at FReadPos.
  void WritePseudoHeader(int32_t payloadLength);
  // SetPositions: moves both positions after checking
  // 0 <= readPos <= writePos <= FData.size().
  void SetPositions(int32_t readPos, int32_t writePos);

  uint8_t FContentType = 0;
  uint8_t FVersionMajor = 0;
  uint8_t FVersionMinor = 0;
  TBytes FData;
  // FPlaintext: the payload array when it is not FData (a decompressed
  // payload); empty otherwise.
  TBytes FPlaintext;
  int32_t FReadPos = 0;
  int32_t FWritePos = 0;
  int32_t FRecordLength = 0;
  int32_t FPayloadLength = 0;
};

class TRecordHeader {
 public:
  static constexpr int32_t Size = 5;
  // Write: content type, version and length (0..65535, big-endian) into the
  // first 5 bytes of destination.
  void Write(std::span<uint8_t> destination, int32_t length) const;

  uint8_t FContentType = 0;
  uint8_t FVersionMajor = 0;
  uint8_t FVersionMinor = 0;
  int32_t FLength = 0;
  int32_t FPayloadLength = 0;
};

}  // namespace jvo
