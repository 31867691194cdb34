#include "zud/zud_packet_reader.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/encoding.h"
#include "foundation/socket_exception.h"
#include "zud/zud_command_context.h"
#include "zud/zud_link.h"
#include "zud/zud_receive_controller.h"

namespace jvo {

namespace {

uint8_t* NewChunk() {
  uint8_t* c = new uint8_t[TTDSPacketReader::kChunkSize];
  std::memset(c, 0, 4);
  return c;
}

// The cursor's bytes while no chunk is held (nothing is read from them: the
// used count is 0).
uint8_t kNoBytes[1] = {0};

}  // namespace

uint8_t* TTDSPacketReader::TakeChunk() {
  uint8_t* c = FSpare.exchange(nullptr);
  if (c == nullptr) {
    TTDSConnection* link = FContext != nullptr ? FContext->GetLink() : nullptr;
    if (link != nullptr) c = link->TakeSpareChunk();
  }
  if (c == nullptr) return NewChunk();
  SetCount(c, 0);
  return c;
}

void TTDSPacketReader::ReleaseChunk(uint8_t* Chunk) { delete[] FSpare.exchange(Chunk); }

TTDSPacketReader::TTDSPacketReader(TTDSCommandContext* Context) : FContext(Context) {
  // Chunk 0 is taken by the first packet received.
  FChunks.push_back(nullptr);
  FChunkData = kNoBytes;
}

TTDSPacketReader::~TTDSPacketReader() {
  // The receive thread must not keep a reader that is going away.
  if (TTDSReceiveController* c = Controller()) c->Forget(this);
  Reset();
  delete[] FChunks[0];
  delete[] FSpare.exchange(nullptr);
}

int32_t TTDSPacketReader::CountOf(const uint8_t* chunk) {
  if (chunk == nullptr) return 0;  // chunk 0 not taken yet
  int32_t n;
  std::memcpy(&n, chunk, 4);
  return n;
}

void TTDSPacketReader::ReleaseStorage() {
  if (FPartLeft > 0 || FPartChunk != nullptr || !FContext->GetResponseComplete() || HasUnreadData()) return;
  TCriticalSectionLock guard(FLock);
  FHoldAt = -1;
  // One chunk goes to the link, for the next reader that receives.
  TTDSConnection* link = FContext->GetLink();
  for (uint8_t* c : FChunks)
    if (c != nullptr && (link == nullptr || !link->GiveSpareChunk(c))) delete[] c;
  FChunks.assign(1, nullptr);
  uint8_t* spare = FSpare.exchange(nullptr);
  if (spare != nullptr && (link == nullptr || !link->GiveSpareChunk(spare))) delete[] spare;
  FTokenEnd = -1;
  FChunkIndex = 0;
  FChunkData = kNoBytes;
  FChunkOffset = 0;
  FChunkUsed = 0;
  FKeptFrom = 1;
  FPublished.store(0, std::memory_order_release);
}

void TTDSPacketReader::SetCount(uint8_t* chunk, int32_t n) { std::memcpy(chunk, &n, 4); }

void TTDSPacketReader::Publish() {
  FPublished.store(int64_t(FChunks.size() - 1) * kChunkPayload + CountOf(FChunks.back()), std::memory_order_release);
}

TTDSReceiveController* TTDSPacketReader::Controller() const {
  TTDSConnection* link = FContext ? FContext->GetLink() : nullptr;
  return link ? link->GetReceiveController() : nullptr;
}

TTDSReceiveController* TTDSPacketReader::ReceivingController() const {
  TTDSConnection* link = FContext ? FContext->GetLink() : nullptr;
  return link != nullptr && !link->IsMultipleActiveResultSets() ? link->GetReceiveController() : nullptr;
}

void TTDSPacketReader::Reset() {
  TCriticalSectionLock guard(FLock);
  FTokenEnd = -1;
  for (size_t i = 1; i < FChunks.size(); ++i) delete[] FChunks[i];
  FChunks.resize(1);
  if (FChunks[0] != nullptr) SetCount(FChunks[0], 0);
  FChunkIndex = 0;
  FChunkData = FChunks[0] != nullptr ? FChunks[0] + 4 : kNoBytes;
  FChunkOffset = 0;
  FChunkUsed = 0;
  FHoldAt = -1;
  FKeptFrom = 1;
  DropPart();
  FPublished.store(0, std::memory_order_release);
  FWireSize.store(0, std::memory_order_relaxed);
}

void TTDSPacketReader::DropPart() {
  FPartLeft = 0;
  FPartStored = 0;
  if (FPartChunk != nullptr) ReleaseChunk(FPartChunk);
  FPartChunk = nullptr;
}

void TTDSPacketReader::Clear() {
  TTDSReceiveController* c = Controller();
  if (c == nullptr) return;
  c->Detach();
  Reset();
}

bool TTDSPacketReader::HasUnreadData() {
  if (FChunkOffset < FChunkUsed) return true;
  return FPublished.load(std::memory_order_acquire) > GetPosition();
}

int32_t TTDSPacketReader::HeldChunkCount() {
  TCriticalSectionLock guard(FLock);
  int32_t n = 0;
  for (uint8_t* c : FChunks)
    if (c != nullptr) ++n;
  return n;
}

int64_t TTDSPacketReader::GetReceivedSize() {
  TCriticalSectionLock guard(FLock);
  return int64_t(FChunks.size() - 1) * kChunkPayload + CountOf(FChunks.back());
}

// ---- receiving -------------------------------------------------------------

bool TTDSPacketReader::ReceivePacket() {
  if (FContext->GetResponseComplete()) return true;
  FMessageEnded.store(false);
  int32_t length = 0;
  bool last = false;
  // The frame of the stream (the raw link's, or the context's multiplexed
  // session's) tells how far a read that failed part-way came.
  TTDSPacketFrame* frame = FContext->PacketFrame();
  if (FPartLeft > 0 && frame != nullptr && frame->HeaderGot == 0 && frame->PayloadLeft == FPartLeft) {
    length = FPartLeft;
    last = FPartLast;
    // What came of it before the time ran out counts from now on.
    TCriticalSectionLock guard(FLock);
    if (FPartChunk != nullptr) {
      SetCount(FPartChunk, FPartStored);
      FChunks.push_back(FPartChunk);
    } else if (FPartStored > 0) {
      SetCount(FChunks.back(), CountOf(FChunks.back()) + FPartStored);
    }
    Publish();
    FPartChunk = nullptr;
    FPartStored = 0;
  } else {
    DropPart();
    FContext->ReadPacketHeader(length, last);
    FWireSize.fetch_add(int64_t(length) + 8, std::memory_order_relaxed);
  }
  FPartLeft = 0;
  while (length > 0) {
    uint8_t* chunk;
    int32_t used;
    {
      TCriticalSectionLock guard(FLock);
      // (Only chunk 0 is ever missing: before the first packet, or after
      // ReleaseStorage. The cursor takes its address in TryAdvance.)
      if (FChunks.back() == nullptr) FChunks.back() = TakeChunk();
      chunk = FChunks.back();
      used = CountOf(chunk);
    }
    const int32_t room = kChunkPayload - used;
    const int32_t leftBefore = frame != nullptr ? frame->PayloadLeft : 0;
    // Came: the bytes a read stored before a time limit ran out (kept for
    // the reading that goes on after the cancel); any other failure ends
    // the stream, and nothing after it is read (-1).
    auto came = [&](const SocketException* e) -> int32_t {
      if (frame == nullptr || e == nullptr || e->ErrorCode() != EAGAIN) return -1;
      return std::max(0, leftBefore - frame->PayloadLeft);
    };
    if (room <= 0) {
      uint8_t* fresh = TakeChunk();
      const int32_t n = std::min(length, kChunkPayload);
      // The bytes that came before a time-out wait, unread, for the
      // reading to go on.
      auto keep = [&](const SocketException* e) {
        const int32_t got = came(e);
        if (got > 0) {
          FPartChunk = fresh;
          FPartStored = got;
        } else {
          ReleaseChunk(fresh);
        }
        if (got >= 0) {
          FPartLeft = length - got;
          FPartLast = last;
        }
      };
      try {
        FContext->ReadPacketData(fresh + 4, n, last && n == length);
      } catch (const SocketException& e) {
        keep(&e);
        throw;
      } catch (...) {
        keep(nullptr);
        throw;
      }
      TCriticalSectionLock guard(FLock);
      SetCount(fresh, n);
      FChunks.push_back(fresh);
      Publish();
      length -= n;
    } else {
      const int32_t n = std::min(length, room);
      try {
        FContext->ReadPacketData(chunk + 4 + used, n, last && n == length);
      } catch (const SocketException& e) {
        const int32_t got = came(&e);
        if (got >= 0) {
          FPartStored = got;
          FPartLeft = length - got;
          FPartLast = last;
        }
        throw;
      }
      TCriticalSectionLock guard(FLock);
      SetCount(chunk, used + n);
      Publish();
      length -= n;
    }
  }
  FMessageEnded.store(last);
  FContext->SetResponseComplete(last);
  return last;
}

template <class F>
void TTDSPacketReader::Routed(F&& f) {
  try {
    f();
  } catch (const SocketException& e) {
    TTDSConnection* link = FContext->GetLink();
    if (link == nullptr) throw;
    link->RaiseLinkError(e, FContext->Component);
  } catch (const abi::__forced_unwind&) {
    // (Cancelled while the receiving thread reads the packet for us.)
    FContext->CancelOnTheWayOut();
    throw;
  }
}

void TTDSPacketReader::ReceiveNext() {
  TTDSReceiveController* c = ReceivingController();
  Routed([&] {
    if (c != nullptr)
      c->ReceiveOrWait(this);
    else
      ReceivePacket();
  });
}

bool TTDSPacketReader::ReceiveUpTo(int64_t Unread) {
  TTDSReceiveController* c = ReceivingController();
  bool whole = false;
  Routed([&] {
    if (c != nullptr) {
      whole = c->ReceiveMessage(this, Unread);
      return;
    }
    while (!(whole = ReceivePacket()))
      if (GetReceivedSize() - GetPosition() >= Unread) return;
  });
  return whole;
}

bool TTDSPacketReader::ReceiveWithin(int64_t Bound) {
  TTDSReceiveController* c = ReceivingController();
  bool whole = false;
  Routed([&] {
    if (c != nullptr) {
      whole = c->ReceiveMessage(this, -1, Bound);
      return;
    }
    while (!(whole = ReceivePacket()))
      if (WireSize() > Bound) return;
  });
  return whole;
}

void TTDSPacketReader::ReceiveAll() {
  TTDSReceiveController* c = ReceivingController();
  Routed([&] {
    if (c != nullptr)
      c->ReceiveMessage(this);
    else
      while (!ReceivePacket()) {
      }
  });
}

// ---- the cursor ------------------------------------------------------------

bool TTDSPacketReader::TryAdvance() {
  TCriticalSectionLock guard(FLock);
  const int32_t count = CountOf(FChunks[size_t(FChunkIndex)]);
  if (FChunkUsed < count) {
    FChunkData = FChunks[size_t(FChunkIndex)] + 4;  // (chunk 0 may have been taken since)
    FChunkUsed = count;
    return true;
  }
  if (count >= kChunkPayload && size_t(FChunkIndex) + 1 < FChunks.size()) {
    ++FChunkIndex;
    if (FReleaseConsumed) {
      // The chunks the cursor has left, up to the held one.
      const int64_t held = FHoldAt < 0 ? FChunkIndex : FHoldAt / kChunkPayload;
      const int32_t below = int32_t(std::min<int64_t>(held, FChunkIndex));
      for (; FKeptFrom < below; ++FKeptFrom) {
        if (FChunks[size_t(FKeptFrom)] == nullptr) continue;
        ReleaseChunk(FChunks[size_t(FKeptFrom)]);
        FChunks[size_t(FKeptFrom)] = nullptr;
      }
    }
    FChunkData = FChunks[size_t(FChunkIndex)] + 4;
    FChunkUsed = CountOf(FChunks[size_t(FChunkIndex)]);
    FChunkOffset = 0;
    return true;
  }
  return false;
}

void TTDSPacketReader::RaiseEndOfResponse() {
  // A failure met by the receive thread explains the missing bytes better.
  if (TTDSReceiveController* c = Controller()) Routed([&] { c->RaisePending(); });
  // A response its link's failure cut (read by another call, which met
  // it first) ends with that failure: it did not end. (This call comes
  // after the one that met it, and says so.)
  String text;
  TTDSConnection* link = FContext != nullptr ? FContext->GetLink() : nullptr;
  if (link != nullptr && link->LastingFailure(text)) throw Exception(text);
  throw Exception(u"Read past the end of the server response");
}

void TTDSPacketReader::NextChunk() {
  // The flag is read before the counts: the receiving side publishes the
  // bytes of the last packet before it marks the response complete.
  const bool complete = FContext->GetResponseComplete();
  if (TryAdvance()) return;
  if (complete) RaiseEndOfResponse();
  if (FArrivedOnly) {
    FRanOut = true;
    throw EAbort(String());
  }
  ReceiveNext();
  TryAdvance();
}

void TTDSPacketReader::RestoreCursor(const TCursor& c) {
  FChunkData = c.Data;
  FChunkUsed = c.Used;
  FChunkIndex = c.Index;
  FChunkOffset = c.Offset;
}

void TTDSPacketReader::Skip(int64_t n) {
  while (n > 0) {
    const int32_t avail = FChunkUsed - FChunkOffset;
    if (avail >= n) {
      FChunkOffset += int32_t(n);
      return;
    }
    FChunkOffset += avail;
    n -= avail;
    NextChunk();
  }
}

void TTDSPacketReader::ReadBytes(void* Dest, int64_t n) {
  uint8_t* d = static_cast<uint8_t*>(Dest);
  while (n > 0) {
    const int32_t avail = FChunkUsed - FChunkOffset;
    if (avail >= n) {
      std::memcpy(d, FChunkData + FChunkOffset, size_t(n));
      FChunkOffset += int32_t(n);
      return;
    }
    if (avail > 0) {
      std::memcpy(d, FChunkData + FChunkOffset, size_t(avail));
      FChunkOffset += avail;
      d += avail;
      n -= avail;
    }
    NextChunk();
  }
}

uint8_t TTDSPacketReader::ReadByte() {
  if (FChunkOffset < FChunkUsed) return FChunkData[FChunkOffset++];
  uint8_t b;
  ReadBytes(&b, 1);
  return b;
}

uint16_t TTDSPacketReader::ReadWord() {
  uint8_t b[2];
  if (FChunkUsed - FChunkOffset >= 2) {
    // Most numbers lie whole in the chunk: no copy through ReadBytes.
    b[0] = FChunkData[FChunkOffset];
    b[1] = FChunkData[FChunkOffset + 1];
    FChunkOffset += 2;
  } else {
    ReadBytes(b, 2);
  }
  return uint16_t(b[0] | (b[1] << 8));
}

uint32_t TTDSPacketReader::ReadLongWord() {
  uint8_t b[4];
  if (FChunkUsed - FChunkOffset >= 4) {
    std::memcpy(b, FChunkData + FChunkOffset, 4);
    FChunkOffset += 4;
  } else {
    ReadBytes(b, 4);
  }
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

int64_t TTDSPacketReader::ReadInt64() {
  uint8_t b[8];
  ReadBytes(b, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return int64_t(v);
}

float TTDSPacketReader::ReadSingle() {
  const uint32_t u = ReadLongWord();
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

double TTDSPacketReader::ReadDouble() {
  const int64_t u = ReadInt64();
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

TBytes TTDSPacketReader::ReadBVarBytes() {
  TBytes b(ReadByte());
  if (!b.empty()) ReadBytes(b.data(), int64_t(b.size()));
  return b;
}

TBytes TTDSPacketReader::ReadUSVarBytes() {
  TBytes b(ReadWord());
  if (!b.empty()) ReadBytes(b.data(), int64_t(b.size()));
  return b;
}

String TTDSPacketReader::ReadString(int32_t n, bool Ansi) {
  if (n <= 0) return String();
  if (Ansi) {
    TBytes b(static_cast<size_t>(n));
    ReadBytes(b.data(), n);
    return Encoding::Default()->GetWideString(b);
  }
  // The little-endian code units are read straight into the string and
  // put in the machine's order where they lie.
  String s(size_t(n), u'\0');
  auto* b = reinterpret_cast<uint8_t*>(s.data());
  ReadBytes(b, int64_t(n) * 2);
  for (size_t i = 0; i < size_t(n); ++i) s[i] = char16_t(b[2 * i] | (b[2 * i + 1] << 8));
  // Trailing zero code units are padding; zeros inside the text are kept.
  size_t len = s.size();
  while (len > 0 && s[len - 1] == u'\0') --len;
  s.resize(len);
  return s;
}

String TTDSPacketReader::ReadBVarString(bool Ansi) { return ReadString(ReadByte(), Ansi); }

String TTDSPacketReader::ReadUSVarString(bool Ansi) { return ReadString(ReadWord(), Ansi); }

uint8_t TTDSPacketReader::PeekByte() {
  if (FChunkOffset < FChunkUsed) return FChunkData[FChunkOffset];
  const TCursor saved = SaveCursor();
  const bool release = FReleaseConsumed;
  FReleaseConsumed = false;
  uint8_t b;
  try {
    while (FChunkOffset >= FChunkUsed) NextChunk();
    b = FChunkData[FChunkOffset];
  } catch (...) {
    RestoreCursor(saved);
    FReleaseConsumed = release;
    throw;
  }
  RestoreCursor(saved);
  FReleaseConsumed = release;
  return b;
}

void TTDSPacketReader::PeekBytes(void* Dest, int32_t n, int32_t k) {
  const TCursor saved = SaveCursor();
  const bool release = FReleaseConsumed;
  FReleaseConsumed = false;
  try {
    if (k > 0) Skip(k);
    ReadBytes(Dest, n);
  } catch (...) {
    RestoreCursor(saved);
    FReleaseConsumed = release;
    throw;
  }
  RestoreCursor(saved);
  FReleaseConsumed = release;
}

TTDSPacketReader::TLookAhead TTDSPacketReader::BeginLookAhead() {
  TLookAhead mark{SaveCursor(), FTokenEnd, FReleaseConsumed};
  FReleaseConsumed = false;
  return mark;
}

void TTDSPacketReader::EndLookAhead(const TLookAhead& Mark) {
  RestoreCursor(Mark.Cursor);
  FTokenEnd = Mark.TokenEnd;
  FReleaseConsumed = Mark.Release;
}

bool TTDSPacketReader::Rewind(int64_t Position) {
  const int64_t at = GetPosition();
  if (Position < 0 || Position > at) return false;
  if (Position < at) {
    const int32_t index = int32_t(Position / kChunkPayload);
    if (index != FChunkIndex) {
      TCriticalSectionLock guard(FLock);
      for (int32_t i = index; i <= FChunkIndex; ++i)
        if (FChunks[size_t(i)] == nullptr) return false;
      FChunkIndex = index;
      FChunkData = FChunks[size_t(index)] + 4;
      FChunkUsed = CountOf(FChunks[size_t(index)]);
    }
    FChunkOffset = int32_t(Position - int64_t(index) * kChunkPayload);
  }
  FTokenEnd = -1;
  return true;
}

void TTDSPacketReader::SkipToTokenEnd() {
  if (FTokenEnd < 0) return;
  const int64_t n = FTokenEnd - GetPosition();
  FTokenEnd = -1;
  if (n >= 1) Skip(n);
}

}  // namespace jvo
