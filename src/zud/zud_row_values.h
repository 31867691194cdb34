// Row values into record buffers: the copy of one row that the command
// context has read (one TTDSColumnValue per column) into a record of the
// in-memory store, field by field, converting each column's wire bytes into
// the field representation of its data type (record layout, null
// indicators, string heap, blobs, Variant objects; see memdata/data_types.h).
//
// The wire bytes come from the server: every copy is bounded by the field.
// A value longer than its field (text after conversion, byte strings), or
// with a length its type does not have (integers, floats, GUIDs, time
// stamps), raises "Broken packet, data length %d exceeds field length %d" or
// "Broken packet, data length %d does not match field length %d"; nothing
// is cut and nothing is written past the field, whatever the column's type
// information announced. The record's complex slots (heap strings, blobs,
// Variant objects) must be empty when a value is put: the copy stores new
// objects without freeing what a slot held.
//
// 8-bit text is stored as UTF-8 (the store's 8-bit strings), decoded from
// the code page of the column's collation (unchanged with CharConversion
// off); UTF-16 fields get UTF-16. Trailing blanks are trimmed when the
// store asks for it: FTrimFixedChar for fixed-length fields, FTrimVarChar
// for the others.
#pragma once

#include <cstdint>
#include <vector>

#include "memdata/data.h"
#include "memdata/field_desc.h"
#include "zud/zud_command_context.h"

namespace jvo {

// TTDSRowCopy: what the copy needs besides the record: the store, the
// columns of the result and the context's character conversion; MaxTimestamp
// (optional) is raised to the largest ROWVERSION value put into a field of a
// timestamp column.
struct TTDSRowCopy {
  TData* Data = nullptr;
  const std::vector<TTDSFieldInfo>* Columns = nullptr;
  bool CharConversion = true;
  uint64_t* MaxTimestamp = nullptr;
};

// CopyRowToRecord: PutColumnValue for every data field (not calculated)
// whose FActualFieldNo is not -1.
void CopyRowToRecord(const TTDSRowCopy& Copy, void* Record, const std::vector<TTDSColumnValue>& Row);

// PutColumnValue: one field from Row[FActualFieldNo]; a field that refers to
// a column the result does not have raises "Field index out of range".
void PutColumnValue(const TTDSRowCopy& Copy, TFieldDesc* Field, void* Record, const std::vector<TTDSColumnValue>& Row);

// PutColumnBytes: the same for a value given as Size bytes at Bytes (not
// read when IsNull): the form a row sink hands over, one copy from the
// packet reader into the record.
void PutColumnBytes(const TTDSRowCopy& Copy, TFieldDesc* Field, void* Record, bool IsNull, const uint8_t* Bytes,
                    size_t Size);

// IsUnicodeField: the field holds UTF-16 (WideString, ExtWideString,
// WideMemo).
bool IsUnicodeField(const TFieldDesc* Field);

// ConvertToBytes / ConvertToVarBytes: Count bytes into a Bytes field (zeros
// after them up to FLength for a fixed field) / after a 16-bit count into a
// VarBytes field. More than FLength bytes raise.
void ConvertToBytes(int32_t Count, const TFieldDesc* Field, const uint8_t* Source, uint8_t* Dest);
void ConvertToVarBytes(int32_t Count, const TFieldDesc* Field, const uint8_t* Source, uint8_t* Dest);

}  // namespace jvo
