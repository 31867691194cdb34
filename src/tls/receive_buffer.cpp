/*
 * Carries bytes from a writing thread to a reading thread through a vector of equal blocks, newest
 * at the front and oldest at the back. Write fills the front block and adds a fresh one as soon as
 * it is full, while Read drains the back block and frees it once a newer one exists, so at least
 * one block remains. Available, PeekByte, IndexOf and WaitForData all count from the read offset
 * in the back block.
 */
#include "tls/receive_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "foundation/marshal.h"
#include "foundation/utility_exceptions.h"
#include "pki/sc_error.h"

namespace jvo {

namespace {
[[noreturn]] void InvalidArgs() { RaiseScError(seInvalidInputArgs); }
}  // namespace

TReceiveBuffer::TReceiveBuffer(int32_t blockSize) : FBlockSize(blockSize) {
  if (blockSize < 1) InvalidArgs();
  FBlocks.push_back(NewBlock());
  FReadBlock = FWriteBlock = FBlocks.front();
}

TReceiveBuffer::~TReceiveBuffer() {
  for (uint8_t* b : FBlocks) FreeBlock(b);
}

uint8_t* TReceiveBuffer::NewBlock() { return static_cast<uint8_t*>(Marshal::AllocHGlobal(static_cast<size_t>(FBlockSize))); }

void TReceiveBuffer::FreeBlock(uint8_t* block) { Marshal::FreeHGlobal(block); }

// The new block is allocated before the lock is taken and the old ones are freed after it is
// released, so the lock covers only the swap. FClosed is not reset: a closed buffer stays closed.
void TReceiveBuffer::Clear() {
  uint8_t* fresh = NewBlock();
  std::vector<uint8_t*> old;
  {
    TCriticalSectionLock lock(FLock);
    old.swap(FBlocks);
    FBlocks.push_back(fresh);
    FReadBlock = FWriteBlock = fresh;
    FReadOffset = FWriteOffset = 0;
  }
  for (uint8_t* b : old) FreeBlock(b);
}

int64_t TReceiveBuffer::AvailableLocked() const {
  if (FBlocks.empty()) return 0;
  // Blocks other than the newest are full. With three blocks of 4 bytes, write offset 1 and read
  // offset 2, this gives 2 * 4 + 1 - 2 = 7.
  return static_cast<int64_t>(FBlocks.size() - 1) * FBlockSize + FWriteOffset - FReadOffset;
}

int32_t TReceiveBuffer::Available() {
  TCriticalSectionLock lock(FLock);
  return static_cast<int32_t>(AvailableLocked());
}

int32_t TReceiveBuffer::BlockCount() {
  TCriticalSectionLock lock(FLock);
  return static_cast<int32_t>(FBlocks.size());
}

void TReceiveBuffer::Write(const void* source, int32_t offset, int32_t count) {
  if (offset < 0 || count < 0) InvalidArgs();
  if (count == 0) return;
  if (source == nullptr) InvalidArgs();
  {
    TCriticalSectionLock lock(FLock);
    // Tested for the whole count before the first byte is copied, so a refused write leaves the
    // queue unchanged. The sum is 64-bit and cannot wrap.
    if (AvailableLocked() + count > std::numeric_limits<int32_t>::max()) InvalidArgs();
  }
  const auto* from = static_cast<const uint8_t*>(source) + offset;
  int32_t left = count;
  while (left > 0) {
    // Only this writer moves the write block and offset, so they can be read
    // here without the lock; the reader sees the bytes once the offset has
    // moved under it.
    const int32_t n = std::min(left, FBlockSize - FWriteOffset);
    std::memcpy(FWriteBlock + FWriteOffset, from, static_cast<size_t>(n));
    from += n;
    left -= n;
    {
      TCriticalSectionLock lock(FLock);
      FWriteOffset += n;
    }
    FDataEvent.SetEvent();
    // Adding the next block at once keeps FBlockSize - FWriteOffset above zero for the next pass,
    // so the loop always advances.
    if (FWriteOffset == FBlockSize) {
      uint8_t* block = NewBlock();
      TCriticalSectionLock lock(FLock);
      FBlocks.insert(FBlocks.begin(), block);
      FWriteBlock = block;
      FWriteOffset = 0;
    }
  }
  TCriticalSectionLock lock(FEventLock);
  if (FOnData) FOnData(this);
}

int32_t TReceiveBuffer::Read(void* destination, int32_t offset, int32_t count) {
  if (offset < 0 || count < 0) InvalidArgs();
  auto* to = destination == nullptr ? nullptr : static_cast<uint8_t*>(destination) + offset;
  int32_t left = count;
  while (left > 0) {
    int32_t ready;
    uint8_t* block;
    {
      TCriticalSectionLock lock(FLock);
      block = FReadBlock;
      // A second block exists only after the first was filled, so then the read block is readable
      // to its end.
      ready = FBlocks.size() == 1 ? FWriteOffset - FReadOffset : FBlockSize - FReadOffset;
    }
    if (ready == 0 && FReadOffset < FBlockSize) break;
    const int32_t n = std::min(ready, left);
    if (n > 0) {
      if (to != nullptr) {
        std::memcpy(to, block + FReadOffset, static_cast<size_t>(n));
        to += n;
      }
      left -= n;
      TCriticalSectionLock lock(FLock);
      FReadOffset += n;
    }
    if (FReadOffset == FBlockSize) {
      uint8_t* passed = nullptr;
      {
        TCriticalSectionLock lock(FLock);
        // With a single block the writer has filled it but not yet added the next. The read offset
        // then stays at the block's end, and a later Read moves on.
        if (FBlocks.size() > 1) {
          passed = FBlocks.back();
          FBlocks.pop_back();
          FReadBlock = FBlocks.back();
          FReadOffset = 0;
        }
      }
      if (passed == nullptr) break;
      FreeBlock(passed);
    }
  }
  return count - left;
}

bool TReceiveBuffer::WaitForData(int32_t count, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (;;) {
    uint32_t remaining = INFINITE;
    {
      TCriticalSectionLock lock(FLock);
      // Data is tested before FClosed, so bytes queued before Close can still be waited for and
      // read.
      if (AvailableLocked() >= count) return true;
      if (FClosed) return false;
      if (timeoutMs != INFINITE) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (spent > static_cast<int64_t>(timeoutMs)) return false;
        remaining = static_cast<uint32_t>(timeoutMs - spent);
      }
      // Reset under the same lock as the test above: a writer that adds bytes later sets the event
      // after this reset, so its signal is not lost.
      FDataEvent.ResetEvent();
    }
    // Waits for what is left of the time-out, so the whole call never
    // exceeds it.
    if (FDataEvent.WaitFor(remaining) != wrSignaled) return false;
  }
}

void TReceiveBuffer::Close() {
  TCriticalSectionLock lock(FLock);
  FDataEvent.SetEvent();
  FClosed = true;
}

uint8_t TReceiveBuffer::PeekByte(int32_t distance) {
  TCriticalSectionLock lock(FLock);
  if (distance < 0 || distance >= AvailableLocked()) RaiseScError(seNotEnoughData);
  // With blocks of 4 bytes, read offset 3 and distance 2, at is 5: one block newer than the read
  // block, byte 1.
  const int64_t at = static_cast<int64_t>(FReadOffset) + distance;
  // Blocks are newest first: the read block is the last item.
  const size_t index = FBlocks.size() - 1 - static_cast<size_t>(at / FBlockSize);
  return FBlocks[index][at % FBlockSize];
}

int32_t TReceiveBuffer::IndexOf(uint8_t value, int32_t start) {
  TCriticalSectionLock lock(FLock);
  const int64_t available = AvailableLocked();
  if (start < 0) start = 0;
  for (int64_t d = start; d < available; ++d) {
    const int64_t at = static_cast<int64_t>(FReadOffset) + d;
    const size_t index = FBlocks.size() - 1 - static_cast<size_t>(at / FBlockSize);
    if (FBlocks[index][at % FBlockSize] == value) return static_cast<int32_t>(d);
  }
  return -1;
}

void TReceiveBuffer::SetOnData(const TNotifyEvent& event) {
  TCriticalSectionLock lock(FEventLock);
  FOnData = event;
}

}  // namespace jvo
