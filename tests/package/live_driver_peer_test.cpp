// The package against the real driver library and the loopback test server:
// each of the three drivers, made from its default properties, loads
// libdbexpjvo40.so with dlopen through the stand-in's dynalink loader, gets
// its driver from the entry function the properties name and connects
// through the driver's exports; the metadata reader reads the server's
// catalog through that connection.
#include <gtest/gtest.h>

#include "dbx_norvex_sql_server.h"
#include "package/live_fixture.h"
#include "support/peers.h"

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

// Failures come back as errors carrying the driver's message, and the
// connection stays usable after a failed statement.
TEST(LiveDriverPeer, FailuresAreErrorsWithTheDriversMessage) {
  JVO_REQUIRE_PYTHON();
  test::TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0);
  test::PinDriverLibraryForSanitizers();
  DbxNorvexSQLServerPackageStartup();
  auto driver = TDBXDriverRegistry::CreateDriver("NorvexSQLServerDirect", TDBXDriverDef());
  ASSERT_NE(driver, nullptr);
  auto loader = driver->Load();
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
  EXPECT_THROW(connection.ExecuteUpdate("CREATE TABLE"), EDBXError);
  auto rows = connection.ExecuteQuery("SELECT CONVERT(DECIMAL(10,3), -12.5), CONVERT(BIGINT, 5000000000), 0x0A1B");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->GetValue(0), TDBXValue("-12.500"));
  EXPECT_EQ(rows->GetValue(1), TDBXValue("5000000000"));
  EXPECT_EQ(rows->GetValue(2), TDBXValue("0x0A1B"));
  EXPECT_EQ(connection.ExecuteUpdate("CREATE TABLE t (i int); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"), 1);
  EXPECT_TRUE(connection.ExecuteQuery("CREATE TABLE u (i int)")->ColumnCount() == 0);
  DbxNorvexSQLServerPackageShutdown();
}

}  // namespace
}  // namespace jvo
