// The test host's view of the driver: the library loaded with dlopen and
// every exported function of the public header looked up by name with the
// header's own type, so a call through the table is a call a host makes.
#pragma once

#include <dlfcn.h>

#include <string>

#include "dbexpjvo40.h"

#define DBX_HOST_FUNCTIONS(X)           \
  X(getSQLDriverSQLServer)              \
  X(getSQLDriverSQLServerDirect)        \
  X(getSQLDriverSQLServerCompact)       \
  X(DBXLoader_GetDriver)                \
  X(DBXDriver_CreateConnection)         \
  X(DBXDriver_GetVersion)               \
  X(DBXConnection_Connect)              \
  X(DBXConnection_Disconnect)           \
  X(DBXConnection_SetCallbackEvent)     \
  X(DBXConnection_GetMetaData)          \
  X(DBXConnection_BeginTransaction)     \
  X(DBXConnection_Commit)               \
  X(DBXConnection_Rollback)             \
  X(DBXConnection_GetIsolation)         \
  X(DBXConnection_GetVendorProperty)    \
  X(DBXConnection_CreateCommand)        \
  X(DBXCommand_CreateParameterRow)      \
  X(DBXCommand_Prepare)                 \
  X(DBXCommand_Execute)                 \
  X(DBXCommand_ExecuteImmediate)        \
  X(DBXCommand_GetNextReader)           \
  X(DBXCommand_GetRowsAffected)         \
  X(DBXCommand_SetMaxBlobSize)          \
  X(DBXCommand_SetRowSetSize)           \
  X(DBXCommand_GetParameterCount)       \
  X(DBXCommand_GetParameterType)        \
  X(DBXParameterRow_SetParameterType)   \
  X(DBXWritableRow_SetNull)             \
  X(DBXWritableRow_SetString)           \
  X(DBXWritableRow_SetWideString)       \
  X(DBXWritableRow_SetBoolean)          \
  X(DBXWritableRow_SetUInt8)            \
  X(DBXWritableRow_SetInt8)             \
  X(DBXWritableRow_SetInt16)            \
  X(DBXWritableRow_SetInt32)            \
  X(DBXWritableRow_SetInt64)            \
  X(DBXWritableRow_SetSingle)           \
  X(DBXWritableRow_SetDouble)           \
  X(DBXWritableRow_SetBcd)              \
  X(DBXWritableRow_SetTimeStamp)        \
  X(DBXWritableRow_SetTimeStampOffset)  \
  X(DBXWritableRow_SetTime)             \
  X(DBXWritableRow_SetDate)             \
  X(DBXWritableRow_SetBytes)            \
  X(DBXReader_GetColumnCount)           \
  X(DBXReader_GetColumnMetadata)        \
  X(DBXReader_Next)                     \
  X(DBXRow_GetString)                   \
  X(DBXRow_GetWideString)               \
  X(DBXRow_GetBoolean)                  \
  X(DBXRow_GetUInt8)                    \
  X(DBXRow_GetInt8)                     \
  X(DBXRow_GetInt16)                    \
  X(DBXRow_GetInt32)                    \
  X(DBXRow_GetInt64)                    \
  X(DBXRow_GetSingle)                   \
  X(DBXRow_GetDouble)                   \
  X(DBXRow_GetBcd)                      \
  X(DBXRow_GetTimeStamp)                \
  X(DBXRow_GetTimeStampOffset)          \
  X(DBXRow_GetTime)                     \
  X(DBXRow_GetDate)                     \
  X(DBXRow_GetBytes)                    \
  X(DBXRow_GetFixedBytes)               \
  X(DBXRow_GetByteLength)               \
  X(DBXRow_GetObjectTypeName)           \
  X(DBXBase_Close)                      \
  X(DBXBase_GetErrorMessageLength)      \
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
