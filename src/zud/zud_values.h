// Column and parameter values of the ZUD 7 protocol: reading a value's bytes
// from the token stream (NULL marks, lengths, partially length-prefixed
// data), and turning value bytes into Variants (character data in the code
// page of its collation, GUIDs, sql_variant values, output parameters).
//
// The readers work on a TTDSValueSource, a small byte source that the
// packet reader implements and that TTDSSpanSource implements over memory,
// so the same code reads a live response and a buffer in a test or a fuzz
// run. Every length read from the source is checked against the field's
// limits before anything is allocated or copied.
//
// Failures raise jvo::Exception with the texts quoted below; a value that
// raised leaves the source at an unspecified position (the response is
// broken).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/variant.h"
#include "zud/collations.h"
#include "zud/zud_data_types.h"
#include "zud/zud_wire.h"

namespace jvo {

// TTDSColumnValue: one value as read.
struct TTDSColumnValue {
  bool IsNull = false;
  bool IsPLP = false;  // read in partially length-prefixed form
  TBytes Data;
};

// TTDSValueType: what the value readers and converters need to know of a
// column or parameter: its type id (for a nullable type whose length selects
// a fixed type, the selected one), Desc, the type table row of the id as it
// was announced (so the value is framed as sent: INTN keeps its length
// byte), the size, precision and scale of its type information, and its
// collation.
struct TTDSValueType {
  uint8_t TdsFieldType = 0;
  const TTDSTypeDesc* Desc = nullptr;
  int32_t Size = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;
  TTDSCollation Collation;

  bool operator==(const TTDSValueType&) const = default;
};

// TTDSValueSource: the bytes of a response, read forwards.
class TTDSValueSource {
 public:
  virtual ~TTDSValueSource() = default;
  // ReadBytes: exactly count bytes into dest, or raises.
  virtual void ReadBytes(uint8_t* dest, size_t count) = 0;
  // SkipBytes: passes count bytes, or raises.
  virtual void SkipBytes(size_t count) = 0;
  // Marks of the value readers for a source whose reading may be cut short
  // and framed on from where it stood (a response after a time-out): the
  // chunks of a long value start here (ChunksFollow); count bytes of the
  // value follow, then the next chunk's length (Chunk) or the value's end
  // (BytesFollow). They read nothing.
  virtual void ChunksFollow() {}
  virtual void BytesFollow(size_t count, bool chunk) { (void)count, (void)chunk; }

  uint8_t ReadByte();
  uint16_t ReadUInt16();
  int32_t ReadInt32();
  uint32_t ReadUInt32();
  uint64_t ReadUInt64();
};

// TTDSSpanSource: a source over memory the caller keeps alive. Reading past
// the end raises "Broken packet, unexpected end of data".
class TTDSSpanSource : public TTDSValueSource {
 public:
  TTDSSpanSource(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
  void ReadBytes(uint8_t* dest, size_t count) override;
  void SkipBytes(size_t count) override;
  size_t Position() const { return FPos; }
  size_t Remaining() const { return FSize - FPos; }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

// ReadColumnValue: reads one value of the given type from source into value
// (or past it, with skip: Data stays empty).
// - text, ntext, image: a text-pointer length byte (0: NULL), the pointer
//   and its timestamp, then a 4-byte length;
// - from 7.2 on, (MAX) types (Size 0xFFFF), UDT and XML are PLP: an 8-byte
//   total (all ones: NULL; all ones but the last bit: unknown), then chunks
//   of a 4-byte length and data up to a zero length. The buffer grows with
//   the chunks that arrive, never to the announced total in advance. A total
//   above 0x7FFFFFFF raises "Data length %d exceeds MaxInt"; chunks beyond a
//   known total, beyond 0x7FFFFFFF or beyond a UDT's declared size raise
//   "Broken packet, data length %d exceeds field length %d", and chunks
//   that end short of a known total raise "Broken packet, data length %d
//   differs from announced length %d";
// - otherwise by LengthType: a byte (0 or 255: NULL), an unsigned 16-bit
//   (0xFFFF: NULL), a signed 32-bit (-1: NULL) length, or the fixed Size. A
//   length above Size (or a negative one) raises "Broken packet, data length
//   %d exceeds field length %d". NULLTYPE values are always NULL. Long
//   values, too, are read in pieces as their bytes arrive.
void ReadColumnValue(TTDSValueSource& source, const TTDSValueType& type, uint32_t tdsVersion, bool skip,
                     TTDSColumnValue& value);

// IsPLPType: values of the type come in partially length-prefixed form
// (from 7.2 on: the (MAX) types, UDT and XML).
bool IsPLPType(const TTDSValueType& type, uint32_t tdsVersion);

// TTDSPieceTarget: takes a long value's bytes straight from the source as
// they arrive, so that nothing holds the value but the target.
class TTDSPieceTarget {
 public:
  // Begin: a value of Total bytes (-1: not announced) follows.
  virtual void Begin(int64_t Total) = 0;
  // Room: where the next bytes go: at least 1 and at most Wanted bytes
  // (Room is set to the count).
  virtual uint8_t* Room(size_t Wanted, size_t& Room) = 0;
  // Filled: Count bytes were written at the last Room.
  virtual void Filled(size_t Count) = 0;
  // End: the value is complete. Null: the value is NULL (nothing else is
  // called for it). After a failure neither is called.
  virtual void End() = 0;
  virtual void Null() = 0;

 protected:
  ~TTDSPieceTarget() = default;
};

// ReadPLPPieces: a PLP value (IsPLPType) read as ReadColumnValue reads it,
// with the same checks and errors, its chunks written into target as they
// arrive instead of into a buffer.
void ReadPLPPieces(TTDSValueSource& source, const TTDSValueType& type, TTDSPieceTarget& target);

// CharDataToVariant: character bytes as a string Variant. 8-bit types give
// an 8-bit (UTF-8) string decoded from the collation's code page (UTF-8
// collations as they are; with charConversion off the bytes unchanged; a
// collation without a code page gives ASCII as it is and raises
// NoCodePageMessage for any other byte);
// UTF-16 types give a UTF-16 string of size / 2 units. Other types raise
// "Unknown FieldInfo.TdsFieldType %d".
Variant CharDataToVariant(const TTDSTypeDesc& desc, const TTDSCollation& collation, const uint8_t* data, size_t size,
                          bool charConversion);

// GuidToString: the braced upper-case text of a GUID as sent (the first
// three groups little-endian, the last eight bytes in order).
std::string GuidToString(const uint8_t* data);
// StringToGuidBytes: the 16 wire bytes of a GUID text (braces optional);
// false when the text is not a GUID.
bool StringToGuidBytes(StringView text, uint8_t* out);

// TemporalVariant: a value of one of the date-time types (Type: DATE,
// TIME, DATETIME2, DATETIMEOFFSET, SMALLDATETIME, DATETIME, DATETIMN) as
// the record store keeps a column of that type: DATETIME2 as a SQL time
// stamp and DATETIMEOFFSET as a time stamp with its offset (local time),
// both to the 100-nanosecond step; the others as a date-time. The one
// conversion of sql_variant values and output parameters of these types.
Variant TemporalVariant(uint8_t type, int scale, const uint8_t* data, size_t size);

// DecodeSqlVariant: the value of a sql_variant (its bytes without the
// length): the base type, its properties and the value proper. Empty bytes
// are NULL. Base types: integers (tinyint unsigned), bit, floats, money and
// smallmoney (Currency), decimal and numeric (FMTBcd, exact), date,
// smalldatetime and datetime (date-time), time (SQL time stamp on
// 1899-12-30, to the 100-nanosecond step), datetime2 (SQL time stamp),
// datetimeoffset (SQL time stamp with offset, local time), GUID (text),
// binary types (byte array), char, varchar, nchar and nvarchar (text).
// Raises "Unknown VarFieldInfo.TdsFieldType %d" for any other base type and
// "Broken packet, sql_variant ..." for properties or lengths that do not fit.
// baseType, when given, receives the base type as the server names it,
// with the precision and scale or the length its properties give
// ("money", "datetime2(7)", "decimal(10,2)", "nvarchar(20)"; lengths of
// nchar and nvarchar in characters); empty for NULL. The value alone does
// not tell it (money and decimal, date and datetime, the fraction digits of
// datetime2 read alike).
Variant DecodeSqlVariant(const uint8_t* data, size_t size, bool charConversion, String* baseType = nullptr);

// OutputValueToVariant: a non-NULL return value of a parameter as the
// command receives it: character types as CharDataToVariant, binary as a
// byte array (Empty for no bytes), GUID as text, integers by width, bit,
// floats, money as Currency (exact), decimal and numeric as FMTBcd (exact), the
// date-time types through TemporalVariant (as a column of the type holds
// them), sql_variant through DecodeSqlVariant.
// TEXT (which goes into a blob) and unknown types raise "Unknown
// FieldInfo.TdsFieldType %d".
Variant OutputValueToVariant(const TTDSValueType& type, const TTDSColumnValue& value, bool charConversion);

}  // namespace jvo
