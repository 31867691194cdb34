/*
 * Builds the byte image of one message in a growable buffer: the typed writers make room, append
 * little-endian bytes at WritePos, and can leave a long value where it lies as a referred run that
 * CopyMessage later puts in its place. The length-prefixed writers check a value's size before its
 * prefix goes in. TTDS7PacketWriter lowers the limits of the 2-byte forms and switches them to PLP
 * framing on request. Once a run is referred, buffer offsets and message offsets differ, so
 * WritePos and the run list have to be moved back together.
 */
#include "zud/zud_packet_writer.h"

#include <algorithm>
#include <cstring>

#include "memdata/blob.h"
#include "memdata/blob_data.h"
#include "rtl/format.h"

namespace jvo {

// ---- TTDSByteBuffer --------------------------------------------------------

TTDSByteBuffer::TTDSByteBuffer() : Capacity(kInitialCapacity), Data(new uint8_t[kInitialCapacity]()) {}

// Frees the buffer alone; the bytes behind referred runs belong to whoever passed them in.
TTDSByteBuffer::~TTDSByteBuffer() = default;

void TTDSByteBuffer::Clear() {
  // A buffer that doubled up to exactly 32768 is kept for the next message; one of 65536 is
  // replaced by a fresh one of 4096.
  if (Capacity > kKeepCapacity) {
    Data.reset(new uint8_t[kInitialCapacity]());
    Capacity = kInitialCapacity;
  }
  ResetPositions();
}

void TTDSByteBuffer::Refer(const void* p, int64_t Count) {
  if (Count <= 0) return;
  // The limit applies to the whole message, so bytes referred earlier count as well as those in
  // the buffer.
  const int64_t total = MessageLength() + Count;
  if (total > 0x7FFFFFFF) throw Exception(Format(u"Size %d exceeds limits", total));
  // WritePos does not move. With 20 bytes written, a run of 70,000 is noted at 20 and
  // MessageLength becomes 70,020; later writes continue at buffer offset 20 and follow the run in
  // the message.
  FReferred.push_back({WritePos, static_cast<const uint8_t*>(p), Count});
  FReferredBytes += Count;
}

// Pos and Count must have been taken at the same moment. Bytes past Pos stay in the buffer until
// later writes cover them.
void TTDSByteBuffer::RollBack(int64_t Pos, size_t Count) {
  WritePos = Pos;
  while (FReferred.size() > Count) {
    FReferredBytes -= FReferred.back().Count;
    FReferred.pop_back();
  }
}

// With 30 buffer bytes and a run of 100 at offset 20, the message is 0..19 buffer, 20..119 run,
// 120..129 buffer. Asking for 15 bytes from 110 copies the run's last ten, then buffer bytes
// 20..24.
void TTDSByteBuffer::CopyMessage(int64_t From, uint8_t* Dest, int64_t Count) const {
  // The message is a sequence of runs: buffer bytes, a referred run, buffer
  // bytes, ... Each run copies the part of it that falls into the range.
  const int64_t end = From + Count;
  int64_t at = 0;  // the message offset of the current run
  auto copyRun = [&](const uint8_t* run, int64_t length) {
    const int64_t lo = std::max(at, From), hi = std::min(at + length, end);
    if (lo < hi) std::memcpy(Dest + (lo - From), run + (lo - at), size_t(hi - lo));
    // The offset advances even when nothing was copied, because the place of the next run depends
    // on it.
    at += length;
  };
  int64_t image = 0;  // the buffer offset of the current buffer run
  for (const TReferredRun& r : FReferred) {
    if (at >= end) return;
    // Two runs noted at the same offset give a buffer part of length 0 here, which copies nothing.
    copyRun(Data.get() + image, r.At - image);
    image = r.At;
    copyRun(r.Bytes, r.Count);
  }
  copyRun(Data.get() + image, WritePos - image);
}

void TTDSByteBuffer::Compact() {
  if (ReadPos < kKeepCapacity) return;
  const int64_t unread = WritePos - ReadPos;
  // Source and target can overlap, hence memmove rather than memcpy.
  if (unread > 0) std::memmove(Data.get(), Data.get() + ReadPos, size_t(unread));
  WritePos = unread;
  ReadPos = 0;
}

void TTDSByteBuffer::Grow(int64_t need) {
  if (need > 0x7FFFFFFF || need < 0) throw Exception(Format(u"Size %d exceeds limits", need));
  // EnsureRoom also comes here for a negative count, so the capacity may already be enough.
  if (Capacity >= need) return;
  // From 4096, a need of 5000 gives 8192, while a need of 20,000 gives exactly 20,000.
  int64_t cap = Capacity * 2;
  if (cap < need) cap = need;
  std::unique_ptr<uint8_t[]> grown(new uint8_t[size_t(cap)]());
  // The whole old capacity is copied, not just the part up to WritePos, since WriteAt may have
  // stored bytes beyond it. Addresses from GetBytes taken before this are stale afterwards.
  std::memcpy(grown.get(), Data.get(), size_t(Capacity));
  Data = std::move(grown);
  Capacity = cap;
}

// Has to run before the positions are reset, as WritePos tells how much to zero.
void TTDSByteBuffer::Wipe() {
  if (WritePos <= 0) return;
  // A volatile pointer keeps the compiler from dropping the stores.
  volatile uint8_t* p = Data.get();
  for (int64_t i = 0; i < WritePos; ++i) p[i] = 0;
}

// ---- TTDSPacketWriter ------------------------------------------------------

void TTDSPacketWriter::Put(const void* p, int64_t n) {
  // An empty value returns before p is touched, so p may be null then.
  if (n <= 0) return;
  EnsureRoom(n);
  std::memcpy(Data.get() + WritePos, p, size_t(n));
  WritePos += n;
}

void TTDSPacketWriter::RaiseSize(const char16_t* kind, int64_t size, int64_t max) {
  throw Exception(Format(String(kind) + u" size %d exceeds max length %d", size, max));
}

void TTDSPacketWriter::WriteWord(uint16_t v) {
  // Shifting the bytes out fixes their order whatever the host's: 0x1234 becomes 34 12.
  const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  Put(b, 2);
}

void TTDSPacketWriter::WriteLongWord(uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  Put(b, 4);
}

void TTDSPacketWriter::WriteInt64(int64_t v) {
  uint8_t b[8];
  // The unsigned copy makes the shifts well defined for negative values; -1 gives eight FF bytes.
  const uint64_t u = uint64_t(v);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(u >> (8 * i));
  Put(b, 8);
}

void TTDSPacketWriter::WriteSingle(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  WriteLongWord(u);
}

void TTDSPacketWriter::WriteDouble(double v) {
  int64_t u;
  std::memcpy(&u, &v, 8);
  WriteInt64(u);
}

void TTDSPacketWriter::WriteBytes(const void* p, int64_t count) { Put(p, count); }

void TTDSPacketWriter::WriteBytes(const TBytes& b, int64_t offset, int64_t count) {
  if (count <= 0) return;
  // Subtracting the offset avoids the overflow that offset + count could have. With 10 bytes,
  // offset 8 and count 3, 3 exceeds 2 and raises.
  if (offset < 0 || offset > int64_t(b.size()) || count > int64_t(b.size()) - offset)
    throw ERangeError(u"Byte range out of bounds");
  Put(b.data() + offset, count);
}

void TTDSPacketWriter::WriteWideChars(StringView s) {
  if (s.empty()) return;
  const int64_t n = int64_t(s.size()) * 2;
  EnsureRoom(n);
  // Taken after EnsureRoom, which may have replaced the storage.
  uint8_t* d = Data.get() + WritePos;
  for (char16_t c : s) {
    *d++ = uint8_t(c);
    *d++ = uint8_t(c >> 8);
  }
  WritePos += n;
}

void TTDSPacketWriter::WriteBVarBytes(const void* p, int64_t length) {
  if (length < 0) length = 0;
  if (length > 255) RaiseSize(u"B_VARBYTE", length, 255);
  // Room for length and value together, so that a failed growth cannot leave a lone length byte
  // behind.
  EnsureRoom(1 + length);
  WriteByte(uint8_t(length));
  Put(p, length);
}

void TTDSPacketWriter::WriteBVarWideString(StringView s) {
  const int64_t bytes = int64_t(s.size()) * 2;
  // 127 code units make 254 bytes and fit; 128 make 256 and raise.
  if (bytes > 255) RaiseSize(u"B_VARBYTE", bytes, 255);
  EnsureRoom(1 + bytes);
  WriteByte(uint8_t(bytes));
  WriteWideChars(s);
}

void TTDSPacketWriter::WriteBlobBytes(TBlob* blob, uint32_t size) {
  if (size == 0) return;
  EnsureRoom(size);
  // The blob copies straight into the buffer without a temporary array.
  const uint32_t got = blob->GetData()->Read(0, size, Data.get() + WritePos);
  WritePos += got;
}

void TTDSPacketWriter::WriteBVarBlob(TBlob* blob) {
  const uint32_t size = blob ? blob->GetSize() : 0;
  if (size > 255) RaiseSize(u"B_VARBYTE", size, 255);
  // An empty (or absent) blob is a zero length byte.
  WriteByte(uint8_t(size));
  if (size > 0) WriteBlobBytes(blob, size);
}

void TTDSPacketWriter::WriteUSVarNullableBytes(const void* p, int64_t length, bool) {
  if (length > 65535) RaiseSize(u"US_VARBYTE", length, 65535);
  if (p == nullptr) {
    // The marker is 0 in this class, which equals an empty length, and 0xFFFF in
    // TTDS7PacketWriter.
    WriteWord(uint16_t(NullMarker));
    return;
  }
  if (length < 0) length = 0;
  EnsureRoom(2 + length);
  WriteWord(uint16_t(length));  // an empty value is empty, not NULL
  if (length > 0) Put(p, length);
}

void TTDSPacketWriter::WriteUSVarBlob(TBlob* blob, bool) {
  if (blob == nullptr) {
    WriteWord(uint16_t(NullMarker));
    return;
  }
  const uint32_t size = blob->GetSize();
  if (size > 65535) RaiseSize(u"US_VARBYTE", size, 65535);
  EnsureRoom(2 + int64_t(size));
  WriteWord(uint16_t(size));  // an empty blob is empty, not NULL
  if (size > 0) WriteBlobBytes(blob, size);
}

// Has no NULL form: a null pointer with length 0 is written as an empty value.
void TTDSPacketWriter::WriteUSVarBytes(const void* p, int64_t length, bool) {
  if (length > 65535) RaiseSize(u"US_VARBYTE", length, 65535);
  if (length < 0) length = 0;
  EnsureRoom(2 + length);
  WriteWord(uint16_t(length));
  Put(p, length);
}

void TTDSPacketWriter::WriteUSVarWideString(StringView s, bool) {
  const int64_t bytes = int64_t(s.size()) * 2;
  if (bytes > 65535) RaiseSize(u"US_VARBYTE", bytes, 65535);
  EnsureRoom(2 + bytes);
  WriteWord(uint16_t(bytes));
  WriteWideChars(s);
}

void TTDSPacketWriter::WriteLongBytes(const void* p, int64_t length) {
  if (length < 0) length = 0;
  if (length > 0x7FFFFFFF) RaiseSize(u"LONG_VARBYTE", length, 0x7FFFFFFF);
  EnsureRoom(4 + length);
  WriteLongWord(uint32_t(length));
  Put(p, length);
}

void TTDSPacketWriter::WriteLongWideString(StringView s) {
  const int64_t bytes = int64_t(s.size()) * 2;
  if (bytes > 0x7FFFFFFF) RaiseSize(u"LONG_VARBYTE", bytes, 0x7FFFFFFF);
  EnsureRoom(4 + bytes);
  WriteLongWord(uint32_t(bytes));
  WriteWideChars(s);
}

void TTDSPacketWriter::WriteLongNullableBytes(const void* p, int64_t length) {
  if (length > 0x7FFFFFFF) RaiseSize(u"LONG_VARBYTE", length, 0x7FFFFFFF);
  if (length > 0) {
    EnsureRoom(4 + length);
    WriteLongWord(uint32_t(length));
    Put(p, length);
  } else {
    // An empty value takes this branch as well as a null one, unlike in WriteUSVarNullableBytes.
    WriteLongWord(uint32_t(NullMarker));
  }
}

void TTDSPacketWriter::WriteLongBlob(TBlob* blob) {
  const uint32_t size = blob ? blob->GetSize() : 0;
  if (size > 0) {
    EnsureRoom(4 + int64_t(size));
    WriteLongWord(size);
    WriteBlobBytes(blob, size);
  } else {
    WriteLongWord(uint32_t(NullMarker));
  }
}

void TTDSPacketWriter::WriteBlobData(TBlob* blob) {
  if (blob) WriteBlobBytes(blob, blob->GetSize());
}

void TTDSPacketWriter::WriteAt(const void* p, int64_t count, int64_t offset) {
  if (offset < 0) throw ERangeError(u"Negative write offset");
  if (count <= 0) return;
  // Compared with the capacity, not WritePos, so bytes may be placed ahead of the write position.
  if (Capacity < offset + count) Grow(offset + count);
  std::memcpy(Data.get() + offset, p, size_t(count));
}

void TTDSPacketWriter::WritePLP(const void* p, int64_t length) {
  if (length < 0) length = 0;
  if (length > 0x7FFFFFFF - 16) RaiseSize(u"PLP", length, 0x7FFFFFFF - 16);
  // Eight bytes of total length, four of chunk length, the value, then a four-byte zero
  // terminator: 3 bytes take 19. For an empty value the zero chunk length already ends it, giving
  // 12.
  EnsureRoom(12 + length + (length > 0 ? 4 : 0));
  WriteInt64(length);
  WriteLongWord(uint32_t(length));
  if (length > 0) {
    Put(p, length);
    WriteLongWord(0);
  }
}

void TTDSPacketWriter::WritePLPReferred(const void* p, int64_t length) {
  if (length < kMinReferred) {
    WritePLP(p, length);
    return;
  }
  if (length > 0x7FFFFFFF - 16) RaiseSize(u"PLP", length, 0x7FFFFFFF - 16);
  // Every limit before the first byte: a failing write leaves the message as it was.
  const int64_t total = MessageLength() + 16 + length;
  if (total > 0x7FFFFFFF) throw Exception(Format(u"Size %d exceeds limits", total));
  EnsureRoom(16);
  WriteInt64(length);
  WriteLongWord(uint32_t(length));
  // The run falls between the chunk length and the terminator. A value of 100,000 bytes moves
  // WritePos by 16 and MessageLength by 100,016.
  Refer(p, length);
  WriteLongWord(0);
}

// ---- TTDS7PacketWriter -----------------------------------------------------

void TTDS7PacketWriter::WriteUSVarNullableBytes(const void* p, int64_t length, bool AsPLP) {
  if (!AsPLP) {
    // Checked ahead of the base class, whose own limit is 65535.
    if (length > kMaxBytes) RaiseSize(u"US_VARBYTE", length, kMaxBytes);
    TTDSPacketWriter::WriteUSVarNullableBytes(p, length, false);
  } else if (p == nullptr) {
    WriteInt64(-1);  // PLP NULL
  } else {
    WritePLP(p, length);
  }
}

void TTDS7PacketWriter::WriteUSVarBlob(TBlob* blob, bool AsPLP) {
  if (!AsPLP) {
    if (blob && blob->GetSize() > kMaxBytes) RaiseSize(u"US_VARBYTE", blob->GetSize(), kMaxBytes);
    TTDSPacketWriter::WriteUSVarBlob(blob, false);
    return;
  }
  if (blob == nullptr) {
    WriteInt64(-1);  // PLP NULL
    return;
  }
  const uint32_t size = blob->GetSize();
  if (int64_t(size) > 0x7FFFFFFF - 16) RaiseSize(u"PLP", size, 0x7FFFFFFF - 16);
  EnsureRoom(12 + int64_t(size) + (size > 0 ? 4 : 0));
  WriteInt64(size);
  WriteLongWord(size);
  if (size > 0) {
    WriteBlobBytes(blob, size);
    WriteLongWord(0);
  }
}

void TTDS7PacketWriter::WriteUSVarBytes(const void* p, int64_t length, bool AsPLP) {
  if (!AsPLP) {
    if (length > kMaxBytes) RaiseSize(u"US_VARBYTE", length, kMaxBytes);
    TTDSPacketWriter::WriteUSVarBytes(p, length, false);
  } else {
    // A null pointer counts as empty here, not as NULL.
    WritePLP(p, p ? length : 0);
  }
}

void TTDS7PacketWriter::WriteUSVarWideString(StringView s, bool AsPLP) {
  if (!AsPLP) {
    // Counted in characters: 4001 raises although its 8002 bytes would fit the base class's limit.
    if (int64_t(s.size()) > kMaxChars) RaiseSize(u"US_VARBYTE", int64_t(s.size()), kMaxChars);
    TTDSPacketWriter::WriteUSVarWideString(s, false);
    return;
  }
  const int64_t bytes = int64_t(s.size()) * 2;
  if (bytes > 0x7FFFFFFF - 16) RaiseSize(u"PLP", bytes, 0x7FFFFFFF - 16);
  EnsureRoom(12 + bytes + (bytes > 0 ? 4 : 0));
  WriteInt64(bytes);
  WriteLongWord(uint32_t(bytes));
  if (bytes > 0) {
    WriteWideChars(s);
    WriteLongWord(0);
  }
}

}  // namespace jvo
