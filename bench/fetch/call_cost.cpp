// call_cost: the fixed cost of one exported call, counted by callgrind
// (bench/fetch/run_call_cost.sh): a host of libdbexpjvo40.so (dlopen, no
// internal library) that reads one row of two int columns and then makes
// the same call N times: DBXRow_GetInt32 of the first column ("int32") or
// DBXReader_GetColumnCount ("count"). Two runs with different N give the
// instructions a call as the difference over the difference of calls.
//
// usage: call_cost PORT N int32|count
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbxhost/dbx_library.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: call_cost PORT N int32|count\n");
    return 2;
  }
  const std::string port = argv[1];
  const long n = std::atol(argv[2]);
  const std::string what = argv[3];
  dbxhost::TDbxLibrary lib;
  std::string error;
  if (!lib.Load(JVO_DRIVER_LIBRARY, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const char16_t* driverNames[] = {u"DriverPackageLoader", u"GetDriverFunc", u"LibraryName"};
  const char16_t* driverValues[] = {u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl", u"getSQLDriverSQLServer",
                                    u"libdbexpjvo40.so"};
  DBXDriver driver = nullptr;
  DBXConnection connection = nullptr;
  if (lib.DBXLoader_GetDriver(3, driverNames, driverValues, nullptr, &driver) != 0 ||
      lib.DBXDriver_CreateConnection(driver, &connection) != 0)
    return 1;
  const std::u16string portText(port.begin(), port.end());
  const char16_t* names[] = {u"HostName", u"Database", u"User_Name", u"Password", u"Server Port"};
  const char16_t* values[] = {u"127.0.0.1", u"master", u"sa", u"Loopback#1", portText.c_str()};
  DBXCommand command = nullptr;
  DBXReader reader = nullptr;
  if (lib.DBXConnection_Connect(connection, 5, names, values) != 0 ||
      lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 ||
      lib.DBXCommand_ExecuteImmediate(command, u"SELECT 7 AS a, 8 AS b", &reader) != 0 ||
      lib.DBXReader_Next(reader) != 0) {
    std::fprintf(stderr, "connect or query failed\n");
    return 1;
  }
  long sum = 0;
  int32_t value = 0, isNull = 0;
  if (what == "int32") {
    for (long i = 0; i < n; ++i) {
      lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(reader), 0, &value, &isNull);
      sum += value;
    }
  } else {
    for (long i = 0; i < n; ++i) {
      lib.DBXReader_GetColumnCount(reader, &value);
      sum += value;
    }
  }
  lib.DBXBase_Close(reader);
  lib.DBXBase_Close(command);
  lib.DBXBase_Close(connection);
  lib.DBXBase_Close(driver);
  std::printf("%ld\n", sum);
  return 0;
}
