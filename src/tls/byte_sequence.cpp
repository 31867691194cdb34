/*
 * Treats a chain of buffer segments as one run of bytes, comparing positions by running index and
 * moving along the Next links. Seek turns offsets into positions for GetPosition and for the
 * slices given by offset or count; TryGet hands out the bytes piece by piece and drives
 * PositionOf, CopyTo and ToArray. The read stream keeps a position and a byte offset that must
 * move together. No lock is taken here and no segment is owned, so the chain must stay unchanged
 * while it is read.
 */
#include "tls/byte_sequence.h"

#include <algorithm>
#include <cstring>

#include "foundation/utility_exceptions.h"
#include "pki/sc_error.h"

namespace jvo {

const char16_t* const SPositionOutOfRange = u"Position out of range";
const char16_t* const SEndPositionNotReached = u"End position was not reached during enumeration";

TByteSequence::TByteSequence(TBufferSegment* start, int32_t startIndex, TBufferSegment* end, int32_t endIndex)
    : FStart(start), FStartIndex(startIndex), FEnd(end), FEndIndex(endIndex) {
  if (start == nullptr || end == nullptr || startIndex < 0 || endIndex < 0) throw ArgumentException();
  if (startIndex > start->End() || endIndex > end->End()) throw ArgumentException();
  // Inside one segment the indexes decide; across segments the stream positions do, so the running
  // indexes must be set before a sequence is built.
  if (start == end ? startIndex > endIndex
                   : start->RunningIndex() + startIndex > end->RunningIndex() + endIndex)
    throw ArgumentException();
}

int64_t TByteSequence::Length() const {
  if (FStart == FEnd) return FEndIndex - FStartIndex;
  return (FEnd->RunningIndex() + FEndIndex) - (FStart->RunningIndex() + FStartIndex);
}

TMemoryView TByteSequence::First() const {
  // When the sequence also ends in this segment, PartEnd gives the end index rather than
  // everything written, which keeps later bytes out of the view.
  const int32_t hi = PartEnd(FStart);
  return TMemoryView{FStart->Block().Data, FStartIndex, hi - FStartIndex};
}

bool TByteSequence::Contains(const TSequencePosition& p) const {
  if (p.Segment == nullptr) return false;
  for (const TBufferSegment* s = FStart; s != nullptr; s = s->Next()) {
    if (s == p.Segment) {
      const int32_t lo = s == FStart ? FStartIndex : 0;
      // The part's end counts as inside, so a border between segments has two valid positions:
      // with 10 bytes in A at running index 0, A:10 and B:0 both mean stream position 10.
      return p.Index >= lo && p.Index <= PartEnd(s);
    }
    if (s == FEnd) break;
  }
  return false;
}

// Uses up the rest of p's segment first, then whole segments, until the offset falls inside one.
// An offset that lands on a border goes to the next segment: from A:4 with 10 bytes in A, offset 6
// gives B:0. Empty segments in between are passed over, because 0 is not less than their End.
TSequencePosition TByteSequence::Seek(const TSequencePosition& p, int64_t offset) const {
  if (offset < 0) throw ArgumentException(u"Offset");
  TBufferSegment* s = p.Segment;
  if (s == FEnd) {
    // The offset is compared with the bytes left instead of being added first, so a huge value
    // cannot overflow, and the narrowing cast below stays in range.
    if (offset > FEndIndex - p.Index) throw ArgumentException(u"Offset");
    return {s, static_cast<int32_t>(p.Index + offset)};
  }
  const int64_t left = s->End() - p.Index;
  if (offset < left) return {s, static_cast<int32_t>(p.Index + offset)};
  offset -= left;
  for (s = s->Next(); s != nullptr; s = s->Next()) {
    if (s == FEnd) {
      // Here the limit is inclusive, unlike in the earlier segments, because the end of the
      // sequence is a valid position with no segment to move on to.
      if (offset > FEndIndex) throw ArgumentException();
      return {s, static_cast<int32_t>(offset)};
    }
    if (offset < s->End()) return {s, static_cast<int32_t>(offset)};
    offset -= s->End();
  }
  // Reached when the links run out before the end segment is met.
  throw ArgumentException();
}

TSequencePosition TByteSequence::GetPosition(int64_t offset) const { return Seek(Start(), offset); }

TSequencePosition TByteSequence::GetPosition(int64_t offset, const TSequencePosition& origin) const {
  if (offset < 0) throw ArgumentException(u"Offset");
  // An origin without a segment means the start, and its Index is ignored.
  if (origin.Segment == nullptr) return Seek(Start(), offset);
  if (!Contains(origin)) throw ArgumentException(SPositionOutOfRange);
  return Seek(origin, offset);
}

TSequencePosition TByteSequence::PositionOf(uint8_t value) const {
  TSequencePosition p = Start();
  for (;;) {
    // TryGet moves p on to the next piece, so the start of the current piece is kept to build the
    // result: a piece starting at index 4 with a hit at 2 gives index 6.
    const TSequencePosition at = p;
    TMemoryView v;
    if (!TryGet(p, v)) return {};
    const int32_t i = TMemoryRef::IndexOf(v, value);
    if (i >= 0) return {at.Segment, at.Index + i};
  }
}

bool TByteSequence::TryGet(TSequencePosition& position, TMemoryView& view) const {
  TBufferSegment* s = position.Segment;
  if (s == nullptr) {
    view = TMemoryView{};
    return false;
  }
  // A cheap check that keeps the view inside the sequence: the index lies in
  // the segment's part and the stream position between start and end.
  const int64_t pos = s->RunningIndex() + position.Index;
  if (position.Index < 0 || position.Index > PartEnd(s) || pos < FStart->RunningIndex() + FStartIndex ||
      pos > FEnd->RunningIndex() + FEndIndex || (s == FStart && position.Index < FStartIndex))
    throw ArgumentException(SPositionOutOfRange);
  if (s == FEnd) {
    view = TMemoryView{s->Block().Data, position.Index, FEndIndex - position.Index};
    // Clearing the position makes the next call return false. An empty sequence therefore still
    // yields one empty view before the loop of a caller ends.
    position = TSequencePosition{};
    return true;
  }
  view = TMemoryView{s->Block().Data, position.Index, s->End() - position.Index};
  // Raised after view is filled but before position moves, so the caller's position still names
  // the current piece.
  if (s->Next() == nullptr) throw InvalidOperationException(SEndPositionNotReached);
  position = TSequencePosition{s->Next(), 0};
  return true;
}

void TByteSequence::CopyTo(uint8_t* destination) const {
  TSequencePosition p = Start();
  TMemoryView v;
  size_t at = 0;
  while (TryGet(p, v)) {
    // Empty pieces are skipped, since their data pointer may be null and memcpy needs valid
    // pointers even for zero bytes.
    if (v.Count > 0) std::memcpy(destination + at, v.Ptr(), static_cast<size_t>(v.Count));
    at += static_cast<size_t>(v.Count);
  }
}

TBytes TByteSequence::ToArray() const {
  TBytes out(static_cast<size_t>(Length()));
  if (!out.empty()) CopyTo(out.data());
  return out;
}

void TByteSequence::CheckBounds(const TSequencePosition& start, const TSequencePosition& end) const {
  if (!Contains(start) || !Contains(end) || start.StreamPosition() > end.StreamPosition())
    throw ArgumentException(SPositionOutOfRange);
}

std::unique_ptr<TByteSequence> TByteSequence::Slice(int64_t start, int64_t count) const {
  if (start < 0 || count < 0) throw ArgumentException(u"Start, Count");
  const int64_t len = Length();
  if (start > len) throw ArgumentException(u"Start");
  // Subtracting is overflow-free because start is already known to be at most len; start + count
  // could wrap.
  if (count > len - start) throw ArgumentException(u"Count");
  const TSequencePosition s = Seek(Start(), start);
  // Counts on from s rather than from the start, so the segments before the slice are not walked
  // twice.
  const TSequencePosition e = Seek(s, count);
  return std::make_unique<TByteSequence>(s.Segment, s.Index, e.Segment, e.Index);
}

std::unique_ptr<TByteSequence> TByteSequence::Slice(int64_t start, const TSequencePosition& end) const {
  if (start < 0) throw ArgumentException(u"Start");
  if (end.Index < 0) throw ArgumentException(u"EndPos");
  // An end without a segment stands for the start of the sequence, so only a start of 0 passes the
  // distance check below, and the slice is empty.
  const TSequencePosition e = end.Segment == nullptr ? Start() : end;
  if (!Contains(e)) throw ArgumentException(SPositionOutOfRange);
  if (e.StreamPosition() - Start().StreamPosition() < start) throw ArgumentException(u"Start");
  const TSequencePosition s = Seek(Start(), start);
  return std::make_unique<TByteSequence>(s.Segment, s.Index, e.Segment, e.Index);
}

std::unique_ptr<TByteSequence> TByteSequence::Slice(const TSequencePosition& start, int64_t count) const {
  if (count < 0) throw ArgumentException(u"Count");
  if (start.Index < 0) throw ArgumentException(u"Start");
  const TSequencePosition s = start.Segment == nullptr ? Start() : start;
  if (!Contains(s)) throw ArgumentException(SPositionOutOfRange);
  // Checked before Seek so that a count that is too large is reported as "Count" and not as
  // "Offset".
  if (End().StreamPosition() - s.StreamPosition() < count) throw ArgumentException(u"Count");
  const TSequencePosition e = Seek(s, count);
  return std::make_unique<TByteSequence>(s.Segment, s.Index, e.Segment, e.Index);
}

std::unique_ptr<TByteSequence> TByteSequence::Slice(const TSequencePosition& start,
                                                    const TSequencePosition& end) const {
  CheckBounds(start, end);
  return std::make_unique<TByteSequence>(start.Segment, start.Index, end.Segment, end.Index);
}

std::unique_ptr<TByteSequence> TByteSequence::Slice(const TSequencePosition& start) const {
  const TSequencePosition s = start.Segment == nullptr ? Start() : start;
  CheckBounds(s, End());
  return std::make_unique<TByteSequence>(s.Segment, s.Index, FEnd, FEndIndex);
}

std::unique_ptr<TByteSequence> TByteSequence::Slice(int64_t start) const {
  // A start equal to the length is allowed and gives an empty sequence at the end position.
  if (start < 0 || start > Length()) throw ArgumentException(u"Start");
  const TSequencePosition s = Seek(Start(), start);
  return std::make_unique<TByteSequence>(s.Segment, s.Index, FEnd, FEndIndex);
}

// TSequenceReadStream

TSequenceReadStream::TSequenceReadStream(const TByteSequence* sequence) : FSequence(sequence) {
  if (sequence == nullptr) throw ArgumentException(u"ReadOnlySequence");
  FPosition = sequence->Start();
}

int64_t TSequenceReadStream::Read(void* buffer, int64_t count) {
  if (count < 0) throw ArgumentException(u"Count");
  // Limits the request to what is left: with length 100 and offset 90, a count of 50 reads 10
  // bytes. At the end this is 0, and a null buffer is then accepted.
  int64_t remaining = std::min(count, FSequence->Length() - FOffset);
  if (remaining > 0 && buffer == nullptr) throw ArgumentException(u"Memory");
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (remaining > 0) {
    TBufferSegment* s = FPosition.Segment;
    const int32_t avail = FSequence->PartEnd(s) - FPosition.Index;
    // A read that stops exactly at a segment's end leaves the position there; the step to the next
    // segment is made only when more bytes are wanted. Empty segments are passed in the same way.
    if (avail == 0) {
      if (s == FSequence->FEnd || s->Next() == nullptr) throw InvalidOperationException(SEndPositionNotReached);
      FPosition = TSequencePosition{s->Next(), 0};
      continue;
    }
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(avail, remaining));
    std::memcpy(out + done, s->Block().Data + FPosition.Index, static_cast<size_t>(n));
    FPosition.Index += n;
    // Advances with FPosition, since the next call works out the remaining bytes from FOffset.
    FOffset += n;
    done += n;
    remaining -= n;
  }
  return done;
}

int64_t TSequenceReadStream::Write(const void*, int64_t) { throw Exception(u"The stream is read-only"); }

void TSequenceReadStream::SetSize(int64_t) { throw Exception(u"The stream is read-only"); }

int64_t TSequenceReadStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (offset < 0) throw ArgumentException(u"Offset");
  const int64_t len = FSequence->Length();
  const int64_t base = origin == TSeekOrigin::soCurrent ? FOffset : origin == TSeekOrigin::soEnd ? len : 0;
  // From soEnd only offset 0 passes. With length 100 and offset 40, soCurrent accepts 60 and
  // refuses 61.
  if (offset > len - base) RaiseScError(sePositionMoreSize);
  const int64_t target = base + offset;
  if (target != FOffset) {
    // Links lead forward only, so the target is looked up from the start of the sequence; a seek
    // to the current offset skips that walk.
    FPosition = FSequence->GetPosition(target);
    FOffset = target;
  }
  return target;
}

}  // namespace jvo
