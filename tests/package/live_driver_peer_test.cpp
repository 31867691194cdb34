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

}  // namespace
}  // namespace jvo
