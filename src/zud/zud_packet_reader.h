// TTDSPacketReader: the payloads of one response as one continuous byte
// stream, with typed little-endian reads, peeks and a token-end marker.
//
// Storage: 64 KB chunks, each a 4-byte used count followed by 65,532 payload
// bytes; the stream position of a byte is chunk index * 65,532 + offset.
// Packets are copied once, from the transport straight into the last chunk
// (a payload may start in one chunk and end in the next). Chunk 0 is taken
// by the first packet received, and given back by ReleaseStorage once a
// response is read to its end, so that a reader holds memory only while it
// reads. Chunks the cursor has left are freed (chunk 0 is kept), except
// while a peek may step back;
// the last one freed is kept as the next chunk to fill, so that a long
// response reuses memory already in use instead of new pages for every
// chunk. A hold (Hold) keeps the chunks from a stream position on, so that
// the cursor can be put back there (Rewind) after a read was cut short.
//
// Threads: the receiving side (the caller's thread, or the link's receive
// thread reading ahead) appends outside the reader's Lock and publishes each
// stored piece by updating the chunk count under it; the parsing thread owns
// the cursor and reads counts under Lock (or the published size, which
// mirrors them, without it). Lock order: the receive
// controller's lock before this Lock; NextChunk never holds Lock while it asks
// the controller for more data.
//
// End of data: a read that needs bytes after the last byte of a finished
// response raises "Read past the end of the server response" (after raising
// any failure held by the receive thread); it never waits for packets that
// cannot come.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "rtl/sync.h"
#include "rtl/ustring.h"

namespace jvo {

class TTDSCommandContext;
class TTDSReceiveController;

class TTDSPacketReader {
 public:
  static constexpr int32_t kChunkSize = 65536;
  static constexpr int32_t kChunkPayload = kChunkSize - 4;  // 65,532

  explicit TTDSPacketReader(TTDSCommandContext* Context);
  ~TTDSPacketReader();
  TTDSPacketReader(const TTDSPacketReader&) = delete;
  TTDSPacketReader& operator=(const TTDSPacketReader&) = delete;

  // Reset: drops every chunk but chunk 0, empties it, cursor to 0, TokenEnd
  // -1. Clear: detaches the reader from the receive thread, then Reset.
  void Reset();
  void Clear();
  // ReleaseStorage: when the response arrived whole (no packet cut short)
  // and the cursor has read every byte of it, every chunk is let go of
  // (chunk 0 and the spare too: one to the link's spare, TakeSpareChunk,
  // the rest freed), a hold let go of and the cursor put at 0, as after
  // Reset; the next packet received takes a chunk again (the link's spare
  // first). Otherwise nothing
  // changes. The parsing thread's call, once its reading ended whole (no
  // Rewind follows).
  void ReleaseStorage();
  bool HasUnreadData();

  // ReceivePacket: appends the next packet's payload; the last-packet flag
  // (True at once when the response is already complete). Where the
  // context keeps a packet frame (the raw link, a multiplexed session) a
  // read that fails part-way through a payload (a time limit that ran out)
  // keeps the bytes that came, and the next ReceivePacket goes on with the
  // rest of that packet, so that the stream stays whole.
  bool ReceivePacket();
  // Rewind: the cursor back to Position (not past the cursor), when the
  // bytes from there on are still held; False otherwise (cursor kept).
  bool Rewind(int64_t Position);
  // Hold: the chunks from Position's on are kept when the cursor leaves
  // them, so that Rewind(Position) holds while the cursor stays at or past
  // it (a position ahead of the cursor lets go of the chunks up to its
  // own); -1 holds nothing. Chunks kept for an earlier hold are let go of
  // as the cursor moves on.
  void Hold(int64_t Position) { FHoldAt = Position; }
  // Holding: a hold is set (Reset lets go of it with the bytes).
  bool Holding() const { return FHoldAt >= 0; }
  // InStep: the next ReceivePacket reads at the right byte of the stream
  // whose frame says HeaderGot and PayloadLeft (between packets, within a
  // header, or on with a packet cut short that this reader keeps).
  bool InStep(int32_t HeaderGot, int32_t PayloadLeft) const {
    return PayloadLeft <= 0 || (HeaderGot == 0 && PayloadLeft == FPartLeft);
  }
  // MessageEnded: the last packet received carried the end-of-message
  // status (False from the start of each receive until a packet is in
  // whole, so a response that ended by a failure is not taken for one the
  // server ended).
  bool MessageEnded() const { return FMessageEnded.load(); }
  // Through the link's receive controller, with transport failures routed to
  // the link's OnLinkError.
  void ReceiveNext();
  void ReceiveAll();
  // ReceiveUpTo: ReceiveAll that stops, between packets, once Unread bytes
  // that the cursor has not reached are held; true when the response was
  // received to its end.
  bool ReceiveUpTo(int64_t Unread);
  // ReceiveWithin: ReceiveAll that stops, between packets, once the
  // message came to more than Bound bytes on the wire (WireSize); true
  // when the response was received to its end within it. For answers a
  // real server keeps small: a flood of packets that never end the
  // message, empty ones too, is refused at the bound, memory flat.
  bool ReceiveWithin(int64_t Bound);
  // WireSize: the bytes of the packets received since the last Reset,
  // their headers included (an empty packet counts its 8).
  int64_t WireSize() const { return FWireSize.load(std::memory_order_relaxed); }
  // NextChunk: makes more bytes available at the cursor (waits for them).
  // While ArrivedOnly is set nothing is waited for: a read past the bytes
  // that have arrived raises EAbort (and sets RanOut).
  void NextChunk();
  void SetArrivedOnly(bool Value) {
    FArrivedOnly = Value;
    FRanOut = false;
  }
  bool RanOut() const { return FRanOut; }

  void Skip(int64_t n);
  void ReadBytes(void* Dest, int64_t n);
  uint8_t ReadByte();
  uint16_t ReadWord();
  uint32_t ReadLongWord();
  int64_t ReadInt64();
  float ReadSingle();
  double ReadDouble();
  TBytes ReadBVarBytes();
  TBytes ReadUSVarBytes();
  // ReadString: n 8-bit characters of the process code page, or n UTF-16
  // code units without their trailing zero units; n <= 0 gives "".
  String ReadString(int32_t n, bool Ansi);
  String ReadBVarString(bool Ansi);
  String ReadUSVarString(bool Ansi);
  uint8_t PeekByte();
  // TryTake: the address of the next n bytes when the chunk at the cursor
  // already holds all of them (the cursor moves past them); nullptr
  // otherwise, with the cursor unchanged. The bytes stay valid until the
  // next read.
  const uint8_t* TryTake(int32_t n) {
    if (n < 0 || FChunkUsed - FChunkOffset < n) return nullptr;
    const uint8_t* p = FChunkData + FChunkOffset;
    FChunkOffset += n;
    return p;
  }
  // Available: the address of the bytes at the cursor that the chunk
  // already holds, and their count in n (the cursor stays); Advance moves
  // the cursor past n of them (at most the count Available gave). For a
  // reader of many small values that keeps its place in a register. The
  // bytes stay valid until the next read.
  const uint8_t* Available(int32_t& n) const {
    n = FChunkUsed - FChunkOffset;
    return FChunkData + FChunkOffset;
  }
  void Advance(int32_t n) { FChunkOffset += n; }
  // PeekBytes: n bytes that start k bytes past the cursor; the cursor stays.
  void PeekBytes(void* Dest, int32_t n, int32_t k);

  int64_t GetPosition() const { return int64_t(FChunkIndex) * kChunkPayload + FChunkOffset; }
  int64_t GetReceivedSize();
  void SetTokenEnd(int64_t Position) { FTokenEnd = Position; }
  int64_t GetTokenEnd() const { return FTokenEnd; }
  void SkipToTokenEnd();

  TTDSCommandContext* GetContext() const { return FContext; }

 private:
  struct TCursor {
    uint8_t* Data;
    int32_t Used;
    int32_t Index;
    int32_t Offset;
  };

 public:
  // A look ahead: the cursor (and the token end) saved, the bytes read from
  // here on kept, so that EndLookAhead puts the cursor back where it was
  // and the same bytes are read again.
  struct TLookAhead {
    TCursor Cursor;
    int64_t TokenEnd;
    bool Release;
  };
  TLookAhead BeginLookAhead();
  void EndLookAhead(const TLookAhead& Mark);

  // Number of chunks still held (freed entries below the cursor excluded).
  int32_t HeldChunkCount();

 private:
  static int32_t CountOf(const uint8_t* chunk);
  // TakeChunk: the spare chunk, else the link's, else a new one, empty. ReleaseChunk: the
  // chunk becomes the spare (the spare before it is freed). Either thread.
  uint8_t* TakeChunk();
  void ReleaseChunk(uint8_t* Chunk);
  static void SetCount(uint8_t* chunk, int32_t n);
  TTDSReceiveController* Controller() const;
  // ReceivingController: the controller that hands out the raw link's
  // packets; none on a multiplexed link, whose sessions are each read by
  // their own reader on the caller's thread (the session layer serialises
  // the byte stream).
  TTDSReceiveController* ReceivingController() const;
  // TryAdvance: under Lock, takes newly published bytes of the cursor chunk
  // or steps into the next chunk; True when bytes became available.
  bool TryAdvance();
  [[noreturn]] void RaiseEndOfResponse();
  template <class F>
  void Routed(F&& f);
  TCursor SaveCursor() const { return {FChunkData, FChunkUsed, FChunkIndex, FChunkOffset}; }
  void RestoreCursor(const TCursor& c);

  TTDSCommandContext* FContext;
  std::vector<uint8_t*> FChunks;
  std::atomic<uint8_t*> FSpare{nullptr};
  TCriticalSection FLock;
  uint8_t* FChunkData = nullptr;
  int32_t FChunkUsed = 0;
  int32_t FChunkIndex = 0;
  int32_t FChunkOffset = 0;
  int64_t FTokenEnd = -1;
  bool FReleaseConsumed = true;
  bool FArrivedOnly = false;
  bool FRanOut = false;
  // FHoldAt: see Hold. FKeptFrom: the first chunk past chunk 0 that may
  // still be held below the cursor's.
  int64_t FHoldAt = -1;
  int32_t FKeptFrom = 1;
  // FPartLeft, FPartLast: the payload bytes of a packet whose read failed
  // part-way that are still to come, and its last-packet flag (see
  // ReceivePacket).
  // FPartStored: the bytes of it that came, not counted yet (past the last
  // chunk's count, or in FPartChunk, a chunk of its own not added yet).
  int32_t FPartLeft = 0;
  bool FPartLast = false;
  int32_t FPartStored = 0;
  uint8_t* FPartChunk = nullptr;
  void DropPart();
  // Written by the receiving side (possibly the receive thread), read by the
  // parsing thread.
  std::atomic<bool> FMessageEnded{false};
  // FPublished: the stream position past the last byte published (every
  // chunk but the last is full), stored under Lock wherever a count or the
  // chunk list changes, so that HasUnreadData needs no Lock.
  std::atomic<int64_t> FPublished{0};
  std::atomic<int64_t> FWireSize{0};  // see WireSize; written by the receiving side
  void Publish();
};

}  // namespace jvo
