// TSequencePosition, TByteSequence and TSequenceReadStream: read-only bytes
// that may span several buffer segments, as a pipe's reader receives them.
//
// A sequence is the bytes from (Start segment, start index) up to, not
// including, (End segment, end index), following the segments' Next links.
// It does not own the segments: they belong to the pipe, and a sequence is
// valid only until its reader advances past it or completes.
//
// Every position handed to a sequence is checked: its index must lie inside
// its segment's written part and, for slices and searches from a position,
// inside the sequence; so no view or copy ever reaches bytes outside the
// sequence. Errors are ArgumentException with the texts documented at each
// operation, and InvalidOperationException "End position was not reached
// during enumeration" when the chain of segments ends early.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/stream.h"
#include "rtl/ustring.h"
#include "tls/buffer_segment.h"
#include "tls/memory_view.h"

namespace jvo {

extern const char16_t* const SPositionOutOfRange;     // "Position out of range"
extern const char16_t* const SEndPositionNotReached;  // "End position was not reached during enumeration"

struct TSequencePosition {
  TBufferSegment* Segment = nullptr;
  int32_t Index = 0;

  // StreamPosition: running index of the segment plus Index (0 without a
  // segment).
  int64_t StreamPosition() const { return Segment == nullptr ? 0 : Segment->RunningIndex() + Index; }
  friend bool operator==(const TSequencePosition& a, const TSequencePosition& b) {
    return a.Segment == b.Segment && a.Index == b.Index;
  }
};

class TByteSequence {
 public:
  // A null segment, a negative index, an index beyond its segment's written
  // part or an end before the start: ArgumentException with an empty message.
  TByteSequence(TBufferSegment* start, int32_t startIndex, TBufferSegment* end, int32_t endIndex);

  int64_t Length() const;
  bool IsEmpty() const { return Length() == 0; }
  bool IsSingleSegment() const { return FStart == FEnd; }
  TSequencePosition Start() const { return {FStart, FStartIndex}; }
  TSequencePosition End() const { return {FEnd, FEndIndex}; }
  // First: the first segment's part that belongs to the sequence.
  TMemoryView First() const;

  // GetPosition: offset bytes after the start (or after origin, which must
  // lie inside the sequence: "Position out of range"). A negative offset, or
  // one that leaves the sequence, raises "Offset".
  TSequencePosition GetPosition(int64_t offset) const;
  TSequencePosition GetPosition(int64_t offset, const TSequencePosition& origin) const;
  // PositionOf: the first occurrence of value, or a position without segment.
  TSequencePosition PositionOf(uint8_t value) const;
  // TryGet: the next piece from position on, moving position to the next
  // piece (no segment after the last one); false with an empty view when the
  // position has no segment. A position outside the sequence raises
  // "Position out of range".
  bool TryGet(TSequencePosition& position, TMemoryView& view) const;
  // ToArray: a copy of every byte of the sequence.
  TBytes ToArray() const;
  // CopyTo: the bytes of the sequence to destination, which must hold
  // Length() bytes.
  void CopyTo(uint8_t* destination) const;

  // Slices: new sequences over the same segments, owned by the caller.
  std::unique_ptr<TByteSequence> Slice(int64_t start, int64_t count) const;
  std::unique_ptr<TByteSequence> Slice(int64_t start, const TSequencePosition& end) const;
  std::unique_ptr<TByteSequence> Slice(const TSequencePosition& start, int64_t count) const;
  std::unique_ptr<TByteSequence> Slice(const TSequencePosition& start, const TSequencePosition& end) const;
  std::unique_ptr<TByteSequence> Slice(const TSequencePosition& start) const;
  std::unique_ptr<TByteSequence> Slice(int64_t start) const;

  // Contains: the position lies inside the sequence (its end included).
  bool Contains(const TSequencePosition& p) const;

 private:
  friend class TSequenceReadStream;
  // Seek: offset bytes after p (p inside the sequence).
  TSequencePosition Seek(const TSequencePosition& p, int64_t offset) const;
  // CheckBounds: start and end inside the sequence, start not after end.
  void CheckBounds(const TSequencePosition& start, const TSequencePosition& end) const;
  int32_t PartEnd(const TBufferSegment* s) const { return s == FEnd ? FEndIndex : s->End(); }

  TBufferSegment* FStart;
  int32_t FStartIndex;
  TBufferSegment* FEnd;
  int32_t FEndIndex;
};

// TSequenceReadStream: a read-only stream over a sequence (not owned).
class TSequenceReadStream : public TStream {
 public:
  // A null sequence raises ArgumentException "ReadOnlySequence".
  explicit TSequenceReadStream(const TByteSequence* sequence);

  // Read: up to count bytes from the position on; 0 at the end.
  int64_t Read(void* buffer, int64_t count) override;
  // Write, SetSize: a plain Exception "The stream is read-only".
  int64_t Write(const void* buffer, int64_t count) override;
  void SetSize(int64_t newSize) override;
  // Seek: a negative offset raises ArgumentException "Offset" whatever the
  // origin; a target beyond the length raises the secure-connection error
  // "Position can not be more than Size".
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return FSequence->Length(); }

 private:
  const TByteSequence* FSequence;
  TSequencePosition FPosition;
  int64_t FOffset = 0;  // bytes before FPosition
};

}  // namespace jvo
