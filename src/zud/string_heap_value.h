// Values that live in a record set's string heap rather than in the record:
// length-prefixed byte strings (ExtVarBytes) and character values
// (ExtString, ExtWideString) read from the server.
//
// Every length comes from the server and is checked before anything is
// allocated or copied: a value longer than its bound raises "Broken packet,
// data length %d exceeds field length %d"; nothing is cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memdata/data.h"
#include "memdata/field_desc.h"
#include "memdata/string_heap.h"
#include "zud/zud_command_context.h"

namespace jvo {

// IsAsciiBytes: no byte above 0x7F (such 8-bit text reads the same in every
// code page the columns use and in UTF-8).
bool IsAsciiBytes(const uint8_t* Data, size_t Count);
// The same, telling also whether a byte is zero.
bool IsAsciiBytes(const uint8_t* Data, size_t Count, bool& HasZero);
// TrimmedAscii: Count less the blanks (0x20) at the end of 8-bit text.
// TrimmedUtf16: Chars less the blanks (U+0020) at the end of little-endian
// UTF-16 text of that many characters.
inline size_t TrimmedAscii(const uint8_t* Data, size_t Count) {
  while (Count > 0 && Data[Count - 1] == ' ') --Count;
  return Count;
}
inline size_t TrimmedUtf16(const uint8_t* Data, size_t Chars) {
  while (Chars > 0 && Data[2 * Chars - 2] == ' ' && Data[2 * Chars - 1] == 0) --Chars;
  return Chars;
}

// StoreStringHeapValue: Count bytes at Bytes as a string-heap buffer of a
// 16-bit count followed by the bytes (a fixed-length field's buffer padded
// with zeros up to FLength); its address goes into the field's slot of
// Record. More than 0xFFFF bytes, or more than FLength when the field has
// one, raise.
void StoreStringHeapValue(TData& Data, const TFieldDesc* Field, void* Record, const uint8_t* Bytes, size_t Count);

// StoreAnsiCharValue: the character value of Column (Size bytes at Bytes)
// as 8-bit text (the store's UTF-8) in a new string-heap buffer with a zero
// terminator; Size becomes its length in bytes. ASCII text is stored as it
// came, without a conversion. 8-bit column text is
// decoded from its collation's code page when CharConversion is on (kept
// as it is otherwise); UTF-16 text is encoded. Trim drops trailing blanks.
// A converted value of more than FieldLength bytes raises. No bytes give an
// empty string. Answers the buffer (the caller owns its reference).
char* StoreAnsiCharValue(const TTDSFieldInfo& Column, const uint8_t* Bytes, int64_t& Size, int64_t FieldLength,
                         bool Trim, bool Fixed, bool CharConversion, TStringHeap& Heap);
// StoreWideCharValue: the same as a text buffer (TStringHeap::AllocText:
// one byte per character when all are below U+0100, else UTF-16); Size and
// FieldLength count bytes of the UTF-16 form (two per character). A UTF-16
// column's characters are taken as they came.
void* StoreWideCharValue(const TTDSFieldInfo& Column, const uint8_t* Bytes, int64_t& Size, int64_t FieldLength,
                         bool Trim, bool Fixed, bool CharConversion, TStringHeap& Heap);

}  // namespace jvo
