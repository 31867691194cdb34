/*
 * Turns outgoing messages into TLS records and incoming records back into messages, from SSL 3 to
 * TLS 1.3. Sending goes through SendRecord, which splits the data under FSendLock and has
 * ProtectRecord build each record in the pipe's memory. Receiving goes from ProcessRecords through
 * ReadRecords, which has UnprotectRecord decrypt in place and hands the payload to the receive
 * buffer or the handshake layer. The handshake layer supplies the version and state that select
 * the record format, and until keys are installed records travel in the clear. Each direction has
 * its own sequence number, which restarts with new keys.
 */
#include "tls/record_layer.h"

#include <algorithm>
#include <cstring>

#include "crypto/ct_utils.h"
#include "crypto/random.h"
#include "pki/algorithm_support.h"
#include "tls/alert_for_error.h"

namespace jvo {

namespace {

// Writes the number as 8 bytes, most significant first, the form that the MAC header, the
// additional data and the TLS 1.3 nonce need.
void PutSequence(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Masks of all ones (true) or zero (false), computed without branches.
inline uint32_t MaskLess(uint32_t a, uint32_t b) { return 0u - ((a - b) >> 31); }  // a < b, both < 2^31
inline uint32_t MaskLessEq(uint32_t a, uint32_t b) { return ~MaskLess(b, a); }
inline uint32_t MaskEq(uint32_t a, uint32_t b) {
  // A nonzero x has its top bit set either in itself or in its negation. For equal inputs x is 0,
  // the shifted bit is 0, the xor makes it 1, and 0 - 1 gives all ones.
  const uint32_t x = a ^ b;
  return 0u - (((x | (0u - x)) >> 31) ^ 1u);
}

// The hash of a MAC by its digest size (MD5, SHA-1, SHA-256, SHA-384).
TScHashAlgorithm HashBySize(int32_t Size) {
  switch (Size) {
    case 16: return haMD5;
    case 20: return haSHA1;
    case 32: return haSHA2_256;
    default: return haSHA2_384;
  }
}

// IsRecordContentType: one of the four content types a record may carry
// (RFC 8446 5.1; TLS 1.3 hides the real one inside application_data).
bool IsRecordContentType(ContentType Type) {
  return Type == ContentType::kChangeCipherSpec || Type == ContentType::kAlert || Type == ContentType::kHandshake ||
         Type == ContentType::kApplicationData;
}

}  // namespace

TRecordLayer::TRecordLayer(TTlsClientOptions* Options) {
  TPipeOptions po;
  po.PauseWriterThreshold = 0;  // the writer never waits: the channel drains after each step
  FPipe = std::make_unique<TPipe>(po);
  // The handshake layer is handed this object while it is still being constructed, so it comes
  // after the pipe it may send through.
  FHandshakeLayer = std::make_unique<TClientHandshakeLayer>(this, Options);
}

TRecordLayer::~TRecordLayer() {
  // Released first, while the pipe and the other members it can reach through its pointer to this
  // object still exist.
  FHandshakeLayer.reset();
}

void TRecordLayer::InstallWriteKeys(std::unique_ptr<TSymmetricAlgorithm>& Cipher, const TBytes& FixedIV,
                                    std::unique_ptr<TKeyedHashAlgorithm>& Mac) {
  if (!Cipher) RaiseScError(seInvalidInputArgs);
  // The sequence number counts records under one set of keys, so it starts again at zero with each
  // new set. The cipher and MAC are moved out of the caller's pointers, which are left null.
  FWriteSequence = 0;
  FWriteCipher = std::move(Cipher);
  FWriteIV = {};  // the old block is wiped as it goes
  if (FWriteCipher->Mode() == cmGCM) {
    if (FixedIV.size() < 4 || FixedIV.size() > 12) RaiseScError(seInvalidInputArgs);
    FWriteIV.assign(12, 0);
    std::copy(FixedIV.begin(), FixedIV.end(), FWriteIV.begin());
    // With a 4-byte fixed part, the other 8 bytes start at a random value and ProtectRecord counts
    // them up from there, sending them in each record. A full 12-byte IV, as TLS 1.3 uses, is kept
    // as given.
    if (FixedIV.size() < 12)
      SystemRandomBytes(FWriteIV.data() + FixedIV.size(), 12 - FixedIV.size());
  }
  FWriteMac = std::move(Mac);
}

void TRecordLayer::InstallReadKeys(std::unique_ptr<TSymmetricAlgorithm>& Cipher, const TBytes& FixedIV,
                                   std::unique_ptr<TKeyedHashAlgorithm>& Mac) {
  if (!Cipher) RaiseScError(seInvalidInputArgs);
  FReadSequence = 0;
  FReadCipher = std::move(Cipher);
  FReadIV = {};
  if (FReadCipher->Mode() == cmGCM) {
    if (FixedIV.size() < 4 || FixedIV.size() > 12) RaiseScError(seInvalidInputArgs);
    // The bytes after the fixed part stay zero here: before TLS 1.3, UnprotectRecord fills bytes 4
    // to 11 from each record.
    FReadIV.assign(12, 0);
    std::copy(FixedIV.begin(), FixedIV.end(), FReadIV.begin());
  }
  FReadMac = std::move(Mac);
  FReadDummy.reset();
  if (FReadMac) {
    // A plain hash of the same kind as the MAC, used by CheckCbcRecord only to spend time. The
    // block size it needs is 128 bytes for SHA-384 and 64 for the other three.
    const TScHashAlgorithm h = HashBySize(FReadMac->HashSize());
    FReadDummy = TAlgorithmSupport::CreateHash(h);
    FReadMacBlock = h == haSHA2_384 ? 128 : 64;
  }
}

void TRecordLayer::ComputeMac(TKeyedHashAlgorithm& Mac, uint64_t Sequence, uint8_t Type, TTlsWireVersion Version,
                              const uint8_t* Payload, int32_t Length, uint8_t* Out) {
  uint8_t head[13];
  PutSequence(head, Sequence);
  int32_t n;
  // SSL 3 leaves the version out of the MAC header, giving 8 + 1 + 2 = 11 bytes. TLS adds its two
  // version bytes and has 13. CheckCbcRecord relies on these same two lengths.
  if (IsSsl3()) {
    head[8] = Type;
    head[9] = static_cast<uint8_t>(Length >> 8);
    head[10] = static_cast<uint8_t>(Length);
    n = 11;
  } else {
    head[8] = Type;
    head[9] = Version.Major;
    head[10] = Version.Minor;
    head[11] = static_cast<uint8_t>(Length >> 8);
    head[12] = static_cast<uint8_t>(Length);
    n = 13;
  }
  Mac.Initialize();
  Mac.TransformBlock(head, n);
  Mac.TransformFinalBlock(Payload, Length);
  const TBytes& digest = Mac.Hash();
  // Copies the whole digest, so Out needs room for HashSize bytes; the receiving callers pass
  // 64-byte arrays.
  std::memcpy(Out, digest.data(), digest.size());
  Mac.Initialize();
}

void TRecordLayer::SendRecord(const uint8_t* Prefix, int32_t PrefixLength, const uint8_t* Data, int32_t Length,
                              ContentType Type) {
  if (PrefixLength < 0 || Length < 0 || PrefixLength > MaxPlaintext) RaiseScError(seInvalidInputArgs);
  TCriticalSectionLock lock(FSendLock);
  const TTlsWireVersion version = FHandshakeLayer->GetWireVersion();
  int32_t done = 0;
  bool first = true;
  // Runs at least once, so a message with an empty body still sends its prefix. The prefix takes
  // room from the first record only: with a limit of 16384, a 4-byte prefix and 20000 data bytes
  // go out as 16380 and then 3620 data bytes.
  do {
    const int32_t prefix = first ? PrefixLength : 0;
    const int32_t n = std::min(Length - done, MaxPlaintext - prefix);
    ProtectRecord(first ? Prefix : nullptr, prefix, Data + done, n, Type, version);
    done += n;
    first = false;
  } while (done < Length);
}

void TRecordLayer::SendHandshakeMessage(const THandshakeMessage& Message) {
  // The 4-byte message header goes as the prefix, so header and body share the first record
  // without being joined in a buffer first.
  SendRecord(Message.Header().data(), 4, Message.Data().data() + Message.Offset(), Message.Length(),
             ContentType::kHandshake);
}

bool TRecordLayer::SendApplicationData(const uint8_t* Data, int32_t Length) {
  // Held across both the test and the send, so a close_notify from another thread cannot slip in
  // between. SendRecord takes the same lock again, so the lock must allow re-entry.
  TCriticalSectionLock lock(FSendLock);
  if (FCloseQueued) return false;
  SendRecord(nullptr, 0, Data, Length, ContentType::kApplicationData);
  return true;
}

void TRecordLayer::SendCloseNotify() {
  static const uint8_t kCloseNotify[2] = {static_cast<uint8_t>(AlertLevel::kWarning),
                                         static_cast<uint8_t>(AlertDescription::kCloseNotify)};
  TCriticalSectionLock lock(FSendLock);
  SendRecord(nullptr, 0, kCloseNotify, 2, ContentType::kAlert);
  // Set under the lock once the alert is queued. From then on SendApplicationData returns false,
  // so no application data follows the close_notify.
  FCloseQueued = true;
}

void TRecordLayer::SendFatalAlert(AlertDescription Description) {
  if (FFatalAlertSent) return;
  // Set before the attempt, so only the first fatal alert is tried, even if sending it fails. Code
  // that sends a specific alert and then raises relies on this: ProcessRecords may pick another
  // alert for the same error, and that one is dropped.
  FFatalAlertSent = true;
  const uint8_t alert[2] = {static_cast<uint8_t>(AlertLevel::kFatal), static_cast<uint8_t>(Description)};
  try {
    SendRecord(nullptr, 0, alert, 2, ContentType::kAlert);
  } catch (const Exception&) {
    // Dropped: see the header.
  }
}

void TRecordLayer::ProtectRecord(const uint8_t* Prefix, int32_t PrefixLength, const uint8_t* Data,
                                 int32_t DataLength, ContentType Type, TTlsWireVersion Version) {
  const int32_t plain = PrefixLength + DataLength;
  TPipeWriter* writer = FPipe->Writer();
  // The extra 2048 bytes leave room for the header, explicit IV, MAC, padding and tag, because the
  // record is assembled and encrypted directly in this memory.
  const TMemoryView view = writer->GetMemory(plain + 2048);
  if (view.Count < plain + 2048) RaiseScError(seErrorHandshakeProcedure);
  uint8_t* rec = view.Ptr();
  uint8_t* body = rec + 5;
  int32_t recordLength;
  const bool tls13 = FHandshakeLayer->GetVersion() == tpTls13;
  // TLS 1.3 sends its compatibility ChangeCipherSpec in the clear.
  if (!FWriteCipher || (tls13 && Type == ContentType::kChangeCipherSpec && FHandshakeLayer->IsHandshakeActive())) {
    if (PrefixLength) std::memcpy(body, Prefix, static_cast<size_t>(PrefixLength));
    if (DataLength) std::memcpy(body + PrefixLength, Data, static_cast<size_t>(DataLength));
    recordLength = plain;
  } else {
    const TCipherMode mode = FWriteCipher->Mode();
    const int32_t bs = FWriteCipher->BlockSize();
    int32_t explicitLength = 0;
    uint8_t nonce[12];
    if (tls13) {
      if (mode != cmGCM) RaiseScError(seInvalidCipherAlgorithm);
      // Returns straight after, because ProtectTls13 writes the header, advances the pipe and
      // counts the sequence itself.
      ProtectTls13(Prefix, PrefixLength, Data, DataLength, Type, Version, rec);
      return;
    }
    // In these versions each CBC record begins with a fresh random IV of one block, sent
    // unencrypted ahead of the payload. For older ones no IV is set here.
    if (mode == cmCBC && TTlsProtocolVersions::VersionCode(Version) >= 32) {
      SystemRandomBytes(body, static_cast<size_t>(bs));
      FWriteCipher->SetIV(body, bs);
      explicitLength = bs;
    } else if (mode == cmGCM) {
      std::memcpy(body, FWriteIV.data() + 4, 8);
      std::memcpy(nonce, FWriteIV.data(), 12);
      // Adds one to the last 8 bytes as a big-endian counter, carrying leftwards: 00 FF becomes 01
      // 00. It stops at byte 4, so the fixed part never changes. The record's own nonce was copied
      // out beforehand, and reusing a nonce under one key would break GCM.
      for (int i = 11; i >= 4; --i)
        if (++FWriteIV[static_cast<size_t>(i)] != 0) break;
      explicitLength = 8;
    }
    uint8_t* pt = body + explicitLength;
    if (PrefixLength) std::memcpy(pt, Prefix, static_cast<size_t>(PrefixLength));
    if (DataLength) std::memcpy(pt + PrefixLength, Data, static_cast<size_t>(DataLength));
    int32_t length = plain;
    if (FWriteMac) {
      // The MAC covers the plaintext and is placed right behind it, before padding, so both get
      // encrypted. It therefore has to be computed before the padding and EncodeBuffer steps.
      ComputeMac(*FWriteMac, FWriteSequence, static_cast<uint8_t>(Type), Version, pt, plain, pt + plain);
      length += FWriteMac->HashSize();
    }
    if (mode == cmCBC) {
      // The padding and its length byte fill the last block. With 16-byte blocks, 20 payload bytes
      // and a 20-byte MAC, length is 40 and pad is 7, for 48 bytes in total. At length 47, pad is
      // 0 and only the length byte is added.
      const int32_t pad = (bs - (length + 1) % bs) % bs;
      // SSL 3 gives meaning only to the last byte, so the rest may be random. TLS requires every
      // padding byte to hold the pad value, and the receiver checks it.
      if (IsSsl3()) {
        SystemRandomBytes(pt + length, static_cast<size_t>(pad));
        pt[length + pad] = static_cast<uint8_t>(pad);
      } else {
        std::memset(pt + length, pad, static_cast<size_t>(pad + 1));
      }
      length += pad + 1;
    }
    if (mode == cmGCM) {
      // The additional data is authenticated but not sent. Its length field is that of the
      // plaintext, without the explicit nonce and the tag, and the receiver must rebuild the same
      // 13 bytes.
      TBytes aad(13);
      PutSequence(aad.data(), FWriteSequence);
      aad[8] = static_cast<uint8_t>(Type);
      aad[9] = Version.Major;
      aad[10] = Version.Minor;
      aad[11] = static_cast<uint8_t>(plain >> 8);
      aad[12] = static_cast<uint8_t>(plain);
      FWriteCipher->SetIV(nonce, 12);
      FWriteCipher->SetAAD(std::move(aad));
      FWriteCipher->EncodeBuffer(pt, pt, length);
      const TBytes tag = FWriteCipher->GetTag();
      std::memcpy(pt + length, tag.data(), tag.size());
      length += static_cast<int32_t>(tag.size());
    } else {
      FWriteCipher->EncodeBuffer(pt, pt, length);
    }
    recordLength = length + explicitLength;
    // Counts protected records only; a record sent in the clear leaves the number alone.
    ++FWriteSequence;
  }
  rec[0] = static_cast<uint8_t>(Type);
  rec[1] = Version.Major;
  rec[2] = Version.Minor;
  rec[3] = static_cast<uint8_t>(recordLength >> 8);
  rec[4] = static_cast<uint8_t>(recordLength);
  // The pipe's reader gets the record only now, when header and body are complete.
  writer->Advance(recordLength + 5);
  const TFlushResult r = writer->Flush();
  if (r.IsCanceled || r.IsCompleted) RaiseScError(seErrorHandshakeProcedure);
}

void TRecordLayer::ProtectTls13(const uint8_t* Prefix, int32_t PrefixLength, const uint8_t* Data, int32_t DataLength,
                                ContentType Type, TTlsWireVersion Version, uint8_t* Record) {
  // RFC 8446 section 5.2: the inner plaintext is the payload and its real
  // content type (no padding); the record says application data.
  const int32_t plain = PrefixLength + DataLength;
  uint8_t* pt = Record + 5;
  if (PrefixLength) std::memcpy(pt, Prefix, static_cast<size_t>(PrefixLength));
  if (DataLength) std::memcpy(pt + PrefixLength, Data, static_cast<size_t>(DataLength));
  pt[plain] = static_cast<uint8_t>(Type);
  const int32_t length = plain + 1;
  // The tag adds 16 bytes. A payload of 100 bytes gives an inner length of 101 and a record length
  // of 117, so 122 bytes go into the pipe.
  const int32_t recordLength = length + 16;
  uint8_t nonce[12];
  std::memcpy(nonce, FWriteIV.data(), 12);
  uint8_t sequence[8];
  PutSequence(sequence, FWriteSequence);
  // The nonce is the fixed IV with the sequence number xored into its last 8 bytes, so it differs
  // for each record and need not be sent. Sequence 0 uses the IV as it is; sequence 1 flips the
  // lowest bit of the last byte.
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= sequence[i];
  Record[0] = static_cast<uint8_t>(ContentType::kApplicationData);
  Record[1] = Version.Major;
  Record[2] = Version.Minor;
  Record[3] = static_cast<uint8_t>(recordLength >> 8);
  Record[4] = static_cast<uint8_t>(recordLength);
  FWriteCipher->SetIV(nonce, 12);
  // The five header bytes are the additional data, so they must be final, including the length
  // with the tag, before encryption starts.
  FWriteCipher->SetAAD(TBytes(Record, Record + 5));
  FWriteCipher->EncodeBuffer(pt, pt, length);
  const TBytes tag = FWriteCipher->GetTag();
  std::memcpy(pt + length, tag.data(), tag.size());
  ++FWriteSequence;
  TPipeWriter* writer = FPipe->Writer();
  writer->Advance(recordLength + 5);
  const TFlushResult r = writer->Flush();
  if (r.IsCanceled || r.IsCompleted) RaiseScError(seErrorHandshakeProcedure);
}

void TRecordLayer::UnprotectTls13(TRecordBuffer& Records, int32_t FragmentLength) {
  uint8_t* rec = Records.FData.data() + Records.FReadPos;
  // Every protected TLS 1.3 record says application data outside.
  if (rec[0] != static_cast<uint8_t>(ContentType::kApplicationData)) RaiseScError(seUnexpectedPacketType);
  if (FReadCipher->Mode() != cmGCM) RaiseScError(seInvalidCipherAlgorithm);
  // The smallest valid record is one content type byte and the 16-byte tag.
  if (FragmentLength < 17) RaiseScError(seInvalidMessageLength);
  // RFC 8446 5.2: "The length MUST NOT exceed 2^14 + 256 bytes. An endpoint
  // that receives a record that exceeds this length MUST terminate the
  // connection with a "record_overflow" alert."
  if (FragmentLength > MaxTls13Ciphertext) {
    SendFatalAlert(AlertDescription::kRecordOverflow);
    RaiseScError(seInvalidMessageLength);
  }
  uint8_t* body = rec + 5;
  const int32_t length = FragmentLength - 16;
  uint8_t nonce[12];
  std::memcpy(nonce, FReadIV.data(), 12);
  uint8_t sequence[8];
  PutSequence(sequence, FReadSequence);
  // Builds the nonce the same way as ProtectTls13, so both ends must agree on the number of
  // records since the keys were installed.
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= sequence[i];
  FReadCipher->SetIV(nonce, 12);
  FReadCipher->SetAAD(TBytes(rec, rec + 5));
  FReadCipher->SetReceivedTag(TBytes(body + length, body + FragmentLength), 0, 16);
  // An EScError keeps its own code. Any other exception from decryption, such as a failed tag
  // check, is turned into seCorruptMessage.
  try {
    FReadCipher->DecodeBuffer(body, body, length);
  } catch (const EScError&) {
    throw;
  } catch (const Exception&) {
    RaiseScError(seCorruptMessage);
  }
  // RFC 8446 5.4: "the full encoded TLSInnerPlaintext MUST NOT exceed
  // 2^14 + 1 octets": the limit holds before the padding is stripped.
  if (length > MaxPlaintext + 1) {
    SendFatalAlert(AlertDescription::kRecordOverflow);
    RaiseScError(seInvalidMessageLength);
  }
  // Padding is a run of zero bytes after the content type, so the last nonzero byte is the type.
  // For 48 69 17 00 00, n stops at 3: the type is 0x17 and the payload is the first two bytes. A
  // record of zeros alone has no type and is refused.
  int32_t n = length;
  while (n > 0 && body[n - 1] == 0) --n;
  if (n == 0) RaiseScError(seCorruptMessage);
  const ContentType type = static_cast<ContentType>(body[n - 1]);
  // Only handshake, alert and application data travel protected.
  if (type != ContentType::kHandshake && type != ContentType::kAlert && type != ContentType::kApplicationData)
    RaiseScError(seUnexpectedPacketType);
  Records.FContentType = type;
  // The read position now points at the payload instead of the header. ReadRecords has already
  // worked out where the record ends.
  Records.FReadPos = static_cast<int32_t>(body - Records.FData.data());
  Records.FPayloadLength = n - 1;
  Records.FRecordLength = FragmentLength;
  ++FReadSequence;
}

// Checks padding and MAC of a decrypted CBC record without letting timing or memory access show
// which of them failed or how long the padding is. Results are gathered as masks in good, and the
// single branch on it comes at the end. Length must be greater than the MAC size, or the
// subtractions below would wrap.
void TRecordLayer::CheckCbcRecord(uint8_t* Body, int32_t Length, uint8_t*, uint8_t Type, TTlsWireVersion Version,
                                  int32_t& PayloadLength) {
  const int32_t macSize = FReadMac->HashSize();
  const uint32_t L = static_cast<uint32_t>(Length);
  const uint32_t M = static_cast<uint32_t>(macSize);
  const uint32_t pad = Body[L - 1];
  // The padding, its length byte and the MAC must fit in the record. A failure only clears the
  // mask, and the work goes on as for a good record.
  uint32_t good = MaskLessEq(pad + 1 + M, L);
  if (IsSsl3()) {
    good &= MaskLess(pad, static_cast<uint32_t>(FReadCipher->BlockSize()));
  } else {
    // The number of passes depends on the record length, which is public, and not on pad. Bytes
    // beyond the claimed padding are read too, but the mask ignores them.
    const uint32_t toCheck = std::min<uint32_t>(L - 1, 255);
    for (uint32_t i = 0; i < toCheck; ++i) {
      const uint32_t b = Body[L - 2 - i];
      good &= ~(MaskLess(i, pad) & ~MaskEq(b, pad));
    }
  }
  // Bad padding is treated as a single byte, so a MAC is still computed over a payload that lies
  // within the record. With L 64, M 20 and a valid pad of 7, padTotal is 8 and payload is 36.
  const uint32_t padTotal = (good & (pad + 1)) | (~good & 1u);
  const uint32_t payload = L - M - padTotal;
  uint8_t computed[64];
  ComputeMac(*FReadMac, FReadSequence, Type, Version, Body, static_cast<int32_t>(payload), computed);
  // As many digest blocks again as the longest payload this record could
  // hold would have needed.
  const uint32_t B = static_cast<uint32_t>(FReadMacBlock);
  const uint32_t lengthField = B == 128 ? 16 : 8;
  const uint32_t head = IsSsl3() ? 11 : 13;
  auto blocks = [&](uint32_t n) { return (head + n + 1 + lengthField + B - 1) / B; };
  // Evens out the hashing time. For 64-byte blocks, a 13-byte head, L 320, M 20 and pad 255, the
  // payload is 44 bytes and needs 2 blocks, while the longest possible one, 299 bytes, needs 6.
  // Four filler blocks make up the difference.
  const uint32_t extra = blocks(L - M - 1) - blocks(payload);
  uint8_t filler[128] = {};
  for (uint32_t i = 0; i < extra; ++i) FReadDummy->TransformBlock(filler, static_cast<int32_t>(B));
  // Throws the filler hash away; its value is never used.
  FReadDummy->Initialize();
  // The received MAC, read without an access that depends on where it
  // starts: one pass over every byte it could cover puts each of its bytes
  // at its place modulo M, then a rotation by the start's place modulo M,
  // through every candidate, lines it up.
  uint8_t rotated[64] = {};
  const uint32_t lastStart = L - M - 1;
  // Padding with its length byte takes at most 256 bytes, so the MAC cannot start earlier than
  // this. The scan range therefore depends only on public lengths.
  const uint32_t firstStart = lastStart > 256 ? lastStart - 256 : 0;
  const uint32_t macEnd = payload + M;
  uint32_t place = 0;
  uint32_t rotation = 0;
  for (uint32_t s = firstStart; s < lastStart + M; ++s) {
    const uint32_t inMac = ~MaskLess(s, payload) & MaskLess(s, macEnd);
    // Records the place at which the MAC's first byte falls. With firstStart 0, payload 36 and M
    // 20, rotation becomes 16.
    rotation |= place & MaskEq(s, payload);
    rotated[place] |= static_cast<uint8_t>(Body[s] & inMac);
    ++place;
    // Wraps place to 0 when it reaches M, without a division or a branch.
    place &= ~MaskEq(place, M);
  }
  uint8_t received[64] = {};
  for (uint32_t j = 0; j < M; ++j) {
    // Undoes the rotation. With rotation 16 and M 20, byte 0 comes from place 16 and byte 4 from
    // 20 - 20 = 0.
    uint32_t from = rotation + j;
    from -= M & ~MaskLess(from, M);
    uint8_t b = 0;
    // Reads every place and keeps only the one wanted, since indexing with from directly would
    // reveal the secret offset through the cache.
    for (uint32_t k = 0; k < M; ++k) b |= static_cast<uint8_t>(rotated[k] & MaskEq(k, from));
    received[j] = b;
  }
  // Joined with the padding result, so wrong padding and a wrong MAC raise the same error at the
  // same point.
  good &= 0u - static_cast<uint32_t>(ConstantTimeEqual(computed, received, M));
  SecureZero(computed, sizeof(computed));
  if (!good) RaiseScError(seCorruptMessage);
  PayloadLength = static_cast<int32_t>(payload);
}

void TRecordLayer::UnprotectRecord(TRecordBuffer& Records, int32_t FragmentLength) {
  uint8_t* rec = Records.FData.data() + Records.FReadPos;
  const TRecordHeader header = TRecordHeader::Read({rec, static_cast<size_t>(TRecordHeader::Size)});
  const ContentType type = header.FContentType;
  const TTlsWireVersion version{header.FVersionMajor, header.FVersionMinor};
  Records.FContentType = type;
  Records.FVersionMajor = version.Major;
  Records.FVersionMinor = version.Minor;
  uint8_t* body = rec + TRecordHeader::Size;
  int32_t L = FragmentLength;
  const bool tls13 = FHandshakeLayer->GetVersion() == tpTls13;
  if (!FReadCipher || (tls13 && type == ContentType::kChangeCipherSpec && FHandshakeLayer->IsHandshakeActive())) {
    // An unprotected record is only stripped of its header, and the sequence number stays as it
    // is.
    Records.FReadPos += TRecordHeader::Size;
    Records.FPayloadLength = L;
    Records.FRecordLength = L;
    return;
  }
  if (tls13) {
    UnprotectTls13(Records, L);
    return;
  }
  const int32_t macSize = FReadMac ? FReadMac->HashSize() : 0;
  if (FReadMac && L <= macSize) RaiseScError(seInvalidMessageLength);
  int32_t payload = 0;
  switch (FReadCipher->Mode()) {
    case cmCBC: {
      const int32_t bs = FReadCipher->BlockSize();
      if (L % bs != 0) RaiseScError(seInvalidMessageLength);
      if (TTlsProtocolVersions::VersionCode(version) >= 32 && !IsSsl3()) {
        // There must be at least the IV block and one block of data.
        if (L < 2 * bs) RaiseScError(seInvalidMessageLength);
        FReadCipher->SetIV(body, bs);
        body += bs;
        L -= bs;
      }
      // Tested again because the IV block has been taken off L. CheckCbcRecord depends on at least
      // one byte beyond the MAC.
      if (L <= macSize) RaiseScError(seInvalidMessageLength);
      FReadCipher->DecodeBuffer(body, body, L);
      CheckCbcRecord(body, L, rec, static_cast<uint8_t>(type), version, payload);
      break;
    }
    case cmGCM: {
      if (L < 8 + 16) RaiseScError(seInvalidMessageLength);
      // The record's first 8 bytes complete the nonce behind the 4 fixed bytes.
      std::memcpy(FReadIV.data() + 4, body, 8);
      body += 8;
      // Of 124 record bytes, 8 are the explicit nonce and 16 the tag, leaving 100. This length
      // also goes into the additional data, matching what ProtectRecord put there.
      payload = L - 8 - 16;
      TBytes aad(13);
      PutSequence(aad.data(), FReadSequence);
      aad[8] = static_cast<uint8_t>(type);
      aad[9] = version.Major;
      aad[10] = version.Minor;
      aad[11] = static_cast<uint8_t>(payload >> 8);
      aad[12] = static_cast<uint8_t>(payload);
      FReadCipher->SetIV(FReadIV.data(), 12);
      FReadCipher->SetAAD(std::move(aad));
      const TBytes tag(body + payload, body + payload + 16);
      FReadCipher->SetReceivedTag(tag, 0, 16);
      try {
        FReadCipher->DecodeBuffer(body, body, payload);
      } catch (const EScError&) {
        throw;
      } catch (const Exception&) {
        RaiseScError(seCorruptMessage);
      }
      break;
    }
    default: {  // the stream cipher
      FReadCipher->DecodeBuffer(body, body, L);
      payload = L - macSize;
      uint8_t computed[64];
      ComputeMac(*FReadMac, FReadSequence, static_cast<uint8_t>(type), version, body, payload, computed);
      // There is no padding here, so the MAC's position is public and only the comparison has to
      // take constant time.
      const bool ok = ConstantTimeEqual(computed, body + payload, static_cast<size_t>(macSize));
      SecureZero(computed, sizeof(computed));
      if (!ok) RaiseScError(seCorruptMessage);
      break;
    }
  }
  Records.FReadPos = static_cast<int32_t>(body - Records.FData.data());
  Records.FPayloadLength = payload;
  Records.FRecordLength = L;
  // Reached only when the record passed its checks, since the failures above raise first.
  ++FReadSequence;
}

TRecordResult TRecordLayer::ProcessRecords(TRecordBuffer& Records, TReceiveBuffer& Received, int32_t& Missing) {
  try {
    return ReadRecords(Records, Received, Missing);
  } catch (const Exception& E) {
    AlertDescription alert;
    // Tells the peer why the connection ends, where the error has a matching alert, and then lets
    // the exception go on to the caller.
    if (AlertForError(E, alert)) SendFatalAlert(alert);
    throw;
  }
}

TRecordResult TRecordLayer::ReadRecords(TRecordBuffer& Records, TReceiveBuffer& Received, int32_t& Missing) {
  TRecordResult result = TRecordResult::kPending;
  Missing = 0;
  for (;;) {
    const int32_t unread = Records.FWritePos - Records.FReadPos;
    if (unread < TRecordHeader::Size) {
      // Missing tells the caller how many more bytes are needed for the next step. With a 5-byte
      // header, 3 unread bytes give 2. It is 0 when the data ended exactly between two records.
      Missing = unread == 0 ? 0 : TRecordHeader::Size - unread;
      break;
    }
    const TRecordHeader header =
        TRecordHeader::Read({Records.FData.data() + Records.FReadPos, static_cast<size_t>(unread)});
    // Judged on the header alone, before its length is waited for: bytes
    // that are no TLS record (a server that speaks something else, or
    // garbage) end the connection at once, and say so.
    if (!IsRecordContentType(header.FContentType) || header.FVersionMajor != 3)
      throw EScError::CreateFmt(u"The server sent bytes that are not a TLS record (content type %d, version %d.%d)",
                                seUnknownMessageType, static_cast<int>(header.FContentType),
                                static_cast<int>(header.FVersionMajor), static_cast<int>(header.FVersionMinor));
    const int32_t length = header.FLength;
    // Tested before waiting for the body, so an oversized length never makes the caller collect
    // that much data.
    if (length > MaxFragment) {
      SendFatalAlert(AlertDescription::kRecordOverflow);
      RaiseScError(seInvalidMessageLength);
    }
    if (length == 0) RaiseScError(seInvalidMessageLength);
    if (unread < length + TRecordHeader::Size) {
      // With a length of 100 and 60 unread bytes, header included, 45 are still missing. Nothing
      // has been decrypted yet, so the record can be taken up again from its header.
      Missing = length + TRecordHeader::Size - unread;
      break;
    }
    // Must be computed before UnprotectRecord, which moves FReadPos to the payload.
    const int32_t recordEnd = Records.FReadPos + TRecordHeader::Size + length;
    UnprotectRecord(Records, length);
    if (Records.FPayloadLength > MaxPlaintext) {
      SendFatalAlert(AlertDescription::kRecordOverflow);
      RaiseScError(seInvalidMessageLength);
    }
    const uint8_t* payload = Records.FData.data() + Records.FReadPos;
    const int32_t n = Records.FPayloadLength;
    bool empty = false, neutral = false;
    switch (Records.FContentType) {
      case ContentType::kApplicationData:
        if (FHandshakeLayer->IsHandshakeActive()) RaiseScError(seErrorHandshakeProcedure);
        // Write copies the bytes, so the record buffer can be reused afterwards.
        if (n > 0) Received.Write(payload, 0, n);
        empty = n == 0;
        result = TRecordResult::kProcessed;
        break;
      case ContentType::kChangeCipherSpec:
        result = FHandshakeLayer->HandleChangeCipherSpec(payload, n);
        break;
      case ContentType::kHandshake: {
        // After a TLS 1.3 handshake, handshake records (key updates, a
        // message in pieces) carry nothing for the caller either. The one
        // that ends the handshake is no such record, and a session ticket
        // is none either: the tickets kept are bounded, and OpenSSL reads
        // any number of them.
        const bool after = !FHandshakeLayer->IsHandshakeActive();
        // Comparing the ticket count before and after the call shows whether this record completed
        // a session ticket.
        const uint64_t tickets = FHandshakeLayer->SessionParameters().FTicketsReceived;
        result = FHandshakeLayer->ProcessHandshakeRecord(payload, n);
        const bool ticket = FHandshakeLayer->SessionParameters().FTicketsReceived != tickets;
        empty = FHandshakeLayer->GetVersion() == tpTls13 && after && !ticket;
        neutral = ticket;
        break;
      }
      case ContentType::kAlert:
        result = FHandshakeLayer->HandleAlert(payload, n);
        // An alert that does not end the connection carries no data, so it counts towards the
        // limit below.
        empty = result == TRecordResult::kProcessed;
        break;
      default:
        RaiseScError(seUnknownMessageType);
    }
    if (empty) {
      // The counter is a member, so a run of empty records is counted across calls. It bounds the
      // work a peer can cause without delivering anything.
      if (++FEmptyRecords > MaxEmptyRecords) {
        SendFatalAlert(AlertDescription::kUnexpectedMessage);
        throw EScError::CreateFmt(u"More than %d records in a row carried no data", seInvalidMessage, MaxEmptyRecords);
      }
    } else if (!neutral) {
      FEmptyRecords = 0;
    }
    // Skips whatever follows the payload, such as MAC, padding or tag.
    Records.FReadPos = recordEnd;
    // Records behind a close_notify are not processed.
    if (result == TRecordResult::kCloseNotify) break;
  }
  Records.Compact();
  // The result is that of the last record handled, or kPending if no complete record was there.
  return result;
}

}  // namespace jvo
