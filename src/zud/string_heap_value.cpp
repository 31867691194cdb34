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
  std::string S = Bytes != nullptr && Size > 0 ? AnsiOf(Column, Bytes, size_t(Size), CharConversion) : std::string();
  if (Trim) TrimRight(S);
  if (int64_t(S.size()) > FieldLength) RaiseTooLong(int64_t(S.size()), FieldLength);
  Size = int64_t(S.size());
  return Heap.AllocStr(S.c_str(), false, int32_t(S.size()));
}

char16_t* StoreWideCharValue(const TTDSFieldInfo& Column, const uint8_t* Bytes, int64_t& Size, int64_t FieldLength,
                             bool Trim, bool Fixed, bool CharConversion, TStringHeap& Heap) {
  (void)Fixed;
  String S;
  if (Bytes != nullptr && Size > 0)
    S = IsUnicodeColumn(Column) ? WideOf(Bytes, size_t(Size))
                                : Utf8ToString(AnsiOf(Column, Bytes, size_t(Size), CharConversion));
  if (Trim) TrimRight(S);
  if (int64_t(S.size()) * 2 > FieldLength) RaiseTooLong(int64_t(S.size()) * 2, FieldLength);
  Size = int64_t(S.size()) * 2;
  return Heap.AllocWideStr(S.c_str(), false, int32_t(S.size()));
}

}  // namespace jvo
