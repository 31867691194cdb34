// TReceiveBuffer: the decrypted application data of a TLS channel until the
// caller reads it.
//
// A first-in, first-out queue of bytes in a list of fixed-size blocks, for
// one writer and one reader on different threads: the writer copies into the
// write block and the reader out of the read block without the lock; the
// list, the offsets and the closed flag change only under FLock. FDataEvent
// is set whenever bytes arrive or the buffer is closed; OnData runs on the
// writer's thread after each append, under FEventLock.
//
// A block is freed as soon as the reader has passed its end (and on Clear
// and destruction), as it is: it holds application data, never keys.
//
// Counts and offsets are checked (negative values and a total above
// 2^31 - 1 unread bytes raise "Invalid input arguments"); the pointers
// themselves are the caller's duty.
#pragma once

#include <cstdint>
#include <vector>

#include "rtl/classinfo.h"
#include "rtl/method.h"
#include "rtl/sync.h"

namespace jvo {

class TReceiveBuffer : public TObject {
  JVO_CLASS(TReceiveBuffer, TObject)

 public:
  explicit TReceiveBuffer(int32_t blockSize);
  ~TReceiveBuffer() override;
  TReceiveBuffer(const TReceiveBuffer&) = delete;
  TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;

  // Clear: drops every byte and starts again with one empty block.
  void Clear();
  // Write: appends count bytes from source + offset.
  void Write(const void* source, int32_t offset, int32_t count);
  // Read: takes up to count bytes into destination + offset (a null
  // destination discards them); returns how many were taken.
  int32_t Read(void* destination, int32_t offset, int32_t count);
  int32_t Available();
  // WaitForData: true once count bytes are available; false when the buffer
  // is closed first or timeoutMs (INFINITE: no limit) passes.
  bool WaitForData(int32_t count, uint32_t timeoutMs);
  // Close: no more data will come; wakes a waiter.
  void Close();
  // PeekByte: the byte distance positions after the read position; a
  // distance outside 0..Available-1 raises "There is no enough data to read".
  uint8_t PeekByte(int32_t distance);
  // IndexOf: distance of the first value at or after start, or -1.
  int32_t IndexOf(uint8_t value, int32_t start);
  void SetOnData(const TNotifyEvent& event);

  int32_t BlockCount();
  int32_t BlockSize() const { return FBlockSize; }

 private:
  uint8_t* NewBlock();
  void FreeBlock(uint8_t* block);
  int64_t AvailableLocked() const;

  std::vector<uint8_t*> FBlocks;  // newest first: [0] is written, back() is read
  uint8_t* FReadBlock = nullptr;
  uint8_t* FWriteBlock = nullptr;
  int32_t FReadOffset = 0;
  int32_t FWriteOffset = 0;
  int32_t FBlockSize;
  TEvent FDataEvent{true, false};
  TCriticalSection FEventLock;
  TCriticalSection FLock;
  bool FClosed = false;
  TNotifyEvent FOnData;
};

}  // namespace jvo
