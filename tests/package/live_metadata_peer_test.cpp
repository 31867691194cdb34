// The metadata reader and writer against the loopback test server, through
// the real driver library: every catalog text of every server version and
// edition branch runs on the server and reads back the catalog the test
// made; the writer's DDL of a table with every type, keys and indexes runs
// and the catalog shows its columns; names with quotes, brackets and
// apostrophes reach the server only inside their literals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "dbx_norvex_sql_server.h"
#include "dbx_norvex_sql_server_metadata_reader.h"
#include "dbx_norvex_sql_server_metadata_writer.h"
#include "package/live_fixture.h"
#include "support/peers.h"

namespace jvo {
namespace {

using TRows = std::vector<std::string>;

// Rows: each row as its values joined by " | ", NULL for a null.
TRows Rows(std::unique_ptr<TDBXTable> table) {
  TRows r;
  while (table->Next()) {
    std::string line;
    for (int i = 0; i < table->ColumnCount(); ++i) {
      const TDBXValue v = table->GetValue(i);
      line += (i ? " | " : "") + (v ? *v : std::string("NULL"));
    }
    r.push_back(line);
  }
  return r;
}

// A provider context over the live connection whose edition answer the test
// chooses (the server itself is no cloud edition).
class TEditionContext : public TDBXDynalinkProviderContext {
 public:
  TEditionContext(TDBXDynalinkConnection& connection, bool azure)
      : TDBXDynalinkProviderContext(connection), FAzure(azure) {}
  std::string GetVendorProperty(const std::string& name) override {
    if (name == "IsSQLAzureEdition") return FAzure ? "true" : "false";
    return TDBXDynalinkProviderContext::GetVendorProperty(name);
  }

 private:
  bool FAzure;
};

class LiveMetaDataPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    JVO_REQUIRE_PYTHON();
    ASSERT_GT(Server.Port(), 0);
    test::PinDriverLibraryForSanitizers();
  DbxNorvexSQLServerPackageStartup();
    Driver = TDBXDriverRegistry::CreateDriver("NorvexSQLServerDirect", TDBXDriverDef());
    ASSERT_NE(Driver, nullptr);
    Loader = Driver->Load();
    Connection = std::make_unique<TDBXDynalinkConnection>(*Loader);
    Connection->Open(test::ConnectionProperties(*Driver, Server.Port()));
  }
  void TearDown() override {
    Connection.reset();
    Loader.reset();
    Driver.reset();
    DbxNorvexSQLServerPackageShutdown();
  }
  // ForEachTextVersion: Body with a reader of the connection's catalog
  // that reads it with the texts for server version 8.0 (owners, not
  // schemas), then with those for 15.0, each under its version's trace.
  void ForEachTextVersion(const std::function<void(TDBXNorvexMsSqlMetaDataReader&)>& body) {
    for (const char* version : {"08.00.2039", "15.00.2000"}) {
      SCOPED_TRACE(version);
      TDBXDynalinkProviderContext context(*Connection);
      TDBXNorvexMsSqlMetaDataReader reader;
      reader.SetContext(&context);
      reader.SetVersion(version);
      body(reader);
    }
  }
  // The catalog the reader is checked against.
  void MakeCatalog() {
    Connection->ExecuteUpdate(
        "CREATE TABLE dept (id int NOT NULL, code nvarchar(10) NOT NULL,"
        " CONSTRAINT PK_dept PRIMARY KEY (id), CONSTRAINT UQ_dept_1 UNIQUE (code));\n"
        "CREATE TABLE emp (id int IDENTITY(1,1) NOT NULL, name nvarchar(40) NOT NULL CONSTRAINT DF_emp_name"
        " DEFAULT N'x', salary decimal(10,2) NULL CONSTRAINT DF_emp_salary DEFAULT 0, dept_id int NULL,"
        " CONSTRAINT PK_emp PRIMARY KEY (id),"
        " CONSTRAINT fk_emp_dept FOREIGN KEY (dept_id) REFERENCES dept (id));\n"
        "CREATE INDEX ix_emp_name ON emp (name DESC, salary);");
    Connection->ExecuteUpdate("CREATE VIEW v_emp AS SELECT id, name FROM emp");
    Connection->ExecuteUpdate("CREATE SYNONYM syn_emp FOR dbo.emp");
    Connection->ExecuteUpdate("CREATE PROCEDURE p_raise @pct int, @who nvarchar(40) OUTPUT AS SELECT 1");
    Connection->ExecuteUpdate("CREATE PROCEDURE p_none AS SELECT 2");
  }

  test::TLoggedTestServer Server;
  std::unique_ptr<TDBXDynalinkDriverNative> Driver;
  std::unique_ptr<TDBXDynalinkDriverLoader> Loader;
  std::unique_ptr<TDBXDynalinkConnection> Connection;
};

const TDBXValue N;

TEST_F(LiveMetaDataPeer, EveryBranchReadsTheCatalog) {
  MakeCatalog();
  enum TBranch { Upto5, Before9, From9, Azure };
  struct TCase {
    const char* Version;
    TBranch Branch;
  };
  const TCase cases[] = {{"04.21.0000", Upto5}, {"08.00.2039", Before9}, {"09.00.1399", From9},
                         {"15.00.2000", From9}, {"12.00.2000", Azure}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Version);
    TEditionContext context(*Connection, c.Branch == Azure);
    TDBXNorvexMsSqlMetaDataReader reader;
    reader.SetContext(&context);
    reader.SetVersion(c.Version);
    const bool old = c.Branch == Upto5 || c.Branch == Before9;

    EXPECT_EQ(Rows(reader.FetchCatalogs()), (TRows{"master", "tempdb", "testdb"}));
    EXPECT_EQ(Rows(reader.FetchSchemas(N)), (TRows{"testdb | dbo"}));
    EXPECT_EQ(Rows(reader.FetchTables(N, "dbo", N, {})),
              (TRows{"testdb | dbo | dept | TABLE", "testdb | dbo | emp | TABLE",
                     "testdb | dbo | syn_emp | SYNONYM", "testdb | dbo | v_emp | VIEW"}));
    EXPECT_EQ(Rows(reader.FetchTables("testdb", N, "emp", {"TABLE"})), (TRows{"testdb | dbo | emp | TABLE"}));
    EXPECT_EQ(Rows(reader.FetchTables(N, N, "emp", {"VIEW"})), TRows{});
    // System views are told apart from 9.0 on.
    const TRows all = Rows(reader.FetchTables(N, N, N, {}));
    EXPECT_EQ(std::count(all.begin(), all.end(), "testdb | sys | tables | SYSTEM VIEW"), old ? 0 : 1);
    EXPECT_EQ(Rows(reader.FetchViews(N, N, N)),
              (TRows{"testdb | dbo | v_emp | CREATE VIEW v_emp AS SELECT id, name FROM emp"}));

    // Columns: name, type, precision, scale, ordinal, default, nullable,
    // identity. Defaults as each branch unwraps the server's text ("((0))",
    // "(N'x')"); the cloud edition's text reads none.
    const char* nameDefault = c.Branch == Azure ? "NULL" : old ? "N'x'" : "(N'x')";
    const char* salaryDefault = c.Branch == Azure ? "NULL" : old ? "(0)" : "0";
    EXPECT_EQ(Rows(reader.FetchColumns("testdb", "dbo", "emp")),
              (TRows{"testdb | dbo | emp | id | int | 10 | NULL | 1 | NULL | 0 | 1 | NULL",
                     std::string("testdb | dbo | emp | name | nvarchar | 40 | NULL | 2 | ") + nameDefault +
                         " | 0 | 0 | NULL",
                     std::string("testdb | dbo | emp | salary | decimal | 10 | 2 | 3 | ") + salaryDefault +
                         " | 1 | 0 | NULL",
                     "testdb | dbo | emp | dept_id | int | 10 | NULL | 4 | NULL | 1 | 0 | NULL"}));
    EXPECT_EQ(Rows(reader.FetchColumns(N, N, "v_emp")).size(), 2u);
    EXPECT_EQ(Rows(reader.FetchColumnConstraints(N, N, "emp")),
              (TRows{"testdb | dbo | emp | DF_emp_name | name", "testdb | dbo | emp | DF_emp_salary | salary"}));

    // Indexes: name, unique constraint name, primary, unique, ascending.
    // The texts for servers up to 5.0 read one row per index key, ordered by
    // index name, and know no descending keys.
    if (c.Branch == Upto5) {
      EXPECT_EQ(Rows(reader.FetchIndexes(N, N, N)),
                (TRows{"testdb | dbo | emp | ix_emp_name | NULL | 0 | 0 | 1",
                       "testdb | dbo | emp | ix_emp_name | NULL | 0 | 0 | 1",
                       "testdb | dbo | dept | PK_dept | PK_dept | 1 | 1 | 1",
                       "testdb | dbo | emp | PK_emp | PK_emp | 1 | 1 | 1",
                       "testdb | dbo | dept | UQ_dept_1 | UQ_dept_1 | 0 | 1 | 1"}));
      EXPECT_EQ(Rows(reader.FetchIndexColumns(N, N, "emp", N)),
                (TRows{"testdb | dbo | emp | ix_emp_name | name | 1 | 1",
                       "testdb | dbo | emp | ix_emp_name | salary | 2 | 1", "testdb | dbo | emp | PK_emp | id | 1 | 1"}));
    } else {
      EXPECT_EQ(Rows(reader.FetchIndexes(N, N, N)),
                (TRows{"testdb | dbo | dept | PK_dept | PK_dept | 1 | 1 | 1",
                       "testdb | dbo | dept | UQ_dept_1 | UQ_dept_1 | 0 | 1 | 1",
                       "testdb | dbo | emp | ix_emp_name | NULL | 0 | 0 | 1",
                       "testdb | dbo | emp | PK_emp | PK_emp | 1 | 1 | 1"}));
      EXPECT_EQ(Rows(reader.FetchIndexColumns("testdb", "dbo", "emp", N)),
                (TRows{"testdb | dbo | emp | ix_emp_name | name | 1 | 0",
                       "testdb | dbo | emp | ix_emp_name | salary | 2 | 1", "testdb | dbo | emp | PK_emp | id | 1 | 1"}));
      EXPECT_EQ(Rows(reader.FetchIndexColumns(N, N, "dept", "UQ_dept_1")),
                (TRows{"testdb | dbo | dept | UQ_dept_1 | code | 1 | 1"}));
    }

    EXPECT_EQ(Rows(reader.FetchForeignKeys(N, N, N)), (TRows{"testdb | dbo | emp | fk_emp_dept"}));
    EXPECT_EQ(Rows(reader.FetchForeignKeyColumns(N, "dbo", "emp", N, "testdb", N, "dept", "PK_dept")),
              (TRows{"testdb | dbo | emp | fk_emp_dept | dept_id | testdb | dbo | dept | PK_dept | id | 1"}));
    EXPECT_EQ(Rows(reader.FetchForeignKeyColumns(N, N, N, N, N, N, "emp", N)), TRows{});

    // Synonyms: the base object split into its parts; none before 9.0.
    EXPECT_EQ(Rows(reader.FetchSynonyms(N, N, N)),
              old ? TRows{} : TRows{"testdb | dbo | syn_emp | testdb | dbo | emp"});

    EXPECT_EQ(Rows(reader.FetchProcedures(N, N, N, "PROCEDURE")),
              (TRows{"testdb | dbo | p_none | PROCEDURE", "testdb | dbo | p_raise | PROCEDURE"}));
    EXPECT_EQ(Rows(reader.FetchProcedureSources(N, N, "p_none")),
              (TRows{"testdb | dbo | p_none | PROCEDURE | CREATE PROCEDURE p_none AS SELECT 2 | NULL"}));

    // Parameters from INFORMATION_SCHEMA, and for a procedure that has none
    // there from the system tables of its database.
    EXPECT_EQ(Rows(reader.FetchProcedureParameters(N, N, "p_raise", N)),
              (TRows{"testdb | dbo | p_raise | RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1",
                     "testdb | dbo | p_raise | pct | IN | int | 10 | 0 | 1 | 1",
                     "testdb | dbo | p_raise | who | INOUT | nvarchar | 40 | NULL | 2 | 1"}));
    EXPECT_EQ(Rows(reader.FetchProcedureParameters("testdb", "dbo", "p_none", N)),
              (TRows{"testdb | dbo | p_none | RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1"}));
    // A parameter is found by the name the rows list, and by its '@' form;
    // the return value only by its own name, on both paths.
    const std::string who = "testdb | dbo | p_raise | who | INOUT | nvarchar | 40 | NULL | 2 | 1";
    const std::string noneReturn = "testdb | dbo | p_none | RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1";
    const struct {
      const char* Procedure;
      const char* Parameter;
      TRows Found;
    } byName[] = {
        {"p_raise", "who", {who}},
        {"p_raise", "@who", {who}},
        {"p_raise", "wh", {}},
        {"p_raise", "RETURN_VALUE", {"testdb | dbo | p_raise | RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1"}},
        {"p_none", "RETURN_VALUE", {noneReturn}},
        {"p_none", "@RETURN_VALUE", {noneReturn}},
        {"p_none", "pct", {}},
    };
    for (const auto& b : byName) {
      SCOPED_TRACE(std::string(b.Procedure) + " " + b.Parameter);
      EXPECT_EQ(Rows(reader.FetchProcedureParameters(N, N, b.Procedure, b.Parameter)), b.Found);
    }

    EXPECT_EQ(Rows(reader.FetchUsers()), (TRows{"dbo"}));
    EXPECT_EQ(Rows(reader.FetchRoles()), (TRows{"db_owner"}));
  }

  // With "ParamPrefix" the parameter names keep their '@', in both texts.
  struct TPrefixContext : TEditionContext {
    using TEditionContext::TEditionContext;
    std::string GetVendorProperty(const std::string& name) override {
      return name == "ParamPrefix" ? "True" : TEditionContext::GetVendorProperty(name);
    }
  };
  for (const char* version : {"08.00.2039", "15.00.2000"}) {
    SCOPED_TRACE(version);
    TPrefixContext context(*Connection, false);
    TDBXNorvexMsSqlMetaDataReader reader;
    reader.SetContext(&context);
    reader.SetVersion(version);
    ASSERT_TRUE(reader.ParamPrefix());
    EXPECT_EQ(Rows(reader.FetchProcedureParameters(N, N, "p_raise", N)),
              (TRows{"testdb | dbo | p_raise | @RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1",
                     "testdb | dbo | p_raise | @pct | IN | int | 10 | 0 | 1 | 1",
                     "testdb | dbo | p_raise | @who | INOUT | nvarchar | 40 | NULL | 2 | 1"}));
    EXPECT_EQ(Rows(reader.FetchProcedureParameters("testdb", "dbo", "p_none", N)),
              (TRows{"testdb | dbo | p_none | @RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1"}));
  }
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

// A table with a column of every type the data type descriptions offer at
// the reader's version, its primary key, two indexes and a foreign key.
TDBXTableDef EveryTypeTable(const TDBXBaseMetaDataReader& reader, const std::vector<std::string>& leaveOut) {
  TDBXTableDef t;
  t.Schema = "dbo";
  t.Name = "every type";
  std::vector<std::string> seen;
  for (const auto& d : reader.GetDataTypeDescriptions()) {
    if (!d->AppliesTo(reader.GetVersion())) continue;
    if (std::find(seen.begin(), seen.end(), d->TypeName) != seen.end()) continue;
    seen.push_back(d->TypeName);
    if (std::find(leaveOut.begin(), leaveOut.end(), d->TypeName) != leaveOut.end()) continue;
    TDBXColumnDef c;
    c.Name = "c_" + d->TypeName;
    c.TypeName = d->TypeName;
    c.Precision = d->TypeName == "float" ? 53 : d->CreateParameters == "Precision, Scale" ? 18 : 20;
    c.Scale = d->CreateParameters == "Precision, Scale" ? 4 : 0;
    c.Nullable = d->TypeName != "int" && d->TypeName != "varchar";
    c.AutoIncrement = d->TypeName == "int";
    if (d->TypeName == "bit") c.DefaultValue = "1";
    t.Columns.push_back(c);
  }
  t.PrimaryKeyName = "PK_every type";
  t.PrimaryKey = {"c_int"};
  t.Indexes.push_back({"ix_name", true, {{"c_varchar", true}, {"c_bigint", false}}});
  t.Indexes.push_back({"ix]odd", false, {{"c_date", true}}});
  t.ForeignKeys.push_back({"fk_parent", {"c_bigint"}, "dbo", "parent", {"id"}});
  return t;
}

TEST_F(LiveMetaDataPeer, WriterDdlMakesTheTableTheCatalogShows) {
  Connection->ExecuteUpdate("CREATE TABLE parent (id bigint NOT NULL CONSTRAINT PK_parent PRIMARY KEY)");
  TDBXDynalinkProviderContext context(*Connection);
  TDBXNorvexMsSqlMetaDataWriter writer;
  TDBXBaseMetaDataReader& reader = *writer.GetMetaDataReader();
  reader.SetContext(&context);
  // The server's version as the driver states it, in the form compared.
  EXPECT_EQ(reader.GetVersion(), "16.00.1000");
  const TDBXTableDef table = EveryTypeTable(reader, {});
  ASSERT_EQ(table.Columns.size(), 33u);
  Connection->ExecuteUpdate(writer.MakeSqlCreate(table));

  // Each column as declared: its place, name and type, nullability,
  // identity and default; precision and scale where the type takes them.
  auto columns = reader.FetchColumns("testdb", "dbo", "every type");
  for (size_t i = 0; i < table.Columns.size(); ++i) {
    const TDBXColumnDef& c = table.Columns[i];
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(columns->Next());
    EXPECT_EQ(columns->GetValue(2), TDBXValue("every type"));
    EXPECT_EQ(columns->GetValue(3), TDBXValue(c.Name));
    EXPECT_EQ(columns->GetValue(4), TDBXValue(c.TypeName));
    EXPECT_EQ(columns->GetValue(7), TDBXValue(std::to_string(i + 1)));
    EXPECT_EQ(columns->GetValue(8), c.DefaultValue.empty() ? N : TDBXValue(c.DefaultValue));
    EXPECT_EQ(columns->GetValue(9), TDBXValue(c.Nullable ? "1" : "0"));
    EXPECT_EQ(columns->GetValue(10), TDBXValue(c.AutoIncrement ? "1" : "0"));
    std::string format;
    for (const auto& d : reader.GetDataTypeDescriptions())
      if (d->TypeName == c.TypeName && d->AppliesTo(reader.GetVersion())) format = d->CreateFormat;
    if (format.find("{0}") != std::string::npos) {
      EXPECT_EQ(columns->GetValue(5), TDBXValue(std::to_string(c.Precision)));
    }
    if (format.find("{1}") != std::string::npos) {
      EXPECT_EQ(columns->GetValue(6), TDBXValue(std::to_string(c.Scale)));
    }
  }
  EXPECT_FALSE(columns->Next());

  EXPECT_EQ(Rows(reader.FetchIndexes(N, N, "every type")),
            (TRows{"testdb | dbo | every type | ix]odd | NULL | 0 | 0 | 1",
                   "testdb | dbo | every type | ix_name | ix_name | 0 | 1 | 1",
                   "testdb | dbo | every type | PK_every type | PK_every type | 1 | 1 | 1"}));
  EXPECT_EQ(Rows(reader.FetchIndexColumns(N, N, "every type", N)),
            (TRows{"testdb | dbo | every type | ix]odd | c_date | 1 | 1",
                   "testdb | dbo | every type | ix_name | c_varchar | 1 | 1",
                   "testdb | dbo | every type | ix_name | c_bigint | 2 | 0",
                   "testdb | dbo | every type | PK_every type | c_int | 1 | 1"}));
  EXPECT_EQ(Rows(reader.FetchForeignKeyColumns(N, N, "every type", N, N, N, N, N)),
            (TRows{"testdb | dbo | every type | fk_parent | c_bigint | testdb | dbo | parent | PK_parent | id | 1"}));

  // The secondary indexes dropped with the writer's texts: from 9.0 on
  // "DROP INDEX ix ON table", before it "DROP INDEX table.ix".
  std::string drop;
  writer.MakeSqlDropSecondaryIndex(drop, {N, "dbo", "every type", "ix]odd"});
  EXPECT_EQ(drop, "DROP INDEX [ix]]odd] ON [dbo].[every type];\n");
  reader.SetVersion("08.00.2039");
  writer.MakeSqlDropSecondaryIndex(drop, {N, "dbo", "every type", "ix_name"});
  EXPECT_EQ(drop, "DROP INDEX [ix]]odd] ON [dbo].[every type];\nDROP INDEX [every type].[ix_name];\n");
  Connection->ExecuteUpdate(drop);
  EXPECT_EQ(Rows(reader.FetchIndexes(N, N, "every type")),
            (TRows{"testdb | dbo | every type | PK_every type | PK_every type | 1 | 1 | 1"}));
}

// A live context that also keeps the texts it sends, values bound.
class TSendingContext : public TEditionContext {
 public:
  using TEditionContext::TEditionContext;
  std::vector<std::string> Sent;
  std::unique_ptr<TDBXTable> ExecuteQuery(const std::string& sql, const std::vector<std::string>& names,
                                          const std::vector<TDBXValue>& values) override {
    Sent.push_back(sql);
    return TEditionContext::ExecuteQuery(sql, names, values);
  }
};

// SentAsValue: each request since Before ran one statement with sp_executesql
// whose text holds no Name and whose parameters hold Name whole; Texts
// receives the statements.
void ExpectSentAsValue(const test::TLoggedTestServer& server, size_t before, const std::string& name,
                       std::vector<std::string>* texts = nullptr) {
  const std::vector<test::TLoggedRequest> requests = server.Requests();
  ASSERT_GE(requests.size(), before);
  for (size_t i = before; i < requests.size(); ++i) {
    const test::TLoggedRequest& r = requests[i];
    SCOPED_TRACE(r.Text);
    ASSERT_TRUE(r.Rpc) << "a batch: " << r.Text;
    const std::string statement = r.Statement();
    ASSERT_FALSE(statement.empty()) << "not sp_executesql";
    if (texts) texts->push_back(statement);
    EXPECT_EQ(statement.find(name), std::string::npos) << statement;
    EXPECT_NE(std::find(r.Values.begin() + 2, r.Values.end(), TDBXValue(name)), r.Values.end());
  }
}

// Names with quotes, brackets, apostrophes and marker-like text: each
// catalog query the server receives (its request log) is the reader's text
// run by sp_executesql with the name as one of its parameters, never in the
// text; it finds exactly the object of that name and nothing else runs.
TEST_F(LiveMetaDataPeer, AwkwardNamesReachTheServerOnlyAsParameters) {
  const std::string names[] = {"O'Brien",     "br]ack",          "[br]]ack]", "\"dq\"", "a:SCHEMA_NAME",
                               "x'; DROP TABLE t; --", "' OR '1'='1", "50%_off", "\xD0\x96\xF0\x9F\x98\x80?"};
  for (const auto& n : names)
    Connection->ExecuteUpdate("CREATE TABLE " + QuoteSqlIdentifier(n) + " (" + QuoteSqlIdentifier("c" + n) +
                              " int NULL)");
  for (const char* version : {"08.00.2039", "15.00.2000"}) {
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(version) + " " + n);
      TSendingContext context(*Connection, false);
      TDBXNorvexMsSqlMetaDataReader reader;
      reader.SetContext(&context);
      reader.SetVersion(version);
      const size_t before = Server.Requests().size();
      const TDBXValue v = n;
      EXPECT_EQ(Rows(reader.FetchTables(N, N, v, {})), (TRows{"testdb | dbo | " + n + " | TABLE"}));
      EXPECT_EQ(Rows(reader.FetchColumns(N, N, v)),
                (TRows{"testdb | dbo | " + n + " | c" + n + " | int | 10 | NULL | 1 | NULL | 1 | 0 | NULL"}));
      EXPECT_EQ(Rows(reader.FetchViews(N, N, v)), TRows{});
      EXPECT_EQ(Rows(reader.FetchColumnConstraints(N, N, v)), TRows{});
      EXPECT_EQ(Rows(reader.FetchIndexes(N, N, v)), TRows{});
      EXPECT_EQ(Rows(reader.FetchIndexColumns(N, N, v, v)), TRows{});
      EXPECT_EQ(Rows(reader.FetchForeignKeys(N, N, v)), TRows{});
      EXPECT_EQ(Rows(reader.FetchForeignKeyColumns(N, N, v, v, N, N, v, v)), TRows{});
      EXPECT_EQ(Rows(reader.FetchSynonyms(N, N, v)), TRows{});
      EXPECT_EQ(Rows(reader.FetchProcedures(N, N, v, N)), TRows{});
      EXPECT_EQ(Rows(reader.FetchProcedureSources(N, N, v)), TRows{});
      const TRows parameters = Rows(reader.FetchProcedureParameters(N, N, v, v));
      EXPECT_LE(parameters.size(), 1u);  // at most the return value's row
      for (const auto& row : parameters) EXPECT_EQ(row.find(n), std::string::npos) << row;
      // One request for each text the reader made, its markers numbered in turn.
      std::vector<std::string> statements;
      ExpectSentAsValue(Server, before, n, &statements);
      ASSERT_EQ(context.Sent.size(), 13u);
      ASSERT_EQ(statements.size(), context.Sent.size());
      for (size_t i = 0; i < statements.size(); ++i) {
        std::vector<TDBXValue> ordered;
        std::string expected = TDBXProviderContext::PositionalParameters(
            context.Sent[i], {"CATALOG_NAME", "SCHEMA_NAME", "TABLE_NAME", "TABLES", "VIEWS", "SYSTEM_TABLES",
                              "SYSTEM_VIEWS", "SYNONYMS", "VIEW_NAME", "INDEX_NAME", "FOREIGN_KEY_NAME",
                              "PRIMARY_CATALOG_NAME", "PRIMARY_SCHEMA_NAME", "PRIMARY_TABLE_NAME",
                              "PRIMARY_KEY_NAME", "SYNONYM_NAME", "PROCEDURE_NAME", "PROCEDURE_TYPE",
                              "PARAMETER_NAME", "ROWS_CATALOG"},
            std::vector<TDBXValue>(20), ordered);
        for (size_t k = 0, at = expected.find('?'); at != std::string::npos; at = expected.find('?', at), ++k)
          expected.replace(at, 1, "@P" + std::to_string(k));
        EXPECT_EQ(TrimBlanks(statements[i]), TrimBlanks(expected));
      }
    }
  }
  // Nothing was dropped or changed on the way.
  TDBXDynalinkProviderContext context(*Connection);
  TDBXNorvexMsSqlMetaDataReader reader;
  reader.SetContext(&context);
  EXPECT_EQ(Rows(reader.FetchTables(N, "dbo", N, {"TABLE"})).size(), std::size(names));
}


// Names that are not well-formed UTF-8 (an overlong ' or ], an encoded
// surrogate, a value past U+10FFFF, a cut sequence): each Fetch, the
// procedure-parameter fallback's catalog and the writer's quoting refuse
// them with a message saying so, and nothing reaches the server (the
// request log stays as it was; the table the text would make is not there).
TEST_F(LiveMetaDataPeer, IllFormedUtf8NamesAreRefusedAndNothingIsSent) {
  const std::string tail = " OR 1=1) ; CREATE TABLE pwn_min (a int); --";
  const struct {
    const char* What;
    std::string Name;
  } cases[] = {
      {"overlong ' (C0 A7)", "x\xC0\xA7" + tail},
      {"overlong ' (E0 80 A7)", "x\xE0\x80\xA7" + tail},
      {"overlong ] (C1 9D)", "x\xC1\x9D" + tail},
      {"overlong NUL (C0 80)", "x\xC0\x80" + tail},
      {"encoded surrogate (ED A0 80)", "x\xED\xA0\x80"},
      {"past U+10FFFF (F4 90 80 80)", "x\xF4\x90\x80\x80"},
      {"cut sequence (E2 82)", "x\xE2\x82"},
      {"lone continuation byte (80)", "x\x80'"},
  };
  // The connection asks for the server's edition once, on first use: that
  // query is its own.
  Connection->GetVendorProperty("IsSQLAzureEdition");
  for (const char* version : {"08.00.2039", "15.00.2000"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version) + " " + c.What);
      TDBXDynalinkProviderContext context(*Connection);
      TDBXNorvexMsSqlMetaDataReader reader;
      reader.SetContext(&context);
      reader.SetVersion(version);
      const size_t before = Server.Requests().size();
      const TDBXValue v = c.Name;
      auto refused = [](const std::function<void()>& call) {
        try {
          call();
        } catch (const EDBXError& e) {
          EXPECT_NE(std::string(e.what()).find("is not well-formed UTF-8"), std::string::npos) << e.what();
          return;
        }
        ADD_FAILURE() << "not refused";
      };
      refused([&] { reader.FetchTables(N, N, v, {}); });
      refused([&] { reader.FetchColumns(N, N, v); });
      refused([&] { reader.FetchColumns(v, N, N); });
      refused([&] { reader.FetchProcedureParameters(v, "dbo", "p_none", N); });
      refused([&] { reader.FetchProcedureParameters(N, N, v, N); });
      refused([&] { reader.NormalizeName(c.Name); });
      TDBXNorvexMsSqlMetaDataWriter writer;
      writer.Open();
      refused([&] { writer.MakeSqlIdentifier(c.Name); });
      refused([&] { writer.MakeSqlRenameTable("dbo", "t", c.Name); });
      refused([&] { writer.MakeSqlRenameTable(c.Name, "t", "u"); });
      refused([&] { QuoteSqlLiteral(c.Name); });
      refused([&] { Connection->ExecuteQuery("SELECT ?", {v}); });
      refused([&] { Connection->ExecuteQuery("SELECT N'" + c.Name + "'", {}); });
      EXPECT_EQ(Server.Requests().size(), before) << "something was sent";
    }
  }
  EXPECT_EQ(test::PeerTableValues(Server.Port(), {"pwn_min"}), "pwn_min:missing");
  // The well-formed forms of the same characters are names like any other.
  TDBXDynalinkProviderContext context(*Connection);
  TDBXNorvexMsSqlMetaDataReader reader;
  reader.SetContext(&context);
  EXPECT_EQ(Rows(reader.FetchTables(N, N, "x'" + tail, {})), TRows{});
  EXPECT_EQ(test::PeerTableValues(Server.Port(), {"pwn_min"}), "pwn_min:missing");
}

// The catalog as python3-tds reads it: the port on the first input line,
// then one query per line; each answer is the query's rows, each row its
// values joined by " | " (NULL for a null), the rows joined by '\x1f'.
constexpr const char* kCatalogOracle = R"PY(
import sys, pytds
sys.stdout.reconfigure(encoding='utf-8')
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')[:-1]
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1',
                     database='testdb', autocommit=True)
cur = conn.cursor()
print('port')
for q in lines[1:]:
    cur.execute(q)
    rows = [' | '.join('NULL' if v is None else str(int(v)) if isinstance(v, bool) else str(v) for v in r)
            for r in cur.fetchall()]
    print('\x1f'.join(rows))
)PY";

// Only: each row cut to the values at the given places (" | " between).
TRows Only(const TRows& rows, std::initializer_list<size_t> places) {
  TRows out;
  for (const auto& row : rows) {
    std::vector<std::string> values;
    for (size_t at = 0;;) {
      const size_t bar = row.find(" | ", at);
      values.push_back(row.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 3;
    }
    std::string line;
    for (size_t p : places) line += (line.empty() ? "" : " | ") + (p < values.size() ? values[p] : "?");
    out.push_back(line);
  }
  return out;
}

// Names outside any 8-bit code page (Cyrillic, CJK, a character outside the
// BMP), dots inside a name, and a schema that is not dbo and belongs to no
// user of its name: each collection finds its object by name and lists the
// names as python3-tds reads them from the catalog views (an 8-bit text
// would find nothing and list question marks). Index keys keep their own
// sort order.
TEST_F(LiveMetaDataPeer, WideNamesInAnotherSchemaReadAsTheCatalogViewsGiveThem) {
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  Connection->ExecuteUpdate("CREATE SCHEMA [склад]");
  Connection->ExecuteUpdate(
      "CREATE TABLE [склад].[таблица] ([колонка] int NOT NULL PRIMARY KEY, [列] nvarchar(5) NULL, [c😀] int NULL);\n"
      "CREATE INDEX [索引] ON [склад].[таблица] ([列] ASC, [c😀] DESC, [колонка] ASC);\n"
      "CREATE TABLE [表格] ([列] int NULL);");
  Connection->ExecuteUpdate("CREATE PROCEDURE [склад].[проц] @параметр int, @列 nvarchar(5) OUTPUT AS SELECT 1");
  Connection->ExecuteUpdate("CREATE PROCEDURE [склад].[пустой.проц] AS SELECT 2");
  Connection->ExecuteUpdate("CREATE PROCEDURE [склад].[sp_пусто] AS SELECT 3");

  const std::string columns =
      "SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, DATA_TYPE, ORDINAL_POSITION"
      " FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = ";
  const std::string parameters =
      "SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, SUBSTRING(PARAMETER_NAME, 2, 128), PARAMETER_MODE,"
      " DATA_TYPE, ORDINAL_POSITION FROM INFORMATION_SCHEMA.PARAMETERS WHERE SPECIFIC_NAME = N'проц'"
      " ORDER BY ORDINAL_POSITION";
  const std::vector<std::string> queries = {
      std::to_string(Server.Port()),
      "SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, 'TABLE' FROM INFORMATION_SCHEMA.TABLES"
      " WHERE TABLE_SCHEMA = N'склад' ORDER BY TABLE_NAME",
      "SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, 'TABLE' FROM INFORMATION_SCHEMA.TABLES"
      " WHERE TABLE_NAME = N'表格'",
      columns + "N'таблица' ORDER BY ORDINAL_POSITION",
      columns + "N'表格' ORDER BY ORDINAL_POSITION",
      "SELECT DB_NAME(), SCHEMA_NAME(o.schema_id), o.name, i.name, c.name, ic.key_ordinal, 1 - ic.is_descending_key"
      " FROM sys.index_columns ic, sys.indexes i, sys.columns c, sys.objects o"
      " WHERE ic.object_id = i.object_id AND ic.index_id = i.index_id AND c.object_id = ic.object_id"
      " AND c.column_id = ic.column_id AND o.object_id = i.object_id AND i.name = N'索引' ORDER BY ic.key_ordinal",
      "SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ROUTINE_TYPE FROM INFORMATION_SCHEMA.ROUTINES"
      " WHERE SPECIFIC_SCHEMA = N'склад' ORDER BY SPECIFIC_NAME",
      parameters,
  };
  const std::vector<std::string> answers = test::RunPythonOracle(kCatalogOracle, queries);
  ASSERT_EQ(answers.size(), queries.size());
  auto oracle = [&](size_t i) {
    TRows rows;
    std::string all = answers[i];
    if (all.empty()) return rows;
    for (size_t at = 0;;) {
      const size_t end = all.find('\x1f', at);
      rows.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) return rows;
      at = end + 1;
    }
  };
  const TRows schemaTables = oracle(1), wideTable = oracle(2), tableColumns = oracle(3), wideColumns = oracle(4),
              indexColumns = oracle(5), procedures = oracle(6), procedureParameters = oracle(7);
  // The oracle itself saw what was made (one table, three columns, the
  // index's orders ascending, descending, ascending, three procedures).
  ASSERT_EQ(schemaTables, (TRows{"testdb | склад | таблица | TABLE"}));
  ASSERT_EQ(tableColumns.size(), 3u);
  ASSERT_EQ(Only(indexColumns, {4, 6}), (TRows{"列 | 1", "c😀 | 0", "колонка | 1"}));
  ASSERT_EQ(procedures.size(), 3u);
  ASSERT_EQ(procedureParameters.size(), 2u);

  // The texts for 8.0 name owners, not schemas: there only the dbo table.
  ForEachTextVersion([&](TDBXNorvexMsSqlMetaDataReader& reader) {
    EXPECT_EQ(Rows(reader.FetchTables(N, N, "表格", {})), wideTable);
    EXPECT_EQ(Only(Rows(reader.FetchColumns(N, N, "表格")), {0, 1, 2, 3, 4, 7}), wideColumns);
  });
  for (const bool azure : {false, true}) {
    SCOPED_TRACE(azure ? "cloud" : "15.00");
    TEditionContext context(*Connection, azure);
    TDBXNorvexMsSqlMetaDataReader reader;
    reader.SetContext(&context);
    reader.SetVersion(azure ? "12.00.2000" : "15.00.2000");
    EXPECT_EQ(Rows(reader.FetchTables(N, "склад", N, {"TABLE"})), schemaTables);
    EXPECT_EQ(Rows(reader.FetchTables(N, N, "таблица", {})), schemaTables);
    EXPECT_EQ(Only(Rows(reader.FetchColumns(N, "склад", "таблица")), {0, 1, 2, 3, 4, 7}), tableColumns);
    EXPECT_EQ(Rows(reader.FetchIndexColumns("testdb", "склад", "таблица", "索引")), indexColumns);
    const TRows indexes = Only(Rows(reader.FetchIndexes(N, "склад", "таблица")), {1, 2, 3, 6});
    EXPECT_EQ(indexes.size(), 2u);  // the primary key's and this one
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), "склад | таблица | 索引 | 0"), 1);
    EXPECT_EQ(Rows(reader.FetchProcedures(N, "склад", N, N)), procedures);

    // Parameters as the catalog view has them, after the return value.
    TRows wanted{"testdb | склад | проц | RETURN_VALUE | RESULT | int | 0"};
    wanted.insert(wanted.end(), procedureParameters.begin(), procedureParameters.end());
    EXPECT_EQ(Only(Rows(reader.FetchProcedureParameters(N, "склад", "проц", N)), {0, 1, 2, 3, 4, 5, 8}), wanted);
    EXPECT_EQ(Only(Rows(reader.FetchProcedureParameters(N, "склад", "проц", "@列")), {3, 4, 5}),
              (TRows{"列 | INOUT | nvarchar"}));
    // A procedure without parameters is read from the system tables: a dotted
    // name stays one name, with and without its database before it; an sp_
    // procedure of this schema is read from this database, not master's (the
    // count that decides it filters the schema as the rows show it).
    const TRows returnValue{"testdb | склад | пустой.проц | RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1"};
    EXPECT_EQ(Rows(reader.FetchProcedureParameters(N, N, "пустой.проц", N)), returnValue);
    EXPECT_EQ(Rows(reader.FetchProcedureParameters("testdb", N, "пустой.проц", N)), returnValue);
    TSendingContext sending(*Connection, azure);
    reader.SetContext(&sending);
    EXPECT_EQ(Rows(reader.FetchProcedureParameters(N, "склад", "sp_пусто", N)),
              (TRows{"testdb | склад | sp_пусто | RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1"}));
    ASSERT_FALSE(sending.Sent.empty());
    EXPECT_EQ(sending.Sent.back().find("master.dbo."), std::string::npos) << sending.Sent.back();
  }
}

// A procedure's parameters are its schema's: the system tables' fallback
// (for a name INFORMATION_SCHEMA does not list in the schema asked for)
// keeps the schema and catalog, its return value's row too, on every server
// version's text.
TEST_F(LiveMetaDataPeer, ProcedureParametersOfAnotherSchemaAreNotListed) {
  Connection->ExecuteUpdate("CREATE SCHEMA s1");
  Connection->ExecuteUpdate("CREATE PROCEDURE s1.p_s1 @x int AS SELECT 1");
  Connection->ExecuteUpdate("CREATE PROCEDURE dbo.pXund AS SELECT 2");
  const TDBXValue N = std::nullopt;
  ForEachTextVersion([&](TDBXNorvexMsSqlMetaDataReader& reader) {
    const struct {
      TDBXValue Catalog, Schema;
      const char* Procedure;
      TRows Found;
    } cases[] = {
        {N, "dbo", "p_s1", {}},
        {"testdb", "dbo", "p_s1", {}},
        {N, "s1", "pXund", {}},
        {"testdb", "s1", "pXund", {}},
        {N, "dbo", "pXund", {"testdb | dbo | pXund | RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1"}},
        {N, "s1", "p_s1",
         {"testdb | s1 | p_s1 | RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1",
          "testdb | s1 | p_s1 | x | IN | int | 10 | 0 | 1 | 1"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Catalog ? *c.Catalog : "NULL") + " " + *c.Schema + " " + c.Procedure);
      EXPECT_EQ(Rows(reader.FetchProcedureParameters(c.Catalog, c.Schema, c.Procedure, N)), c.Found);
    }
  });
}

// A procedure of another catalog is read from that catalog's system tables
// (INFORMATION_SCHEMA of the connection's database lists only its own), and
// its rows carry that catalog as the server lists it, not the connection's
// database; the return value's row too. The test server keeps every
// database's objects in one store, so each catalog has the procedures made
// here.
TEST_F(LiveMetaDataPeer, ProcedureParametersOfAnotherCatalogCarryThatCatalog) {
  Connection->ExecuteUpdate("CREATE PROCEDURE p_cat @a int, @b nvarchar(5) OUTPUT AS SELECT 1");
  Connection->ExecuteUpdate("CREATE PROCEDURE p_cat_none AS SELECT 2");
  ForEachTextVersion([&](TDBXNorvexMsSqlMetaDataReader& reader) {
    const struct {
      TDBXValue Catalog, Schema;
      const char* Procedure;
      const char* Listed;  // the catalog as the server lists it
    } cases[] = {
        {"master", "dbo", "p_cat", "master"},       {"MASTER", N, "p_cat", "master"},
        {"[tempdb]", N, "p_cat", "tempdb"},         {"\"TempDB\"", "dbo", "p_cat_none", "tempdb"},
        {"master", N, "p_cat_none", "master"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(*c.Catalog + std::string(" ") + c.Procedure);
      const std::string head = std::string(c.Listed) + " | dbo | " + c.Procedure + " | ";
      TRows wanted{head + "RETURN_VALUE | RESULT | int | 10 | 0 | 0 | 1"};
      if (std::string(c.Procedure) == "p_cat") {
        wanted.push_back(head + "a | IN | int | 10 | NULL | 1 | 1");  // syscolumns' scale, as the tables give it
        wanted.push_back(head + "b | INOUT | nvarchar | 5 | NULL | 2 | 1");
      }
      EXPECT_EQ(Rows(reader.FetchProcedureParameters(c.Catalog, c.Schema, c.Procedure, N)), wanted);
    }
    // The connection's own database is still read from INFORMATION_SCHEMA,
    // under its name.
    EXPECT_EQ(Rows(reader.FetchProcedureParameters(N, N, "p_cat", "b")),
              (TRows{"testdb | dbo | p_cat | b | INOUT | nvarchar | 5 | NULL | 2 | 1"}));
  });
}

// An index's INCLUDE columns are no key columns: every branch, the cloud
// edition's (sys.index_columns) as the others (sysindexkeys), lists the
// keys alone, in their order, as python3-tds reads them from the catalog
// view.
TEST_F(LiveMetaDataPeer, IndexColumnsLeaveOutIncludedColumnsOnEveryBranch) {
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  Connection->ExecuteUpdate(
      "CREATE TABLE inc_t (k1 int NOT NULL, k2 int NOT NULL, extra1 int NULL, extra2 nvarchar(5) NULL,"
      " CONSTRAINT pk_inc_t PRIMARY KEY (k1));\n"
      "CREATE INDEX ix_inc ON inc_t (k2 DESC, k1) INCLUDE (extra1, extra2);");
  // The key columns of ix_inc (%s: " AND i.name = N'ix_inc'"), of every
  // index of the table (""), and the included columns.
  const std::string keyColumns =
      "SELECT DB_NAME(), SCHEMA_NAME(o.schema_id), o.name, i.name, c.name, ic.key_ordinal, 1 - ic.is_descending_key"
      " FROM sys.index_columns ic, sys.indexes i, sys.columns c, sys.objects o"
      " WHERE ic.object_id = i.object_id AND ic.index_id = i.index_id AND c.object_id = ic.object_id"
      " AND c.column_id = ic.column_id AND o.object_id = i.object_id AND o.name = N'inc_t'"
      " AND ic.is_included_column = 0%s ORDER BY i.name, ic.key_ordinal";
  auto filled = [](std::string q, const std::string& condition) { return q.replace(q.find("%s"), 2, condition); };
  const std::vector<std::string> answers = test::RunPythonOracle(
      kCatalogOracle,
      {std::to_string(Server.Port()), filled(keyColumns, " AND i.name = N'ix_inc'"), filled(keyColumns, ""),
       "SELECT COUNT(*) FROM sys.index_columns ic, sys.indexes i WHERE ic.object_id = i.object_id"
       " AND ic.index_id = i.index_id AND i.name = N'ix_inc' AND ic.is_included_column = 1"});
  ASSERT_EQ(answers.size(), 4u);
  auto rows = [](const std::string& all) {
    TRows out;
    for (size_t at = 0;;) {
      const size_t end = all.find('\x1f', at);
      out.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) return out;
      at = end + 1;
    }
  };
  const TRows keys = rows(answers[1]), tableKeys = rows(answers[2]);
  // The oracle saw two keys and the two included columns beside them, and
  // the primary key's one key besides.
  ASSERT_EQ(keys, (TRows{"testdb | dbo | inc_t | ix_inc | k2 | 1 | 0", "testdb | dbo | inc_t | ix_inc | k1 | 2 | 1"}));
  ASSERT_EQ(answers[3], "2");
  ASSERT_EQ(tableKeys.size(), 3u);

  const struct {
    const char* Version;
    bool Azure;
  } branches[] = {{"08.00.2039", false}, {"15.00.2000", false}, {"12.00.2000", true}};
  for (const auto& b : branches) {
    SCOPED_TRACE(std::string(b.Version) + (b.Azure ? " cloud" : ""));
    TEditionContext context(*Connection, b.Azure);
    TDBXNorvexMsSqlMetaDataReader reader;
    reader.SetContext(&context);
    reader.SetVersion(b.Version);
    EXPECT_EQ(Rows(reader.FetchIndexColumns(N, N, "inc_t", "ix_inc")), keys);
    EXPECT_EQ(Rows(reader.FetchIndexColumns("testdb", "dbo", "inc_t", N)), tableKeys);
  }
}

// Functions as INFORMATION_SCHEMA lists them: ROUTINES with their type
// FUNCTION and text, PARAMETERS with a scalar function's result (ordinal 0,
// no name) in place of the return status a procedure gets.
TEST_F(LiveMetaDataPeer, FunctionsAreListedWithTheirResultAndSource) {
  Connection->ExecuteUpdate(
      "CREATE FUNCTION dbo.fn_pay (@a int, @b nvarchar(10)) RETURNS int AS BEGIN RETURN @a + 1 END");
  Connection->ExecuteUpdate("CREATE FUNCTION dbo.fn_rows (@m int) RETURNS TABLE AS RETURN (SELECT @m AS m)");
  Connection->ExecuteUpdate("CREATE PROCEDURE p_none AS SELECT 2");
  ForEachTextVersion([&](TDBXNorvexMsSqlMetaDataReader& reader) {
    EXPECT_EQ(Rows(reader.FetchProcedures(N, N, N, "FUNCTION")),
              (TRows{"testdb | dbo | fn_pay | FUNCTION", "testdb | dbo | fn_rows | FUNCTION"}));
    EXPECT_EQ(Rows(reader.FetchProcedures(N, "dbo", N, N)),
              (TRows{"testdb | dbo | fn_pay | FUNCTION", "testdb | dbo | fn_rows | FUNCTION",
                     "testdb | dbo | p_none | PROCEDURE"}));
    EXPECT_EQ(Rows(reader.FetchProcedureSources(N, N, "fn_rows")),
              (TRows{"testdb | dbo | fn_rows | FUNCTION | CREATE FUNCTION dbo.fn_rows (@m int) RETURNS TABLE AS "
                     "RETURN (SELECT @m AS m) | NULL"}));
    EXPECT_EQ(Rows(reader.FetchProcedureParameters(N, N, "fn_pay", N)),
              (TRows{"testdb | dbo | fn_pay |  | RESULT | int | 10 | 0 | 0 | 1",
                     "testdb | dbo | fn_pay | a | IN | int | 10 | 0 | 1 | 1",
                     "testdb | dbo | fn_pay | b | IN | nvarchar | 10 | NULL | 2 | 1"}));
    EXPECT_EQ(Rows(reader.FetchProcedureParameters("testdb", "dbo", "fn_pay", "b")),
              (TRows{"testdb | dbo | fn_pay | b | IN | nvarchar | 10 | NULL | 2 | 1"}));
    EXPECT_EQ(Rows(reader.FetchSchemas(N)), (TRows{"testdb | dbo"}));
  });
}

}  // namespace
}  // namespace jvo
