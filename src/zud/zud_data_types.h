// The ZUD type tables: one row per type id describing how values of that
// type are framed on the wire, their limits, and how they are declared.
//
// TdsTypeTable holds the types that existed before protocol 7 and is only the
// base of Tds7TypeTable, which every protocol-7 reader and writer uses. Both
// are constant arrays of 256 rows indexed by the type id; a row whose
// TypeName is empty describes no type (IsTdsType returns false for it). They
// are built at compile time, so any thread may read them at any moment.
#pragma once

#include <array>
#include <cstdint>

#include "rtl/ustring.h"

namespace jvo {

// Type ids.
constexpr uint8_t TDS_NULLTYPE = 0x1F;
constexpr uint8_t TDS_IMAGETYPE = 0x22;
constexpr uint8_t TDS_TEXTTYPE = 0x23;
constexpr uint8_t TDS_GUIDTYPE = 0x24;
constexpr uint8_t TDS_VARBINARYTYPE = 0x25;
constexpr uint8_t TDS_INTNTYPE = 0x26;
constexpr uint8_t TDS_VARCHARTYPE = 0x27;
constexpr uint8_t TDS_DATENTYPE = 0x28;
constexpr uint8_t TDS_TIMENTYPE = 0x29;
constexpr uint8_t TDS_DATETIME2NTYPE = 0x2A;
constexpr uint8_t TDS_DATETIMEOFFSETNTYPE = 0x2B;
constexpr uint8_t TDS_BINARYTYPE = 0x2D;
constexpr uint8_t TDS_CHARTYPE = 0x2F;
constexpr uint8_t TDS_INT1TYPE = 0x30;
constexpr uint8_t TDS_BITTYPE = 0x32;
constexpr uint8_t TDS_INT2TYPE = 0x34;
constexpr uint8_t TDS_INT4TYPE = 0x38;
constexpr uint8_t TDS_DATETIM4TYPE = 0x3A;
constexpr uint8_t TDS_FLT4TYPE = 0x3B;
constexpr uint8_t TDS_MONEYTYPE = 0x3C;
constexpr uint8_t TDS_DATETIMETYPE = 0x3D;
constexpr uint8_t TDS_FLT8TYPE = 0x3E;
constexpr uint8_t TDS_SSVARIANTTYPE = 0x62;
constexpr uint8_t TDS_NTEXTTYPE = 0x63;
constexpr uint8_t TDS_BITNTYPE = 0x68;
constexpr uint8_t TDS_DECIMALNTYPE = 0x6A;
constexpr uint8_t TDS_NUMERICNTYPE = 0x6C;
constexpr uint8_t TDS_FLTNTYPE = 0x6D;
constexpr uint8_t TDS_MONEYNTYPE = 0x6E;
constexpr uint8_t TDS_DATETIMNTYPE = 0x6F;
constexpr uint8_t TDS_MONEY4TYPE = 0x7A;
constexpr uint8_t TDS_INT8TYPE = 0x7F;
constexpr uint8_t TDS_BIGVARBINTYPE = 0xA5;
constexpr uint8_t TDS_BIGVARCHRTYPE = 0xA7;
constexpr uint8_t TDS_BIGBINARYTYPE = 0xAD;
constexpr uint8_t TDS_BIGCHARTYPE = 0xAF;
constexpr uint8_t TDS_NVARCHARTYPE = 0xE7;
constexpr uint8_t TDS_NCHARTYPE = 0xEF;
constexpr uint8_t TDS_UDTTYPE = 0xF0;
constexpr uint8_t TDS_XMLTYPE = 0xF1;
constexpr uint8_t TDS_TABLETYPE = 0xF3;

// How a value's length (and the maximum length in type information) is sent.
constexpr int32_t LENGTH_TYPE_FIXED = 0;   // no length field; the length is MaxSize
constexpr int32_t LENGTH_TYPE_BYTE = 1;    // one byte
constexpr int32_t LENGTH_TYPE_USHORT = 2;  // unsigned 16-bit
constexpr int32_t LENGTH_TYPE_LONG = 3;    // signed 32-bit

// TTDSTypeDesc: one row of a type table. See the table in zud_data_types.cpp
// for the values; flags are described where they are read.
struct TTDSTypeDesc {
  StringView TypeName;   // "INT4TYPE", ...; empty: the id is not a type
  StringView SqlFormat;  // declaration text; "%s" (FormatHasSize) or "%d,%d" (HasPrecisionScale)
  int32_t LengthType = 0;
  int32_t MaxSize = 0;
  int32_t Precision = 0;  // digits; mantissa bits of floats; text length of date-time types
  int32_t Scale = 0;
  bool HasCollation = false;
  bool IsAnsi = false;
  bool IsUnicode = false;
  bool IsUDT = false;
  bool IsXML = false;
  bool CanBePLP = false;
  bool HasTableName = false;
  bool HasTextPointer = false;
  bool HasPrecisionScale = false;
  bool LengthSelectsType = false;
  bool IsVariableLength = false;
  bool IsFixedLength = false;
  bool FormatHasSize = false;
  uint8_t VariantPropBytes = 0;  // property bytes after the base type inside a sql_variant
};

using TTDSTypeTable = std::array<TTDSTypeDesc, 256>;

// The two tables (see the header comment).
const TTDSTypeTable& TdsTypeTable();
const TTDSTypeTable& Tds7TypeTable();

inline bool IsTdsType(const TTDSTypeDesc& d) { return !d.TypeName.empty(); }

// Value lengths of the time-based types by scale 0..7.
inline constexpr int64_t TimeLengthByScale[8] = {3, 3, 3, 4, 4, 5, 5, 5};
inline constexpr int64_t DateTime2LengthByScale[8] = {6, 6, 6, 7, 7, 8, 8, 8};
inline constexpr int64_t DateTimeOffsetLengthByScale[8] = {8, 8, 8, 9, 9, 10, 10, 10};

// SelectTypeByLength: for a nullable type whose length selects a fixed type
// (INTN, BITN, FLTN, MONEYN, DATETIMN), the fixed type of that length. False
// when the type is not such a type or the length selects nothing (the caller
// reports "Unacceptable length %d").
bool SelectTypeByLength(uint8_t announced, int32_t length, uint8_t& selected);

// FloatDecimalDigits: the decimal digits of a float with the given number of
// mantissa bits, max(1, floor(bits * log10 2)): 24 -> 7, 53 -> 15. Bits
// outside 0..63 give 1.
int32_t FloatDecimalDigits(int32_t mantissaBits);

}  // namespace jvo
