// TRecordLayer: TLS records out of handshake messages and application data,
// and plaintext out of received records, for SSL 3.0 and TLS 1.0 to 1.3
// (stream, CBC and AES-GCM protection; TLS 1.3 hides the content type inside
// the protection).
//
// Outgoing records are protected in memory taken from the output pipe and
// queued there; the channel drains the pipe to its transport. Received
// records are parsed and decrypted in place in the channel's record buffer;
// application data goes to the receive buffer.
//
// Safety of the read side:
// - a record header announcing more than 16384 + 2048 bytes, or 0 bytes, is
//   refused before its fragment is read;
// - a record is decrypted only when keys for the read direction exist;
// - CBC padding and MAC are checked without branches or memory accesses
//   that depend on the padding, and the MAC work is padded to the maximum
//   for the record's length, so that the time does not tell a padding
//   failure from a MAC failure; both are one error, seCorruptMessage;
// - more than 32 records in a row that carry nothing (empty application
//   data, ignored warning alerts, TLS 1.3 key updates) end the connection,
//   as OpenSSL's MAX_EMPTY_RECORDS does, in every version alike; session
//   tickets neither count nor break the row (the session keeps a bounded
//   number of them).
//
// Every failure while records are read (of a record, of the handshake they
// carry) queues one fatal alert named after its cause (AlertForError)
// before the error leaves ProcessRecords; the channel sends it.
//
// Locks: FSendLock makes protecting and queueing one record atomic (the
// handshake holds it while it answers a received record); the channel
// drains the pipe without a lock of this layer.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/hmac.h"
#include "crypto/symmetric_algorithm.h"
#include "rtl/sync.h"
#include "tls/handshake_layer.h"
#include "tls/handshake_message.h"
#include "tls/pipe.h"
#include "tls/receive_buffer.h"

namespace jvo {

class TRecordLayer {
 public:
  static constexpr int32_t MaxPlaintext = 16384;
  static constexpr int32_t MaxFragment = 16384 + 2048;
  // MaxTls13Ciphertext: the longest protected TLS 1.3 record body.
  static constexpr int32_t MaxTls13Ciphertext = 16384 + 256;
  static constexpr int MaxEmptyRecords = 32;

  explicit TRecordLayer(TTlsClientOptions* Options);
  ~TRecordLayer();
  TRecordLayer(const TRecordLayer&) = delete;
  TRecordLayer& operator=(const TRecordLayer&) = delete;

  // InstallWriteKeys / InstallReadKeys: take over the cipher and MAC (the
  // caller's pointers become null), reset the direction's sequence number.
  void InstallWriteKeys(std::unique_ptr<TSymmetricAlgorithm>& Cipher, const TBytes& FixedIV,
                        std::unique_ptr<TKeyedHashAlgorithm>& Mac);
  void InstallReadKeys(std::unique_ptr<TSymmetricAlgorithm>& Cipher, const TBytes& FixedIV,
                       std::unique_ptr<TKeyedHashAlgorithm>& Mac);

  void SendRecord(const uint8_t* Prefix, int32_t PrefixLength, const uint8_t* Data, int32_t Length,
                  ContentType Type);
  void SendHandshakeMessage(const THandshakeMessage& Message);
  // SendApplicationData: queues the data's records; false, and nothing
  // queued, once a close_notify was queued (no data may follow it, RFC
  // 5246 section 7.2.1, RFC 8446 section 6.1: whichever thread sends).
  bool SendApplicationData(const uint8_t* Data, int32_t Length);
  // SendCloseNotify: queues the close_notify alert; data sent after it is
  // refused (SendApplicationData).
  void SendCloseNotify();
  // SendFatalAlert: queues a fatal alert, the first time only (one failure
  // ends the connection with one alert). A failure to queue it is dropped:
  // the error that ends the connection is what the caller must see.
  void SendFatalAlert(AlertDescription Description);
  // ProcessRecords: the record loop; returns what it found (see
  // TRecordResult) and the bytes still missing for the next record.
  TRecordResult ProcessRecords(TRecordBuffer& Records, TReceiveBuffer& Received, int32_t& Missing);

  void StartHandshake() { FHandshakeLayer->StartHandshake(); }
  void Renegotiate() { FHandshakeLayer->Renegotiate(); }
  void Close() { FHandshakeLayer->SendCloseNotify(); }
  bool IsHandshakeActive() const { return FHandshakeLayer->IsHandshakeActive(); }
  THandshakeLayer* HandshakeLayer() const { return FHandshakeLayer.get(); }
  TPipeReader* Reader() const { return FPipe->Reader(); }
  TCriticalSection& SendLock() { return FSendLock; }
  bool HasWriteCipher() const { return FWriteCipher != nullptr; }
  TCipherMode WriteCipherMode() const { return FWriteCipher ? FWriteCipher->Mode() : cmECB; }

 private:
  TRecordResult ReadRecords(TRecordBuffer& Records, TReceiveBuffer& Received, int32_t& Missing);
  void ProtectRecord(const uint8_t* Prefix, int32_t PrefixLength, const uint8_t* Data, int32_t DataLength,
                     ContentType Type, TTlsWireVersion Version);
  // UnprotectRecord: decrypts and checks the record at Records.FReadPos
  // (header included); afterwards FReadPos is the payload's start and
  // FPayloadLength its length.
  void UnprotectRecord(TRecordBuffer& Records, int32_t FragmentLength);
  // ProtectTls13 / UnprotectTls13: the AEAD records of TLS 1.3 (inner
  // content type, per-record nonce from the fixed IV and the sequence).
  void ProtectTls13(const uint8_t* Prefix, int32_t PrefixLength, const uint8_t* Data, int32_t DataLength,
                    ContentType Type, TTlsWireVersion Version, uint8_t* Record);
  void UnprotectTls13(TRecordBuffer& Records, int32_t FragmentLength);
  void CheckCbcRecord(uint8_t* Body, int32_t Length, uint8_t* HeaderAt, uint8_t Type, TTlsWireVersion Version,
                      int32_t& PayloadLength);
  void ComputeMac(TKeyedHashAlgorithm& Mac, uint64_t Sequence, uint8_t Type, TTlsWireVersion Version,
                  const uint8_t* Payload, int32_t Length, uint8_t* Out);
  bool IsSsl3() const { return FHandshakeLayer->GetVersion() == tpSsl30; }

  std::unique_ptr<TPipe> FPipe;
  std::unique_ptr<TSymmetricAlgorithm> FWriteCipher, FReadCipher;
  // The GCM nonces (the fixed IV and, writing, the explicit part).
  TSecureBytes FWriteIV, FReadIV;
  std::unique_ptr<TKeyedHashAlgorithm> FWriteMac, FReadMac;
  // FReadDummy: a digest of the read MAC's kind that absorbs the extra
  // blocks which make the CBC check's time independent of the padding.
  std::unique_ptr<THashAlgorithm> FReadDummy;
  int32_t FReadMacBlock = 64;
  uint64_t FWriteSequence = 0, FReadSequence = 0;
  std::unique_ptr<THandshakeLayer> FHandshakeLayer;
  TCriticalSection FSendLock;
  int FEmptyRecords = 0;
  bool FFatalAlertSent = false;
  bool FCloseQueued = false;  // under FSendLock
};

}  // namespace jvo
