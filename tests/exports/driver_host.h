// The test host's view of the driver: the library loaded with dlopen and
// every exported function of the public header looked up by name with the
// header's own type, so a call through the table is a call a host makes.
#pragma once

#include <dlfcn.h>

#include <string>

#include "dbexpjvo40.h"

#define DBX_HOST_FUNCTIONS(X)                                                                                  \
  X(getSQLDriverSQLServer)                                                                                     \
  X(getSQLDriverSQLServerDirect)                                                                               \
  X(getSQLDriverSQLServerCompact)                                                                              \
  X(DBXLoader_GetDriver)                                                                                       \
  X(DBXDriver_CreateConnection)                                                                                \
  X(DBXDriver_GetVersion)                                                                                      \
  X(DBXConnection_Connect)                                                                                     \
  X(DBXConnection_Disconnect)                                                                                  \
  X(DBXConnection_SetCallbackEvent)                                                                            \
  X(DBXConnection_GetMetaData)                                                                                 \
  X(DBXConnection_BeginTransaction)                                                                            \
  X(DBXConnection_Commit)                                                                                      \
  X(DBXConnection_Rollback)                                                                                    \
  X(DBXConnection_GetIsolation)                                                                                \
  X(DBXConnection_GetVendorProperty)                                                                           \
  X(DBXBase_Close)                                                                                             \
  X(DBXBase_GetErrorMessageLength)                                                                             \
  X(DBXBase_GetErrorMessage)

namespace jvo::test {

// TDriverHost: the loaded library and its functions (null when missing).
struct TDriverHost {
  void* Library = nullptr;
#define DBX_HOST_MEMBER(name) decltype(&::name) name = nullptr;
  DBX_HOST_FUNCTIONS(DBX_HOST_MEMBER)
#undef DBX_HOST_MEMBER

  TDriverHost() {
    Library = dlopen(JVO_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (Library == nullptr) return;
#define DBX_HOST_LOAD(name) name = reinterpret_cast<decltype(&::name)>(dlsym(Library, #name));
    DBX_HOST_FUNCTIONS(DBX_HOST_LOAD)
#undef DBX_HOST_LOAD
  }
  // The library stays loaded for the life of the process, as in a framework
  // host: its shared encodings live until exit by design and would be lost
  // (and reported as a leak) if it were unloaded.
  ~TDriverHost() = default;
  TDriverHost(const TDriverHost&) = delete;
  TDriverHost& operator=(const TDriverHost&) = delete;
};

// Host: the one host of the test program (the library stays loaded).
inline TDriverHost& Host() {
  static TDriverHost host;
  return host;
}

}  // namespace jvo::test
