/*
 * Keeps a byte stream in FData, whose size is the capacity, while FLength marks the end of the
 * data and FPosition the next byte to move. The array forms of Read and Write check the range and
 * then pass on to the pointer forms, which do the copying. Growth goes through SetLength and
 * Reserve, and may move the buffer.
 */
#include "foundation/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "rtl/exception.h"

namespace jvo {

namespace {
[[noreturn]] void RaiseRange(const char16_t* what) { throw ERangeError(what); }
}  // namespace

MemoryStream::MemoryStream(int Capacity) : FData(Capacity > 0 ? static_cast<size_t>(Capacity) : 0, 0) {}

void MemoryStream::Reserve(int needed) {
  const int64_t capacity = static_cast<int64_t>(FData.size());
  // Growing by half keeps a run of small writes from reallocating each time: from capacity 100, a
  // need of 101 gives 150 and a need of 400 gives 400. The capacity never shrinks here.
  if (capacity < needed) FData.resize(static_cast<size_t>(std::max<int64_t>(needed, capacity + capacity / 2)), 0);
}

void MemoryStream::Write(const TBytes& Buffer, int Offset, int Count) {
  if (FPosition < 0 || Count < 1) return;
  if (Offset < 0 || static_cast<uint64_t>(Offset) + static_cast<uint64_t>(Count) > Buffer.size())
    RaiseRange(u"Write range outside the buffer");
  Write(static_cast<const void*>(Buffer.data()), Offset, Count);
}

void MemoryStream::Write(const void* Buffer, int Offset, int Count) {
  if (FPosition < 0 || Count < 1) return;
  // Summed in 64 bits, so a position near INT32_MAX cannot wrap before the test below.
  const int64_t end = static_cast<int64_t>(FPosition) + Count;
  if (end > INT32_MAX) RaiseRange(u"Stream too long");
  const auto* src = static_cast<const uint8_t*>(Buffer) + Offset;
  // std::less orders pointers into unrelated blocks, which the plain < operator does not promise.
  const std::less<const uint8_t*> before;
  if (end > static_cast<int64_t>(FData.size()) && !before(src, FData.data()) && before(src, FData.data() + FData.size())) {
    // The source lies in this stream's own buffer, which is about to move.
    const TBytes copy(src, src + Count);
    SetLength(static_cast<int>(end));
    std::memcpy(FData.data() + FPosition, copy.data(), copy.size());
  } else {
    if (end > FLength) SetLength(static_cast<int>(end));
    // memmove, because without a reallocation the source may still overlap the target within this
    // buffer.
    std::memmove(FData.data() + FPosition, src, static_cast<size_t>(Count));
  }
  FPosition = static_cast<int>(end);
}

void MemoryStream::WriteByte(uint8_t Value) { Write(&Value, 0, 1); }

int MemoryStream::Read(TBytes& Buffer, int Offset, int Count) {
  if (FPosition < 0 || Count < 1) return 0;
  // Negative when SetLength has cut the stream below the position; with Length 10, Position 8 and
  // Count 5 it is 2. The range check then asks the array for room for these n bytes only, not for
  // Count.
  const int n = std::min(Count, FLength - FPosition);
  if (n <= 0) return 0;
  if (Offset < 0 || static_cast<uint64_t>(Offset) + static_cast<uint64_t>(n) > Buffer.size())
    RaiseRange(u"Read range outside the buffer");
  return Read(static_cast<void*>(Buffer.data()), Offset, Count);
}

int MemoryStream::Read(void* Buffer, int Offset, int Count) {
  if (FPosition < 0 || Count < 1) return 0;
  const int n = std::min(Count, FLength - FPosition);
  if (n <= 0) return 0;
  std::memmove(static_cast<uint8_t*>(Buffer) + Offset, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

uint8_t MemoryStream::ReadByte() {
  if (FPosition < 0 || FPosition >= FLength) RaiseRange(u"Read beyond the end of the stream");
  return FData[FPosition++];
}

int MemoryStream::Seek(int Offset, uint16_t Origin) {
  int64_t pos = FPosition;
  switch (Origin) {
    case 0: pos = Offset; break;
    case 1: pos = static_cast<int64_t>(FPosition) + Offset; break;
    case 2: pos = static_cast<int64_t>(FLength) - Offset; break;
    default: break;
  }
  // Also pulls back a position that a shorter SetLength left beyond the end.
  FPosition = static_cast<int>(std::clamp<int64_t>(pos, 0, FLength));
  return FPosition;
}

void MemoryStream::SetLength(int Value) {
  if (Value < 0) RaiseRange(u"Negative stream length");
  Reserve(Value);
  // Shrinking moves only this mark: the bytes behind it and the capacity stay.
  FLength = Value;
}

void MemoryStream::SetPosition(int Value) {
  if (Value < 0) RaiseRange(u"Negative stream position");
  if (Value > FLength) SetLength(Value);
  FPosition = Value;
}

TBytes MemoryStream::ToArray() const {
  const size_t n = static_cast<size_t>(std::clamp(FPosition, 0, FLength));
  return TBytes(FData.begin(), FData.begin() + n);
}

void MemoryStream::Close() {
  // The swap gives the block back, where clear() would keep the capacity.
  TBytes().swap(FData);
  FPosition = 0;
  FLength = 0;
}

}  // namespace jvo
