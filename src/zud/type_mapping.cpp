/*
 * Fills five lookup tables from zeroed arrays, so an index without an entry answers 0. One turns
 * the type id of a result column into a data type code; the others turn a data type code into the
 * type id and user type a parameter is sent with. The three parameter tables are layered: Build72
 * starts from Build71's result and Build73 from Build72's, so an edit in the oldest table reaches
 * the later ones wherever they do not override it. DataTypeToTdsType picks the layer by protocol
 * version.
 */
#include "zud/type_mapping.h"

#include "memdata/data_types.h"
#include "zud/zud_data_types.h"
#include "zud/zud_wire.h"

namespace jvo {
namespace {

constexpr std::array<uint16_t, 256> BuildTdsToData() {
  std::array<uint16_t, 256> t{};
  t[TDS_IMAGETYPE] = dtBlob;
  t[TDS_TEXTTYPE] = dtMemo;
  t[TDS_GUIDTYPE] = dtGUID;
  t[TDS_VARBINARYTYPE] = dtVarBytes;
  // The id of INTN does not tell the value's width, which the column carries separately, so it
  // maps to the widest integer.
  t[TDS_INTNTYPE] = dtInt64;
  t[TDS_VARCHARTYPE] = t[TDS_CHARTYPE] = t[TDS_BIGVARCHRTYPE] = t[TDS_BIGCHARTYPE] = dtString;
  t[TDS_DATENTYPE] = dtDate;
  t[TDS_TIMENTYPE] = dtTime;
  t[TDS_DATETIME2NTYPE] = dtSQLTimeStamp;
  t[TDS_DATETIMEOFFSETNTYPE] = dtSQLTimeStampOffset;
  t[TDS_BINARYTYPE] = t[TDS_BIGBINARYTYPE] = dtBytes;
  t[TDS_INT1TYPE] = dtUInt8;
  t[TDS_BITTYPE] = t[TDS_BITNTYPE] = dtBoolean;
  t[TDS_INT2TYPE] = dtInt16;
  t[TDS_INT4TYPE] = dtInt32;
  t[TDS_DATETIM4TYPE] = t[TDS_DATETIMETYPE] = t[TDS_DATETIMNTYPE] = dtDateTime;
  t[TDS_FLT4TYPE] = dtSingle;
  t[TDS_MONEYTYPE] = t[TDS_MONEYNTYPE] = t[TDS_MONEY4TYPE] = dtCurrency;
  t[TDS_FLT8TYPE] = t[TDS_FLTNTYPE] = dtFloat;
  t[TDS_SSVARIANTTYPE] = dtVariant;
  t[TDS_NTEXTTYPE] = dtWideMemo;
  t[TDS_DECIMALNTYPE] = t[TDS_NUMERICNTYPE] = dtFMTBCD;
  t[TDS_INT8TYPE] = dtInt64;
  t[TDS_BIGVARBINTYPE] = dtVarBytes;
  t[TDS_NVARCHARTYPE] = t[TDS_NCHARTYPE] = dtWideString;
  t[TDS_UDTTYPE] = dtBlob;
  t[TDS_XMLTYPE] = dtXML;
  t[TDS_TABLETYPE] = dtTable;
  return t;
}

constexpr std::array<uint8_t, kDataTypeMapSize> Build71() {
  std::array<uint8_t, kDataTypeMapSize> t{};
  t[dtUnknown] = TDS_NULLTYPE;
  t[dtString] = t[dtExtString] = TDS_BIGVARCHRTYPE;
  t[dtWideString] = t[dtExtWideString] = TDS_NVARCHARTYPE;
  // The signed and unsigned integers of every width share one wire type here; BuildUserTypes holds
  // what tells them apart.
  for (uint16_t dt : {dtInt8, dtInt16, dtInt32, dtInt64, dtUInt8, dtWord, dtUInt32, dtUInt64}) t[dt] = TDS_INTNTYPE;
  t[dtSingle] = t[dtFloat] = t[dtExtended] = TDS_FLTNTYPE;
  t[dtCurrency] = TDS_MONEYNTYPE;
  t[dtBCD] = TDS_FLTNTYPE;
  t[dtFMTBCD] = TDS_NUMERICNTYPE;
  t[dtDate] = t[dtTime] = t[dtDateTime] = t[dtSQLTimeStamp] = TDS_DATETIMNTYPE;
  t[dtSQLTimeStampOffset] = 0;
  t[dtBoolean] = TDS_BITNTYPE;
  t[dtBytes] = t[dtVarBytes] = t[dtExtVarBytes] = TDS_BIGVARBINTYPE;
  t[dtBlob] = TDS_IMAGETYPE;
  t[dtMemo] = TDS_TEXTTYPE;
  t[dtWideMemo] = TDS_NTEXTTYPE;
  t[dtVariant] = TDS_NVARCHARTYPE;
  t[dtArray] = TDS_BIGVARBINTYPE;
  t[dtTable] = TDS_TABLETYPE;
  t[dtGUID] = TDS_GUIDTYPE;
  t[dtXML] = TDS_NVARCHARTYPE;
  return t;
}

constexpr std::array<uint8_t, kDataTypeMapSize> Build72() {
  auto t = Build71();
  t[dtSQLTimeStamp] = TDS_DATETIME2NTYPE;
  t[dtSQLTimeStampOffset] = TDS_DATETIMEOFFSETNTYPE;
  t[dtBlob] = TDS_BIGVARBINTYPE;
  t[dtMemo] = TDS_BIGVARCHRTYPE;
  t[dtWideMemo] = TDS_NVARCHARTYPE;
  t[dtVariant] = TDS_SSVARIANTTYPE;
  return t;
}

constexpr std::array<uint8_t, kDataTypeMapSize> Build73() {
  auto t = Build72();
  t[dtDate] = TDS_DATENTYPE;
  t[dtTime] = TDS_TIMENTYPE;
  return t;
}

// dtUInt32 shares 42 with dtInt64, because values above 2147483647 do not fit four signed bytes.
constexpr std::array<uint8_t, kDataTypeMapSize> BuildUserTypes() {
  std::array<uint8_t, kDataTypeMapSize> t{};
  t[dtInt8] = 5;
  t[dtInt16] = 6;
  t[dtInt32] = 7;
  t[dtInt64] = 42;
  t[dtUInt8] = 5;
  t[dtWord] = 44;
  t[dtUInt32] = 42;
  t[dtUInt64] = 46;
  t[dtSingle] = 23;
  t[dtFloat] = t[dtExtended] = 8;
  t[dtCurrency] = 11;
  t[dtBCD] = t[dtFMTBCD] = 26;
  t[dtDate] = 37;
  t[dtTime] = 38;
  t[dtDateTime] = 12;
  t[dtBoolean] = 16;
  return t;
}

}  // namespace

// The extern declarations in the header give these const objects external linkage; without that
// include they would be private to this unit.
const std::array<uint16_t, 256> TdsTypeToDataType = BuildTdsToData();
const std::array<uint8_t, kDataTypeMapSize> DataTypeToTds71 = Build71();
const std::array<uint8_t, kDataTypeMapSize> DataTypeToTds72 = Build72();
const std::array<uint8_t, kDataTypeMapSize> DataTypeToTds73 = Build73();
const std::array<uint8_t, kDataTypeMapSize> DataTypeToUserType = BuildUserTypes();

uint8_t DataTypeToTdsType(uint16_t dataType, uint32_t tdsVersion) {
  // The bound is exclusive: 40 (dtXML) is the last index, and 41 already answers 0.
  if (dataType >= kDataTypeMapSize) return 0;
  // The tests must go from the oldest version up, since a link below 7.2 is also below 7.3. A
  // version equal to a bound takes the newer table.
  if (tdsVersion < kTdsVersion72) return DataTypeToTds71[dataType];
  if (tdsVersion < kTdsVersion73) return DataTypeToTds72[dataType];
  return DataTypeToTds73[dataType];
}

}  // namespace jvo
