// WideStringBuilder, AnsiStringBuilder: growable text buffers of UTF-16 units
// and of 8-bit characters (UTF-8 bytes).
//
// The buffer's length is the capacity; Length() units of it, from the start,
// are the text. Growth: before n more units are stored into a buffer with
// less than n free, the capacity becomes Length() + n + capacity / 2 (the new
// units are zero). So capacity 0 receiving one unit at a time grows
// 1, 2, 4, 4, 7, ...
//
// Positions count from 0. Ranges given to Append(value, startIndex, count)
// and the Insert index are checked: outside the text they raise ERangeError
// and change nothing. SetLength raises ERangeError for a negative length.
// A builder belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

namespace detail {

template <class CharT>
class TStringBuilderCore {
 public:
  using StringT = std::basic_string<CharT>;
  using ViewT = std::basic_string_view<CharT>;

  explicit TStringBuilderCore(int capacity) : FString(capacity > 0 ? capacity : 0, CharT(0)) {}
  TStringBuilderCore(ViewT value, int capacity) : TStringBuilderCore(capacity) { Append(value); }

  void Append(ViewT value) {
    if (value.empty()) return;
    Store(value.data(), static_cast<int>(value.size()));
  }
  void Append(ViewT value, int startIndex, int count) {
    if (count == 0) return;
    if (startIndex < 0 || count < 0 || static_cast<size_t>(startIndex) + static_cast<size_t>(count) > value.size())
      throw ERangeError(u"Append range outside the value");
    Store(value.data() + startIndex, count);
  }
  void Append(CharT value) { Store(&value, 1); }
  void Append(CharT value, int repeatCount) {
    if (repeatCount <= 0) return;
    Grow(repeatCount);
    for (int i = 0; i < repeatCount; ++i) FString[FActualLength++] = value;
  }
  void Append(const TStringBuilderCore* value) {
    if (value == nullptr || value->FActualLength == 0) return;
    Store(value->FString.data(), value->FActualLength);  // a copy first: value may be this builder
  }

  // Insert: the text from index on moves behind value.
  void Insert(int index, ViewT value) {
    if (index < 0 || index > FActualLength) throw ERangeError(u"Insert index outside the text");
    if (value.empty()) return;
    const StringT copy(value);  // value may point into this buffer
    const int n = static_cast<int>(copy.size());
    Grow(n);
    std::copy_backward(FString.begin() + index, FString.begin() + FActualLength,
                       FString.begin() + FActualLength + n);
    std::copy(copy.begin(), copy.end(), FString.begin() + index);
    FActualLength += n;
  }

  // Replace: every occurrence of oldValue, left to right; text produced by a
  // replacement is not searched again. An empty oldValue changes nothing.
  void Replace(ViewT oldValue, ViewT newValue) {
    if (oldValue.empty()) return;
    const StringT oldV(oldValue), newV(newValue);
    const int oldLen = static_cast<int>(oldV.size());
    const int newLen = static_cast<int>(newV.size());
    int pos = 0;
    while (true) {
      const ViewT text(FString.data(), static_cast<size_t>(FActualLength));
      const size_t found = text.find(oldV, static_cast<size_t>(pos));
      if (found == ViewT::npos) break;
      const int at = static_cast<int>(found);
      if (newLen > oldLen) Grow(newLen - oldLen);
      // Move the tail, then write the new value over the occurrence.
      const int tail = at + oldLen;
      if (newLen != oldLen) {
        if (newLen < oldLen) {
          std::copy(FString.begin() + tail, FString.begin() + FActualLength, FString.begin() + at + newLen);
        } else {
          std::copy_backward(FString.begin() + tail, FString.begin() + FActualLength,
                             FString.begin() + FActualLength + (newLen - oldLen));
        }
      }
      std::copy(newV.begin(), newV.end(), FString.begin() + at);
      FActualLength += newLen - oldLen;
      pos = at + newLen;
    }
  }

  StringT ToString() const { return StringT(FString.data(), static_cast<size_t>(FActualLength)); }
  int Length() const { return FActualLength; }
  // SetLength: lowering cuts the text; raising exposes what the buffer holds
  // there (zero units where nothing was written, old units of a cut text).
  void SetLength(int value) {
    if (value < 0) throw ERangeError(u"Negative length");
    const int capacity = Capacity();
    if (capacity - FActualLength < value) FString.resize(static_cast<size_t>(value + FActualLength + capacity / 2), 0);
    FActualLength = value;
  }
  // Chars: the unit at index, or the zero unit outside 0 .. Length() - 1.
  CharT Chars(int index) const { return index >= 0 && index < FActualLength ? FString[index] : CharT(0); }
  int Capacity() const { return static_cast<int>(FString.size()); }

 protected:
  void Grow(int n) {
    const int capacity = Capacity();
    if (capacity - FActualLength < n) FString.resize(static_cast<size_t>(FActualLength + n + capacity / 2), 0);
  }
  void Store(const CharT* p, int n) {
    const std::less<const CharT*> before;
    if (!before(p, FString.data()) && before(p, FString.data() + FString.size())) {
      const StringT copy(p, static_cast<size_t>(n));  // growing would move the source
      Store(copy.data(), n);
      return;
    }
    Grow(n);
    std::copy(p, p + n, FString.begin() + FActualLength);
    FActualLength += n;
  }

  std::vector<CharT> FString;
  int FActualLength = 0;
};

}  // namespace detail

class WideStringBuilder : public detail::TStringBuilderCore<char16_t> {
 public:
  using TStringBuilderCore::TStringBuilderCore;
  void Append(const WideStringBuilder* value) { TStringBuilderCore::Append(value); }
  using TStringBuilderCore::Append;
};

class AnsiStringBuilder : public detail::TStringBuilderCore<char> {
 public:
  using TStringBuilderCore::TStringBuilderCore;
  using TStringBuilderCore::Append;
  void Append(const AnsiStringBuilder* value) { TStringBuilderCore::Append(value); }
  // Append of bytes: count bytes of value from startIndex, as characters.
  void Append(const TBytes& value, int startIndex, int count) {
    if (count == 0) return;
    if (startIndex < 0 || count < 0 || static_cast<size_t>(startIndex) + static_cast<size_t>(count) > value.size())
      throw ERangeError(u"Append range outside the value");
    Store(reinterpret_cast<const char*>(value.data()) + startIndex, count);
  }
};

}  // namespace jvo
