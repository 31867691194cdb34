// WriteTextBlob: a TEXT, NTEXT, IMAGE or (MAX) value as it came from the
// server stored into a blob of the record store or of a parameter.
//
// The blob's bytes follow the store's convention: a UTF-16 blob
// (IsUnicode) holds UTF-16 text, any other blob 8-bit text as UTF-8 or raw
// bytes. The value's text kind says what the wire bytes are:
// - tkRaw: binary data, written as it is;
// - tkUnicode: UTF-16 text, written as it is into a UTF-16 blob and as UTF-8
//   into an 8-bit one;
// - tkAnsi: 8-bit text in the code page of Collation. With character
//   conversion on it is decoded from that code page (UTF-8 collations and
//   plain ASCII need nothing); with it off the bytes are taken as the
//   store's 8-bit text unchanged. Into a UTF-16 blob it is widened.
// The text is never put into a blob of the other width as it is: that would
// leave bytes that read back as garbage.
//
// The blob's old value is replaced, not overwritten in place, so a shorter
// value leaves nothing of a longer one behind; an empty value leaves an
// empty (not null) blob. The blob keeps no rollback copy of the write (its
// need-rollback flag is off during the write and on afterwards).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zud/collations.h"

namespace jvo {

class TBlob;
struct TTDSTypeDesc;

enum TTDSTextKind : uint8_t { tkAnsi = 0, tkUnicode = 1, tkRaw = 2 };

void WriteTextBlob(const uint8_t* Data, size_t Size, TBlob* Blob, const TTDSCollation& Collation, TTDSTextKind Kind,
                   bool CharConversion);

// TextKindOf: the text kind of a type's values: UTF-16 for the Unicode types,
// 8-bit for the types with a collation, raw otherwise.
TTDSTextKind TextKindOf(const TTDSTypeDesc& Desc);

}  // namespace jvo
