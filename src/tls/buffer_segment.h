// TBufferSegment and TSegmentStack: the links of a byte pipe's buffer.
//
// A segment holds one block rented from the global memory pool. End is the
// number of bytes written into it; Memory views them, AvailableMemory views
// the whole block. RunningIndex is the number of bytes in all earlier
// segments of the chain, so RunningIndex + an index within the segment is a
// position in the whole stream. Next is the following segment (not owned).
//
// Segments and their stacks belong to one pipe and are guarded by its lock.
#pragma once

#include <cstdint>
#include <vector>

#include "tls/memory_view.h"

namespace jvo {

class TBufferSegment {
 public:
  TBufferSegment() = default;
  // Destruction returns a block that is still held.
  ~TBufferSegment();
  TBufferSegment(const TBufferSegment&) = delete;
  TBufferSegment& operator=(const TBufferSegment&) = delete;

  // SetMemory: takes the block (a block still held is returned first);
  // AvailableMemory covers all of it and End becomes 0.
  void SetMemory(TMemoryBlock block);
  // SetEnd: End := end, Memory := the first end bytes. An end outside
  // 0..block size raises ArgumentException with an empty message.
  void SetEnd(int32_t end);
  int32_t WritableBytes() const { return FBlock.Size - FEnd; }
  // SetNext: links segment behind this one and renumbers the running
  // indexes of every following segment.
  void SetNext(TBufferSegment* segment);
  // Reset: returns the block (wiped by the pool; wiped and freed when there
  // is no pool) and clears every field so that the object can be reused.
  void Reset();

  const TMemoryBlock& Block() const { return FBlock; }
  const TMemoryView& Memory() const { return FMemory; }
  const TMemoryView& AvailableMemory() const { return FAvailableMemory; }
  TBufferSegment* Next() const { return FNext; }
  int32_t End() const { return FEnd; }
  int64_t RunningIndex() const { return FRunningIndex; }
  void SetRunningIndex(int64_t value) { FRunningIndex = value; }

  // Distance: bytes from (a, ia) to (b, ib), and from stream position p to
  // (b, ib).
  static int64_t Distance(const TBufferSegment* a, int32_t ia, const TBufferSegment* b, int32_t ib) {
    return b->FRunningIndex + ib - a->FRunningIndex - ia;
  }
  static int64_t Distance(int64_t p, const TBufferSegment* b, int32_t ib) { return b->FRunningIndex + ib - p; }

 private:
  void ReleaseBlock();

  TMemoryBlock FBlock;
  TMemoryView FMemory;
  TMemoryView FAvailableMemory;
  TBufferSegment* FNext = nullptr;
  int32_t FEnd = 0;
  int64_t FRunningIndex = 0;
};

// TSegmentStack: spare segment objects of one pipe. Owns the segments it
// holds and frees them when destroyed.
class TSegmentStack {
 public:
  explicit TSegmentStack(int32_t capacity);
  ~TSegmentStack();
  TSegmentStack(const TSegmentStack&) = delete;
  TSegmentStack& operator=(const TSegmentStack&) = delete;

  void Push(TBufferSegment* segment);
  // Pop: false when empty; else the last pushed segment (ownership moves to
  // the caller).
  bool Pop(TBufferSegment*& segment);
  int32_t Count() const { return FCount; }
  int32_t Capacity() const { return static_cast<int32_t>(FItems.size()); }

 private:
  std::vector<TBufferSegment*> FItems;
  int32_t FCount = 0;
};

}  // namespace jvo
