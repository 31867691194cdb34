/*
 * Frames outgoing handshake messages and records and keeps the bookkeeping of the receive buffer.
 * A handshake message checks its range in the constructor and then computes its header, which
 * stays fixed from then on. In the record buffer, EnsureSpace makes room after the write position,
 * SetPositions moves both positions, and Compact reclaims the consumed front. Arguments are
 * checked before any field or byte they affect is written.
 */
#include "tls/handshake_message.h"

#include <cstring>
#include <limits>

#include "crypto/ct_utils.h"
#include "foundation/byte_reader.h"
#include "pki/sc_error.h"

namespace jvo {

namespace {
[[noreturn]] void InvalidArgs() { RaiseScError(seInvalidInputArgs); }
constexpr int32_t MaxHandshakeBody = 0xFFFFFF;
}  // namespace

THandshakeMessage::THandshakeMessage(HandshakeType type, std::shared_ptr<const TBytes> data)
    : FType(type), FData(std::move(data)), FOffset(0), FLength(0) {
  if (!FData) InvalidArgs();
  // The size is tested before the narrowing below, so FLength cannot wrap. An empty array passes
  // and gives a body of 0 bytes.
  if (FData->size() > static_cast<size_t>(MaxHandshakeBody)) InvalidArgs();
  FLength = static_cast<int32_t>(FData->size());
  BuildHeader();
}

THandshakeMessage::THandshakeMessage(HandshakeType type, std::shared_ptr<const TBytes> data, int32_t offset,
                                     int32_t length)
    : FType(type), FData(std::move(data)), FOffset(offset), FLength(length) {
  if (!FData || offset < 0 || length < 0 || length > MaxHandshakeBody) InvalidArgs();
  // The sum is taken in 64 bits: offset 2147483647 with length 1 would overflow 32 bits.
  if (static_cast<int64_t>(offset) + length > static_cast<int64_t>(FData->size())) InvalidArgs();
  BuildHeader();
}

// Reads FType and FLength, so both constructors call it last. A body of 0x012345 bytes gives 01 23
// 45 after the type.
void THandshakeMessage::BuildHeader() {
  FHeader[0] = static_cast<uint8_t>(FType);
  FHeader[1] = static_cast<uint8_t>(FLength >> 16);
  FHeader[2] = static_cast<uint8_t>(FLength >> 8);
  FHeader[3] = static_cast<uint8_t>(FLength);
}

TRecordBuffer::~TRecordBuffer() {
  SecureZero(FData);
  SecureZero(FPlaintext);
}

void TRecordBuffer::EnsureSpace(int32_t n) {
  if (n < 0) InvalidArgs();
  const int64_t needed = static_cast<int64_t>(FWritePos) + n;
  if (needed > std::numeric_limits<int32_t>::max()) InvalidArgs();
  if (needed <= static_cast<int64_t>(FData.size())) return;
  // A new array rather than a resize: the old one is wiped before it goes.
  TBytes grown(static_cast<size_t>(needed));
  // The whole old array is copied, consumed bytes included, so FReadPos and FWritePos stay valid.
  // With FWritePos 36864 and n 1000 the new array has 37864 bytes.
  std::memcpy(grown.data(), FData.data(), FData.size());
  SecureZero(FData);
  FData.swap(grown);
}

void TRecordBuffer::Compact() {
  if (FReadPos < 0 || FReadPos > FWritePos || static_cast<size_t>(FWritePos) > FData.size()) InvalidArgs();
  if (FReadPos == FWritePos) {
    FReadPos = FWritePos = 0;
  } else if (FReadPos >= CompactThreshold) {
    const int32_t left = FWritePos - FReadPos;
    // The two ranges can overlap, hence memmove. Positions 20000 and 25000 become 0 and 5000.
    std::memmove(FData.data(), FData.data() + FReadPos, static_cast<size_t>(left));
    FWritePos = left;
    FReadPos = 0;
  }
}

void TRecordBuffer::WritePseudoHeader(int32_t payloadLength) {
  if (payloadLength < 0 || payloadLength > 0xFFFF) InvalidArgs();
  if (FReadPos < 0 || static_cast<int64_t>(FReadPos) + 5 > static_cast<int64_t>(FData.size())) InvalidArgs();
  uint8_t* p = FData.data() + FReadPos;
  p[0] = static_cast<uint8_t>(FContentType);
  p[1] = FVersionMajor;
  p[2] = FVersionMinor;
  p[3] = static_cast<uint8_t>(payloadLength >> 8);
  p[4] = static_cast<uint8_t>(payloadLength);
}

void TRecordBuffer::SetPositions(int32_t readPos, int32_t writePos) {
  if (readPos < 0 || readPos > writePos || static_cast<size_t>(writePos) > FData.size()) InvalidArgs();
  FReadPos = readPos;
  FWritePos = writePos;
}

// The length written is the argument; FLength is not consulted.
void TRecordHeader::Write(std::span<uint8_t> destination, int32_t length) const {
  if (destination.size() < static_cast<size_t>(Size) || length < 0 || length > 0xFFFF) InvalidArgs();
  destination[0] = static_cast<uint8_t>(FContentType);
  destination[1] = FVersionMajor;
  destination[2] = FVersionMinor;
  destination[3] = static_cast<uint8_t>(length >> 8);
  destination[4] = static_cast<uint8_t>(length);
}

// No value is judged here: a content type byte without a name in the enum is stored as it came.
TRecordHeader TRecordHeader::Read(std::span<const uint8_t> source) {
  TByteReader r(source, &FailInvalidMessage);
  TRecordHeader header;
  header.FContentType = static_cast<ContentType>(r.U8());
  header.FVersionMajor = r.U8();
  header.FVersionMinor = r.U8();
  header.FLength = r.U16();
  return header;
}

void FailInvalidMessage() { RaiseScError(seInvalidMessage); }

}  // namespace jvo
