/*
 * Supplies the stream code that needs no device: exact-count transfers and a size query built on
 * the virtual Read, Write and Seek, plus a stream held in memory. The memory stream has one
 * position, which reads and writes both advance, so reading back what was just written needs a
 * Seek first.
 */
#include "foundation/stream.h"

#include <algorithm>
#include <cstring>

namespace jvo {

int64_t TStream::GetSize() {
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count < 0) throw EStreamError(u"Stream read error");
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // A short transfer is not an error: with count 10, Reads of 4, 4 and 2 take three rounds.
    // Bytes moved before a failing round stay moved.
    const int64_t n = Read(p, count);
    if (n <= 0) throw EStreamError(u"Stream read error");
    p += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) throw EStreamError(u"Stream write error");
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = Write(p, count);
    if (n <= 0) throw EStreamError(u"Stream write error");
    p += n;
    count -= n;
  }
}

int64_t TBytesStream::Read(void* buffer, int64_t count) {
  const int64_t size = static_cast<int64_t>(FBytes.size());
  // Seek may leave the position past the end, so this test also keeps size - FPosition positive
  // below.
  if (count <= 0 || FPosition >= size) return 0;
  const int64_t n = std::min(count, size - FPosition);
  std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TBytesStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPosition + count;
  // The resize zero-fills: 3 bytes written at position 5 of a 2-byte stream give 8 bytes, with
  // zeros at 2..4.
  if (end > static_cast<int64_t>(FBytes.size())) FBytes.resize(static_cast<size_t>(end));
  std::memcpy(FBytes.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TBytesStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning: base = 0; break;
    case TSeekOrigin::soCurrent: base = FPosition; break;
    case TSeekOrigin::soEnd: base = static_cast<int64_t>(FBytes.size()); break;
  }
  const int64_t target = base + offset;
  if (target < 0) throw EStreamError(u"Stream seek error");
  FPosition = target;
  return FPosition;
}

void TBytesStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError(u"Stream size error");
  FBytes.resize(static_cast<size_t>(newSize));
  if (FPosition > newSize) FPosition = newSize;
}

}  // namespace jvo
