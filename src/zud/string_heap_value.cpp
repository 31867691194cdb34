#include "zud/string_heap_value.h"

#include <cstring>
#include <string>

#include "rtl/format.h"
#include "zud/zud_values.h"

namespace jvo {

namespace {

[[noreturn]] void RaiseTooLong(int64_t Count, int64_t Length) {
  throw Exception(Format(u"Broken packet, data length %d exceeds field length %d", Count, Length));
}

bool IsUnicodeColumn(const TTDSFieldInfo& Column) { return Column.Desc != nullptr && Column.Desc->IsUnicode; }

String WideOf(const uint8_t* Bytes, size_t Size) {
  String S(Size / 2, u'\0');
  if (!S.empty()) std::memcpy(S.data(), Bytes, S.size() * 2);
  return S;
}

std::string AnsiOf(const TTDSFieldInfo& Column, const uint8_t* Bytes, size_t Size, bool CharConversion) {
  if (Size == 0) return std::string();
  if (IsUnicodeColumn(Column)) return StringToUtf8(WideOf(Bytes, Size));
  if (Column.Desc == nullptr || !Column.Desc->IsAnsi)
    return std::string(reinterpret_cast<const char*>(Bytes), Size);
  return CharDataToVariant(*Column.Desc, Column.Collation, Bytes, Size, CharConversion).AsAnsiString();
}

template <class S>
void TrimRight(S& Text) {
  size_t n = Text.size();
  while (n > 0 && Text[n - 1] == ' ') --n;
  Text.resize(n);
}

}  // namespace

bool IsAsciiBytes(const uint8_t* Data, size_t Count) {
  // Eight bytes a step, then the rest one by one.
  uint64_t Or = 0;
  size_t i = 0;
  for (; i + 8 <= Count; i += 8) {
    uint64_t Word;
    std::memcpy(&Word, Data + i, 8);
    Or |= Word;
  }
  for (; i < Count; ++i) Or |= Data[i];
  return (Or & 0x8080808080808080ULL) == 0;
}

bool IsAsciiBytes(const uint8_t* Data, size_t Count, bool& HasZero) {
  constexpr uint64_t kLow = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  if (Count < 8) {
    uint8_t Or = 0;
    bool Zero = false;
    for (size_t i = 0; i < Count; ++i) {
      Or |= Data[i];
      Zero |= Data[i] == 0;
    }
    HasZero = Zero;
    return (Or & 0x80) == 0;
  }
  // Eight bytes a step, the last eight ending at the end (they may overlap
  // the ones before). In a word without high bits a zero byte, and only
  // one, borrows into its own high bit.
  uint64_t Or = 0, Borrow = 0;
  const auto Word = [&](size_t i) {
    uint64_t W;
    std::memcpy(&W, Data + i, 8);
    Or |= W;
    Borrow |= W - kLow;
  };
  for (size_t i = 0; i + 8 < Count; i += 8) Word(i);
  Word(Count - 8);
  HasZero = (Borrow & ~Or & kHigh) != 0;
  return (Or & kHigh) == 0;
}

void StoreStringHeapValue(TData& Data, const TFieldDesc* Field, void* Record, const uint8_t* Bytes, size_t Count) {
  const size_t Length = Field->FLength;
  if (Count > 0xFFFF || (Length > 0 && Count > Length)) RaiseTooLong(int64_t(Count), int64_t(Length));
  const size_t Room = Field->FFixed ? std::max(Length, Count) : Count;
  auto* Buf = static_cast<uint8_t*>(Data.StringHeap()->NewBuf(int32_t(2 + Room)));
  const uint16_t N = uint16_t(Count);
  std::memcpy(Buf, &N, 2);
  if (Count > 0) std::memcpy(Buf + 2, Bytes, Count);
  if (Room > Count) std::memset(Buf + 2 + Count, 0, Room - Count);
  TData::WritePtr(static_cast<uint8_t*>(Record) + Field->FOffset, Buf);
}

char* StoreAnsiCharValue(const TTDSFieldInfo& Column, const uint8_t* Bytes, int64_t& Size, int64_t FieldLength,
                         bool Trim, bool Fixed, bool CharConversion, TStringHeap& Heap) {
  (void)Fixed;  // no padding of fixed values: the server sends them whole
  if (!IsUnicodeColumn(Column) && Bytes != nullptr && Size > 0 && IsAsciiBytes(Bytes, size_t(Size))) {
    // 8-bit text without bytes above 0x7F reads the same in every code page
    // the columns use and in UTF-8: it goes into the heap as it came.
    int64_t Count = Size;
    if (Trim) Count = int64_t(TrimmedAscii(Bytes, size_t(Count)));
    if (Count > FieldLength) RaiseTooLong(Count, FieldLength);
    Size = Count;
    return Heap.AllocStr(reinterpret_cast<const char*>(Bytes), false, int32_t(Count));
  }
  std::string S = Bytes != nullptr && Size > 0 ? AnsiOf(Column, Bytes, size_t(Size), CharConversion) : std::string();
  if (Trim) TrimRight(S);
  if (int64_t(S.size()) > FieldLength) RaiseTooLong(int64_t(S.size()), FieldLength);
  Size = int64_t(S.size());
  return Heap.AllocStr(S.c_str(), false, int32_t(S.size()));
}

void* StoreWideCharValue(const TTDSFieldInfo& Column, const uint8_t* Bytes, int64_t& Size, int64_t FieldLength,
                         bool Trim, bool Fixed, bool CharConversion, TStringHeap& Heap) {
  (void)Fixed;
  if (IsUnicodeColumn(Column)) {
    // UTF-16 from the wire straight into the heap (both little-endian); an
    // odd last byte is no character.
    int64_t Count = Bytes != nullptr && Size > 0 ? Size / 2 : 0;
    if (Trim) Count = int64_t(TrimmedUtf16(Bytes, size_t(Count)));
    if (Count * 2 > FieldLength) RaiseTooLong(Count * 2, FieldLength);
    Size = Count * 2;
    return Heap.AllocTextLE(Bytes, int32_t(Count));
  }
  String S;
  if (Bytes != nullptr && Size > 0)
    S = IsUnicodeColumn(Column) ? WideOf(Bytes, size_t(Size))
                                : Utf8ToString(AnsiOf(Column, Bytes, size_t(Size), CharConversion));
  if (Trim) TrimRight(S);
  if (int64_t(S.size()) * 2 > FieldLength) RaiseTooLong(int64_t(S.size()) * 2, FieldLength);
  Size = int64_t(S.size()) * 2;
  return Heap.AllocText(S.c_str(), int32_t(S.size()));
}

}  // namespace jvo
