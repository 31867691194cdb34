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
//
// The wire codes of records, handshake messages and alerts are here too,
// named as RFC 5246 and RFC 8446 name them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "rtl/ustring.h"

namespace jvo {

// The content type of a record.
enum class ContentType : uint8_t { kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23 };

// The type of a handshake message. A received one may hold any byte; the
// handshake refuses the types it does not name.
enum class HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kKeyUpdate = 24,
};

enum class AlertLevel : uint8_t { kWarning = 1, kFatal = 2 };

// Alert descriptions of RFC 8446 section 6, with the older ones of RFC 5246
// and RFC 7507.
enum class AlertDescription : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kDecryptionFailed = 21,
  kRecordOverflow = 22,
  kDecompressionFailure = 30,
  kHandshakeFailure = 40,
  kNoCertificate = 41,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kExportRestriction = 60,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kNoRenegotiation = 100,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kCertificateUnobtainable = 111,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kBadCertificateHashValue = 114,
  kUnknownPskIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
};

// TRecordResult: what the record loop found, for the channel. kProcessed:
// application data, handshake messages or an ignored warning; kPending:
// nothing complete yet, or a ChangeCipherSpec; kCloseNotify: the peer
// closed (the records after it stay unread).
enum class TRecordResult : uint8_t { kProcessed = 0, kPending = 2, kCloseNotify = 3 };

class THandshakeMessage {
 public:
  // The whole array is the body.
  THandshakeMessage(HandshakeType type, std::shared_ptr<const TBytes> data);
  THandshakeMessage(HandshakeType type, TBytes body)
      : THandshakeMessage(type, std::make_shared<const TBytes>(std::move(body))) {}
  // length bytes from offset are the body; the range must lie inside the
  // array and the length must fit in 3 bytes.
  THandshakeMessage(HandshakeType type, std::shared_ptr<const TBytes> data, int32_t offset, int32_t length);

  HandshakeType Type() const { return FType; }
  const std::array<uint8_t, 4>& Header() const { return FHeader; }
  const TBytes& Data() const { return *FData; }
  int32_t Offset() const { return FOffset; }
  int32_t Length() const { return FLength; }
  std::span<const uint8_t> Body() const { return {FData->data() + FOffset, static_cast<size_t>(FLength)}; }

 private:
  void BuildHeader();

  HandshakeType FType;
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

  ContentType FContentType{};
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

// FailInvalidMessage: the failure of a TByteReader over a received
// handshake message or record (raises seInvalidMessage).
[[noreturn]] void FailInvalidMessage();

class TRecordHeader {
 public:
  static constexpr int32_t Size = 5;
  // Write: content type, version and length (0..65535, big-endian) into the
  // first 5 bytes of destination.
  void Write(std::span<uint8_t> destination, int32_t length) const;
  // Read: the header at the start of source (fewer than 5 bytes raise
  // seInvalidMessage); FPayloadLength stays 0.
  static TRecordHeader Read(std::span<const uint8_t> source);

  ContentType FContentType{};
  uint8_t FVersionMajor = 0;
  uint8_t FVersionMinor = 0;
  int32_t FLength = 0;
  int32_t FPayloadLength = 0;
};

}  // namespace jvo
