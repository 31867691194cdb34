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
#include <cstring>
#include <vector>

#include "memdata/blob_data.h"
#include "memdata/data.h"
#include "memdata/field_desc.h"
#include "zud/zud_command_context.h"
#include "zud/zud_copy_bytes.h"
#include "zud/zud_values.h"

namespace jvo {

class TBlob;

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

// TTDSFieldStore: how one field takes the values of its column, worked out
// once for a result (PrepareFieldStore) so that PutFieldBytes does per value
// only what the value needs: the field's null bit, set or cleared in place,
// and for the common types (integers, floats, Unicode text into a wide
// field, ASCII text into an 8-bit field, short byte strings, bits, time
// stamps, DECIMAL into a BCD or currency field, text into a string-heap
// field) the copy or conversion itself. Every other field, and a value that
// the direct way does not take (text that needs converting, a length that
// does not fit), goes through PutColumnBytes, so the stored values and the
// errors raised are the same.
// A store is valid while the store's fields and the result's columns are
// the ones it was prepared for.
struct TTDSFieldStore {
  TFieldDesc* Field = nullptr;
  uint32_t Offset = 0;    // the field's value in the record
  uint32_t NullByte = 0;  // its null flag
  uint8_t NullMask = 0;
  uint8_t Kind = 0;       // the direct way, or 0: PutColumnBytes
  uint8_t Fixed = 0;      // 1, 2, 4, 8: a value of as many bytes is stored as it came
  bool ClearSlot = false; // a NULL also clears the slot (the address of a string-heap text)
  // Inline: the values PutFieldInline stores (kInlineFixed: of Fixed bytes;
  // kInlineBoolean: BIT; kInlineVarBytes: byte strings of up to Length
  // bytes, after their 16-bit count), or kInlineNone.
  uint8_t Inline = 0;
  uint16_t Length = 0;
};
enum : uint8_t { kInlineNone = 0, kInlineFixed, kInlineBoolean, kInlineVarBytes };

// PutFieldInline: a value that is not NULL stored the way of Store.Inline,
// with the null flag cleared; False, nothing written, for a value that way
// does not take (its general way then stores it or raises).
inline bool PutFieldInline(const TTDSFieldStore& Store, void* Record, const uint8_t* Bytes, size_t Size) {
  uint8_t* R = static_cast<uint8_t*>(Record);
  uint8_t* Dest = R + Store.Offset;
  switch (Store.Inline) {
    case kInlineFixed:
      if (Size != Store.Fixed) return false;
      switch (Size) {
        case 1: Dest[0] = Bytes[0]; break;
        case 2: std::memcpy(Dest, Bytes, 2); break;
        case 4: std::memcpy(Dest, Bytes, 4); break;
        default: std::memcpy(Dest, Bytes, 8); break;
      }
      break;
    case kInlineBoolean: {
      if (Size < 1) return false;
      const uint16_t B = Bytes[0] != 0 ? 0xFFFF : 0;
      std::memcpy(Dest, &B, 2);
      break;
    }
    case kInlineVarBytes: {
      if (Size > Store.Length) return false;
      const auto N = static_cast<uint16_t>(Size);
      std::memcpy(Dest, &N, 2);
      CopyBytes(Dest + 2, Bytes, Size);
      break;
    }
    default:
      return false;
  }
  R[Store.NullByte] &= uint8_t(~Store.NullMask);
  return true;
}

// PrepareFieldStore: Store for Field, a data field of the record that
// Copy.Data lays out.
void PrepareFieldStore(const TTDSRowCopy& Copy, TFieldDesc* Field, TTDSFieldStore& Store);

// PutFieldValue: PutFieldBytes's work out of line (a value of a fixed-size
// kind that is not of that size takes the general way).
void PutFieldValue(const TTDSRowCopy& Copy, const TTDSFieldStore& Store, void* Record, bool IsNull,
                   const uint8_t* Bytes, size_t Size);

// PutFieldBytes: PutColumnBytes for the field of Store; nulls and the
// values PutFieldInline takes in line, the rest by PutFieldValue.
inline void PutFieldBytes(const TTDSRowCopy& Copy, const TTDSFieldStore& Store, void* Record, bool IsNull,
                          const uint8_t* Bytes, size_t Size) {
  if (Store.Kind != 0) {
    uint8_t* R = static_cast<uint8_t*>(Record);
    if (IsNull) {
      R[Store.NullByte] |= Store.NullMask;
      if (Store.ClearSlot) TData::WritePtr(R + Store.Offset, nullptr);
      return;
    }
    if (Store.Inline != kInlineNone && PutFieldInline(Store, Record, Bytes, Size)) return;
  }
  PutFieldValue(Copy, Store, Record, IsNull, Bytes, Size);
}

// TTDSBlobPieces: a long value of a column put into the blob of one field
// piece by piece as ReadPLPPieces reads it, so that the blob is all that
// holds it: the bytes are copied once, from the packet reader into the
// blob's pieces. Pieces are allocated as bytes arrive (never the announced
// total ahead of them: a total the stream does not back costs nothing); a
// piece is as large as what came before it (at least 64 KiB, at most what
// remains of an announced total), so a value has few pieces; for a value of
// unknown length a piece is a quarter of what came before, and the last
// piece's spare room is given back at its end.
//
// Takes (Accepts) a Blob field, an XML field, a WideMemo field of UTF-16
// text, a Memo field of 8-bit text or of bytes: the forms in which the wire
// bytes are the stored bytes. 8-bit text that the collation's code page
// turns into other bytes (not ASCII, with CharConversion on) is converted
// as a whole at the end, as PutColumnBytes would.
class TTDSBlobPieces final : public TTDSPieceTarget {
 public:
  static bool Accepts(const TTDSFieldInfo& Column, const TFieldDesc* Field);
  // Setup: the field and record that the next value goes to.
  void Setup(const TTDSRowCopy& Copy, TFieldDesc* Field, void* Record);
  void Begin(int64_t Total) override;
  uint8_t* Room(size_t Wanted, size_t& Room) override;
  void Filled(size_t Count) override;
  void End() override;
  void Null() override;
  // Taken: the bytes of the values completed (End), for the caller to count
  // and reset.
  uint64_t Taken = 0;

 private:
  const TTDSRowCopy* FCopy = nullptr;
  TFieldDesc* FField = nullptr;
  void* FRecord = nullptr;
  TBlob* FBlob = nullptr;
  int64_t FTotal = -1;
  uint64_t FReceived = 0;
  TPieceHeader* FLast = nullptr;
  bool FCheckAscii = false;
  bool FConvert = false;  // 8-bit text that is not ASCII: converted at the end
};

// IsUnicodeField: the field holds UTF-16 (WideString, ExtWideString,
// WideMemo).
bool IsUnicodeField(const TFieldDesc* Field);

// ConvertToBytes / ConvertToVarBytes: Count bytes into a Bytes field (zeros
// after them up to FLength for a fixed field) / after a 16-bit count into a
// VarBytes field. More than FLength bytes raise.
void ConvertToBytes(int32_t Count, const TFieldDesc* Field, const uint8_t* Source, uint8_t* Dest);
void ConvertToVarBytes(int32_t Count, const TFieldDesc* Field, const uint8_t* Source, uint8_t* Dest);

}  // namespace jvo
