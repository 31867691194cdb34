// Type tables and the type mapping between ZUD type ids and data type codes.
#include <gtest/gtest.h>

#include "memdata/data_types.h"
#include "rtl/ustring.h"
#include "zud/type_mapping.h"
#include "zud/zud_data_types.h"

namespace jvo {
namespace {

// Pins the tables that describe a type id and the functions and arrays that turn ids into data
// type codes and back. The tables are indexed directly by the id byte, so a row that slips by one
// place shows up as a wrong name or size. The type rows come first, in the newer table and then
// against the legacy one, followed by the choice of a fixed type from a length and the mapping,
// where a version number picks the result. The tests share no state and need no order.
TEST(ZudTypeTable, RowsOfTheTypesAsListed) {
  struct Case {
    uint8_t id;
    const char16_t* name;
    const char16_t* format;
    int32_t lengthType, maxSize, precision, scale;
    uint8_t variantProps;
  } cases[] = {
      {0x1F, u"NULLTYPE", u"", 0, 0, 0, 0, 0},
      {0x22, u"IMAGETYPE", u"IMAGE", 3, 0x7FFFFFF, 0, 0, 0},
      {0x24, u"GUIDTYPE", u"UNIQUEIDENTIFIER", 1, 16, 0, 0, 0},
      {0x29, u"TIMENTYPE", u"TIME(%s)", 1, 5, 16, 7, 1},
      {0x2B, u"DATETIMEOFFSETNTYPE", u"DATETIMEOFFSET(%s)", 1, 10, 34, 7, 1},
      {0x2D, u"BINARYTYPE", u"BINARY(%s)", 2, 8000, 0, 0, 2},
      {0x2F, u"CHARTYPE", u"CHAR(%s)", 2, 0, 0, 0, 7},
      {0x3C, u"MONEYTYPE", u"MONEY", 0, 8, 19, 4, 0},
      {0x62, u"SSVARIANTTYPE", u"SQL_VARIANT", 3, 8016, 0, 0, 0},
      {0x6A, u"DECIMALNTYPE", u"DECIMAL(%d,%d)", 1, 17, 38, 38, 2},
      {0x6D, u"FLTNTYPE", u"FLOAT", 1, 0, 0, 0, 0},
      {0xE7, u"NVARCHARTYPE", u"NVARCHAR(%s)", 2, 4000, 0, 0, 7},
      {0xF0, u"UDTTYPE", u"geometry", 0, -1, 0, 0, 0},
      {0xF1, u"XMLTYPE", u"", 0, 8000, 0, 0, 0},
      {0xF3, u"TABLETYPE", u"", 3, 8000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const TTDSTypeDesc& d = Tds7TypeTable()[c.id];
    EXPECT_EQ(d.TypeName, StringView(c.name));
    EXPECT_EQ(d.SqlFormat, StringView(c.format));
    EXPECT_EQ(d.LengthType, c.lengthType);
    EXPECT_EQ(d.MaxSize, c.maxSize);
    EXPECT_EQ(d.Precision, c.precision);
    EXPECT_EQ(d.Scale, c.scale);
    EXPECT_EQ(d.VariantPropBytes, c.variantProps);
  }
  // 0xA7 takes its size in the format and has a collation without being Unicode; 0x63 below is
  // Unicode and carries a table name and a text pointer.
  const auto& big = Tds7TypeTable()[0xA7];
  EXPECT_TRUE(big.HasCollation && big.IsAnsi && big.CanBePLP && big.IsVariableLength && big.FormatHasSize);
  EXPECT_FALSE(big.IsUnicode || big.IsFixedLength || big.HasTextPointer);
  const auto& ntext = Tds7TypeTable()[0x63];
  EXPECT_TRUE(ntext.HasCollation && ntext.IsUnicode && ntext.HasTableName && ntext.HasTextPointer);
  EXPECT_TRUE(Tds7TypeTable()[0xF1].IsXML && Tds7TypeTable()[0xF0].IsUDT);
  EXPECT_TRUE(Tds7TypeTable()[0x6C].HasPrecisionScale);
}

// Walks all 256 ids and compares five fields of each row that the legacy table fills. Only 0x2D
// may differ, with a MaxSize of 65536 against 8000 in the newer table.
TEST(ZudTypeTable, LegacyTableDiffersOnlyInBinarySizeAndTheNewTypes) {
  int types = 0;
  for (int id = 0; id < 256; ++id) {
    SCOPED_TRACE(id);
    const auto& old = TdsTypeTable()[id];
    const auto& now = Tds7TypeTable()[id];
    // An id without a legacy row is skipped, since the newer table may have a type there.
    if (!IsTdsType(old)) continue;
    ++types;
    EXPECT_EQ(old.TypeName, now.TypeName);
    EXPECT_EQ(old.LengthType, now.LengthType);
    EXPECT_EQ(old.MaxSize, id == 0x2D ? 65536 : now.MaxSize);
    EXPECT_EQ(old.HasCollation, now.HasCollation);
    EXPECT_EQ(old.VariantPropBytes, now.VariantPropBytes);
  }
  // The count guards the loop: with an empty legacy table every id would be skipped and nothing
  // compared. 24 against 41 below leaves 17 more types in the newer table.
  EXPECT_EQ(types, 24);
  int tds7 = 0;
  for (const auto& d : Tds7TypeTable()) tds7 += IsTdsType(d);
  EXPECT_EQ(tds7, 41);
  for (uint8_t id : {0x00, 0x31, 0x99, 0xFF}) EXPECT_FALSE(IsTdsType(Tds7TypeTable()[id]));
}

// An id that covers several sizes is narrowed by the length: 0x26 with 4 bytes becomes 0x38, with
// 3 bytes nothing. Length 0 selects 0x1F for 0x68 but no type for 0x26, and 0x38 is not narrowed
// at all.
TEST(ZudTypeTable, LengthSelectsTheFixedType) {
  struct Case {
    uint8_t announced;
    int32_t length;
    int expected;  // -1: no type
  } cases[] = {
      {0x26, 1, 0x30}, {0x26, 2, 0x34}, {0x26, 4, 0x38}, {0x26, 8, 0x7F}, {0x26, 3, -1}, {0x26, 0, -1},
      {0x68, 0, 0x1F}, {0x68, 1, 0x32}, {0x68, 2, -1},   {0x6D, 4, 0x3B}, {0x6D, 8, 0x3E}, {0x6D, 2, -1},
      {0x6E, 4, 0x7A}, {0x6E, 8, 0x3C}, {0x6F, 4, 0x3A}, {0x6F, 8, 0x3D}, {0x6F, 6, -1},  {0x38, 4, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.announced) << " len " << c.length);
    uint8_t selected = 0;
    EXPECT_EQ(SelectTypeByLength(c.announced, c.length, selected), c.expected >= 0);
    // The selected id counts only after a true result; what it holds after a false one is left
    // open.
    if (c.expected >= 0) {
      EXPECT_EQ(selected, c.expected);
    }
  }
  // 24 and 53 are the mantissa bits of 4-byte and 8-byte floats.
  EXPECT_EQ(FloatDecimalDigits(24), 7);
  EXPECT_EQ(FloatDecimalDigits(53), 15);
  EXPECT_EQ(FloatDecimalDigits(1), 1);
  EXPECT_EQ(FloatDecimalDigits(64), 1);
  EXPECT_EQ(TimeLengthByScale[3], 4);
  // 5 bytes of time at scale 7, 3 of date and 2 of offset make 10.
  EXPECT_EQ(DateTimeOffsetLengthByScale[7], 10);
}

// The two directions are not inverses: 0x26 reads as dtInt64 although dtInt16 is also sent as
// 0x26, and dtXML goes out as 0xE7 while 0xF1 comes in as dtXML. A type without a counterpart maps
// to 0.
TEST(ZudTypeMapping, ResultColumnsAndParameters) {
  struct ToData {
    uint8_t id;
    uint16_t dt;
  } toData[] = {{0x29, dtTime},        {0x2A, dtSQLTimeStamp}, {0x2B, dtSQLTimeStampOffset}, {0xF0, dtBlob},
                {0x26, dtInt64},       {0x30, dtUInt8},        {0x6C, dtFMTBCD},             {0xF1, dtXML},
                {0xEF, dtWideString},  {0xAF, dtString},       {0x7A, dtCurrency},           {0x62, dtVariant},
                {0x00, 0},             {0x1F, 0},              {0x99, 0},                    {0xFF, 0}};
  for (const auto& c : toData) EXPECT_EQ(TdsTypeToDataType[c.id], c.dt) << int(c.id);

  struct ToTds {
    uint16_t dt;
    // Expected ids from the three version tables, then the user type, which has one table for all
    // versions. dtDate, for example, changes only in the last: 0x6F, 0x6F, 0x28.
    uint8_t t71, t72, t73, user;
  } toTds[] = {
      {dtUnknown, 0x1F, 0x1F, 0x1F, 0},         {dtInt16, 0x26, 0x26, 0x26, 6},
      {dtWord, 0x26, 0x26, 0x26, 44},           {dtSingle, 0x6D, 0x6D, 0x6D, 23},
      {dtBCD, 0x6D, 0x6D, 0x6D, 26},            {dtFMTBCD, 0x6C, 0x6C, 0x6C, 26},
      {dtDate, 0x6F, 0x6F, 0x28, 37},           {dtTime, 0x6F, 0x6F, 0x29, 38},
      {dtSQLTimeStamp, 0x6F, 0x2A, 0x2A, 0},    {dtSQLTimeStampOffset, 0, 0x2B, 0x2B, 0},
      {dtBlob, 0x22, 0xA5, 0xA5, 0},            {dtMemo, 0x23, 0xA7, 0xA7, 0},
      {dtWideMemo, 0x63, 0xE7, 0xE7, 0},        {dtVariant, 0xE7, 0x62, 0x62, 0},
      {dtReserved5, 0, 0, 0, 0},                {dtObject, 0, 0, 0, 0},
      {dtCursor, 0, 0, 0, 0},                   {dtXML, 0xE7, 0xE7, 0xE7, 0},
  };
  for (const auto& c : toTds) {
    SCOPED_TRACE(c.dt);
    EXPECT_EQ(DataTypeToTds71[c.dt], c.t71);
    EXPECT_EQ(DataTypeToTds72[c.dt], c.t72);
    EXPECT_EQ(DataTypeToTds73[c.dt], c.t73);
    EXPECT_EQ(DataTypeToUserType[c.dt], c.user);
  }
  // The same data type gives different ids by version: dtDate stays 0x6F for the 0x71 and 0x72
  // versions and becomes 0x28 for 0x73.
  EXPECT_EQ(DataTypeToTdsType(dtDate, 0x71000001), 0x6F);
  EXPECT_EQ(DataTypeToTdsType(dtSQLTimeStampOffset, 0x71000001), 0);
  EXPECT_EQ(DataTypeToTdsType(dtSQLTimeStampOffset, 0x72090002), 0x2B);
  EXPECT_EQ(DataTypeToTdsType(dtDate, 0x72090002), 0x6F);
  EXPECT_EQ(DataTypeToTdsType(dtDate, 0x730B0003), 0x28);
  // A code without a mapping, such as 500, gives 0 and no exception.
  EXPECT_EQ(DataTypeToTdsType(500, 0x74000004), 0);
}

}  // namespace
}  // namespace jvo
