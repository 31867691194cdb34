// Metadata commands of the test host against the loopback test server,
// through the exports only: every command word the driver knows is sent as
// a "Dbx.MetaData" command; the server must receive exactly the catalogue
// query of that command (checked against its batch log), and the host reads
// the rows numbered 1..n with the type columns in framework codes. Names
// that hold a ' arrive doubled, so that no command can change the query.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog_texts.h"
#include "host_fixture.h"
#include "row_getters.h"
#include "server_fixture.h"
#include "support/peers.h"

namespace jvo::test {
namespace {

namespace cat = catalog;

struct TMetaSession : TDriverSession {
  DBXCommand NewMetaData() { return NewCommand(u"Dbx.MetaData"); }
};

// TRows: the reader's column names and its rows, each value as text
// ("NULL" for null; numbers in decimal).
struct TRows {
  std::vector<std::string> Names;
  std::vector<int32_t> Types;
  std::vector<std::vector<std::string>> Rows;
  int Column(const std::string& name) const {
    for (size_t i = 0; i < Names.size(); ++i)
      if (Names[i] == name) return int(i);
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    const int c = Column(name);
    for (const auto& r : Rows) out.push_back(r[size_t(c)]);
    return out;
  }
};

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

TRows ReadAll(TDriverHost& h, DBXReader r) {
  TRows rows;
  int32_t count = 0;
  EXPECT_EQ(h.DBXReader_GetColumnCount(r, &count), 0);
  for (int32_t i = 0; i < count; ++i) {
    TGuarded name(DBX_MAX_NAME_UNITS);
    int32_t type = 0, sub = 0, precision = 0, scale = 0, flags = 0;
    int64_t length = 0;
    EXPECT_EQ(h.DBXReader_GetColumnMetadata(r, i, name.Data(), &type, &sub, &length, &precision, &scale, &flags), 0);
    rows.Names.push_back(Narrow(name.Text()));
    rows.Types.push_back(type);
  }
  for (int guard = 0; guard < 1000; ++guard) {
    const DBXStatus next = h.DBXReader_Next(r);
    if (next != 0) {
      EXPECT_EQ(next, 10);
      break;
    }
    std::vector<std::string> row;
    for (int32_t i = 0; i < count; ++i) {
      int32_t isNull = 0;
      std::string v;
      switch (rows.Types[size_t(i)]) {
        case DBX_TYPE_ANSISTRING: {
          char buffer[512] = {};
          EXPECT_EQ(h.DBXRow_GetString(r, i, buffer, &isNull), 0);
          v = buffer;
          break;
        }
        case DBX_TYPE_WIDESTRING: {
          char16_t buffer[512] = {};
          EXPECT_EQ(h.DBXRow_GetWideString(r, i, buffer, &isNull), 0);
          v = Narrow(buffer);
          break;
        }
        case DBX_TYPE_INT32:
        case DBX_TYPE_INT16:
        case DBX_TYPE_UINT8:
        case DBX_TYPE_BOOLEAN: {
          const int32_t type = rows.Types[size_t(i)];
          const std::optional<TFixedValue> x = GetFixed(h, r, i, type);
          EXPECT_EQ(x->Status, 0);
          EXPECT_TRUE(x->Intact);
          isNull = x->IsNull;
          if (type == DBX_TYPE_BOOLEAN)
            v = x->As<int16_t>() ? "true" : "false";
          else if (type == DBX_TYPE_UINT8)
            v = std::to_string(x->As<uint16_t>());
          else
            v = std::to_string(type == DBX_TYPE_INT32 ? x->As<int32_t>() : x->As<int16_t>());
          break;
        }
        default: v = "type " + std::to_string(rows.Types[size_t(i)]);
      }
      row.push_back(isNull != 0 ? "NULL" : v);
    }
    rows.Rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> Numbers(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= n; ++i) out.push_back(std::to_string(i));
  return out;
}

class MetaDataPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    JVO_REQUIRE_PYTHON();
    ASSERT_GT(FServer.Port(), 0);
    ASSERT_EQ(S.Connect(FServer.Port(), Extra()), 0) << ErrorMessage(S.Connection);
    ASSERT_EQ(S.Run(u"CREATE TABLE orders (id int IDENTITY PRIMARY KEY, name nvarchar(50) DEFAULT 'x', "
                    u"amount decimal(10,2), memo text, note varchar(20))"),
              0);
    ASSERT_EQ(S.Run(u"CREATE INDEX ix_name ON orders(name DESC)"), 0);
    ASSERT_EQ(S.Run(u"CREATE TABLE [it's] (k int)"), 0);
    ASSERT_EQ(S.Run(u"CREATE VIEW v1 AS SELECT id FROM orders"), 0);
    ASSERT_EQ(S.Run(u"CREATE PROCEDURE p1 @a int, @b nvarchar(20) OUTPUT AS SELECT 1"), 0);
  }
  virtual TProps Extra() { return {}; }

  // Query: the command's status, the batches it sent and its rows.
  struct TAnswer {
    DBXStatus Status = 0;
    bool HasReader = false;
    std::vector<std::string> Batches;
    TRows Rows;
  };
  TAnswer Query(const std::u16string& text, bool prepared = true) {
    TAnswer a;
    const size_t before = FServer.BatchTexts().size();
    DBXCommand m = S.NewMetaData();
    DBXReader r = nullptr;
    if (prepared) {
      EXPECT_EQ(S.H.DBXCommand_Prepare(m, text.c_str(), 0), 0);
      a.Status = S.H.DBXCommand_Execute(m, &r);
    } else {
      a.Status = S.H.DBXCommand_ExecuteImmediate(m, text.c_str(), &r);
    }
    a.HasReader = r != nullptr;
    if (r != nullptr) a.Rows = ReadAll(S.H, r);
    if (r != nullptr) {
      EXPECT_EQ(S.H.DBXBase_Close(r), 0);
    }
    EXPECT_EQ(S.H.DBXBase_Close(m), 0);
    const auto all = FServer.BatchTexts();
    // The connection asks for the server's edition once (whether it is the
    // cloud edition); that query belongs to the connection.
    for (auto it = all.begin() + std::ptrdiff_t(before); it != all.end(); ++it)
      if (it->find("SERVERPROPERTY('EDITION')") == std::string::npos) a.Batches.push_back(*it);
    return a;
  }

  THostServer FServer;
  TMetaSession S;
};

std::string ObjectList(const std::string& text) { return cat::Fill(text, {}); }

TEST_F(MetaDataPeer, EachCommandSendsItsCatalogueQueryAndNumbersTheRows) {
  const std::string sortOrder =
      "(CASE WHEN indexkey_property(x.id, x.indid, 1, N'isdescending') <> 0 THEN 'D' ELSE 'A' END)";
  struct TCase {
    std::u16string Command;
    std::vector<std::string> Batches;
    std::string NameColumn;
    std::vector<std::string> Names;
  } cases[] = {
      {u"GetTables", {cat::Fill(cat::Text("tables_query"), {"WHERE type = 'U'"})}, "TABLE_NAME", {"it's", "orders"}},
      {u"GetTables dbo.orders", {cat::Fill(cat::Text("tables_query"), {"WHERE name LIKE 'orders' AND(type = 'U')"})},
       "TABLE_NAME", {"orders"}},
      {u"GetTables % View SystemTable", {cat::Fill(cat::Text("tables_query"), {"WHERE type = 'V' OR type = 'S'"})},
       "TABLE_NAME", {"v1"}},
      // Only the synonyms of that name (the server has none), never every object.
      {u"GetTables orders Synonym", {cat::Fill(cat::Text("tables_query"), {"WHERE name LIKE 'orders' AND(type = 'SN')"})},
       "TABLE_NAME", {}},
      {u"GetTables \"it's\" Table View",
       {cat::Fill(cat::Text("tables_query"), {"WHERE name LIKE 'it''s' AND(type = 'U' OR type = 'V')"})}, "TABLE_NAME",
       {"it's"}},
      {u"GetColumns dbo.orders.%", {cat::Fill(cat::Text("columns_query"), {"AND o.name LIKE 'orders' "})}, "COLUMN_NAME",
       {"id", "name", "amount", "memo", "note"}},
      {u"GetColumns orders.name",
       {cat::Fill(cat::Text("columns_query"), {"AND o.name LIKE 'orders'  AND  c.name LIKE 'name' "})}, "COLUMN_NAME",
       {"name"}},
      {u"GetIndexes orders", {cat::Fill(cat::Text("indices"), {sortOrder, "AND o.name LIKE 'orders' "})}, "INDEX_NAME",
       {"ix_name", "PK_orders"}},
      {u"GetProcedures",
       {cat::Fill(cat::Text("proc_part"), {""}) + " UNION " + cat::Fill(cat::Text("func_part"), {""}) + " UNION " +
        cat::Fill(cat::Text("sys_proc_part"), {""}) + "\r\nORDER BY PROC_NAME "},
       "PROC_NAME",
       {"p1"}},
      {u"GetProcedures p1 pkg",
       {cat::Fill(cat::Text("proc_part"), {"name = 'p1' AND "}) + " UNION " + cat::Fill(cat::Text("func_part"), {"name = 'p1' AND "}) +
        " UNION " + cat::Fill(cat::Text("sys_proc_part"), {"name = 'p1' AND "}) + "\r\nORDER BY PROC_NAME "},
       "PROC_NAME",
       {"p1"}},
      {u"GetProcedureParameters p1.%",
       {cat::Fill(cat::Text("proc_params"), {"", "", "", "", " AND o.name = 'p1' ", "", "", " AND o.name = 'p1' "})},
       "PARAM_NAME",
       {"RETURN_VALUE", "a", "b"}},
      {u"GetProcedureParameters dbo.p1.b",
       {cat::Fill(cat::Text("proc_params"), {"", "", "", "", " AND o.name = 'p1'  AND SUBSTRING(c.name, 2, 1000) LIKE 'b' ",
                                     "", "", " AND o.name = 'p1'  AND 'b' LIKE 'RETURN_VALUE' "})},
       "PARAM_NAME",
       {"b"}},
      // A system procedure found nowhere else is looked for in master.
      {u"GetProcedureParameters sp_none.%",
       {cat::Fill(cat::Text("proc_params"), {"", "", "", "", " AND o.name = 'sp_none' ", "", "", " AND o.name = 'sp_none' "}),
        cat::Fill(cat::Text("proc_params"), {"", "master.dbo.", "master.dbo.", "master.dbo.", " AND o.name = 'sp_none' ", "",
                                     "master.dbo.", " AND o.name = 'sp_none' "})},
       "PARAM_NAME",
       {}},
      {u"GetDataTypes", {ObjectList(cat::Text("types_rowset"))}, "", {}},
      {u"GetUsers", {ObjectList(cat::Text("logins"))}, "OBJECT_NAME", {"sa"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Narrow(c.Command));
    for (bool prepared : {true, false}) {
      const TAnswer a = Query(c.Command, prepared);
      ASSERT_EQ(a.Status, 0);
      EXPECT_EQ(a.Batches, c.Batches);
      ASSERT_EQ(a.HasReader, true);
      ASSERT_FALSE(a.Rows.Names.empty());
      EXPECT_EQ(a.Rows.Names[0], "RECNO");
      EXPECT_EQ(a.Rows.Values("RECNO"), Numbers(a.Rows.Rows.size()));
      if (!c.NameColumn.empty()) EXPECT_EQ(a.Rows.Values(c.NameColumn), c.Names);
      else EXPECT_GT(a.Rows.Rows.size(), 10u);
    }
  }
}

TEST_F(MetaDataPeer, InjectedQuotesArriveDoubledAndFindNothing) {
  const TAnswer a = Query(u"GetTables \"x' OR 1=1 --\" Table");
  ASSERT_EQ(a.Status, 0);
  ASSERT_EQ(a.Batches.size(), 1u);
  EXPECT_EQ(a.Batches[0], cat::Fill(cat::Text("tables_query"), {"WHERE name LIKE 'x'' OR 1=1 --' AND(type = 'U')"}));
  EXPECT_TRUE(a.Rows.Rows.empty());

  const TAnswer c = Query(u"GetColumns \"it's\".\"k'; DROP TABLE orders; --\"");
  ASSERT_EQ(c.Status, 0);
  ASSERT_EQ(c.Batches.size(), 1u);
  EXPECT_EQ(c.Batches[0],
            cat::Fill(cat::Text("columns_query"), {"AND o.name LIKE 'it''s'  AND  c.name LIKE 'k''; DROP TABLE orders; --' "}));
  EXPECT_TRUE(c.Rows.Rows.empty());
  EXPECT_EQ(Query(u"GetTables orders").Rows.Rows.size(), 1u) << "the table is still there";

  const TAnswer p = Query(u"GetProcedureParameters \"p'1\".\"a'\"");
  ASSERT_EQ(p.Batches.size(), 1u);
  EXPECT_EQ(p.Batches[0], cat::Fill(cat::Text("proc_params"), {"", "", "", "", " AND o.name = 'p''1'  AND SUBSTRING(c.name, 2, 1000) LIKE 'a''' ",
                                                       "", "", " AND o.name = 'p''1'  AND 'a''' LIKE 'RETURN_VALUE' "}));
}

TEST_F(MetaDataPeer, TypeColumnsCarryFrameworkCodes) {
  const TAnswer cols = Query(u"GetColumns orders.%");
  ASSERT_EQ(cols.Status, 0);
  // int, nvarchar (WideString), decimal(10,2) with EnableBCD (FMTBcd), text
  // (a memo: Blob), varchar (String).
  EXPECT_EQ(cols.Rows.Values("COLUMN_DATATYPE"), (std::vector<std::string>{"6", "26", "25", "3", "1"}));
  EXPECT_EQ(cols.Rows.Values("COLUMN_SUBTYPE"), (std::vector<std::string>{"0", "32", "0", "22", "0"}));
  EXPECT_EQ(cols.Rows.Values("COLUMN_TYPE"), (std::vector<std::string>{"13", "8", "0", "0", "0"}));

  const TAnswer params = Query(u"GetProcedureParameters p1.%");
  ASSERT_EQ(params.Status, 0);
  EXPECT_EQ(params.Rows.Values("PARAM_DATATYPE"), (std::vector<std::string>{"6", "6", "26"}));
  EXPECT_EQ(params.Rows.Values("PARAM_TYPE"), (std::vector<std::string>{"4", "1", "3"}));
  EXPECT_EQ(params.Rows.Values("PARAM_LENGTH"), (std::vector<std::string>{"4", "4", "40"}));
}

class MetaDataPeerNoUnicode : public MetaDataPeer {
  TProps Extra() override { return {{u"UseUnicode", u"False"}, {u"ParamPrefix", u"True"}, {u"EnableBCD", u"False"}}; }
};

TEST_F(MetaDataPeerNoUnicode, TypeColumnsFollowTheConnectionsSettings) {
  const TAnswer cols = Query(u"GetColumns orders.%");
  ASSERT_EQ(cols.Status, 0);
  // nvarchar without Unicode is a String; decimal without BCD a Float.
  EXPECT_EQ(cols.Rows.Values("COLUMN_DATATYPE"), (std::vector<std::string>{"6", "1", "7", "3", "1"}));

  const TAnswer params = Query(u"GetProcedureParameters p1.%");
  ASSERT_EQ(params.Batches.size(), 1u);
  EXPECT_EQ(params.Batches[0], cat::Fill(cat::Text("proc_params"), {"'@' + ", "", "", "", " AND o.name = 'p1' ", "'@' + ", "",
                                                            " AND o.name = 'p1' "}));
  EXPECT_EQ(params.Rows.Values("PARAM_NAME"), (std::vector<std::string>{"@RETURN_VALUE", "@a", "@b"}));
  // nvarchar(20) as a String parameter: its length is its precision.
  EXPECT_EQ(params.Rows.Values("PARAM_DATATYPE"), (std::vector<std::string>{"6", "6", "1"}));
  EXPECT_EQ(params.Rows.Values("PARAM_LENGTH"), (std::vector<std::string>{"4", "4", "20"}));
}

TEST_F(MetaDataPeer, AnswersWithoutAQueryAndUnknownCommands) {
  const TAnswer db = Query(u"GetDatabase");
  ASSERT_EQ(db.Status, 0);
  EXPECT_TRUE(db.Batches.empty());
  EXPECT_EQ(db.Rows.Names, (std::vector<std::string>{"QuoteChar", "ProcedureQuoteChar", "MaxCommands",
                                                      "SupportsTransactions", "SupportsNestedTransactions",
                                                      "SupportsRowSetSize"}));
  ASSERT_EQ(db.Rows.Rows.size(), 1u);
  EXPECT_EQ(db.Rows.Rows[0], (std::vector<std::string>{"", "", "2147483647", "true", "false", "true"}));

  for (const char16_t* text : {u"GetTriggers orders", u"GetPackages", u""}) {
    const TAnswer a = Query(text);
    EXPECT_EQ(a.Status, 5);
    EXPECT_FALSE(a.HasReader);
    EXPECT_TRUE(a.Batches.empty());
  }
  const TAnswer many = Query(u"GetTables a.b.c.d.e");
  EXPECT_EQ(many.Status, 9);
  EXPECT_TRUE(many.Batches.empty());

  DBXCommand m = S.NewMetaData();
  DBXReader r = reinterpret_cast<DBXReader>(&m);
  EXPECT_EQ(S.H.DBXCommand_GetNextReader(m, &r), 100);
  EXPECT_EQ(r, nullptr);
  int64_t rows = -1;
  EXPECT_EQ(S.H.DBXCommand_GetRowsAffected(m, &rows), 0);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(S.H.DBXBase_Close(m), 0);
}

TEST_F(MetaDataPeer, AMetaDataHandleOutlivesItsConnection) {
  DBXCommand m = S.NewMetaData();
  DBXReader r = nullptr;
  ASSERT_EQ(S.H.DBXCommand_ExecuteImmediate(m, u"GetTables", &r), 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(S.H.DBXBase_Close(S.Connection), 0);
  S.Connection = nullptr;
  DBXReader again = nullptr;
  EXPECT_EQ(S.H.DBXCommand_ExecuteImmediate(m, u"GetTables", &again), DBX_FAILURE);
  EXPECT_EQ(again, nullptr);
  EXPECT_NE(ErrorMessage(m).find("closed"), std::string::npos) << ErrorMessage(m);
  EXPECT_EQ(S.H.DBXBase_Close(m), 0);
}

}  // namespace
}  // namespace jvo::test
