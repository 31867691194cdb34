// Table-valued parameters: the column query's rows read into column
// descriptions, and a table value written as an RPC parameter (type name,
// column metadata, rows in row form).
#include "zud/zud_tvp.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "memdata/data_types.h"
#include "memdata/mem_data.h"
#include "rtl/bcd.h"
#include "rtl/exception.h"
#include "rtl/utf8.h"
#include "support/mem_record_set.h"
#include "zud/mssql_support.h"
#include "zud/zud_data_types.h"
#include "zud/zud_link.h"
#include "zud/zud_params.h"
#include "zud/zud_values.h"
#include "zud_fixture.h"

namespace jvo {
namespace {

using test::Hex;
using test::Message;

// The same five bytes as the text in kColl, which the expected column metadata is built from; the
// two must be changed together.
const std::array<uint8_t, 5> kTvpServerCollation = {0x09, 0x04, 0xD0, 0x00, 0x34};

// A context whose writer is a TTDS7PacketWriter, so a test can write a value and read the bytes
// straight from the writer's buffer.
class TTvp7Context : public TTDSCommandContext {
 public:
  using TTDSCommandContext::TTDSCommandContext;
  std::unique_ptr<TTDSPacketWriter> NewPacketWriter() const override { return std::make_unique<TTDS7PacketWriter>(); }
};

// A context on a link with no transport and no login: the tests stop at the bytes in the writer.
// Link is declared before Context and so outlives it.
struct TWriterFixture {
  explicit TWriterFixture(uint32_t version = kTdsVersion74) {
    Link.SetTdsVersion(version);
    // Set by hand because no login takes place here. It reappears after the type and length in the
    // metadata of string columns.
    Link.ServerCollation.Bytes = kTvpServerCollation;
    Context = std::make_unique<TTvp7Context>(&Link);
    Context->CharConversion = false;
  }
  // Gives all bytes from the start of the buffer to WritePos. A second value in the same fixture
  // is appended to the first unless ResetPositions is called in between.
  std::string Bytes() {
    TTDSPacketWriter* w = Context->GetWriter();
    return Hex(w->GetBytes(), size_t(w->WritePos));
  }
  TTDSConnection Link;
  std::unique_ptr<TTvp7Context> Context;
};

// TRowList: columns and rows in memory.
class TRowList : public ITvpRows {
 public:
  // Values are matched to columns by position, so a row needs one value per column, with
  // Variant::Null() for a missing one.
  std::vector<TTvpColumn> Columns;
  std::vector<std::vector<Variant>> Rows;
  int32_t ColumnCount() override { return int32_t(Columns.size()); }
  TTvpColumn Column(int32_t i) override { return Columns.at(size_t(i)); }
  void ForEachRow(const std::function<void(const std::vector<Variant>&)>& row) override {
    for (const auto& r : Rows) row(r);
  }
};

// length is the character count for strings and the precision for decimals. The name c does not
// appear in the expected metadata, where a column's name is a single 00 length byte. required
// turns the flag bytes from 05 80 into 04 00.
TTvpColumn TvpCol(uint16_t dt, int32_t length = 0, int32_t scale = 0, bool required = false) {
  TTvpColumn c;
  c.Name = u"c";
  c.DataType = dt;
  c.Length = length;
  c.Scale = scale;
  c.Required = required;
  return c;
}

using test::Ts;

TEST(ZudTvpTables, OLEDBAndFixedSizes) {
  // Codes without a counterpart, such as 0, 13, -12 and -152, give 0 instead of failing.
  // ReadTableTypeColumns is where that 0 becomes an error, as the Failures test shows.
  const std::pair<int16_t, uint16_t> odbc[] = {{-11, 72}, {-10, 130}, {-9, 130}, {-8, 130}, {-7, 11}, {-6, 17},
                                               {-5, 20},  {-4, 128},  {-3, 128}, {-2, 128}, {-1, 129}, {0, 0},
                                               {1, 129},  {2, 131},   {3, 6},    {4, 3},    {5, 2},    {6, 5},
                                               {7, 4},    {8, 5},     {9, 7},    {10, 145}, {11, 135}, {12, 129},
                                               {13, 0},   {-12, 0},   {-152, 0}};
  for (const auto& [code, oledb] : odbc) EXPECT_EQ(GetOLEDBTypeForODBCType(code), oledb) << code;
  // Types with no size of their own fall back to 24: dtUnknown, dtVariant and the bare number 40
  // all give it.
  const std::pair<uint16_t, int32_t> sizes[] = {
      {dtInt8, 1},   {dtUInt8, 1},         {dtInt16, 2},        {dtWord, 2},        {dtBoolean, 2},
      {dtInt32, 4},  {dtUInt32, 4},        {dtSingle, 4},       {dtInt64, 8},       {dtUInt64, 8},
      {dtFloat, 8},  {dtCurrency, 8},      {dtDate, 8},         {dtTime, 8},        {dtTable, 8},
      {dtBCD, 19},   {dtDateTime, 16},     {dtUnknown, 24},     {dtVariant, 24},    {40, 24},
      {dtSQLTimeStamp, 27}, {dtSQLTimeStampOffset, 34}, {dtGUID, 38}, {dtExtended, 68}, {dtFMTBCD, 68}};
  for (const auto& [dt, size] : sizes) EXPECT_EQ(GetFixedSizeForDataType(dt), size) << dt;
  // These types have no fixed size, so the function must throw rather than return a default that a
  // caller might take for the column's length.
  for (uint16_t dt : {dtString, dtWideString, dtBytes, dtVarBytes, dtBlob, dtMemo, dtWideMemo})
    EXPECT_EQ(Message([&] { GetFixedSizeForDataType(dt); }), "Size should be provided by CHARACTER_OCTET_LENGTH");
}

TEST(ZudTvpNames, QueryAndTypeName) {
  // The database name is bracketed even when it is a plain word, so one form covers all names.
  EXPECT_EQ(StringToUtf8(TableTypeColumnsProcName(u"sales")), "[sales].[sys].sp_table_type_columns_100");
  // A database name cannot leave its brackets.
  EXPECT_EQ(StringToUtf8(TableTypeColumnsProcName(u"x]; DROP TABLE t; --")),
            "[x]]; DROP TABLE t; --].[sys].sp_table_type_columns_100");
  // Absent parts come back empty, filled from the right: one part is the name, two are schema and
  // name. A dot inside brackets does not split, so [s.x] is one part, and a doubled ]] stands for
  // one ]. Double quotes work like brackets.
  struct {
    const char16_t* In;
    const char* Db;
    const char* Schema;
    const char* Name;
  } cases[] = {{u"Ids", "", "", "Ids"},
               {u"dbo.Ids", "", "dbo", "Ids"},
               {u"other.dbo.Ids", "other", "dbo", "Ids"},
               {u"[my db].[s.x].[I]]ds]", "my db", "s.x", "I]ds"},
               {u"\"s\".\"T\"", "", "s", "T"}};
  for (const auto& c : cases) {
    const TTableTypeName n = SplitTableTypeName(c.In);
    EXPECT_EQ(StringToUtf8(n.Database), c.Db);
    EXPECT_EQ(StringToUtf8(n.Schema), c.Schema);
    EXPECT_EQ(StringToUtf8(n.Name), c.Name);
  }
  // Four parts would name a server as well and are refused, not cut down to the last three.
  EXPECT_THROW(SplitTableTypeName(u"srv.db.dbo.Ids"), Exception);
}

// TColumnRows: rows of the column query by column name.
class TColumnRows : public ITableTypeColumnRows {
 public:
  using TRow = std::map<std::u16string, Variant>;
  std::vector<TRow> Rows;
  // FAt starts at -1, so Next must come before the first Value. There is no way back to the start,
  // so each reading needs a fresh object.
  bool Next() override { return ++FAt < int(Rows.size()); }
  Variant Value(const String& column) override {
    const TRow& r = Rows.at(size_t(FAt));
    auto it = r.find(column);
    // Lets a test tell an absent column from one that holds NULL; the Failures test relies on this
    // exact message.
    if (it == r.end()) throw Exception(u"GetFieldOffsetByName: field " + column + u" not found");
    return it->second;
  }

 private:
  int FAt = -1;
};

// Builds one row of the column query. Precision, length, scale and octet length are passed as
// Variants so that a test can make them NULL. The other numbers are given a fixed width here, for
// example 16 bits for DATA_TYPE and 8 for SS_DATA_TYPE.
TColumnRows::TRow Row(int ordinal, const char16_t* name, int odbc, const char16_t* typeName, Variant precision,
                      Variant length, Variant scale, int nullable, Variant octets, int ss) {
  return {{u"ORDINAL_POSITION", Variant(ordinal)}, {u"COLUMN_NAME", Variant(String(name))},
          {u"DATA_TYPE", Variant(int16_t(odbc))},  {u"TYPE_NAME", Variant(String(typeName))},
          {u"PRECISION", precision},               {u"LENGTH", length},
          {u"SCALE", scale},                       {u"NULLABLE", Variant(int16_t(nullable))},
          {u"CHAR_OCTET_LENGTH", octets},          {u"SS_DATA_TYPE", Variant(uint8_t(ss))}};
}

TEST(ZudTvpColumns, ReadFromTheColumnQuery) {
  const Variant N = Variant::Null();
  TColumnRows rows;
  // The datetime2 row has DATA_TYPE -9, the code nvarchar also has, so that code alone cannot tell
  // the two apart. Its SS_DATA_TYPE is 0, unlike that of the other rows.
  rows.Rows = {
      Row(1, u"id", 4, u"int", Variant(10), Variant(4), Variant(int16_t(0)), 1, N, 0x26),
      Row(2, u"name", -9, u"nvarchar", Variant(10), Variant(20), N, 0, Variant(20), 0x27),
      Row(3, u"amount", 3, u"decimal", Variant(10), Variant(12), Variant(int16_t(2)), 1, N, 0x6A),
      Row(4, u"at", -9, u"datetime2", Variant(27), Variant(54), Variant(int16_t(7)), 1, N, 0),
      Row(5, u"flag", -7, u"bit", Variant(1), Variant(1), N, 0, N, 0x32),
      Row(6, u"big", -5, u"bigint", Variant(19), Variant(8), Variant(int16_t(0)), 1, N, 0x26),
      Row(7, u"note", -10, u"ntext", Variant(1073741823), Variant(2147483646), N, 1, Variant(2147483646), 0x23),
      Row(8, u"uid", -11, u"uniqueidentifier", Variant(36), Variant(16), N, 1, N, 0x25),
  };
  const auto cols = ReadTableTypeColumns(rows, false, true, true);
  ASSERT_EQ(cols.size(), 8u);
  // Size does not simply repeat LENGTH: the decimal has 68 and the GUID 38, their fixed in-memory
  // sizes, though the query says 12 and 16, while nvarchar takes its 20 octets. Precision is 0 for
  // strings and dates even where the query gives one. Flags are 0x0C, plus bit 0 when NULLABLE is
  // 1.
  struct {
    uint8_t Type;
    uint16_t DataType;
    int32_t Size, Precision, Scale;
    uint16_t Flags;
    bool Long;
  } expected[] = {
      {TDS_INT4TYPE, dtInt32, 4, 10, 0, 0x0D, false},
      {TDS_NVARCHARTYPE, dtWideString, 20, 0, 0, 0x0C, false},
      {TDS_DECIMALNTYPE, dtFMTBCD, 68, 10, 2, 0x0D, false},
      {TDS_DATETIME2NTYPE, dtSQLTimeStamp, 27, 0, 7, 0x0D, false},
      {TDS_BITNTYPE, dtBoolean, 1, 1, 0, 0x0C, false},
      {TDS_INT8TYPE, dtInt64, 8, 19, 0, 0x0D, false},
      {TDS_NTEXTTYPE, dtWideMemo, 2147483646, 0, 0, 0x0D, true},
      {TDS_GUIDTYPE, dtGUID, 38, 0, 0, 0x0D, false},
  };
  for (size_t i = 0; i < cols.size(); ++i) {
    SCOPED_TRACE(i);
    const TTDSFieldInfo& c = cols[i].Info;
    // Ordinals count from one, the index from zero.
    EXPECT_EQ(c.Ordinal, i + 1);
    EXPECT_EQ(c.TdsFieldType, expected[i].Type);
    EXPECT_EQ(cols[i].DataType, expected[i].DataType);
    EXPECT_EQ(c.Size, expected[i].Size);
    EXPECT_EQ(c.Precision, expected[i].Precision);
    EXPECT_EQ(c.Scale, expected[i].Scale);
    EXPECT_EQ(c.Flags, expected[i].Flags);
    EXPECT_EQ(cols[i].IsLong, expected[i].Long);
    // ASSERT, not EXPECT, because the pointer is followed right after.
    ASSERT_NE(c.Desc, nullptr);
    EXPECT_FALSE(c.Desc->TypeName.empty());
  }
  EXPECT_EQ(StringToUtf8(cols[1].Info.Name), "name");
  EXPECT_EQ(StringToUtf8(cols[1].Info.BaseColumnName), "name");
}

TEST(ZudTvpColumns, Failures) {
  const Variant N = Variant::Null();
  // No rows at all means the server described no such type, which is an error and not a table
  // without columns.
  TColumnRows none;
  EXPECT_EQ(Message([&] { ReadTableTypeColumns(none, false, true, true); }),
            "Table-Valued Parameter type is not supported by SQL Server");
  TColumnRows negative;
  // An octet length of -1 is refused as a negative size rather than read as unlimited.
  negative.Rows = {Row(1, u"b", -3, u"varbinary", Variant(10), Variant(10), N, 1, Variant(-1), 0x25)};
  EXPECT_EQ(Message([&] { ReadTableTypeColumns(negative, false, true, true); }), "pFieldInfo.Size < 0");
  TColumnRows unknown;
  // -150 has no OLE DB counterpart, so the conversion yields 0 and the column is refused.
  unknown.Rows = {Row(1, u"x", -150, u"sql_variant", Variant(0), Variant(8000), N, 1, N, 0x27)};
  EXPECT_EQ(Message([&] { ReadTableTypeColumns(unknown, false, true, true); }),
            "Cannot convert OLEDB type 0 to internal format");
  TColumnRows odd;
  // DATA_TYPE 4 is a good int, so the reading gets as far as SS_DATA_TYPE. 0x99 is 153, the number
  // in the message.
  odd.Rows = {Row(1, u"x", 4, u"int", Variant(10), Variant(4), N, 1, N, 0x99)};
  EXPECT_EQ(Message([&] { ReadTableTypeColumns(odd, false, true, true); }),
            "Unknown type 153 of table type column x");
  TColumnRows missing;
  missing.Rows = {Row(1, u"id", 4, u"int", Variant(10), Variant(4), N, 1, N, 0x26)};
  // Removes the column altogether instead of setting it to NULL. The exception from Value must
  // come through ReadTableTypeColumns unchanged.
  missing.Rows[0].erase(u"SS_DATA_TYPE");
  EXPECT_EQ(Message([&] { ReadTableTypeColumns(missing, false, true, true); }),
            "GetFieldOffsetByName: field SS_DATA_TYPE not found");
}

// The bytes of kTvpServerCollation in the text form Hex produces, for building expected output.
constexpr const char* kColl = "09 04 D0 00 34";

TEST(ZudTvpWriter, TypeNameMetadataAndRowForm) {
  TWriterFixture f;
  TRowList rows;
  // The last column repeats INT as a required one, so the two flag forms stand in the same
  // metadata: 05 80 for nullable, 04 00 for required.
  rows.Columns = {TvpCol(dtInt32), TvpCol(dtWideString, 10), TvpCol(dtFMTBCD, 10, 2), TvpCol(dtSQLTimeStamp, 0, 7),
                  TvpCol(dtInt32, 0, 0, true)};
  // 12.345 has one digit more than the column's scale and is rounded to 12.35, sent as 1235 =
  // 0x04D3. The second row is NULL wherever the column allows it.
  rows.Rows = {{Variant(5), Variant(String(u"ab")), Variant(StrToBcd(u"12.345")),
                Variant(Ts(2021, 3, 1, 10, 0, 0, 250000000)), Variant(-1)},
               {Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant(0)}};
  // The database part is given but not sent: the expected bytes open with 00, an empty database,
  // followed by dbo and Ids, each with its length in characters.
  WriteTableTypeValue(*f.Context, u"other.dbo.Ids", rows);
  // After the names come the column count 05 00, the columns, and 00 to end them. A row starts
  // with 01 and the closing 00 ends the rows. The time is A0 35 D2 D1 53, low byte first, or
  // 360002500000 units of 100 ns for 10:00:00.25; the date 39 42 0B is 737849 days since
  // 0001-01-01. NULL is a length of 00 for numbers and dates, FF FF for NVARCHAR.
  const std::string expected = std::string("00 03 64 00 62 00 6F 00 03 49 00 64 00 73 00 ") +  // TVP_TYPENAME
                               "05 00 " +
                               "00 00 00 00 05 80 26 04 00 " +                               // INT, nullable
                               "00 00 00 00 05 80 E7 14 00 " + kColl + " 00 " +              // NVARCHAR(10)
                               "00 00 00 00 05 80 6C 09 0A 02 00 " +                         // NUMERIC(10,2)
                               "00 00 00 00 05 80 2A 07 00 " +                               // DATETIME2(7)
                               "00 00 00 00 04 00 26 04 00 " +                               // INT NOT NULL
                               "00 " +
                               "01 04 05 00 00 00 04 00 61 00 62 00 09 01 D3 04 00 00 00 00 00 00 " +
                               "08 A0 35 D2 D1 53 39 42 0B 04 FF FF FF FF " +
                               "01 00 FF FF 00 00 04 00 00 00 00 " + "00";
  // The expected text goes through FromHex and Hex so that its spacing matches what Bytes returns.
  EXPECT_EQ(f.Bytes(), test::Hex(test::FromHex(expected)));
}

TEST(ZudTvpWriter, EdgeForms) {
  {  // No rows: the metadata, its end, then at once the end of the rows.
    TWriterFixture f;
    TRowList rows;
    rows.Columns = {TvpCol(dtInt16)};
    WriteTableTypeValue(*f.Context, u"Ids", rows);
    // Ids has neither database nor schema, so two 00 lengths come before it. Of the three closing
    // 00 bytes the first is the empty column name, the second ends the columns and the third ends
    // the rows.
    EXPECT_EQ(f.Bytes(), "00 00 03 49 00 64 00 73 00 01 00 00 00 00 00 05 80 26 02 00 00 00");
  }
  {  // NVARCHAR without a length is NVARCHAR(MAX) with PLP values; a WideMemo NTEXT.
    TWriterFixture f;
    TRowList rows;
    // Length 0 on a wide string asks for the unlimited form, whose size is written as FF FF in
    // place of a byte count.
    rows.Columns = {TvpCol(dtWideString, 0), TvpCol(dtWideMemo)};
    rows.Rows = {{Variant(String(u"a")), Variant(String(u"b"))}};
    WriteTableTypeValue(*f.Context, u"dbo.T", rows);
    const std::string b = f.Bytes();
    EXPECT_NE(b.find("05 80 E7 FF FF " + std::string(kColl) + " 00"), std::string::npos) << b;
    EXPECT_NE(b.find("05 80 63 FF FF FF 7F " + std::string(kColl) + " 00"), std::string::npos) << b;
    // PLP: unknown length marker not used, the 8-byte total, one chunk, the terminator.
    EXPECT_NE(b.find("01 02 00 00 00 00 00 00 00 02 00 00 00 61 00 00 00 00 00 02 00 00 00 62 00 00"),
              std::string::npos)
        << b;
  }
  {  // Decimal rounding and range, unsigned and packed-decimal columns.
    TWriterFixture f;
    TRowList rows;
    rows.Columns = {TvpCol(dtFMTBCD, 4, 2)};
    rows.Rows = {{Variant(StrToBcd(u"-0.005"))}, {Variant(StrToBcd(u"99.99"))}};
    WriteTableTypeValue(*f.Context, u"T", rows);
    // -0.005 rounds away from zero to -0.01, sent as sign 00 and magnitude 1. 99.99 is the largest
    // value for four digits with two places: sign 01 and 9999 = 0x270F. Each value takes five
    // bytes, the sign and four of magnitude.
    EXPECT_NE(f.Bytes().find("01 05 00 01 00 00 00 01 05 01 0F 27 00 00 00"), std::string::npos) << f.Bytes();
    // Packed decimals with fewer digits than places: 0.005 and 0.00005.
    TBcd small{};
    small.Precision = 1;
    small.SignSpecialPlaces = 3;
    // A byte holds two digits, the first in the high half, so 0x50 is the digit 5. With one digit
    // and three places the value is 0.005, which rounds to 0.01; with five places it rounds to 0.
    small.Fraction[0] = 0x50;
    TBcd tiny = small;
    tiny.SignSpecialPlaces = 5;
    // Starts the buffer again, so that the search below cannot match bytes of the value written
    // before.
    f.Context->GetWriter()->ResetPositions();
    rows.Rows = {{Variant(small)}, {Variant(tiny)}};
    WriteTableTypeValue(*f.Context, u"T", rows);
    EXPECT_NE(f.Bytes().find("01 05 01 01 00 00 00 01 05 01 00 00 00 00 00"), std::string::npos) << f.Bytes();
    f.Context->GetWriter()->ResetPositions();
    // At scale 2 this is 100.00, five digits in a column of four.
    rows.Rows = {{Variant(StrToBcd(u"100"))}};
    EXPECT_THROW(WriteTableTypeValue(*f.Context, u"T", rows), ERangeError);
    // Clears whatever the refused write has left in the buffer before the next one.
    f.Context->GetWriter()->ResetPositions();
    // The largest unsigned 64-bit value has 20 digits, hence NUMERIC(20,0). A BCD column with
    // length 0 gets the full precision of 38. A word goes as INT because 65535 does not fit a
    // signed 16-bit type.
    rows.Columns = {TvpCol(dtUInt64), TvpCol(dtBCD, 0, 4), TvpCol(dtWord)};
    rows.Rows = {{Variant(uint64_t(18446744073709551615ull)), Variant(StrToBcd(u"1.5")), Variant(uint16_t(65535))}};
    WriteTableTypeValue(*f.Context, u"T", rows);
    const std::string b = f.Bytes();
    EXPECT_NE(b.find("05 80 6C 0D 14 00 00"), std::string::npos) << b;   // NUMERIC(20,0)
    EXPECT_NE(b.find("05 80 6A 11 26 04 00"), std::string::npos) << b;   // DECIMAL(38,4)
    EXPECT_NE(b.find("05 80 26 04 00"), std::string::npos) << b;         // word as INT
    // The first value has length 0D: one sign byte and twelve of magnitude, eight of them FF. 1.5
    // at scale 4 is 15000 = 0x3A98, written 98 3A after its length 11 and sign 01.
    EXPECT_NE(b.find("01 0D 01 FF FF FF FF FF FF FF FF 00 00 00 00 11 01 98 3A"), std::string::npos)
        << b;
  }
}

TEST(ZudTvpWriter, DeclaredByItsType) {
  TWriterFixture f;
  TTDSParamInfo p;
  p.Name = u"r";
  p.TdsFieldType = TDS_TABLETYPE;
  p.Direction = pdInput;
  p.TableTypeName = u"dbo.Rows";
  EXPECT_EQ(StringToUtf8(GetParamDeclaration(*f.Context, p, Variant::Null())), "[dbo].[Rows] READONLY");
  // The database part is left out of the declaration, and the ] inside the schema name is doubled
  // again on output, so the text parses back to the same name.
  p.TableTypeName = u"[my db].[s]]x].[T y]";
  EXPECT_EQ(StringToUtf8(GetParamDeclaration(*f.Context, p, Variant::Null())), "[s]]x].[T y] READONLY");
  // Without a schema the declaration has the name alone; no default such as dbo is put in.
  p.TableTypeName = u"Rows";
  EXPECT_EQ(StringToUtf8(GetParamDeclaration(*f.Context, p, Variant::Null())), "[Rows] READONLY");
}

TEST(ZudTvpWriter, Refusals) {
  TRowList rows;
  rows.Columns = {TvpCol(dtInt32)};
  {
    // The one fixture with an older protocol version: the same columns and type name are refused
    // here because of the version.
    TWriterFixture f(kTdsVersion72);
    EXPECT_EQ(Message([&] { WriteTableTypeValue(*f.Context, u"T", rows); }),
              "Table-valued parameters need protocol 7.3 or later");
  }
  TWriterFixture f;
  // One character over the 128 that SQL Server allows for an identifier.
  EXPECT_THROW(WriteTableTypeValue(*f.Context, String(129, u'x'), rows), Exception);
  EXPECT_THROW(WriteTableTypeValue(*f.Context, u"", rows), Exception);
  TRowList empty;
  // A type name is not enough: a table value without a single column is refused, while one without
  // rows is written, as EdgeForms shows.
  EXPECT_THROW(WriteTableTypeValue(*f.Context, u"T", empty), Exception);
  TRowList bad;
  bad.Columns = {TvpCol(dtObject)};
  EXPECT_EQ(Message([&] { WriteTableTypeValue(*f.Context, u"T", bad); }), "Unknown DataType 34");
  TRowList dto;
  // One over 7, the highest scale datetime2 has.
  dto.Columns = {TvpCol(dtSQLTimeStamp, 0, 8)};
  EXPECT_THROW(WriteTableTypeValue(*f.Context, u"T", dto), Exception);
}

// TTableRecords: a record store holding the rows of a table value.
class TTableRecords : public test::TMemRecordSet {
 public:
  explicit TTableRecords(std::vector<test::TColumnDef> defs) : TMemRecordSet(std::move(defs)) {}
  // Empty because Add fills a record buffer itself and hands it to AppendRecord.
  void InternalAppend(void*) override {}
  // Values go to fields by position. The buffer must be initialised and its complex fields created
  // before a value is put in, and it is released once AppendRecord has returned, so nothing may
  // use rec after that.
  void Add(const std::vector<Variant>& values) {
    void* rec = AllocRecBuf();
    InitRecord(rec);
    CreateComplexFields(rec, true);
    for (size_t i = 0; i < values.size(); ++i) PutFieldAsVariant(Fields().GetItems(int(i)), rec, values[i]);
    AppendRecord(rec);
    FreeRecBuf(rec);
  }
  // Makes the store's cursor visible, so that a test can check by address that sending has not
  // moved it.
  TItemHeader* Current() const { return CurrentItem; }
};

TEST(ZudTvpWriter, RecordStoreRowsEverySendCurrentRowKept) {
  TWriterFixture f;
  TTableRecords data({{u"id", dtInt32, 0}, {u"name", dtWideString, 10}});
  data.Open();
  data.Add({Variant(1), Variant(String(u"a"))});
  data.Add({Variant(2), Variant::Null()});
  // After going to the beginning, two steps leave the cursor on the second and last row. A send
  // that started at the cursor would miss the first row, and one that did not restore it would be
  // noticed.
  data.SetToBegin();
  data.GetNextRecord(nullptr);
  data.GetNextRecord(nullptr);
  TItemHeader* current = data.Current();
  ASSERT_NE(current, nullptr);

  // Owned by this test and released by the Free at its end. The values list holds the same pointer
  // without owning it.
  auto* table = new TMSSQLTableObject();
  table->FTableTypeName = u"dbo.Ids";
  std::vector<TMSSQLTableObject*> values = {table};
  // The lambda captures values by reference, so the list must outlive the writer. The key it
  // receives is used as an index into the list.
  TTableTypeRowWriter writer(f.Context.get(), [&](int32_t key) { return values.at(size_t(key)); });
  TTDSParamInfo p;
  p.TdsFieldType = TDS_TABLETYPE;
  p.Bound = true;
  p.RowWriter = writer.Method();

  // Without a record set: the null form.
  WriteRpcParam(*f.Context, p, Variant::Null());
  // After the empty parameter name, the status and the type F3 comes the type name, which is sent
  // even for a null table. FF FF stands where the column count would be, and two 00 bytes end the
  // empty column and row parts.
  EXPECT_EQ(f.Bytes(), "00 00 F3 00 03 64 00 62 00 6F 00 03 49 00 64 00 73 00 FF FF 00 00");

  std::string first;
  // Sends the same store twice. Equal bytes show that the first pass left neither the data nor the
  // cursor in a state that changes the second.
  for (int send = 0; send < 2; ++send) {
    f.Context->GetWriter()->ResetPositions();
    TDataTvpRows rows(&data);
    WriteTableTypeValue(*f.Context, table->FTableTypeName, rows);
    const std::string b = f.Bytes();
    // Both rows in store order, although the cursor stands on the second: id 1 with the text a,
    // then id 2 with FF FF for the NULL name, then the end of the rows.
    EXPECT_NE(b.find("01 04 01 00 00 00 02 00 61 00 01 04 02 00 00 00 FF FF 00"), std::string::npos) << b;
    if (send == 0) first = b;
    else EXPECT_EQ(b, first);
    // The same record address as before the send, checked after each pass.
    EXPECT_EQ(data.Current(), current);
  }
  table->Free();
}

}  // namespace
}  // namespace jvo
