// Fields of the ZUD 7 record set from column descriptions (no server): data
// types, lengths and flags by column type and settings, hidden and key
// columns by the flag bits servers send, base table names from TABNAME, and
// the byte form of integers given to binary parameters.
#include <gtest/gtest.h>

#include "zud/zud_fixture.h"
#include "zud/type_mapping.h"
#include "zud/zud_record_set.h"

namespace jvo {
namespace {

// Builds a column description by hand. TdsFieldType is settled from the type and the size
// together, and stays the type passed in when SelectTypeByLength finds no other. The default flags
// 0x0009 describe a plain column: bit 0x0001 lets it be NULL and bit 0x0008 keeps it from being
// read only, as the flags test below shows by clearing them.
TTDSFieldInfo Col(uint8_t type, int32_t size, int32_t precision = 0, int32_t scale = 0, uint16_t flags = 0x0009) {
  TTDSFieldInfo c;
  c.Desc = &Tds7TypeTable()[type];
  uint8_t selected = type;
  c.TdsFieldType = SelectTypeByLength(type, size, selected) ? selected : type;
  c.Size = size;
  c.Precision = precision;
  c.Scale = scale;
  c.Flags = flags;
  c.Name.assign(1, u'c');
  return c;
}

// Fields: the record set's fields for the columns under the settings.
struct TFields {
  TTDS7RecordSet Rs;
  // Called for its effect, since the result is dropped: One and the tests go on to dereference the
  // record set's command.
  TFields() { Rs.GetCommand(); }
  // Makes the given column the single one of the command's context and has the record set describe
  // it. Returns null for a column that gets no field, such as a hidden one. Each call replaces the
  // context's columns but adds to the record set's fields, so earlier fields stay in the list.
  TFieldDesc* One(const TTDSFieldInfo& column) {
    TTDSCommandContext& c = *Rs.TDSCommand()->Context();
    c.Columns = {column};
    // The ordinal has to agree with the index 0 that RequestFieldsInfo is given.
    c.Columns[0].Ordinal = 0;
    TFieldDesc* f = Rs.GetFieldDescType()->Create(Rs.RecordSetClass());
    try {
      Rs.RequestFieldsInfo(f, 0);
    } catch (...) {
      // The field is not in the record set's list yet, so it would leak here if the error simply
      // passed through.
      delete f;
      throw;
    }
    // RequestFieldsInfo may set f to null, which is how a hidden column is reported.
    if (f != nullptr) Rs.Fields().Add(f);
    return f;
  }
};

// Wide lengths count characters and string lengths count UTF-8 bytes: nvarchar(50) arrives as 100
// bytes and gives 50 wide characters, or 50 * 4 = 200 bytes without unicode. A size of 0xFFFF
// marks a (max) column, which becomes a memo or blob of length 0. Without flat buffers long values
// move to the heap types, but varchar(5) with its 20 bytes stays in the record.
TEST(ZudRecordSetFields, DataTypeAndLengthByColumn) {
  struct TCase {
    const char* What;
    TTDSFieldInfo Column;
    bool FlatBuffers;
    bool UseUnicode;
    uint16_t DataType;
    uint16_t Length;
    uint16_t SubType;
  } cases[] = {
      {"nvarchar(50)", Col(TDS_NVARCHARTYPE, 100), true, true, dtWideString, 50, 0x8000},
      // As UTF-8: room for 4 bytes a character, as varchar has.
      {"nvarchar(50) without unicode", Col(TDS_NVARCHARTYPE, 100), true, false, dtString, 200, 0x8000},
      {"varchar(20)", Col(TDS_BIGVARCHRTYPE, 20), true, true, dtString, 80, 0},
      {"nchar(3)", Col(TDS_NCHARTYPE, 6), true, true, dtWideString, 3, 0x8005},
      {"nvarchar(50) not flat", Col(TDS_NVARCHARTYPE, 100), false, true, dtExtWideString, 50, 0x8000},
      {"varchar(20) not flat", Col(TDS_BIGVARCHRTYPE, 20), false, true, dtExtString, 80, 0},
      {"varchar(5) not flat", Col(TDS_BIGVARCHRTYPE, 5), false, true, dtString, 20, 0},
      {"varbinary(40) not flat", Col(TDS_BIGVARBINTYPE, 40), false, true, dtExtVarBytes, 40, 0},
      {"nvarchar(max)", Col(TDS_NVARCHARTYPE, 0xFFFF), true, true, dtWideMemo, 0, 0x8000},
      {"nvarchar(max) without unicode", Col(TDS_NVARCHARTYPE, 0xFFFF), true, false, dtMemo, 0, 0x8000},
      {"varchar(max)", Col(TDS_BIGVARCHRTYPE, 0xFFFF), true, true, dtMemo, 0, 0},
      {"varbinary(max)", Col(TDS_BIGVARBINTYPE, 0xFFFF), true, true, dtBlob, 0, 0},
      {"int", Col(TDS_INTNTYPE, 4), true, true, dtInt32, 0, 0},
      {"guid", Col(TDS_GUIDTYPE, 16), true, true, dtGUID, 38, 0},
      {"varchar(8000)", Col(TDS_BIGVARCHRTYPE, 8000), true, true, dtString, 32000, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    TFields t;
    // The settings go in before One, because the field takes its type and length from them while
    // it is described.
    t.Rs.FFlatBuffers = k.FlatBuffers;
    t.Rs.FUseUnicode = k.UseUnicode;
    TFieldDesc* f = t.One(k.Column);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FDataType, k.DataType);
    EXPECT_EQ(f->FLength, k.Length);
    EXPECT_EQ(f->FSubDataType, k.SubType);
    // A field needs room in the record even where its length is 0, as for int and the memo types.
    EXPECT_GT(f->FSize, 0);
  }
}

// The two switches choose the type of the same decimal column, and with both off it becomes a
// double. A dtBCD field is limited to 18 digits with 4 after the point, so decimal(30,10) comes
// out as 18 and 4. The subtype 0xCA does not depend on the switches.
TEST(ZudRecordSetFields, DecimalsFollowTheBcdSettings) {
  struct TCase {
    const char* What;
    int32_t Precision, Scale;
    bool Bcd, FmtBcd;
    uint16_t DataType;
    uint16_t Length, FieldScale;
  } cases[] = {
      {"bcd", 10, 2, true, false, dtBCD, 10, 2},
      {"fmtbcd", 10, 2, false, true, dtFMTBCD, 10, 2},
      {"float", 10, 2, false, false, dtFloat, 10, 2},
      {"wide bcd", 30, 10, true, false, dtBCD, 18, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    TFields t;
    TSqlCommand* cmd = t.Rs.SqlCommand();
    // These switches belong to the command, unlike FFlatBuffers and FUseUnicode, which are set on
    // the record set.
    cmd->FEnableBCD = k.Bcd;
    cmd->FEnableFMTBCD = k.FmtBcd;
    TFieldDesc* f = t.One(Col(TDS_DECIMALNTYPE, 17, k.Precision, k.Scale));
    EXPECT_EQ(f->FDataType, k.DataType);
    EXPECT_EQ(f->FLength, k.Length);
    EXPECT_EQ(f->FScale, k.FieldScale);
    EXPECT_EQ(f->FSubDataType, 0xCA);
  }
}

TEST(ZudRecordSetFields, FlagsHiddenKeyAndTables) {
  TFields t;
  // Flag bits as servers send them: 0x2000 hidden, 0x4000 key (from 7.2).
  EXPECT_EQ(t.One(Col(TDS_INTNTYPE, 4, 0, 0, 0x2009)), nullptr);
  // 0x4018 is 0x4000 for the key, 0x0010 for auto increment and 0x0008 for writable. Bit 0x0001 is
  // clear, so the field is required.
  TFieldDesc* key = t.One(Col(TDS_INTNTYPE, 4, 0, 0, 0x4018));
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->FIsKey);
  EXPECT_TRUE(key->FIsAutoIncrement);
  EXPECT_TRUE(key->FRequired);
  EXPECT_FALSE(key->FReadOnly);
  // 0x1001 has the nullable bit but not 0x0008, so the field is read only and not required.
  TFieldDesc* ro = t.One(Col(TDS_INTNTYPE, 4, 0, 0, 0x1001));
  ASSERT_NE(ro, nullptr);  // 0x1000 is a reserved bit, not hidden
  EXPECT_TRUE(ro->FReadOnly);
  EXPECT_FALSE(ro->FRequired);
  EXPECT_FALSE(ro->FIsKey);

  TTDSCommandContext& c = *t.Rs.TDSCommand()->Context();
  // TableNumber counts from 1 in this list, so number 1 is the name at index 0. The three names
  // have three, two and four parts.
  c.TableNames = {u"db.dbo.t", u"s.u", u"a.b.c.d"};
  TTDSFieldInfo col = Col(TDS_INTNTYPE, 4);
  col.TableNumber = 1;
  auto* f = static_cast<TSqlFieldDesc*>(t.One(col));
  EXPECT_EQ(f->FBaseCatalogName, u"db");
  EXPECT_EQ(f->FBaseSchemaName, u"dbo");
  EXPECT_EQ(f->FBaseTableName, u"t");
  ASSERT_NE(f->FTableInfo, nullptr);
  // The table info keeps the name whole, while the base names hold its parts.
  EXPECT_EQ(f->FTableInfo->FTableName, u"db.dbo.t");
  col.TableNumber = 2;
  f = static_cast<TSqlFieldDesc*>(t.One(col));
  // Parts are assigned from the right: with two of them the last is the table and the first the
  // schema, not the catalog.
  EXPECT_EQ(f->FBaseSchemaName, u"s");
  EXPECT_EQ(f->FBaseTableName, u"u");
  col.TableNumber = 3;
  // Four parts are refused. The error passes through One, which deletes the unfinished field
  // first.
  EXPECT_EQ(test::Message([&] { t.One(col); }), "Wronf amount of parameters 4 in TableName a.b.c.d");
}

TEST(ZudRecordSetFields, IntegersIntoBinaryParametersMostSignificantByteFirst) {
  TTDS7ParamDesc p;
  p.SetDataType(dtVarBytes);
  // 258 is 0x0102, so the order of the two bytes shows. The number of bytes follows the integer
  // type of the variant: two for int16_t, four for int32_t.
  p.SetValue(Variant(int16_t(258)));
  EXPECT_EQ(p.GetValue().AsBytes(), (TBytes{0x01, 0x02}));
  p.SetValue(Variant(int32_t(258)));
  EXPECT_EQ(p.GetValue().AsBytes(), (TBytes{0, 0, 0x01, 0x02}));
  p.SetValue(Variant(std::string("ab")));
  EXPECT_EQ(p.GetValue().AsBytes(), (TBytes{'a', 'b'}));
  // With an integer type on the same parameter the value stays a number, so the byte form belongs
  // to the data type and not to the parameter.
  p.SetDataType(dtInt32);
  p.SetValue(Variant(int32_t(258)));
  EXPECT_EQ(p.GetValue().AsInteger(), 258);
}

TEST(ZudRecordSetFields, ParameterValuesTakeTheFormTheirTypeIsSentIn) {
  TTDS7ParamDesc p;
  // A date keeps its day: an afternoon does not round into the next day.
  p.SetDataType(dtDate);
  // The fraction .75 is 18:00 and has to be dropped; rounding would give 45001.
  p.SetValue(Variant::FromDateTime(45000.75));
  EXPECT_EQ(p.GetValue().VType(), varInteger);
  EXPECT_EQ(p.GetValue().AsInteger(), 45000);
  // The day is the part before the point and the fraction is the time within it, also for negative
  // dates. Rounding down would give -2, a day too early.
  p.SetValue(Variant::FromDateTime(-1.5));  // 1899-12-29 12:00
  EXPECT_EQ(p.GetValue().AsInteger(), -1);
  p.SetValue(Variant::Null());
  EXPECT_TRUE(p.GetValue().IsNull());

  const struct {
    uint16_t DataType;
    TParamDirection Direction;
    Variant Value;
    TVarType Expected;
  } cases[] = {
      {dtWideString, pdInput, Variant(int32_t(12)), varUString},
      {dtString, pdInput, Variant(int32_t(12)), varString},
      {dtXML, pdInput, Variant(std::string("<a/>")), varUString},
      {dtWideMemo, pdOutput, Variant(int32_t(7)), varUString},
      {dtMemo, pdInputOutput, Variant(String(u"m")), varString},
      {dtBlob, pdInput, Variant::FromBytes(TBytes{1, 2}), varByteArray},
      {dtMemo, pdInput, Variant::FromBytes(TBytes{'x'}), varByteArray},
      // Output text parameters keep their value as it is.
      {dtString, pdOutput, Variant(int32_t(12)), varInteger},
      {dtInt32, pdInput, Variant(String(u"5")), varUString},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.DataType);
    TTDS7ParamDesc q;
    // Type and direction are in place before the value, since the expected form depends on both:
    // the integer 12 becomes text for an input dtString but stays an integer for an output one.
    q.SetDataType(k.DataType);
    q.SetParamType(k.Direction);
    q.SetValue(k.Value);
    EXPECT_EQ(q.GetValue().VType(), k.Expected);
    // Conversion may change the form of a text but not its content. Results of the other forms are
    // checked by their type alone.
    if (k.Expected == varUString || k.Expected == varString) {
      EXPECT_EQ(q.GetValue().AsString(), k.Value.AsString());
    }
  }
}

}  // namespace
}  // namespace jvo
