// The package's live tests: the connection properties of a driver made from
// its defaults, pointed at the loopback test server.
#pragma once

#include <dlfcn.h>

#include <string>

#include "dbx_framework.h"
#include "support/testserver_process.h"

namespace jvo::test {

// PinDriverLibraryForSanitizers: under AddressSanitizer, dlopen is
// intercepted and searches as if called from the sanitizer's runtime, which
// has no run path: the test program loads the library by its full path first
// (its SONAME then answers the bare name) and keeps it for the process, as
// the sanitizers also need for its process-wide state. Plain builds find it
// through the program's run path, as a host finds an installed library.
inline void PinDriverLibraryForSanitizers() {
#if defined(__SANITIZE_ADDRESS__)
  static void* pinned = dlopen(JVO_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  (void)pinned;
#endif
}

// ConnectionProperties: the driver's properties with the server, database
// and account of the test server filled in, as the framework merges a
// connection's properties over its driver's.
inline TDBXProperties ConnectionProperties(const TDBXDynalinkDriverNative& driver, int port,
                                           const std::string& database = "testdb") {
  TDBXProperties p;
  for (const auto& [n, v] : driver.GetDriverProperties().GetProperties()) p.SetValue(n, v);
  p.SetValue("HostName", "127.0.0.1");
  p.SetValue("Server Port", std::to_string(port));
  p.SetValue("Database", database);
  p.SetValue("User_Name", "sa");
  p.SetValue("Password", "Loopback#1");
  // The OLE DB and Compact variants name Windows client libraries in
  // "VendorLib", which choose their providers at connect; on this platform
  // the driver has only its own protocol client, which a connection of those
  // variants chooses with Provider=ZUD and no client library.
  if (driver.GetDriverProperties().GetValue("GetDriverFunc") != "getSQLDriverSQLServerDirect") {
    p.SetValue("VendorLib", "");
    p.SetValue("Custom String", "Provider=ZUD");
  }
  return p;
}

}  // namespace jvo::test
