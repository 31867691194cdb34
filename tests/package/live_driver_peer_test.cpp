// The package against the real driver library and the loopback test server:
// each of the three drivers, made from its default properties, loads
// libdbexpjvo40.so with dlopen through the stand-in's dynalink loader, gets
// its driver from the entry function the properties name and connects
// through the driver's exports; the metadata reader reads the server's
// catalog through that connection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dbx_norvex_sql_server.h"
#include "package/live_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shared_keys.h"

namespace jvo {
namespace {

TEST(LiveDriverPeer, EachDriverLoadsTheLibraryAndConnectsThroughItsExports) {
  JVO_REQUIRE_PYTHON();
  test::TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0);
  test::PinDriverLibraryForSanitizers();
  DbxNorvexSQLServerPackageStartup();
  for (const char* name : {"NorvexSQLServer", "NorvexSQLServerDirect", "NorvexSQLServerCompact"}) {
    SCOPED_TRACE(name);
    TDBXDriverDef def;
    auto driver = TDBXDriverRegistry::CreateDriver(name, def);
    ASSERT_NE(driver, nullptr);
    // The library is found by the default property's bare name.
    ASSERT_EQ(driver->GetDriverProperties().GetValue("LibraryName"), "libdbexpjvo40.so");
    auto loader = driver->Load();
    ASSERT_NE(loader->DriverHandle(), nullptr);
    ASSERT_NE(loader->Symbol(driver->GetDriverProperties().GetValue("GetDriverFunc").c_str()), nullptr);
    TDBXDynalinkConnection connection(*loader);
    connection.Open(test::ConnectionProperties(*driver, srv.Port()));
    EXPECT_TRUE(connection.Connected());
    auto rows = connection.ExecuteQuery("SELECT DB_NAME(), 40 + 2, CONVERT(BIT, 1), N'it''s'");
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->GetValue(0), TDBXValue("testdb"));
    EXPECT_EQ(rows->GetValue(1), TDBXValue("42"));
    EXPECT_EQ(rows->GetValue(2), TDBXValue("1"));
    EXPECT_EQ(rows->GetValue(3), TDBXValue("it's"));
    EXPECT_FALSE(rows->Next());
    EXPECT_FALSE(connection.GetVendorProperty("ProductVersion").empty());
    connection.Close();
  }
  DbxNorvexSQLServerPackageShutdown();
}

// The default driver's VendorLib names a Windows client library: its
// connection is refused before the network is touched, saying what connects
// instead, and each way it names connects.
TEST(LiveDriverPeer, TheDefaultDriversRefusalNamesWhatConnects) {
  JVO_REQUIRE_PYTHON();
  test::TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0);
  test::PinDriverLibraryForSanitizers();
  DbxNorvexSQLServerPackageStartup();
  auto driver = TDBXDriverRegistry::CreateDriver("NorvexSQLServer", TDBXDriverDef());
  ASSERT_NE(driver, nullptr);
  auto loader = driver->Load();
  TDBXProperties props = test::ConnectionProperties(*driver, srv.Port());
  props.SetValue("VendorLib", driver->GetDriverProperties().GetValue("VendorLib"));
  props.SetValue("Custom String", "");
  {
    TDBXDynalinkConnection connection(*loader);
    try {
      connection.Open(props);
      ADD_FAILURE() << "connected";
    } catch (const EDBXError& e) {
      EXPECT_STREQ(e.what(),
                   "Unable to connect (status 65535): Only Direct mode is supported: the OLE DB provider (VendorLib "
                   "\"sqloledb.dll\") is a client library this driver does not load; the driver's own client "
                   "connects through the driver function getSQLDriverSQLServerDirect, or with VendorLib empty and "
                   "Provider=ZUD in the Custom String");
    }
  }
  // The way out the message names.
  props.SetValue("VendorLib", "");
  props.SetValue("Custom String", "Provider=ZUD");
  {
    TDBXDynalinkConnection connection(*loader);
    connection.Open(props);
    EXPECT_TRUE(connection.Connected());
  }
  loader.reset();
  driver.reset();
  DbxNorvexSQLServerPackageShutdown();
}

// PytdsRow: python3-tds's first row of Sql on the server at Port, each
// value as the Python expression Form of v gives it, followed by '|'.
std::string PytdsRow(int port, const std::string& sql, const std::string& form) {
  int status = -1;
  const std::string theirs = test::RunPythonScript(R"PY(
import sys, pytds
port, form, sql = sys.stdin.read().split('\n', 2)
conn = pytds.connect(dsn='127.0.0.1', port=int(port), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
cur.execute(sql)
text = eval('lambda v: ' + form)
sys.stdout.write(''.join(text(v) + '|' for v in cur.fetchone()))
)PY",
                                                   std::to_string(port) + "\n" + form + "\n" + sql, &status);
  EXPECT_EQ(status, 0) << theirs;
  return theirs;
}

// DirectDriverPeer: the test server, the package started and the Direct
// driver made from its defaults and loaded (the package stops at the end).
class DirectDriverPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PinDriverLibraryForSanitizers();
    DbxNorvexSQLServerPackageStartup();
    Driver = TDBXDriverRegistry::CreateDriver("NorvexSQLServerDirect", TDBXDriverDef());
    if (Driver != nullptr) Loader = Driver->Load();
  }
  void TearDown() override {
    Loader.reset();
    Driver.reset();
    DbxNorvexSQLServerPackageShutdown();
  }
  // Ready: the server runs and the driver loaded.
  bool Ready() const { return Server.Port() > 0 && Driver != nullptr && Loader != nullptr; }

  test::TLoggedTestServer Server;
  std::unique_ptr<TDBXDynalinkDriverNative> Driver;
  std::unique_ptr<TDBXDynalinkDriverLoader> Loader;
};

// Failures come back as errors carrying the driver's message, and the
// connection stays usable after a failed statement.
TEST_F(DirectDriverPeer, FailuresAreErrorsWithTheDriversMessage) {
  JVO_REQUIRE_PYTHON();
  ASSERT_TRUE(Ready());
  auto& driver = Driver;
  auto& loader = Loader;
  test::TLoggedTestServer& srv = Server;
  {
    TDBXDynalinkConnection connection(*loader);
    TDBXProperties props = test::ConnectionProperties(*driver, srv.Port());
    props.SetValue("Password", "wrong");
    try {
      connection.Open(props);
      ADD_FAILURE() << "a wrong password connected";
    } catch (const EDBXError& e) {
      EXPECT_NE(std::string(e.what()).find("Login failed"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(connection.Connected());
    EXPECT_THROW(connection.ExecuteQuery("SELECT 1"), EDBXError);
  }
  TDBXDynalinkConnection connection(*loader);
  connection.Open(test::ConnectionProperties(*driver, srv.Port()));
  try {
    connection.ExecuteQuery("SELECT * FROM no_such_table");
    ADD_FAILURE() << "a missing table was read";
  } catch (const EDBXError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
  }
  // A statement that fails after the server described its result set (an
  // overflow in its first row) fails the query and the update, the first
  // statement of the batch or a later one.
  for (const char* sql : {"SELECT CAST(2147483647 AS int) + 1 AS ovf",
                          "SELECT 1 AS a; SELECT CAST(2147483647 AS int) + 1 AS ovf; SELECT 3 AS c"}) {
    SCOPED_TRACE(sql);
    for (bool update : {false, true}) {
      try {
        if (update)
          connection.ExecuteUpdate(sql);
        else
          connection.ExecuteQuery(sql);
        ADD_FAILURE() << "no failure";
      } catch (const EDBXError& e) {
        EXPECT_NE(std::string(e.what()).find("Arithmetic overflow"), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_THROW(connection.ExecuteUpdate("CREATE TABLE"), EDBXError);
  auto rows = connection.ExecuteQuery("SELECT CONVERT(DECIMAL(10,3), -12.5), CONVERT(BIGINT, 5000000000), 0x0A1B");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->GetValue(0), TDBXValue("-12.500"));
  EXPECT_EQ(rows->GetValue(1), TDBXValue("5000000000"));
  EXPECT_EQ(rows->GetValue(2), TDBXValue("0x0A1B"));
  EXPECT_EQ(connection.ExecuteUpdate("CREATE TABLE t (i int); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"), 1);
  EXPECT_TRUE(connection.ExecuteQuery("CREATE TABLE u (i int)")->ColumnCount() == 0);
}

// ExecuteQuery gives the first result set of a batch, whatever comes before
// it, and fails when any statement of the batch failed (as python3-tds's
// cursor does); floating values read in their shortest exact form, equal
// to python3-tds's.
TEST_F(DirectDriverPeer, ExecuteQueryGivesTheFirstResultSetAndEveryFailure) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  ASSERT_TRUE(Ready());
  test::TLoggedTestServer& srv = Server;
  TDBXDynalinkConnection connection(*Loader);
  connection.Open(test::ConnectionProperties(*Driver, srv.Port()));
  connection.ExecuteUpdate("CREATE TABLE pm (a int PRIMARY KEY)");
  const struct {
    const char* Sql;
    const char* Rows;  // the first result set's first column, or "error"
  } cases[] = {
      {"INSERT INTO pm VALUES (1); SELECT a FROM pm", "1"},
      {"SELECT a FROM pm; INSERT INTO pm VALUES (1)", "error"},
      {"SELECT a FROM pm; SELECT 1/0", "error"},
      {"SELECT 1/0; SELECT a FROM pm", "error"},
      {"INSERT INTO pm VALUES (2); INSERT INTO pm VALUES (3)", ""},
      {"SELECT a FROM pm ORDER BY a; SELECT 9", "1,2,3"},
  };
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    std::string got;
    try {
      auto rows = connection.ExecuteQuery(c.Sql);
      while (rows->Next()) got += (got.empty() ? "" : ",") + *rows->GetValue(0);
    } catch (const EDBXError& e) {
      got = "error";
    }
    EXPECT_EQ(got, c.Rows);
  }
  // Values beside python3-tds's (its repr of each float).
  const std::string values =
      "SELECT CAST(0.1 AS float), CAST(1e300 AS float), CAST(-2.5e-8 AS float), CAST(1 AS float) / 3, "
      "CAST(123456789.125 AS float), CAST(5e-324 AS float)";
  auto rows = connection.ExecuteQuery(values);
  ASSERT_TRUE(rows->Next());
  std::string ours;
  for (int i = 0; i < 6; ++i) ours += *rows->GetValue(i) + "|";
  EXPECT_EQ(ours, PytdsRow(srv.Port(), values, "repr(v)"));
  // A real: the shortest text of its single-precision value.
  rows = connection.ExecuteQuery("SELECT CAST(0.1 AS real), CAST(16777217 AS real)");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->GetValue(0), TDBXValue("0.1"));
  EXPECT_EQ(rows->GetValue(1), TDBXValue("16777216"));
}

// Exact numbers read with their column's scale: money and smallmoney with
// their four decimals, as decimal(19,4) reads; python3-tds reads the same
// numbers (it drops a decimal's zeros at the end, so it judges the numbers
// and the decimal(19,4) column the scale). A column of a type ExecuteQuery
// does not read raises, naming the type.
TEST_F(DirectDriverPeer, ExactNumbersReadWithTheirScaleAndOtherTypesAreNamed) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  ASSERT_TRUE(Ready());
  TDBXDynalinkConnection connection(*Loader);
  connection.Open(test::ConnectionProperties(*Driver, Server.Port()));
  const std::string sql =
      "SELECT CAST(12.5 AS money), CAST(-0.5 AS smallmoney), CAST(0 AS money), CAST(12.5 AS decimal(19,4)), "
      "CAST(-922337203685477.5808 AS money), CAST(214748.3647 AS smallmoney), CAST(7 AS decimal(5,0)), "
      "CAST(1.25 AS numeric(38,10))";
  auto rows = connection.ExecuteQuery(sql);
  ASSERT_TRUE(rows->Next());
  std::string ours;
  for (int i = 0; i < 8; ++i) ours += *rows->GetValue(i) + "|";
  EXPECT_EQ(ours, "12.5000|-0.5000|0.0000|12.5000|-922337203685477.5808|214748.3647|7|1.2500000000|");
  std::string numbers;  // ours without the zeros at the end of a fraction
  for (size_t start = 0, bar; (bar = ours.find('|', start)) != std::string::npos; start = bar + 1) {
    std::string v = ours.substr(start, bar - start);
    if (v.find('.') != std::string::npos) {
      v.erase(v.find_last_not_of('0') + 1);
      if (v.back() == '.') v.pop_back();
    }
    numbers += v + "|";
  }
  EXPECT_EQ(numbers, PytdsRow(Server.Port(), sql, "str(v)"));
  const struct {
    const char* Sql;
    const char* Message;
  } refused[] = {
      {"SELECT 1, CAST('2024-01-01' AS date)", "Column 2 is of type date (2), which the stand-in does not read"},
      {"SELECT CAST('12:00' AS time)", "Column 1 is of type time (10), which the stand-in does not read"},
      {"SELECT CAST('2024-01-01' AS datetime2)", "Column 1 is of type timestamp (24), which the stand-in does not read"},
      {"SELECT CAST('2024-01-01 +01:00' AS datetimeoffset)",
       "Column 1 is of type timestamp with offset (36), which the stand-in does not read"},
      {"SELECT CAST(1 AS sql_variant)", "Column 1 is of type variant (35), which the stand-in does not read"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Sql);
    try {
      connection.ExecuteQuery(c.Sql);
      ADD_FAILURE() << "read";
    } catch (const EDBXError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

// A uniqueidentifier reads as python3-tds reads it (its text, no braces, in
// the server's capitals); text that only looks like one keeps its braces.
TEST_F(DirectDriverPeer, AGuidReadsWithoutBraces) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  ASSERT_TRUE(Ready());
  TDBXDynalinkConnection connection(*Loader);
  connection.Open(test::ConnectionProperties(*Driver, Server.Port()));
  const std::string sql =
      "SELECT CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier), "
      "CAST('{00000000-0000-0000-0000-000000000000}' AS uniqueidentifier)";
  auto rows = connection.ExecuteQuery(sql);
  ASSERT_TRUE(rows->Next());
  const std::string ours = *rows->GetValue(0) + "|" + *rows->GetValue(1) + "|";
  EXPECT_EQ(ours, "6F9619FF-8B86-D011-B42D-00C04FC964FF|00000000-0000-0000-0000-000000000000|");
  EXPECT_EQ(ours, PytdsRow(Server.Port(), sql, "str(v).upper()"));
  rows = connection.ExecuteQuery(
      "SELECT CAST(NULL AS uniqueidentifier), CAST('{6F9619FF-8B86-D011-B42D-00C04FC964FF}' AS char(38))");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->GetValue(0), TDBXValue());
  EXPECT_EQ(rows->GetValue(1), TDBXValue("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
}

// ExecuteUpdate gives the count of the statement that counted, whatever
// statements without a count (PRINT, SET, DECLARE, a result set) follow
// it, as python3-tds's cursor gives it.
TEST_F(DirectDriverPeer, ExecuteUpdateKeepsTheCountPastStatementsWithoutOne) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  ASSERT_TRUE(Ready());
  TDBXDynalinkConnection connection(*Loader);
  connection.Open(test::ConnectionProperties(*Driver, Server.Port()));
  connection.ExecuteUpdate("CREATE TABLE eu (i int); INSERT INTO eu VALUES (1), (2), (3), (4), (5)");
  const std::vector<std::string> batches = {
      "UPDATE eu SET i = i",
      "UPDATE eu SET i = i; PRINT 'done'",
      "UPDATE eu SET i = i; SET NOCOUNT OFF",
      "UPDATE eu SET i = i WHERE i < 3; DECLARE @x int",
      "UPDATE eu SET i = i WHERE i < 4; SELECT 1 AS a",
      "UPDATE eu SET i = i WHERE i < 4; RAISERROR('note', 10, 1)",
      "PRINT 'nothing counted'",
  };
  std::string ours, input;
  for (const std::string& sql : batches) {
    ours += std::to_string(connection.ExecuteUpdate(sql)) + "|";
    input += sql + "\n";
  }
  int status = -1;
  const std::string theirs = test::RunPythonScript(R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
for sql in lines[1:]:
    if sql:
        cur.execute(sql)
        sys.stdout.write(str(cur.rowcount) + '|')
)PY",
                                                   std::to_string(Server.Port()) + "\n" + input, &status);
  EXPECT_EQ(status, 0) << theirs;
  EXPECT_EQ(ours, theirs);
}

// A fatal error after a result set (ExecuteQuery) or after an INSERT's
// count (ExecuteUpdate) is met while the results are stepped over: with
// Reconnect on, the error raised there says that the connection logged in
// again. The server then answers as to a new session (the #temp table made
// before is unknown, a failure that carries no such line); python3-tds
// reads the rows the counted INSERT left.
TEST_F(DirectDriverPeer, ANewLoginAfterAResultIsInTheRaisedError) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  ASSERT_TRUE(Ready());
  const std::string notice = "The connection logged in again as a new session";
  // (in master, where python3-tds looks for the table)
  TDBXProperties props = test::ConnectionProperties(*Driver, Server.Port(), "master");
  props.SetValue("Reconnect", "True");
  TDBXDynalinkConnection connection(*Loader);
  connection.Open(props);
  connection.ExecuteUpdate("CREATE TABLE relog (v int)");
  const struct {
    const char* Name;
    bool Query;  // ExecuteQuery, else ExecuteUpdate
    const char* Sql;
  } cases[] = {
      {"after_result", true, "SELECT 1 AS a; RAISERROR('fatal', 20, 1) WITH LOG"},
      {"after_count", false, "INSERT INTO relog VALUES (1); RAISERROR('fatal', 20, 1) WITH LOG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t logins = Server.Events("login7").size();
    connection.ExecuteUpdate("CREATE TABLE #gone (v int)");
    try {
      if (c.Query)
        connection.ExecuteQuery(c.Sql);
      else
        connection.ExecuteUpdate(c.Sql);
      ADD_FAILURE() << "no error";
    } catch (const EDBXError& e) {
      EXPECT_NE(std::string(e.what()).find("fatal"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(notice), std::string::npos) << e.what();
    }
    EXPECT_EQ(Server.Events("login7").size() - logins, 1u);
    try {
      connection.ExecuteQuery("SELECT COUNT(*) FROM #gone");
      ADD_FAILURE() << "the old session's #temp table was read";
    } catch (const EDBXError& e) {
      EXPECT_NE(std::string(e.what()).find("#gone"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(notice), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(test::PeerTableValues(Server.Port(), {"relog"}), "relog:1");
}

// Text reads whole, NUL characters and what follows them included, in every
// text type: the values equal python3-tds's.
TEST_F(DirectDriverPeer, TextWithNulsReadsWhole) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  ASSERT_TRUE(Ready());
  TDBXDynalinkConnection connection(*Loader);
  connection.Open(test::ConnectionProperties(*Driver, Server.Port()));
  std::string sql = "SELECT ";
  for (const char* value : {"N'a' + CHAR(0) + N'b'", "CHAR(0) + N'\u00e9' + CHAR(0)"})
    for (const char* type : {"varchar(10)", "nvarchar(10)", "char(6)", "nchar(6)", "varchar(40)", "nvarchar(40)",
                             "varchar(max)"})
      sql += std::string(sql.size() > 7 ? ", " : "") + "CAST(" + value + " AS " + type + ")";
  auto rows = connection.ExecuteQuery(sql);
  ASSERT_TRUE(rows->Next());
  std::string ours;
  static const char* const hex = "0123456789abcdef";
  for (int i = 0; i < 14; ++i) {
    const TDBXValue value = rows->GetValue(i);
    for (const char ch : value.value_or("null")) (ours += hex[uint8_t(ch) >> 4]) += hex[uint8_t(ch) & 15];
    ours += '|';
  }
  EXPECT_EQ(ours, PytdsRow(Server.Port(), sql, "v.encode('utf-8').hex()"));
}

// The framework's IsolationLevel property reaches the server as the driver's
// TransIsolation; a level the driver does not take fails the connect as it
// does under TransIsolation.
TEST_F(DirectDriverPeer, TheIsolationLevelPropertyReachesTheServerOrIsRefused) {
  JVO_REQUIRE_PYTHON();
  ASSERT_TRUE(Ready());
  test::TLoggedTestServer& srv = Server;
  auto& driver = Driver;
  auto& loader = Loader;
  const struct {
    const char* Level;
    const char* Sent;  // in the login's set-up batch; null: the connect fails
  } cases[] = {
      {"ReadCommitted", ""},
      {"DirtyRead", "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"},
      {"RepeatableRead", "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"},
      {"Snapshot", "SET TRANSACTION ISOLATION LEVEL SNAPSHOT"},
      {"Serializable", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Level);
    const size_t before = srv.BatchTexts().size();
    TDBXDynalinkConnection connection(*loader);
    TDBXProperties props = test::ConnectionProperties(*driver, srv.Port());
    props.SetValue("IsolationLevel", c.Level);
    if (c.Sent == nullptr) {
      try {
        connection.Open(props);
        ADD_FAILURE() << "connected";
      } catch (const EDBXError& e) {
        EXPECT_NE(std::string(e.what()).find("is not a valid value of option TransIsolation"), std::string::npos)
            << e.what();
      }
      continue;
    }
    connection.Open(props);
    const std::vector<std::string> batches = srv.BatchTexts();
    ASSERT_GT(batches.size(), before);
    const std::string setup = batches[before];
    EXPECT_EQ(setup.find("ISOLATION LEVEL") != std::string::npos, *c.Sent != 0) << setup;
    if (*c.Sent != 0) {
      EXPECT_NE(setup.find(c.Sent), std::string::npos) << setup;
    }
    connection.Close();
  }
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

// The Direct driver's default HostName is empty: with a Database of
// "/testdb" the connection goes to localhost, and an encrypted one holds
// the server's certificate to "localhost". A certificate openssl made for
// another name (openssl x509 -checkhost agrees that it does not match
// localhost), trusted through SSL_CERT_FILE, is refused for its name; one
// for localhost is taken.
TEST(LivePackageServerName, TheDefaultEmptyHostNameIsCheckedAsLocalhost) {
  JVO_REQUIRE_PYTHON();
  test::PinDriverLibraryForSanitizers();
  DbxNorvexSQLServerPackageStartup();
  struct TShutdown {
    ~TShutdown() { DbxNorvexSQLServerPackageShutdown(); }
  } shutdown;
  auto driver = TDBXDriverRegistry::CreateDriver("NorvexSQLServerDirect", TDBXDriverDef());
  ASSERT_NE(driver, nullptr);
  auto loader = driver->Load();
  ASSERT_NE(loader, nullptr);
  ASSERT_EQ(driver->GetDriverProperties().GetValue("HostName"), "");
  test::TScratchDir dir("names");
  const std::string key = test::SharedKey("rsa2048");
  const std::string other = dir.Path("other.crt");
  ASSERT_EQ(test::RunShell("openssl req -x509 -new -key " + key + " -out " + other +
                           " -days 30 -subj /CN=db.other.test -addext subjectAltName=DNS:db.other.test >/dev/null 2>&1"),
            0);
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string savedValue = saved != nullptr ? saved : "";
  for (const auto& [cert, matches] : {std::pair{other, false}, std::pair{test::SharedSelfSignedCert("rsa2048"), true}}) {
    SCOPED_TRACE(matches ? "certificate for localhost" : "certificate for db.other.test");
    const std::string checked = test::RunCommand("openssl x509 -in '" + cert + "' -noout -checkhost localhost");
    ASSERT_EQ(checked.find("does match certificate") != std::string::npos, matches) << checked;
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    test::TLoggedTestServer srv({"--encryption", "required", "--cert", cert, "--key", key});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    TDBXProperties props = test::ConnectionProperties(*driver, srv.Port(), "/testdb");
    props.SetValue("HostName", driver->GetDriverProperties().GetValue("HostName"));
    props.SetValue("Custom String", "Encrypt=True");
    TDBXDynalinkConnection connection(*loader);
    try {
      connection.Open(props);
      EXPECT_TRUE(matches) << "a certificate for another name was taken";
      EXPECT_EQ(connection.ExecuteQuery("SELECT DB_NAME()")->Next(), true);
    } catch (const EDBXError& e) {
      EXPECT_FALSE(matches) << e.what();
      EXPECT_NE(std::string(e.what()).find("does not match the server name \"localhost\""), std::string::npos)
          << e.what();
    }
  }
  if (saved != nullptr)
    setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace jvo
