// TMemoryView, TMemoryBlock and TMemoryRef: plain views of byte ranges
// beneath the byte pipes.
//
// A TMemoryView names Count bytes that begin Offset bytes after Data. It
// does not own the bytes; whoever handed it out says how long they stay
// valid (for pipe memory: until the next Advance, Flush or AdvanceTo). An
// empty view has Data null or Count 0.
//
// TMemoryRef's helpers check every start and count against the view they
// are given and raise ArgumentException ("Offset", "Count", "Memory",
// "Destination too short"); a view with a negative offset or count is
// refused the same way. What they cannot check is that Data really holds
// Offset + Count bytes: views are made by this folder from blocks whose
// size it knows.
#pragma once

#include <cstdint>

namespace jvo {

struct TMemoryView {
  uint8_t* Data = nullptr;
  int32_t Offset = 0;
  int32_t Count = 0;

  bool IsEmpty() const { return Data == nullptr || Count == 0; }
  // Ptr: the first byte of the view (null for a view without data).
  uint8_t* Ptr() const { return Data == nullptr ? nullptr : Data + Offset; }
};

// TMemoryBlock: a raw block and its size in bytes.
struct TMemoryBlock {
  uint8_t* Data = nullptr;
  int32_t Size = 0;
};

class TMemoryRef {
 public:
  TMemoryRef() = delete;

  // IndexOf: the first occurrence of value in the view (or in count bytes
  // from start), relative to where the search began; -1 when absent or the
  // view has no data. A start or count outside the view raises "Offset" /
  // "Count".
  static int32_t IndexOf(const TMemoryView& view, uint8_t value);
  static int32_t IndexOf(const TMemoryView& view, int32_t start, int32_t count, uint8_t value);
  // Slice: count bytes from start (or from start to the end). "Offset" when
  // start is negative or beyond the view, or fewer than count bytes remain.
  static TMemoryView Slice(const TMemoryView& view, int32_t start, int32_t count);
  static TMemoryView Slice(const TMemoryView& view, int32_t start);
  // CopyTo: the source's bytes to the start of the destination. "Memory"
  // when either has no data, "Destination too short" when it cannot hold
  // them. An empty source with data copies nothing.
  static void CopyTo(const TMemoryView& source, const TMemoryView& destination);
  // CopyFrom: count bytes from source into the start of the view.
  static void CopyFrom(const void* source, int32_t count, const TMemoryView& destination);
  // CopyInto: count bytes of the view, from start on, to destination.
  // "Memory" for a null pointer; "Offset" / "Count" outside the view.
  static void CopyInto(const TMemoryView& view, int32_t start, void* destination, int32_t count);

  // CheckView: refuses a view with a negative offset or count ("Memory").
  static void CheckView(const TMemoryView& view);
};

}  // namespace jvo
