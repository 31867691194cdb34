// Metadata commands of the test host against the loopback test server,
// through the exports only: every command word the driver knows is sent as
// a "Dbx.MetaData" command; the server must receive exactly the catalogue
// query of that command (checked against its batch log), and the host reads
// the rows numbered 1..n with the type columns in framework codes. Names
// that hold a ' arrive doubled, so that no command can change the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_texts.h"
#include "host_fixture.h"
#include "row_getters.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace {

namespace cat = catalog;

struct TMetaSession : TDriverSession {
  DBXCommand NewMetaData() { return NewCommand(u"Dbx.MetaData"); }
};

// TRows: the reader's column names and its rows, each value as text
// ("NULL" for null; numbers in decimal; wide text in UTF-8).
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
          v = Utf8Of(buffer);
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

// MetaDataRows: the rows of the metadata command Text run on a metadata
// command of its own (none when it gives no reader; a failure fails the test).
TRows MetaDataRows(TMetaSession& s, const char16_t* text) {
  TRows rows;
  DBXCommand m = s.NewMetaData();
  DBXReader r = nullptr;
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(m, text, &r), 0) << ErrorMessage(m);
  if (r != nullptr) rows = ReadAll(s.H, r);
  EXPECT_EQ(s.H.DBXBase_Close(m), 0);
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
    ASSERT_EQ(S.Run(u"CREATE TABLE orders (id int IDENTITY CONSTRAINT PK_orders PRIMARY KEY, "
                    u"name nvarchar(50) DEFAULT 'x', amount decimal(10,2), memo text, note varchar(20))"),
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
    const size_t before = FServer.Requests().size();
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
    const auto all = FServer.Requests();
    // The connection asks for the server's edition once (whether it is the
    // cloud edition); that query belongs to the connection.
    for (auto it = all.begin() + std::ptrdiff_t(before); it != all.end(); ++it)
      if (it->Text.find("SERVERPROPERTY('EDITION')") == std::string::npos) a.Batches.push_back(Rendered(*it));
    return a;
  }

  // Rendered: what a catalogue query asked, as one text to compare with the
  // catalogue texts: the sp_executesql statement with each @Pn marker
  // replaced by its value as a literal (N'...', ' doubled). The request
  // must be an sp_executesql call whose text holds no value: a value
  // written into the text (a literal of its own) fails the test. A query
  // run in another catalog (EXEC [c].sys.sp_executesql with its statement,
  // declarations and values) renders as "IN [c]: " and its own statement so
  // rendered, its @vn markers by its values.
  static std::string Rendered(const TLoggedRequest& r) {
    // A query without values may go as a batch: it holds no name.
    if (!r.Rpc) return r.Text;
    // Another catalog's query: the driver calls that catalog's
    // sp_executesql by name with the statement, its declarations and values.
    const std::string other = "].sys.sp_executesql";
    const bool elsewhere = r.Text.size() > other.size() && r.Text.front() == '[' &&
                           r.Text.compare(r.Text.size() - other.size(), other.size(), other) == 0;
    const std::string statement = elsewhere && !r.Values.empty() ? r.Values[0].value_or("") : r.Statement();
    EXPECT_FALSE(statement.empty()) << "not an sp_executesql call: " << r.Text;
    std::vector<std::string> values;
    for (size_t i = 2; i < r.Values.size(); ++i) {
      EXPECT_TRUE(r.Values[i].has_value());
      values.push_back(r.Values[i].value_or(""));
      if (!IsOwnLiteral(values.back())) {
        EXPECT_EQ(statement.find(Literal(values.back())), std::string::npos) << "a value in the text: " << statement;
      }
    }
    if (elsewhere)
      return "IN " + r.Text.substr(0, r.Text.size() - other.size() + 1) + ": " + Substituted(statement, "@v", 1, values);
    return Substituted(statement, "@P", 0, values);
  }
  // IsOwnLiteral: a value that the catalogue texts hold as literals of their own.
  static bool IsOwnLiteral(const std::string& v) { return v == "RETURN_VALUE" || v == "master"; }
  static std::string Literal(const std::string& v) {
    std::string out = "N'";
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  // Substituted: Text with each Prefix<n> (n from First) replaced by the
  // literal of Values[n - First], the longest numbers first.
  static std::string Substituted(std::string text, const std::string& prefix, size_t first,
                                 const std::vector<std::string>& values) {
    for (size_t k = values.size(); k-- > 0;) {
      const std::string marker = prefix + std::to_string(k + first);
      for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        const std::string literal = Literal(values[k]);
        text.replace(at, marker.size(), literal);
        at += literal.size();
      }
    }
    return text;
  }

  THostServer FServer{{"--database", "db2"}};
  TMetaSession S;
};

std::string ObjectList(const std::string& text) { return cat::Fill(text, {}); }

TEST_F(MetaDataPeer, EachCommandSendsItsCatalogueQueryAndNumbersTheRows) {
  const std::string sortOrder =
      "(CASE WHEN indexkey_property(x.id, x.indid, xk.keyno, N'isdescending') <> 0 THEN 'D' ELSE 'A' END)";
  struct TCase {
    std::u16string Command;
    std::vector<std::string> Batches;
    std::string NameColumn;
    std::vector<std::string> Names;
  } cases[] = {
      {u"GetTables", {cat::Fill(cat::Text("tables_query"), {"WHERE type = 'U'"})}, "TABLE_NAME", {"it's", "orders"}},
      // A schema part keeps the answer to that schema: the filter comes before the name's.
      {u"GetTables dbo.orders",
       {cat::Fill(cat::Text("tables_query"), {"WHERE schema_name(uid) = N'dbo' AND name LIKE N'orders' AND(type = 'U')"})},
       "TABLE_NAME", {"orders"}},
      {u"GetTables % View SystemTable", {cat::Fill(cat::Text("tables_query"), {"WHERE type = 'V' OR type = 'S'"})},
       "TABLE_NAME", {"v1"}},
      // Only the synonyms of that name (the server has none), never every object.
      {u"GetTables orders Synonym", {cat::Fill(cat::Text("tables_query"), {"WHERE name LIKE N'orders' AND(type = 'SN')"})},
       "TABLE_NAME", {}},
      {u"GetTables \"it's\" Table View",
       {cat::Fill(cat::Text("tables_query"), {"WHERE name LIKE N'it''s' AND(type = 'U' OR type = 'V')"})}, "TABLE_NAME",
       {"it's"}},
      {u"GetColumns dbo.orders.%",
       {cat::Fill(cat::Text("columns_query"), {"AND o.name LIKE N'orders' AND schema_name(o.uid) = N'dbo' "})},
       "COLUMN_NAME",
       {"id", "name", "amount", "memo", "note"}},
      {u"GetColumns orders.name",
       {cat::Fill(cat::Text("columns_query"), {"AND o.name LIKE N'orders'  AND  c.name LIKE N'name' "})}, "COLUMN_NAME",
       {"name"}},
      {u"GetIndexes orders", {cat::Fill(cat::Text("indices"), {sortOrder, "AND o.name LIKE N'orders' "})}, "INDEX_NAME",
       {"ix_name", "PK_orders"}},
      {u"GetProcedures",
       {cat::Fill(cat::Text("proc_part"), {""}) + " UNION " + cat::Fill(cat::Text("func_part"), {""}) + " UNION " +
        cat::Fill(cat::Text("sys_proc_part"), {""}) + "\r\nORDER BY PROC_NAME "},
       "PROC_NAME",
       {"p1"}},
      {u"GetProcedures p1 pkg",
       {cat::Fill(cat::Text("proc_part"), {"name = N'p1' AND "}) + " UNION " + cat::Fill(cat::Text("func_part"), {"name = N'p1' AND "}) +
        " UNION " + cat::Fill(cat::Text("sys_proc_part"), {"name = N'p1' AND "}) + "\r\nORDER BY PROC_NAME "},
       "PROC_NAME",
       {"p1"}},
      {u"GetProcedureParameters p1.%",
       {cat::Fill(cat::Text("proc_params"), {"", "", "", "", " AND o.name = N'p1' ", "", "", " AND o.name = N'p1' "})},
       "PARAM_NAME",
       {"RETURN_VALUE", "a", "b"}},
      {u"GetProcedureParameters dbo.p1.b",
       {cat::Fill(cat::Text("proc_params"),
                  {"", "", "", "",
                   " AND o.name = N'p1'  AND schema_name(o.uid) = N'dbo'  AND SUBSTRING(c.name, 2, 1000) LIKE N'b' ", "",
                   "", " AND o.name = N'p1'  AND schema_name(o.uid) = N'dbo'  AND 'RETURN_VALUE' LIKE N'b' "})},
       "PARAM_NAME",
       {"b"}},
      // A system procedure found nowhere else is looked for in master.
      {u"GetProcedureParameters sp_none.%",
       {cat::Fill(cat::Text("proc_params"), {"", "", "", "", " AND o.name = N'sp_none' ", "", "", " AND o.name = N'sp_none' "}),
        "IN [master]: " + cat::Fill(cat::Text("proc_params"), {"", "", "", "", " AND o.name = N'sp_none' ", "", "",
                                                               " AND o.name = N'sp_none' "})},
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
  EXPECT_EQ(a.Batches[0], cat::Fill(cat::Text("tables_query"), {"WHERE name LIKE N'x'' OR 1=1 --' AND(type = 'U')"}));
  EXPECT_TRUE(a.Rows.Rows.empty());

  const TAnswer c = Query(u"GetColumns \"it's\".\"k'; DROP TABLE orders; --\"");
  ASSERT_EQ(c.Status, 0);
  ASSERT_EQ(c.Batches.size(), 1u);
  EXPECT_EQ(c.Batches[0],
            cat::Fill(cat::Text("columns_query"), {"AND o.name LIKE N'it''s'  AND  c.name LIKE N'k''; DROP TABLE orders; --' "}));
  EXPECT_TRUE(c.Rows.Rows.empty());
  EXPECT_EQ(Query(u"GetTables orders").Rows.Rows.size(), 1u) << "the table is still there";

  const TAnswer p = Query(u"GetProcedureParameters \"p'1\".\"a'\"");
  ASSERT_EQ(p.Batches.size(), 1u);
  EXPECT_EQ(p.Batches[0], cat::Fill(cat::Text("proc_params"), {"", "", "", "", " AND o.name = N'p''1'  AND SUBSTRING(c.name, 2, 1000) LIKE N'a''' ",
                                                       "", "", " AND o.name = N'p''1'  AND 'RETURN_VALUE' LIKE N'a''' "}));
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
  EXPECT_EQ(params.Batches[0], cat::Fill(cat::Text("proc_params"), {"'@' + ", "", "", "", " AND o.name = N'p1' ", "'@' + ", "",
                                                            " AND o.name = N'p1' "}));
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

// A metadata command left open goes with its connection, and its reader
// with it: each gives 4.
TEST_F(MetaDataPeer, AMetaDataHandleGoesWithItsConnection) {
  DBXCommand m = S.NewMetaData();
  DBXReader r = nullptr;
  ASSERT_EQ(S.H.DBXCommand_ExecuteImmediate(m, u"GetTables", &r), 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(S.H.DBXBase_Close(S.Connection), 0);
  S.Connection = nullptr;
  DBXReader again = nullptr;
  EXPECT_EQ(S.H.DBXCommand_ExecuteImmediate(m, u"GetTables", &again), DBX_INVALID_HANDLE);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(S.H.DBXReader_Next(r), DBX_INVALID_HANDLE);
  EXPECT_EQ(S.H.DBXBase_Close(r), DBX_INVALID_HANDLE);
  EXPECT_EQ(S.H.DBXBase_Close(m), DBX_INVALID_HANDLE);
}

// One metadata command run again and again: each answer gets a reader
// handle of its own, and the reader of the answer before ends (4) as soon
// as the next command runs, also when that one fails or has no reader: a
// kept handle never reads a later answer's columns or rows.
TEST_F(MetaDataPeer, EachAnswerOfOneMetaDataCommandHasAReaderHandleOfItsOwn) {
  DBXCommand m = S.NewMetaData();
  int32_t columns = -1;
  DBXReader tables = nullptr;
  ASSERT_EQ(S.H.DBXCommand_ExecuteImmediate(m, u"GetTables", &tables), 0) << ErrorMessage(m);
  ASSERT_NE(tables, nullptr);
  ASSERT_EQ(S.H.DBXReader_GetColumnCount(tables, &columns), 0);
  const int32_t tableColumns = columns;
  DBXReader cols = nullptr;
  ASSERT_EQ(S.H.DBXCommand_Prepare(m, u"GetColumns orders", 0), 0);
  ASSERT_EQ(S.H.DBXCommand_Execute(m, &cols), 0) << ErrorMessage(m);
  ASSERT_NE(cols, nullptr);
  EXPECT_NE(cols, tables);
  columns = -1;
  EXPECT_EQ(S.H.DBXReader_GetColumnCount(tables, &columns), DBX_INVALID_HANDLE);
  EXPECT_EQ(columns, -1);
  EXPECT_EQ(S.H.DBXReader_Next(tables), DBX_INVALID_HANDLE);
  ASSERT_EQ(S.H.DBXReader_GetColumnCount(cols, &columns), 0);
  EXPECT_NE(columns, tableColumns);
  const TRows read = ReadAll(S.H, cols);
  EXPECT_EQ(read.Rows.size(), 5u);  // the five columns of orders
  // A command that cannot be read ends the reader before it as well; so
  // does one answered without a query (GetDatabase), whose reader is new.
  DBXReader none = nullptr;
  EXPECT_EQ(S.H.DBXCommand_ExecuteImmediate(m, u"GetTables a.b.c.d.e", &none), 9);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(S.H.DBXReader_Next(cols), DBX_INVALID_HANDLE);
  DBXReader db = nullptr, db2 = nullptr;
  ASSERT_EQ(S.H.DBXCommand_ExecuteImmediate(m, u"GetDatabase", &db), 0);
  ASSERT_EQ(S.H.DBXCommand_ExecuteImmediate(m, u"GetDatabase", &db2), 0);
  EXPECT_NE(db, db2);
  EXPECT_EQ(S.H.DBXReader_Next(db), DBX_INVALID_HANDLE);
  EXPECT_EQ(S.H.DBXReader_Next(db2), 0);
  for (DBXReader old : {tables, cols, db}) {
    EXPECT_EQ(S.H.DBXBase_Close(old), DBX_INVALID_HANDLE);
  }
  EXPECT_EQ(S.H.DBXBase_Close(db2), 0);
  EXPECT_EQ(S.H.DBXBase_Close(m), 0);
}

// ---- names, patterns, schemas and catalogues beside python3-tds ----

// The oracle: the port on the first line, then one query per line; prints
// for each query its first column's values joined by '|' (an empty line
// when there are none).
constexpr const char* kOracle = R"PY(
import sys, pytds
sys.stdin.reconfigure(encoding='utf-8')
sys.stdout.reconfigure(encoding='utf-8')
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
for q in lines[1:]:
    if not q:
        continue
    if q.startswith('NULLABLE '):
        cur.execute(q[len('NULLABLE '):])
        print('|'.join(str(int(bool(d[6]))) for d in cur.description))
        cur.fetchall()
        continue
    cur.execute(q)
    print('|'.join(str(r[0]) for r in cur.fetchall()))
)PY";

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  if (line.empty()) return out;
  std::stringstream in(line);
  for (std::string item; std::getline(in, item, '|');) out.push_back(item);
  return out;
}

// Oracle: each query's first column as python3-tds reads it.
std::vector<std::vector<std::string>> Oracle(int port, const std::vector<std::string>& queries) {
  std::string input = std::to_string(port) + "\n";
  for (const std::string& q : queries) input += q + "\n";
  int status = -1;
  const std::string out = RunPythonScript(kOracle, input, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::vector<std::string>> answers;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) answers.push_back(Split(line));
  EXPECT_EQ(answers.size(), queries.size()) << out;
  answers.resize(queries.size());
  return answers;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class MetaDataNames : public MetaDataPeer {
 protected:
  void SetUp() override {
    MetaDataPeer::SetUp();
    JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
    for (const char16_t* sql :
         {u"CREATE TABLE t1 (a int, a2 int)", u"CREATE TABLE t2 (b int)", u"CREATE TABLE tax (c int)",
          u"CREATE TABLE [t_x] (d int)", u"CREATE TABLE [we]]ird tab] (e int, f int)", u"CREATE INDEX ix_t1 ON t1(a)"})
      ASSERT_EQ(S.Run(sql), 0) << Narrow(sql);
  }

  // TOracleCase: a command, the answer's column of names, and the query
  // whose first column python3-tds reads as the names it must list (with
  // Extra, such as RETURN_VALUE, beside them).
  struct TOracleCase {
    std::u16string Command;
    std::string NameColumn;
    std::string Oracle;
    std::vector<std::string> Extra = {};
  };
  // ExpectOracleNames: each command succeeds with a reader whose names,
  // in any order, are its oracle's; with Schemas each is "schema.name" (the
  // SCHEMA_NAME column before it).
  void ExpectOracleNames(const std::vector<TOracleCase>& cases, bool schemas = false) {
    std::vector<std::string> queries;
    for (const TOracleCase& c : cases) queries.push_back(c.Oracle);
    const auto expected = Oracle(FServer.Port(), queries);
    for (size_t i = 0; i < cases.size(); ++i) {
      const TOracleCase& c = cases[i];
      SCOPED_TRACE(Utf8Of(c.Command));
      std::vector<std::string> want = expected[i];
      want.insert(want.end(), c.Extra.begin(), c.Extra.end());
      const TAnswer a = Query(c.Command);
      ASSERT_EQ(a.Status, 0) << ErrorMessage(S.Connection);
      ASSERT_TRUE(a.HasReader);
      std::vector<std::string> got = a.Rows.Values(c.NameColumn);
      if (schemas) {
        const auto owners = a.Rows.Values("SCHEMA_NAME");
        for (size_t r = 0; r < got.size(); ++r) got[r] = owners[r] + "." + got[r];
      }
      EXPECT_EQ(Sorted(got), Sorted(want));
    }
  }
};

TEST_F(MetaDataNames, PatternsQuotedNamesSchemasAndCataloguesFindWhatTheCatalogViewsFind) {
  const std::string tables = "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND ";
  const std::string columns = "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE ";
  const std::string indexes =
      "SELECT i.name FROM sys.indexes i, sys.objects o WHERE i.object_id = o.object_id AND i.name IS NOT NULL AND ";
  ExpectOracleNames({
      // Unquoted parts are LIKE patterns as written.
      {u"GetTables t%", "TABLE_NAME", tables + "TABLE_NAME LIKE 't%'"},
      {u"GetTables %x", "TABLE_NAME", tables + "TABLE_NAME LIKE '%x'"},
      {u"GetTables t_x", "TABLE_NAME", tables + "TABLE_NAME LIKE 't_x'"},
      {u"GetIndexes t%", "INDEX_NAME", indexes + "o.name LIKE N't%'"},
      // Quoted parts are names: _ and % in them are themselves.
      {u"GetTables [t_x]", "TABLE_NAME", tables + "TABLE_NAME = 't_x'"},
      {u"GetTables \"t_x\" Table View", "TABLE_NAME", tables + "TABLE_NAME = 't_x'"},
      {u"GetTables [we]]ird tab]", "TABLE_NAME", tables + "TABLE_NAME = 'we]ird tab'"},
      {u"GetColumns [we]]ird tab].%", "COLUMN_NAME", columns + "TABLE_NAME = 'we]ird tab'"},
      {u"GetColumns \"we]ird tab\".[f]", "COLUMN_NAME", columns + "TABLE_NAME = 'we]ird tab' AND COLUMN_NAME = 'f'"},
      {u"GetIndexes [orders]", "INDEX_NAME", indexes + "o.name = N'orders'"},
      // Without a column part: every column of that table alone.
      {u"GetColumns t1", "COLUMN_NAME", columns + "TABLE_NAME = 't1'"},
      {u"GetColumns t1.a%", "COLUMN_NAME", columns + "TABLE_NAME = 't1' AND COLUMN_NAME LIKE 'a%'"},
      // Schema and catalogue parts keep the answer to their objects.
      {u"GetTables dbo.t1", "TABLE_NAME", tables + "TABLE_SCHEMA = 'dbo' AND TABLE_NAME LIKE 't1'"},
      {u"GetTables nosuchschema.t1", "TABLE_NAME", tables + "TABLE_SCHEMA = 'nosuchschema' AND TABLE_NAME LIKE 't1'"},
      {u"GetTables master.dbo.t%", "TABLE_NAME", tables + "TABLE_CATALOG = 'master' AND TABLE_NAME LIKE 't%'"},
      {u"GetTables nosuchschema.%", "TABLE_NAME", tables + "TABLE_SCHEMA = 'nosuchschema'"},
      {u"GetColumns nosuchschema.t1.%", "COLUMN_NAME", columns + "TABLE_SCHEMA = 'nosuchschema' AND TABLE_NAME = 't1'"},
      {u"GetIndexes nosuchschema.orders", "INDEX_NAME",
       indexes + "SCHEMA_NAME(o.schema_id) = 'nosuchschema' AND o.name = N'orders'"},
      {u"GetIndexes dbo.orders", "INDEX_NAME", indexes + "SCHEMA_NAME(o.schema_id) = 'dbo' AND o.name = N'orders'"},
      {u"GetProcedures nosuchschema.%", "PROC_NAME",
       "SELECT ROUTINE_NAME FROM INFORMATION_SCHEMA.ROUTINES WHERE ROUTINE_SCHEMA = 'nosuchschema'"},
      {u"GetProcedureParameters nosuchschema.p1.%", "PARAM_NAME",
       "SELECT PARAMETER_NAME FROM INFORMATION_SCHEMA.PARAMETERS WHERE SPECIFIC_SCHEMA = 'nosuchschema'"},
      // Names of the catalogue compare in the server's collation, as SQL Server's do.
      {u"GetTables DBO.t1", "TABLE_NAME", tables + "TABLE_SCHEMA = 'DBO' AND TABLE_NAME LIKE 't1'"},
      {u"GetTables MASTER.dbo.t%", "TABLE_NAME", tables + "TABLE_CATALOG = 'MASTER' AND TABLE_NAME LIKE 't%'"},
  });
  // The schema filter in dbo's case finds what the command without it finds.
  EXPECT_EQ(Query(u"GetProcedures dbo.p1").Rows.Values("PROC_NAME"), std::vector<std::string>{"p1"});
  EXPECT_EQ(Query(u"GetProcedureParameters master.dbo.p1.%").Rows.Values("PARAM_NAME"),
            (std::vector<std::string>{"RETURN_VALUE", "a", "b"}));
  // The parameter part is a pattern the return value's name is matched
  // against, as every other parameter's is.
  const std::pair<std::u16string, std::vector<std::string>> returnValue[] = {
      {u"GetProcedureParameters p1.R%", {"RETURN_VALUE"}},
      {u"GetProcedureParameters p1.%VALUE", {"RETURN_VALUE"}},
      {u"GetProcedureParameters p1.RETURN_VALUE", {"RETURN_VALUE"}},
      {u"GetProcedureParameters p1.RETURNxVALUE", {}},
      {u"GetProcedureParameters p1._", {"a", "b"}},
  };
  for (const auto& [command, names] : returnValue) {
    SCOPED_TRACE(Narrow(command));
    EXPECT_EQ(Query(command).Rows.Values("PARAM_NAME"), names);
  }
}

TEST_F(MetaDataNames, ACommandThatCannotBeReadGivesAStatusAndAText) {
  struct TCase {
    std::u16string Command;
    std::string Text;
  } cases[] = {
      {u"GetTables % Tables", "Tables"},
      {u"GetTables t1 View Viewz", "Viewz"},
      {u"GetTables [t1", "closing ]"},
      {u"GetColumns \"t1.%", "closing \""},
      {u"GetColumns [t1]x.%", "after the quoted name"},
      {u"GetTables a.b.c.d.e", "Too many names"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Narrow(c.Command));
    DBXCommand m = S.NewMetaData();
    DBXReader r = nullptr;
    const size_t before = FServer.BatchTexts().size();
    EXPECT_EQ(S.H.DBXCommand_ExecuteImmediate(m, c.Command.c_str(), &r), 9);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(ErrorMessage(m).find(c.Text), std::string::npos) << ErrorMessage(m);
    EXPECT_EQ(FServer.BatchTexts().size(), before) << "nothing is sent";
    EXPECT_EQ(S.H.DBXBase_Close(m), 0);
  }
}

// The name is optional in GetTables: a lone plain type word is the type,
// and the answer is every object of that kind, as the catalog views list
// them; a quoted type word is a name.
TEST_F(MetaDataNames, GetTablesWithTypeWordsAloneListsEveryObjectOfThoseKinds) {
  for (const char16_t* sql : {u"CREATE TABLE [View] (x int)", u"CREATE SYNONYM syn_t1 FOR dbo.t1"})
    ASSERT_EQ(S.Run(sql), 0) << Narrow(sql);
  const std::string tables = "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE ";
  const std::string synonyms = "SELECT name FROM sys.synonyms";
  ExpectOracleNames({
      {u"GetTables View", "TABLE_NAME", tables + "TABLE_TYPE = 'VIEW'"},
      {u"GetTables Table", "TABLE_NAME", tables + "TABLE_TYPE = 'BASE TABLE'"},
      {u"GetTables Synonym", "TABLE_NAME", synonyms},
      {u"GetTables Table View", "TABLE_NAME", tables + "1 = 1"},
      {u"GetTables View Synonym", "TABLE_NAME", tables + "TABLE_TYPE = 'VIEW' UNION ALL " + synonyms},
      // Quoted, a type word is a name; with a name before it, a type.
      {u"GetTables [View]", "TABLE_NAME", tables + "TABLE_NAME = 'View' AND TABLE_TYPE = 'BASE TABLE'"},
      {u"GetTables \"View\" View", "TABLE_NAME", tables + "TABLE_NAME = 'View' AND TABLE_TYPE = 'VIEW'"},
      {u"GetTables % View", "TABLE_NAME", tables + "TABLE_TYPE = 'VIEW'"},
  });
  // The query sent for a type alone is the one for every name.
  EXPECT_EQ(Query(u"GetTables View").Batches,
            std::vector<std::string>{cat::Fill(cat::Text("tables_query"), {"WHERE type = 'V'"})});
  // A word after the type words that is no type cannot be read.
  EXPECT_EQ(Query(u"GetTables View Viewz").Status, 9);
}

// GetColumns over a pattern that several tables match lists each table's
// columns together, by schema and table, each in its column order, as the
// catalog views order them.
TEST_F(MetaDataNames, GetColumnsOfSeveralTablesListsThemTableByTable) {
  for (const char16_t* sql : {u"CREATE SCHEMA sales", u"CREATE TABLE sales.t0 (z int, y int, x int)"})
    ASSERT_EQ(S.Run(sql), 0) << Narrow(sql);
  const std::string columns = "SELECT TABLE_SCHEMA + '.' + TABLE_NAME + '.' + COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS "
                              "WHERE TABLE_NAME LIKE '%s' ORDER BY TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION";
  const std::pair<std::u16string, std::string> cases[] = {
      {u"GetColumns t%", "t%"}, {u"GetColumns t%.%", "t%"}, {u"GetColumns %", "%"}};
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(cat::Fill(columns, {c.second}));
  const auto expected = Oracle(FServer.Port(), queries);
  // The oracle's order interleaves no table (t1's a and a2 together).
  ASSERT_GE(expected[0].size(), 7u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(Utf8Of(cases[i].first));
    const TAnswer a = Query(cases[i].first);
    ASSERT_EQ(a.Status, 0) << ErrorMessage(S.Connection);
    const auto schemas = a.Rows.Values("SCHEMA_NAME"), tables = a.Rows.Values("TABLE_NAME"),
               names = a.Rows.Values("COLUMN_NAME");
    std::vector<std::string> got;
    for (size_t r = 0; r < names.size(); ++r) got.push_back(schemas[r] + "." + tables[r] + "." + names[r]);
    EXPECT_EQ(got, expected[i]);
    EXPECT_EQ(a.Rows.Values("RECNO"), Numbers(got.size()));
  }
}

// With "ParamPrefix" True the parameters are listed with their @, and a
// parameter part finds them by that name (quoted or a pattern), the
// return value too; the name without the @ finds them as before. The
// names are the catalog's own spelling, as python3-tds reads it.
class MetaDataPrefixedNames : public MetaDataNames {
  TProps Extra() override { return {{u"ParamPrefix", u"True"}}; }
};

TEST_F(MetaDataPrefixedNames, AParameterIsFoundByTheNameItIsListedWith) {
  ASSERT_EQ(S.Run(u"CREATE PROCEDURE pcase @InVal int, @OutVal nvarchar(10) OUTPUT AS SELECT 1"), 0);
  const std::string params =
      "SELECT PARAMETER_NAME FROM INFORMATION_SCHEMA.PARAMETERS WHERE SPECIFIC_NAME = 'pcase'";
  const std::string none = params + " AND 1 = 0";
  ExpectOracleNames({
      {u"GetProcedureParameters pcase", "PARAM_NAME", params, {"@RETURN_VALUE"}},
      {u"GetProcedureParameters pcase.@inval", "PARAM_NAME", params + " AND PARAMETER_NAME = '@inval'"},
      {u"GetProcedureParameters pcase.[@outval]", "PARAM_NAME", params + " AND PARAMETER_NAME = '@outval'"},
      {u"GetProcedureParameters pcase.\"@OUTVAL\"", "PARAM_NAME", params + " AND PARAMETER_NAME = '@outval'"},
      {u"GetProcedureParameters pcase.@RETURN_VALUE", "PARAM_NAME", none, {"@RETURN_VALUE"}},
      {u"GetProcedureParameters pcase.@%", "PARAM_NAME", params, {"@RETURN_VALUE"}},
      {u"GetProcedureParameters pcase.@in%", "PARAM_NAME", params + " AND PARAMETER_NAME LIKE '@in%'"},
      {u"GetProcedureParameters pcase.@R%", "PARAM_NAME", none, {"@RETURN_VALUE"}},
      // Without the @, as the names are written without ParamPrefix.
      {u"GetProcedureParameters pcase.inval", "PARAM_NAME", params + " AND PARAMETER_NAME = '@inval'"},
      {u"GetProcedureParameters pcase.RETURN_VALUE", "PARAM_NAME", none, {"@RETURN_VALUE"}},
      // Neither form of another name.
      {u"GetProcedureParameters pcase.@nosuch", "PARAM_NAME", none},
      {u"GetProcedureParameters pcase.@@inval", "PARAM_NAME", none},
  });
}

// ---- column types and flags beside the reader and python3-tds ----

constexpr const char16_t* kTypedTable =
    u"CREATE TABLE typed (c_int int NOT NULL, c_nint int NULL, c_big bigint, c_money money, c_smallmoney smallmoney, "
    u"c_dto datetimeoffset, c_dt2 datetime2, c_dt datetime, c_sdt smalldatetime, c_date date, c_time time, "
    u"c_vcmax varchar(max), c_nvmax nvarchar(max), c_xml xml, c_vbmax varbinary(max), c_vb varbinary(10), "
    u"c_bin binary(4), c_var sql_variant, c_dec decimal(10,2), c_dec30 decimal(30,5), c_ch char(5), c_nch nchar(5), "
    u"c_vc varchar(20), c_nvc nvarchar(20), c_text text, c_ntext ntext, c_image image, c_bit bit, c_tiny tinyint, "
    u"c_small smallint, c_real real, c_float float, c_guid uniqueidentifier, c_rv rowversion)";
// The same types as parameters ((max) text is described as a parameter's
// text, not as a long value, and is left out; so are the types a parameter
// cannot have).
constexpr const char16_t* kTypedProcedure =
    u"CREATE PROCEDURE ptyped @c_int int, @c_big bigint, @c_money money, @c_dto datetimeoffset, @c_dt2 datetime2, "
    u"@c_dt datetime, @c_date date, @c_time time, @c_xml xml, @c_vbmax varbinary(max), @c_vb varbinary(10), "
    u"@c_bin binary(4), @c_var sql_variant, @c_dec decimal(10,2), @c_dec30 decimal(30,5), @c_nvc nvarchar(20), "
    u"@c_bit bit, @c_tiny tinyint, @c_real real, @c_guid uniqueidentifier AS SELECT 1";

struct TColumnType {
  std::string Name;
  int32_t Type = 0, SubType = 0, Flags = 0;
  bool operator==(const TColumnType&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TColumnType& c) {
  return os << c.Name << " " << c.Type << "/" << c.SubType;
}

// ReaderColumns: the columns of Sql's reader as GetColumnMetadata gives them.
std::vector<TColumnType> ReaderColumns(TDriverSession& s, const char16_t* sql) {
  std::vector<TColumnType> out;
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, sql, &r), 0) << ErrorMessage(c);
  int32_t count = 0;
  if (r != nullptr) {
    EXPECT_EQ(s.H.DBXReader_GetColumnCount(r, &count), 0);
  }
  for (int32_t i = 0; i < count; ++i) {
    TGuarded name(DBX_MAX_NAME_UNITS);
    TColumnType col;
    int32_t precision = 0, scale = 0;
    int64_t length = 0;
    EXPECT_EQ(s.H.DBXReader_GetColumnMetadata(r, i, name.Data(), &col.Type, &col.SubType, &length, &precision, &scale,
                                              &col.Flags),
              0);
    col.Name = Narrow(name.Text());
    out.push_back(col);
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  return out;
}

struct TOptionCase {
  const char* Name;
  const char16_t* Loader;
  TProps Options;
};

TEST(MetaDataTypes, ColumnAndParameterTypesAreTheTypesTheReaderReports) {
  JVO_REQUIRE_PYTHON();
  THostServer server;
  ASSERT_GT(server.Port(), 0);
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(server.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(kTypedTable), 0);
    ASSERT_EQ(s.Run(kTypedProcedure), 0);
  }
  const char16_t* v250 = u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl";
  const TOptionCase options[] = {
      {"defaults", v250, {}},
      {"oldest framework", u"TDBXDynalinkDriverLoader,DBXCommonDriver110.bpl", {}},
      {"UseUnicode False", v250, {{u"UseUnicode", u"False"}}},
      {"EnableBCD False", v250, {{u"EnableBCD", u"False"}}},
      {"BCDPrecision 14,4", v250, {{u"BCDPrecision", u"14,4"}}},
      {"FetchAll False", v250, {{u"FetchAll", u"False"}}},
  };
  for (const TOptionCase& o : options) {
    SCOPED_TRACE(o.Name);
    TDriverSession s(o.Loader);
    ASSERT_EQ(s.Connect(server.Port(), o.Options), 0) << ErrorMessage(s.Connection);
    std::vector<TColumnType> reader = ReaderColumns(s, u"SELECT * FROM typed");
    ASSERT_EQ(reader.size(), 34u);
    for (TColumnType& c : reader) c.Flags = 0;
    // A decimal that fits the BCDPrecision limits is listed as BCD where the
    // reader gives it FMTBcd (both read the same TBcd); the other decimal
    // is compared.
    auto withoutSmallDecimal = [](std::vector<TColumnType> v) {
      std::erase_if(v, [](const TColumnType& c) { return c.Name == "c_dec"; });
      return v;
    };
    reader = withoutSmallDecimal(reader);

    auto listed = [&s](const char16_t* command, const char* name, const char* type, const char* sub) {
      DBXCommand m = s.NewCommand(u"Dbx.MetaData");
      DBXReader r = nullptr;
      EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(m, command, &r), 0) << ErrorMessage(m);
      std::vector<TColumnType> out;
      if (r != nullptr) {
        const TRows rows = ReadAll(s.H, r);
        const auto names = rows.Values(name), types = rows.Values(type), subs = rows.Values(sub);
        for (size_t i = 0; i < names.size(); ++i) out.push_back({names[i], std::stoi(types[i]), std::stoi(subs[i]), 0});
      }
      EXPECT_EQ(s.H.DBXBase_Close(m), 0);
      return out;
    };
    EXPECT_EQ(withoutSmallDecimal(listed(u"GetColumns typed", "COLUMN_NAME", "COLUMN_DATATYPE", "COLUMN_SUBTYPE")),
              reader);

    std::vector<TColumnType> params = withoutSmallDecimal(
        listed(u"GetProcedureParameters ptyped", "PARAM_NAME", "PARAM_DATATYPE", "PARAM_SUBTYPE"));
    ASSERT_EQ(params.size(), 20u);
    EXPECT_EQ(params[0].Name, "RETURN_VALUE");
    for (size_t i = 1; i < params.size(); ++i) {
      SCOPED_TRACE(params[i].Name);
      const auto column = std::find_if(reader.begin(), reader.end(),
                                       [&](const TColumnType& c) { return c.Name == params[i].Name; });
      ASSERT_NE(column, reader.end());
      EXPECT_EQ(params[i], *column);
    }
  }
}

TEST(MetaDataTypes, ReaderFlagsCarryTheServersNullabilityAndIdentity) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer server;
  ASSERT_GT(server.Port(), 0);
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(server.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE flags_t (id int IDENTITY NOT NULL, req int NOT NULL, opt int NULL, "
                    u"name nvarchar(10) NULL, code char(3) NOT NULL)"),
              0);
  }
  const auto oracle = Oracle(server.Port(), {"NULLABLE SELECT * FROM flags_t",
                                             "SELECT name FROM sys.columns WHERE object_id = OBJECT_ID('flags_t') "
                                             "AND is_identity = 1"});
  ASSERT_EQ(oracle[0], (std::vector<std::string>{"0", "0", "1", "1", "0"}));
  ASSERT_EQ(oracle[1], std::vector<std::string>{"id"});
  // RequiredFields: none (the default) flags every column nullable;
  // Required gives the server's nullability; NonAutoInc also lets an
  // identity column be left empty.
  struct TCase {
    const char16_t* RequiredFields;
    std::vector<std::string> Nullable;
  } cases[] = {
      {nullptr, {"1", "1", "1", "1", "1"}},
      {u"Required", oracle[0]},
      {u"NonAutoInc", {"1", "0", "1", "1", "0"}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.RequiredFields != nullptr ? Narrow(k.RequiredFields) : "default");
    TDriverSession s;
    TProps props;
    if (k.RequiredFields != nullptr) props.Add(u"RequiredFields", k.RequiredFields);
    ASSERT_EQ(s.Connect(server.Port(), props), 0) << ErrorMessage(s.Connection);
    std::vector<std::string> nullable, identity;
    for (const TColumnType& c : ReaderColumns(s, u"SELECT * FROM flags_t")) {
      nullable.push_back((c.Flags & DBX_COLUMN_NULLABLE) != 0 ? "1" : "0");
      if ((c.Flags & DBX_COLUMN_AUTOINCREMENT) != 0) identity.push_back(c.Name);
    }
    EXPECT_EQ(nullable, k.Nullable);
    EXPECT_EQ(identity, oracle[1]);
  }
}

// ---- names outside the 8-bit code page, index key orders, dotted names ----

class MetaDataWideNames : public MetaDataNames {
 protected:
  void SetUp() override {
    MetaDataNames::SetUp();
    // Cyrillic and CJK from the BMP, and names of characters outside it
    // (surrogate pairs in UTF-16).
    for (const char16_t* sql : {u"CREATE TABLE [таблица] ([колонка] int, [列] nvarchar(5), [𝔠𝔬𝔩] int)",
                                u"CREATE TABLE [表格] (k int)", u"CREATE TABLE [𝔱𝔞𝔟] (x int)",
                                u"CREATE INDEX [индекс] ON [таблица] ([колонка] DESC, [列])",
                                u"CREATE PROCEDURE [проц] @параметр int, @列 nvarchar(5) OUTPUT AS SELECT 1"})
      ASSERT_EQ(S.Run(sql), 0) << Utf8Of(sql);
  }
};

TEST_F(MetaDataWideNames, NamesOutsideTheCodePageAreFoundAndListedWhole) {
  const std::string tables = "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND ";
  const std::string columns = "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE ";
  // A row per index key.
  const std::string keys = " FROM sys.indexes i, sys.index_columns k, sys.objects o WHERE i.object_id = o.object_id "
                           "AND k.object_id = i.object_id AND k.index_id = i.index_id AND ";
  const std::string params = "SELECT SUBSTRING(PARAMETER_NAME, 2, 128) FROM INFORMATION_SCHEMA.PARAMETERS WHERE ";
  ExpectOracleNames({
      {u"GetTables таблица", "TABLE_NAME", tables + "TABLE_NAME = N'таблица'"},
      {u"GetTables %", "TABLE_NAME", tables + "1 = 1"},
      {u"GetTables 表%", "TABLE_NAME", tables + "TABLE_NAME LIKE N'表%'"},
      {u"GetTables [𝔱𝔞𝔟]", "TABLE_NAME", tables + "TABLE_NAME = N'𝔱𝔞𝔟'"},
      {u"GetTables dbo.таблица Table View", "TABLE_NAME", tables + "TABLE_SCHEMA = 'dbo' AND TABLE_NAME = N'таблица'"},
      {u"GetColumns таблица", "COLUMN_NAME", columns + "TABLE_NAME = N'таблица'"},
      {u"GetColumns таблица.колонка", "COLUMN_NAME", columns + "TABLE_NAME = N'таблица' AND COLUMN_NAME = N'колонка'"},
      {u"GetColumns [таблица].[𝔠𝔬𝔩]", "COLUMN_NAME", columns + "TABLE_NAME = N'таблица' AND COLUMN_NAME = N'𝔠𝔬𝔩'"},
      {u"GetColumns 表格.%", "TABLE_NAME", "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = N'表格'"},
      {u"GetIndexes таблица", "INDEX_NAME", "SELECT i.name" + keys + "o.name = N'таблица'"},
      {u"GetIndexes таблица", "TABLE_NAME", "SELECT o.name" + keys + "o.name = N'таблица'"},
      {u"GetProcedures проц", "PROC_NAME", "SELECT ROUTINE_NAME FROM INFORMATION_SCHEMA.ROUTINES WHERE ROUTINE_NAME = N'проц'"},
      {u"GetProcedureParameters проц.%", "PARAM_NAME", params + "SPECIFIC_NAME = N'проц'", {"RETURN_VALUE"}},
      {u"GetProcedureParameters проц.列", "PARAM_NAME", params + "SPECIFIC_NAME = N'проц' AND PARAMETER_NAME = N'@列'"},
      {u"GetProcedureParameters проц.%", "PROCEDURE_NAME", "SELECT N'проц' UNION ALL SELECT N'проц' UNION ALL SELECT N'проц'"},
  });
}

TEST_F(MetaDataWideNames, EachIndexKeyColumnHasItsOwnSortOrder) {
  ASSERT_EQ(S.Run(u"CREATE TABLE keyed (a int, b int, c int)"), 0);
  ASSERT_EQ(S.Run(u"CREATE INDEX ix_mixed ON keyed (a ASC, b DESC, c ASC)"), 0);
  ASSERT_EQ(S.Run(u"CREATE INDEX ix_down ON keyed (c DESC, a)"), 0);
  const std::string keys =
      "SELECT i.name + ':' + c.name + ':' + CASE WHEN k.is_descending_key = 1 THEN 'D' ELSE 'A' END "
      "FROM sys.indexes i, sys.index_columns k, sys.columns c, sys.objects o WHERE o.name = N'%s' "
      "AND i.object_id = o.object_id AND k.object_id = i.object_id AND k.index_id = i.index_id "
      "AND c.object_id = i.object_id AND c.column_id = k.column_id ORDER BY i.name, k.key_ordinal";
  struct TCase {
    std::u16string Command;
    std::string Table;
  } cases[] = {{u"GetIndexes keyed", "keyed"}, {u"GetIndexes таблица", "таблица"}};
  std::vector<std::string> queries;
  for (const TCase& c : cases) queries.push_back(cat::Fill(keys, {c.Table}));
  const auto expected = Oracle(FServer.Port(), queries);
  ASSERT_EQ(expected[0], (std::vector<std::string>{"ix_down:c:D", "ix_down:a:A", "ix_mixed:a:A", "ix_mixed:b:D",
                                                   "ix_mixed:c:A"}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(Utf8Of(cases[i].Command));
    const TAnswer a = Query(cases[i].Command);
    ASSERT_EQ(a.Status, 0) << ErrorMessage(S.Connection);
    const auto names = a.Rows.Values("INDEX_NAME"), columns = a.Rows.Values("COLUMN_NAME"),
               orders = a.Rows.Values("SORT_ORDER");
    std::vector<std::string> got;
    for (size_t r = 0; r < names.size(); ++r) got.push_back(names[r] + ":" + columns[r] + ":" + orders[r]);
    EXPECT_EQ(got, expected[i]);
  }
}

TEST_F(MetaDataWideNames, AQuotedProcedureNameWithDotsIsOneName) {
  // Procedures that a name split at its dots would find instead.
  for (const char16_t* sql : {u"CREATE PROCEDURE [proc] @w int AS SELECT 1", u"CREATE PROCEDURE [my.proc] @x int AS SELECT 1",
                              u"CREATE PROCEDURE proc8 @z int AS SELECT 1",
                              u"CREATE PROCEDURE [testdb.dbo.proc8] @y int AS SELECT 1"})
    ASSERT_EQ(S.Run(sql), 0) << Utf8Of(sql);
  const std::string params = "SELECT SUBSTRING(PARAMETER_NAME, 2, 128) FROM INFORMATION_SCHEMA.PARAMETERS WHERE ";
  struct TCase {
    std::u16string Command;
    std::string Oracle;
    std::string Condition;  // the procedure's condition in the query sent
  } cases[] = {
      {u"GetProcedureParameters [my.proc].%", params + "SPECIFIC_NAME = N'my.proc'", " AND o.name = N'my.proc' "},
      {u"GetProcedureParameters \"testdb.dbo.proc8\".%", params + "SPECIFIC_NAME = N'testdb.dbo.proc8'",
       " AND o.name = N'testdb.dbo.proc8' "},
      {u"GetProcedureParameters dbo.[my.proc].%", params + "SPECIFIC_NAME = N'my.proc'",
       " AND o.name = N'my.proc'  AND schema_name(o.uid) = N'dbo' "},
  };
  std::vector<std::string> queries;
  for (const TCase& c : cases) queries.push_back(c.Oracle);
  const auto expected = Oracle(FServer.Port(), queries);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(Utf8Of(c.Command));
    ASSERT_EQ(expected[i].size(), 1u);
    const TAnswer a = Query(c.Command);
    ASSERT_EQ(a.Status, 0) << ErrorMessage(S.Connection);
    EXPECT_EQ(a.Rows.Values("PARAM_NAME"), (std::vector<std::string>{"RETURN_VALUE", expected[i][0]}));
    ASSERT_EQ(a.Batches.size(), 1u) << "one query, in this database's catalogue";
    EXPECT_EQ(a.Batches[0],
              cat::Fill(cat::Text("proc_params"), {"", "", "", "", c.Condition, "", "", c.Condition}));
  }
}

// ---- objects of a schema other than dbo ----

TEST_F(MetaDataWideNames, ASchemaOtherThanDboIsListedAndFilteredAsTheCatalogViewsShowIt) {
  for (const char16_t* sql :
       {u"CREATE SCHEMA sales", u"CREATE SCHEMA [продажи]",
        u"CREATE TABLE sales.orders2 (id int PRIMARY KEY, note nvarchar(10))",
        u"CREATE INDEX ix_note ON sales.orders2 (note DESC)", u"CREATE TABLE [продажи].[заказ] (k int)",
        u"CREATE VIEW sales.v2 AS SELECT id FROM sales.orders2",
        u"CREATE PROCEDURE sales.p2 @a int, @b int OUTPUT AS SELECT 1"})
    ASSERT_EQ(S.Run(sql), 0) << Utf8Of(sql);
  // Each answer as "schema.name" beside what the catalogue views say.
  const std::string tables = "SELECT TABLE_SCHEMA + '.' + TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE ";
  const std::string columns = "SELECT TABLE_SCHEMA + '.' + COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE ";
  const std::string routines = "SELECT ROUTINE_SCHEMA + '.' + ROUTINE_NAME FROM INFORMATION_SCHEMA.ROUTINES WHERE ";
  ExpectOracleNames(
      {
        {u"GetTables", "TABLE_NAME", tables + "TABLE_TYPE = 'BASE TABLE'"},
        {u"GetTables sales.%", "TABLE_NAME", tables + "TABLE_SCHEMA = 'sales' AND TABLE_TYPE = 'BASE TABLE'"},
        {u"GetTables sales.% Table View", "TABLE_NAME", tables + "TABLE_SCHEMA = 'sales'"},
        {u"GetTables dbo.% Table View", "TABLE_NAME", tables + "TABLE_SCHEMA = 'dbo'"},
        {u"GetTables [продажи].%", "TABLE_NAME", tables + "TABLE_SCHEMA = N'продажи'"},
        {u"GetTables dbo.orders2", "TABLE_NAME", tables + "TABLE_SCHEMA = 'dbo' AND TABLE_NAME = 'orders2'"},
        {u"GetColumns sales.orders2.%", "COLUMN_NAME", columns + "TABLE_SCHEMA = 'sales' AND TABLE_NAME = 'orders2'"},
        {u"GetColumns dbo.orders2.%", "COLUMN_NAME", columns + "TABLE_SCHEMA = 'dbo' AND TABLE_NAME = 'orders2'"},
        {u"GetIndexes sales.orders2", "INDEX_NAME",
         "SELECT SCHEMA_NAME(o.schema_id) + '.' + i.name FROM sys.indexes i, sys.index_columns k, sys.objects o "
         "WHERE i.object_id = o.object_id AND k.object_id = i.object_id AND k.index_id = i.index_id "
         "AND o.name = 'orders2'"},
        {u"GetProcedures sales.%", "PROC_NAME", routines + "ROUTINE_SCHEMA = 'sales'"},
        {u"GetProcedures dbo.p2", "PROC_NAME", routines + "ROUTINE_SCHEMA = 'dbo' AND ROUTINE_NAME = 'p2'"},
        {u"GetProcedureParameters sales.p2.%", "PARAM_NAME",
         "SELECT SPECIFIC_SCHEMA + '.' + SUBSTRING(PARAMETER_NAME, 2, 128) FROM INFORMATION_SCHEMA.PARAMETERS "
         "WHERE SPECIFIC_SCHEMA = 'sales' AND SPECIFIC_NAME = 'p2'",
         {"sales.RETURN_VALUE"}},
      },
      true);
}

// Names the server would refuse or read elsewhere: an empty quoted part
// and a name of more parts than the command takes are refused before
// anything is sent (status 9, a message saying why); another catalog's
// objects are read in that catalog, as python3-tds reads its catalog views,
// and a catalog the server does not have is its error.
TEST_F(MetaDataNames, EmptyPartsTooManyPartsAndOtherCatalogs) {
  ASSERT_EQ(S.Run(u"USE db2"), 0);
  ASSERT_EQ(S.Run(u"CREATE TABLE t_db2 (a int)"), 0);
  ASSERT_EQ(S.Run(u"CREATE PROCEDURE p_db2 @z int AS SELECT @z"), 0);
  ASSERT_EQ(S.Run(u"USE testdb"), 0);
  struct TRefused {
    std::u16string Command;
    std::string Message;
  } refused[] = {
      {u"GetTables []", "An empty quoted name ([])"},
      {u"GetTables \"\"", "An empty quoted name (\"\")"},
      {u"GetTables dbo.[]", "An empty quoted name ([])"},
      {u"GetProcedureParameters [].%", "An empty quoted name ([])"},
      {u"GetProcedures []", "An empty quoted name ([])"},
      {u"GetIndexes []", "An empty quoted name ([])"},
      {u"GetColumns [].[]", "An empty quoted name ([])"},
      {u"GetColumns orders.[]", "An empty quoted name ([])"},
      {u"GetTables nosuchsrv.testdb.dbo.[o'brien]", "has 4 parts; at most 3"},
      {u"GetIndexes a.testdb.dbo.orders", "has 4 parts; at most 3"},
      {u"GetProcedures a.testdb.dbo.p1", "has 4 parts; at most 3"},
      {u"GetColumns a.testdb.dbo.orders.id", "Too many names"},
      {u"GetProcedureParameters a.testdb.dbo.p1.%", "Too many names"},
  };
  for (const TRefused& c : refused) {
    SCOPED_TRACE(Utf8Of(c.Command));
    const size_t before = FServer.Requests().size();
    DBXCommand m = S.NewMetaData();
    DBXReader r = nullptr;
    EXPECT_EQ(S.H.DBXCommand_ExecuteImmediate(m, c.Command.c_str(), &r), 9);
    EXPECT_NE(ErrorMessage(m).find(c.Message), std::string::npos) << ErrorMessage(m);
    EXPECT_EQ(S.H.DBXBase_Close(m), 0);
    EXPECT_EQ(FServer.Requests().size(), before) << "something was sent";
  }

  // Another catalog, on a connection to testdb: its rows carry its name.
  const auto oracle = Oracle(FServer.Port(), {"SELECT name FROM db2.sys.objects WHERE type = 'U'",
                                              "SELECT name FROM db2.sys.objects WHERE type = 'P'"});
  const struct {
    std::u16string Command;
    std::string NameColumn;
    std::vector<std::string> Names;
  } elsewhere[] = {
      {u"GetTables db2.dbo.%", "TABLE_NAME", oracle[0]},
      {u"GetTables db2..t_db2", "TABLE_NAME", {"t_db2"}},
      {u"GetProcedures db2.dbo.p_db2", "PROC_NAME", {"p_db2"}},
      {u"GetProcedures db2.dbo.%", "PROC_NAME", oracle[1]},
      {u"GetProcedureParameters db2.dbo.p_db2.%", "PARAM_NAME", {"RETURN_VALUE", "z"}},
      {u"GetColumns [db2].dbo.t_db2.%", "COLUMN_NAME", {"a"}},
  };
  ASSERT_NE(std::find(oracle[0].begin(), oracle[0].end(), "t_db2"), oracle[0].end());
  ASSERT_NE(std::find(oracle[1].begin(), oracle[1].end(), "p_db2"), oracle[1].end());
  for (const auto& c : elsewhere) {
    SCOPED_TRACE(Utf8Of(c.Command));
    const TAnswer a = Query(c.Command);
    ASSERT_EQ(a.Status, 0) << ErrorMessage(S.Connection);
    EXPECT_EQ(Sorted(a.Rows.Values(c.NameColumn)), Sorted(c.Names));
    for (const std::string& catalog : a.Rows.Values("CATALOG_NAME")) EXPECT_EQ(catalog, "db2");
    ASSERT_EQ(a.Batches.size(), 1u);
    EXPECT_EQ(a.Batches[0].rfind("IN [db2]: ", 0), 0u) << a.Batches[0];
  }
  // A catalog the server does not have: its refusal.
  const TAnswer none = Query(u"GetTables nosuchdb.dbo.t1");
  EXPECT_NE(none.Status, 0);
  EXPECT_FALSE(none.HasReader);
  DBXCommand m = S.NewMetaData();
  DBXReader r = nullptr;
  EXPECT_NE(S.H.DBXCommand_ExecuteImmediate(m, u"GetColumns [no]]such].dbo.t1.%", &r), 0);
  EXPECT_NE(ErrorMessage(m).find("Database 'no]such' does not exist"), std::string::npos) << ErrorMessage(m);
  EXPECT_EQ(S.H.DBXBase_Close(m), 0);
}

// The system procedures, as the server lists them (sys.all_objects, schema
// sys, types P and X, with their parameters in sys.all_parameters; the
// compatibility view sysobjects lists none): the cloud edition's branch of
// GetProcedures reads them there, each with its numbers of parameters; the
// other branch reads master..sysobjects and finds what that view holds, as
// does the parameter list's fallback to master.
TEST(MetaDataSystemProcedures, EachBranchListsWhatTheServersCatalogHolds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  for (bool cloud : {true, false}) {
    SCOPED_TRACE(cloud ? "cloud edition" : "other editions");
    THostServer server(cloud ? std::vector<std::string>{"--edition", "SQL Azure"} : std::vector<std::string>{});
    ASSERT_GT(server.Port(), 0) << server.Banner();
    TMetaSession s;
    ASSERT_EQ(s.Connect(server.Port()), 0) << ErrorMessage(s.Connection);
    const auto oracle = Oracle(
        server.Port(),
        {"SELECT name FROM sys.all_objects WHERE schema_id = 4 AND ((type = 'P' AND LEFT(name, 3) = 'sp_') OR "
         "(type = 'X' AND LEFT(name, 3) = 'xp_'))",
         "SELECT name FROM master..sysobjects WHERE (type = 'P' AND LEFT(name, 3) = 'sp_') OR "
         "(type = 'X' AND LEFT(name, 3) = 'xp_')",
         "SELECT p.name FROM sys.all_parameters p, sys.all_objects o WHERE p.object_id = o.object_id AND "
         "o.name = 'sp_rename' ORDER BY p.parameter_id"});
    for (const char* name : {"sp_help", "sp_rename", "xp_cmdshell"})
      EXPECT_NE(std::find(oracle[0].begin(), oracle[0].end(), name), oracle[0].end()) << name;
    EXPECT_TRUE(oracle[1].empty()) << "sysobjects lists no system procedure";
    EXPECT_EQ(oracle[2], (std::vector<std::string>{"@objname", "@newname", "@objtype"}));

    const TRows all = MetaDataRows(s, u"GetProcedures");
    std::vector<std::string> system;
    for (const auto& row : all.Rows)
      if (row[size_t(all.Column("PROC_TYPE"))] == "8") system.push_back(row[size_t(all.Column("PROC_NAME"))]);
    EXPECT_EQ(Sorted(system), Sorted(cloud ? oracle[0] : oracle[1]));
    const TRows rename = MetaDataRows(s, u"GetProcedures sp_rename");
    if (cloud) {
      ASSERT_EQ(rename.Rows.size(), 1u);
      EXPECT_EQ(rename.Values("SCHEMA_NAME"), std::vector<std::string>{"sys"});
      EXPECT_EQ(rename.Values("IN_PARAMS"), std::vector<std::string>{"3"});
      EXPECT_EQ(rename.Values("OUT_PARAMS"), std::vector<std::string>{"1"});
    } else {
      EXPECT_TRUE(rename.Rows.empty());
    }
    // The parameters' list reads the old system tables, here and in master:
    // they hold no system procedure.
    EXPECT_TRUE(MetaDataRows(s, u"GetProcedureParameters sp_rename.%").Rows.empty());
  }
}

// The functions' part of GetProcedures reads sysobjects (types FN, IF, RF,
// TF) and counts each function's parameters in syscolumns: a scalar
// function's return value is its output there. Judged by what python3-tds
// reads of the same views.
TEST(MetaDataFunctions, ScalarAndTableFunctionsAreListedWithTheirParameterCounts) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer server;
  ASSERT_GT(server.Port(), 0) << server.Banner();
  TMetaSession s;
  ASSERT_EQ(s.Connect(server.Port()), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"CREATE FUNCTION dbo.fn_pay (@a int, @b nvarchar(10)) RETURNS int AS BEGIN RETURN @a + 1 END"), 0)
      << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"CREATE FUNCTION dbo.fn_rows (@m int) RETURNS TABLE AS RETURN (SELECT @m AS m)"), 0)
      << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"CREATE PROCEDURE p_other @x int AS SELECT @x"), 0) << ErrorMessage(s.Connection);
  const std::string params = "SELECT COUNT(*) FROM syscolumns WHERE id = OBJECT_ID('";
  const auto oracle = Oracle(server.Port(), {"SELECT name FROM sysobjects WHERE type IN ('FN', 'IF', 'RF', 'TF')",
                                             params + "fn_pay') AND isoutparam = 0",
                                             params + "fn_pay') AND isoutparam = 1",
                                             params + "fn_rows') AND isoutparam = 0",
                                             params + "fn_rows') AND isoutparam = 1"});
  ASSERT_EQ(Sorted(oracle[0]), (std::vector<std::string>{"fn_pay", "fn_rows"}));

  const TRows all = MetaDataRows(s, u"GetProcedures");
  std::vector<std::string> functions, procedures;
  for (const auto& row : all.Rows) {
    const std::string& type = row[size_t(all.Column("PROC_TYPE"))];
    const std::string& name = row[size_t(all.Column("PROC_NAME"))];
    if (type == "2") functions.push_back(name);
    if (type == "1") procedures.push_back(name);
  }
  EXPECT_EQ(Sorted(functions), Sorted(oracle[0]));
  EXPECT_EQ(procedures, std::vector<std::string>{"p_other"});

  // The counts: inputs as listed, outputs as listed and one for the return
  // status (a scalar function's return value is an output row of its own).
  const struct {
    const char16_t* Command;
    std::string Name, In, Out;
  } counts[] = {
      {u"GetProcedures fn_pay", "fn_pay", oracle[1].at(0), std::to_string(std::stoi(oracle[2].at(0)) + 1)},
      {u"GetProcedures dbo.fn_rows", "fn_rows", oracle[3].at(0), std::to_string(std::stoi(oracle[4].at(0)) + 1)},
  };
  EXPECT_EQ(counts[0].In + "/" + counts[0].Out, "2/2");
  EXPECT_EQ(counts[1].In + "/" + counts[1].Out, "1/1");
  for (const auto& c : counts) {
    SCOPED_TRACE(c.Name);
    const TRows one = MetaDataRows(s, c.Command);
    ASSERT_EQ(one.Rows.size(), 1u);
    EXPECT_EQ(one.Values("PROC_NAME"), std::vector<std::string>{c.Name});
    EXPECT_EQ(one.Values("PROC_TYPE"), std::vector<std::string>{"2"});
    EXPECT_EQ(one.Values("SCHEMA_NAME"), std::vector<std::string>{"dbo"});
    EXPECT_EQ(one.Values("IN_PARAMS"), std::vector<std::string>{c.In});
    EXPECT_EQ(one.Values("OUT_PARAMS"), std::vector<std::string>{c.Out});
  }
  // Gone with DROP FUNCTION.
  ASSERT_EQ(s.Run(u"DROP FUNCTION dbo.fn_pay"), 0) << ErrorMessage(s.Connection);
  EXPECT_TRUE(MetaDataRows(s, u"GetProcedures fn_pay").Rows.empty());
}

}  // namespace
}  // namespace jvo::test
