/*
 * Searches, slices and copies byte ranges described by views, without owning or allocating memory.
 * Each helper runs CheckView first and then tests its own arguments, so the pointer arithmetic and
 * the mem calls come last, on ranges that lie within the view's Count. Slices share the original
 * Data and differ in Offset and Count. No state is kept between calls.
 */
#include "tls/memory_view.h"

#include <cstring>

#include "foundation/utility_exceptions.h"

namespace jvo {

void TMemoryRef::CheckView(const TMemoryView& view) {
  if (view.Offset < 0 || view.Count < 0) throw ArgumentException(u"Memory");
}

int32_t TMemoryRef::IndexOf(const TMemoryView& view, uint8_t value) {
  CheckView(view);
  return IndexOf(view, 0, view.Count, value);
}

int32_t TMemoryRef::IndexOf(const TMemoryView& view, int32_t start, int32_t count, uint8_t value) {
  CheckView(view);
  if (start < 0 || start > view.Count) throw ArgumentException(u"Offset");
  // Comparing with what remains after start avoids computing start + count, which could overflow
  // int32_t. The check on start must come first, so that the remainder is not negative.
  if (count < 0 || count > view.Count - start) throw ArgumentException(u"Count");
  if (view.Data == nullptr || count == 0) return -1;
  const uint8_t* p = view.Ptr() + start;
  const void* hit = std::memchr(p, value, static_cast<size_t>(count));
  // The result counts from start, not from the view: with start 4 and a hit at view index 6 it is
  // 2, and the caller adds start back.
  return hit == nullptr ? -1 : static_cast<int32_t>(static_cast<const uint8_t*>(hit) - p);
}

TMemoryView TMemoryRef::Slice(const TMemoryView& view, int32_t start, int32_t count) {
  CheckView(view);
  if (start < 0 || start > view.Count || count < 0 || count > view.Count - start) throw ArgumentException(u"Offset");
  // Offsets accumulate: slicing a view with Offset 100 and Count 50 by start 10, count 20 gives
  // Offset 110, Count 20 over the same Data. A start equal to Count with count 0 is accepted and
  // gives an empty view.
  return TMemoryView{view.Data, view.Offset + start, count};
}

TMemoryView TMemoryRef::Slice(const TMemoryView& view, int32_t start) {
  CheckView(view);
  if (start < 0 || start > view.Count) throw ArgumentException(u"Offset");
  return TMemoryView{view.Data, view.Offset + start, view.Count - start};
}

void TMemoryRef::CopyTo(const TMemoryView& source, const TMemoryView& destination) {
  CheckView(source);
  CheckView(destination);
  if (source.Data == nullptr || destination.Data == nullptr) throw ArgumentException(u"Memory");
  if (destination.Count < source.Count) throw ArgumentException(u"Destination too short");
  // memmove allows the two views to overlap within one block. Destination bytes beyond
  // source.Count keep their values.
  if (source.Count > 0) std::memmove(destination.Ptr(), source.Ptr(), static_cast<size_t>(source.Count));
}

void TMemoryRef::CopyFrom(const void* source, int32_t count, const TMemoryView& destination) {
  CheckView(destination);
  if (source == nullptr || destination.Data == nullptr) throw ArgumentException(u"Memory");
  if (count < 0) throw ArgumentException(u"Count");
  if (destination.Count < count) throw ArgumentException(u"Destination too short");
  if (count > 0) std::memmove(destination.Ptr(), source, static_cast<size_t>(count));
}

void TMemoryRef::CopyInto(const TMemoryView& view, int32_t start, void* destination, int32_t count) {
  CheckView(view);
  if (view.Data == nullptr || destination == nullptr) throw ArgumentException(u"Memory");
  if (start < 0 || start > view.Count) throw ArgumentException(u"Offset");
  if (count < 0 || count > view.Count - start) throw ArgumentException(u"Count");
  if (count > 0) std::memmove(destination, view.Ptr() + start, static_cast<size_t>(count));
}

}  // namespace jvo
