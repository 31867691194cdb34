/*
 * Manages the blocks behind a pipe's segments and a stack of spare segment objects. A segment
 * takes a block in SetMemory, records its written length in SetEnd and gives the block up through
 * ReleaseBlock on replacement, Reset or destruction. SetNext sums running indexes from End, and a
 * later SetEnd does not renumber the segments behind.
 */
#include "tls/buffer_segment.h"

#include <algorithm>

#include "crypto/ct_utils.h"
#include "foundation/marshal.h"
#include "foundation/utility_exceptions.h"
#include "tls/memory_pool.h"

namespace jvo {

TBufferSegment::~TBufferSegment() { ReleaseBlock(); }

void TBufferSegment::ReleaseBlock() {
  if (FBlock.Data == nullptr) return;
  if (TMemoryPool* pool = GlobalMemoryPool()) {
    pool->Return(FBlock);
  } else {
    SecureZero(FBlock.Data, static_cast<size_t>(FBlock.Size));
    Marshal::FreeHGlobal(FBlock.Data);
  }
  // Clearing the block turns a second release into a no-op, as when the destructor follows Reset.
  FBlock = TMemoryBlock{};
}

void TBufferSegment::SetMemory(TMemoryBlock block) {
  ReleaseBlock();
  FBlock = block;
  FAvailableMemory = TMemoryView{block.Data, 0, block.Size};
  FMemory = TMemoryView{block.Data, 0, 0};
  FEnd = 0;
}

void TBufferSegment::SetEnd(int32_t end) {
  if (end < 0 || end > FBlock.Size) throw ArgumentException();
  FEnd = end;
  FMemory = TMemoryView{FBlock.Data, 0, end};
}

void TBufferSegment::SetNext(TBufferSegment* segment) {
  FNext = segment;
  TBufferSegment* s = this;
  while (s->FNext != nullptr) {
    // A segment at 100 with End 30 puts its successor at 130.
    s->FNext->FRunningIndex = s->FRunningIndex + s->FEnd;
    s = s->FNext;
  }
}

void TBufferSegment::Reset() {
  ReleaseBlock();
  FMemory = TMemoryView{};
  FAvailableMemory = TMemoryView{};
  FNext = nullptr;
  FEnd = 0;
  FRunningIndex = 0;
}

// The minimum of 4 keeps the doubling in Push from starting at zero: capacity 0 gives 4 slots, and
// the fifth push makes 8.
TSegmentStack::TSegmentStack(int32_t capacity) : FItems(static_cast<size_t>(std::max(capacity, 4)), nullptr) {}

TSegmentStack::~TSegmentStack() {
  for (int32_t i = 0; i < FCount; ++i) delete FItems[i];
}

void TSegmentStack::Push(TBufferSegment* segment) {
  if (FCount == static_cast<int32_t>(FItems.size())) FItems.resize(FItems.size() * 2, nullptr);
  FItems[FCount++] = segment;
}

bool TSegmentStack::Pop(TBufferSegment*& segment) {
  if (FCount == 0) return false;
  segment = FItems[--FCount];
  FItems[FCount] = nullptr;
  return true;
}

}  // namespace jvo
