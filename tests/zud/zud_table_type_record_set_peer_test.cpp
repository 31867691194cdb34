// The record set of a table-valued parameter against the loopback test
// server (testserver/, Python): it learns the table type's fields from the
// server (the schema and database left out of the name), the application
// fills it, and a ZUD command sends it to a procedure that selects the rows
// back; the echoed rows must equal the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "login_fixture.h"
#include "zud_fixture.h"
#include "rtl/bcd.h"
#include "rtl/utf8.h"
#include "support/peers.h"
#include "zud/mssql_connection.h"
#include "zud/mssql_support.h"
#include "zud/zud_command.h"
#include "zud/zud_record_set.h"
#include "zud/zud_table_type_record_set.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

const char* const kType =
    "CREATE TYPE dbo.Rows AS TABLE (i int NOT NULL, s nvarchar(20) NULL, d decimal(10,2) NULL, t datetime2(7) NULL)";
const char* const kTableTypeProc = "CREATE PROCEDURE echo_rows @r dbo.Rows READONLY AS SELECT i, s, d, t FROM @r ORDER BY i";

using test::Ts;

std::string Text(const Variant& v) {
  if (v.IsNull() || v.IsEmpty()) return "None";
  if (v.VType() == varSQLTimeStamp) {
    const TSQLTimeStamp t = v.AsSQLTimeStamp();
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u", int(t.Year), int(t.Month), int(t.Day),
             int(t.Hour), int(t.Minute), int(t.Second), unsigned(t.Fractions / 1000000));
    return buf;
  }
  if (v.VType() == varFMTBcd) return StringToUtf8(BcdToStr(v.AsBcd()));
  return StringToUtf8(v.AsString());
}

// Rows: every record of a record set, its values joined by "|".
std::vector<std::string> Rows(TData& rs) {
  std::vector<std::string> out;
  void* rec = rs.AllocRecBuf();
  rs.SetToBegin();
  for (;;) {
    rs.GetNextRecord(rec);
    if (rs.GetEOF()) break;
    std::string line;
    for (int i = 0; i < rs.Fields().Count(); ++i) {
      TFieldDesc* f = rs.Fields().GetItems(i);
      Variant v;
      if (!rs.GetNull(f, rec)) rs.GetFieldAsVariant(f, rec, v);
      line += (i ? "|" : "") + Text(v);
    }
    out.push_back(line);
  }
  rs.FreeRecBuf(rec);
  return out;
}

void Add(TData& rs, const std::vector<Variant>& values) {
  void* rec = rs.AllocRecBuf();
  rs.InitRecord(rec);
  for (size_t i = 0; i < values.size(); ++i) rs.PutFieldAsVariant(rs.Fields().GetItems(int(i)), rec, values[i]);
  rs.AppendRecord(rec);
  rs.FreeRecBuf(rec);
}

// Echoed: the rows as echo_rows returns them, sent as its table parameter.
template <class Connection>
std::vector<std::string> Echoed(Connection* c, TSqlRecordSet& rows) {
  TTDS7RecordSet rs;
  rs.SetConnection(c);
  rs.SetSQL(u"EXEC echo_rows :r");
  TParamDescs& ps = rs.GetCommand()->Params();
  if (ps.Count() != 1) {
    ADD_FAILURE() << ps.Count() << " parameters";
    return {};
  }
  auto* table = new TMSSQLTableObject();
  table->FTableTypeName = u"dbo.Rows";
  table->SetData(&rows);
  ps.Items(0)->SetDataType(dtTable);
  ps.Items(0)->SetParamType(pdInput);
  ps.Items(0)->SetObject(table);
  table->Release();
  rs.Open();
  std::vector<std::string> out = Rows(rs);
  rs.Close();
  return out;
}

// A test server with the table type dbo.Rows and the procedure that echoes
// it, and a connection to it.
class ZudTableTypeRecordSetPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    JVO_REQUIRE_PYTHON();
    FServer = std::make_unique<test::TPeerServer>(
        std::vector<std::string>{"--procedure", kType, "--procedure", kTableTypeProc});
    ASSERT_GT(FServer->Port(), 0);
    FConnection = FServer->Connect(test::WithFMTBCD());
  }

  TMSSQLConnection* Connection() const { return FConnection.get(); }

  // OpenRows: rows of the type dbo.Rows, open and empty.
  void OpenRows(TTDSTableTypeRecordSet& rows) const {
    rows.SetConnection(Connection());
    ASSERT_TRUE(rows.SetProp(prMSTableTypeName, String(u"Rows")));  // dbo and master by default
    rows.Open();
  }

 private:
  std::unique_ptr<test::TPeerServer> FServer;
  std::unique_ptr<TMSSQLConnection> FConnection;
};

TEST_F(ZudTableTypeRecordSetPeer, RowsFilledByTheApplicationAreEchoedEqual) {
  TTDSTableTypeRecordSet rows;
  ASSERT_NO_FATAL_FAILURE(OpenRows(rows));
  ASSERT_EQ(rows.Fields().Count(), 4);
  EXPECT_EQ(rows.Fields().GetItems(0)->FName, u"i");
  EXPECT_EQ(rows.Fields().GetItems(1)->FName, u"s");
  EXPECT_EQ(rows.Fields().GetItems(1)->FDataType, dtWideString);
  EXPECT_EQ(rows.Fields().GetItems(2)->FDataType, dtFMTBCD);
  EXPECT_EQ(rows.Fields().GetItems(3)->FDataType, dtSQLTimeStamp);
  EXPECT_TRUE(Rows(rows).empty());  // nothing is read from the server

  Add(rows, {Variant(3), Variant(String(u"dr\u00e9i \u0416")), Variant(StrToBcd(u"-99999999.99")),
             Variant(Ts(1, 1, 1, 0, 0, 0, 0))});
  Add(rows, {Variant(1), Variant(String(u"ab")), Variant(StrToBcd(u"12.34")),
             Variant(Ts(2021, 3, 1, 10, 0, 0, 250000000))});
  Add(rows, {Variant(2), Variant::Null(), Variant::Null(), Variant::Null()});
  Add(rows, {Variant(4), Variant(String()), Variant(StrToBcd(u"0.00")), Variant(Ts(9999, 12, 31, 23, 59, 59, 999000000))});
  std::vector<std::string> input = Rows(rows);
  ASSERT_EQ(input.size(), 4u);
  std::sort(input.begin(), input.end());

  EXPECT_EQ(Echoed(Connection(), rows), input);
  EXPECT_EQ(Rows(rows).size(), 4u);  // the rows stay with the record set
  rows.Close();
}

// Decimals with more places than the column are rounded when put into the
// rows (half away from zero), so the rows hold what the server receives; a
// value that rounds past the column's integer digits is refused when put.
TEST_F(ZudTableTypeRecordSetPeer, DecimalsPutIntoTheRowsAreWhatTheServerGets) {
  TTDSTableTypeRecordSet rows;
  ASSERT_NO_FATAL_FAILURE(OpenRows(rows));
  const char16_t* values[] = {u"12.345", u"-12.345", u"0.005", u"-0.004", u"-99999999.994999"};
  int i = 0;
  for (const char16_t* v : values)
    Add(rows, {Variant(++i), Variant::Null(), Variant(StrToBcd(v)), Variant::Null()});
  void* rec = rows.AllocRecBuf();
  rows.InitRecord(rec);
  EXPECT_THROW(rows.PutFieldAsVariant(rows.Fields().GetItems(2), rec, Variant(StrToBcd(u"99999999.995"))),
               EConvertError);
  rows.FreeRecBuf(rec);
  std::vector<std::string> input = Rows(rows);
  EXPECT_EQ(input, (std::vector<std::string>{"1|None|12.35|None", "2|None|-12.35|None", "3|None|0.01|None",
                                             "4|None|0.00|None", "5|None|-99999999.99|None"}));

  EXPECT_EQ(Echoed(Connection(), rows), input);  // the procedure returns them in order of i
  rows.Close();
}

TEST_F(ZudTableTypeRecordSetPeer, AnUnknownTypeFailsAndATableWithoutOpenRowsIsSentEmpty) {
  TTDSTableTypeRecordSet unknown;
  unknown.SetConnection(Connection());
  unknown.SetProp(prMSTableTypeName, String(u"master.dbo.NoSuchType"));
  EXPECT_THROW(unknown.Open(), Exception);
  EXPECT_FALSE(unknown.Active());

  // A record set that is not open: the server takes the type's default,
  // an empty table; the connection stays usable.
  TTDSTableTypeRecordSet closed;
  closed.SetConnection(Connection());
  closed.SetProp(prMSTableTypeName, String(u"[dbo].[Rows]"));
  auto* table = new TMSSQLTableObject();
  table->FTableTypeName = u"dbo.Rows";
  table->SetData(&closed);
  TTDS7RecordSet rs;
  rs.SetConnection(Connection());
  rs.SetSQL(u"EXEC echo_rows :r");
  TParamDescs& ps = rs.GetCommand()->Params();
  ps.Items(0)->SetDataType(dtTable);
  ps.Items(0)->SetParamType(pdInput);
  ps.Items(0)->SetObject(table);
  table->Release();
  rs.Open();
  EXPECT_TRUE(Rows(rs).empty());
  rs.Close();
  closed.Open();
  EXPECT_EQ(closed.Fields().Count(), 4);
}

}  // namespace
}  // namespace jvo
