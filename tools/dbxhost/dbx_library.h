// The host side of the driver library: libdbexpjvo40.so loaded with dlopen
// and every function of the public header looked up by name with the
// header's own type, as a framework host calls them. Shared by the
// command-line tool, the exports benchmark and the test host; header-only,
// so none of them links an internal library.
#pragma once

#include <dlfcn.h>

#include <string>

#include "dbexpjvo40.h"

// DBX_LIBRARY_FUNCTIONS(X): X(name) for each exported function.
#define DBX_LIBRARY_FUNCTIONS(X)          \
  X(getSQLDriverSQLServer)                \
  X(getSQLDriverSQLServerDirect)          \
  X(getSQLDriverSQLServerCompact)         \
  X(DBXLoader_GetDriver)                  \
  X(DBXDriver_CreateConnection)           \
  X(DBXDriver_GetVersion)                 \
  X(DBXConnection_Connect)                \
  X(DBXConnection_Disconnect)             \
  X(DBXConnection_SetCallbackEvent)       \
  X(DBXConnection_GetMetaData)            \
  X(DBXConnection_BeginTransaction)       \
  X(DBXConnection_Commit)                 \
  X(DBXConnection_Rollback)               \
  X(DBXConnection_GetIsolation)           \
  X(DBXConnection_GetVendorProperty)      \
  X(DBXConnection_CreateCommand)          \
  X(DBXCommand_CreateParameterRow)        \
  X(DBXCommand_Prepare)                   \
  X(DBXCommand_Execute)                   \
  X(DBXCommand_ExecuteImmediate)          \
  X(DBXCommand_GetNextReader)             \
  X(DBXCommand_GetRowsAffected)           \
  X(DBXCommand_SetMaxBlobSize)            \
  X(DBXCommand_SetRowSetSize)             \
  X(DBXCommand_GetParameterCount)         \
  X(DBXCommand_GetParameterType)          \
  X(DBXParameterRow_SetParameterType)     \
  X(DBXWritableRow_SetNull)               \
  X(DBXWritableRow_SetString)             \
  X(DBXWritableRow_SetWideString)         \
  X(DBXWritableRow_SetBoolean)            \
  X(DBXWritableRow_SetUInt8)              \
  X(DBXWritableRow_SetInt8)               \
  X(DBXWritableRow_SetInt16)              \
  X(DBXWritableRow_SetInt32)              \
  X(DBXWritableRow_SetInt64)              \
  X(DBXWritableRow_SetSingle)             \
  X(DBXWritableRow_SetDouble)             \
  X(DBXWritableRow_SetBcd)                \
  X(DBXWritableRow_SetTimeStamp)          \
  X(DBXWritableRow_SetTimeStampOffset)    \
  X(DBXWritableRow_SetTime)               \
  X(DBXWritableRow_SetDate)               \
  X(DBXWritableRow_SetBytes)              \
  X(DBXReader_GetColumnCount)             \
  X(DBXReader_GetColumnMetadata)          \
  X(DBXReader_Next)                       \
  X(DBXRow_GetString)                     \
  X(DBXRow_GetWideString)                 \
  X(DBXRow_GetBoolean)                    \
  X(DBXRow_GetUInt8)                      \
  X(DBXRow_GetInt8)                       \
  X(DBXRow_GetInt16)                      \
  X(DBXRow_GetInt32)                      \
  X(DBXRow_GetInt64)                      \
  X(DBXRow_GetSingle)                     \
  X(DBXRow_GetDouble)                     \
  X(DBXRow_GetBcd)                        \
  X(DBXRow_GetTimeStamp)                  \
  X(DBXRow_GetTimeStampOffset)            \
  X(DBXRow_GetTime)                       \
  X(DBXRow_GetDate)                       \
  X(DBXRow_GetBytes)                      \
  X(DBXRow_GetFixedBytes)                 \
  X(DBXRow_GetByteLength)                 \
  X(DBXRow_GetObjectTypeName)             \
  X(DBXBase_Close)                        \
  X(DBXBase_GetErrorMessageLength)        \
  X(DBXBase_GetErrorMessage)              \
  X(DBXBase_GetServerError)               \
  X(DBXBase_GetServerMessage)             \
  X(DBXBase_GetServerMessageServer)

namespace dbxhost {

// TDbxLibrary: the loaded library and its functions (null until Load finds
// them). The library stays loaded for the life of the process, as in a
// framework host.
struct TDbxLibrary {
  void* Handle = nullptr;
#define DBX_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
  DBX_LIBRARY_FUNCTIONS(DBX_LIBRARY_MEMBER)
#undef DBX_LIBRARY_MEMBER

  // Load: the library at Path and every function it exports (Binding:
  // RTLD_NOW, or RTLD_LAZY as many framework hosts load). False with
  // Error when the library cannot be loaded or lacks a function (the first
  // missing one is named; those found stay set).
  bool Load(const std::string& path, std::string& error, int binding = RTLD_NOW) {
    Handle = dlopen(path.c_str(), binding | RTLD_LOCAL);
    if (Handle == nullptr) {
      const char* e = dlerror();
      error = e != nullptr ? e : "cannot load " + path;
      return false;
    }
    error.clear();
#define DBX_LIBRARY_LOAD(name)                                                        \
  name = reinterpret_cast<decltype(&::name)>(dlsym(Handle, #name));                   \
  if (name == nullptr && error.empty()) error = path + " does not export " #name;
    DBX_LIBRARY_FUNCTIONS(DBX_LIBRARY_LOAD)
#undef DBX_LIBRARY_LOAD
    return error.empty();
  }

  // CreateSqlServerConnection: the SQL Server driver of the loaded library
  // (through the loader, as a framework host asks for it) and a new
  // connection of it, not yet connected. False when either call fails.
  bool CreateSqlServerConnection(DBXDriver& driver, DBXConnection& connection) const {
    const char16_t* names[] = {u"DriverPackageLoader", u"GetDriverFunc", u"LibraryName"};
    const char16_t* values[] = {u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl", u"getSQLDriverSQLServer",
                                u"libdbexpjvo40.so"};
    return DBXLoader_GetDriver(3, names, values, nullptr, &driver) == 0 &&
           DBXDriver_CreateConnection(driver, &connection) == 0;
  }
};

}  // namespace dbxhost
