// The entry functions, the loader and the driver: a host finds one of the
// three entry functions through DBXLoader_GetDriver, which gives the shared
// driver of that variant; the driver creates connections.
#include "dbx/sqlserver_driver.h"
#include "exports/call_lock.h"
#include "exports/handles.h"
#include "foundation/cr_functions.h"

using namespace jvo;
using namespace jvo::exports;

namespace jvo::exports {

String Lookup(int32_t count, const char16_t* const* names, const char16_t* const* values, const char16_t* wanted) {
  if (names == nullptr || values == nullptr) return String();
  for (int32_t i = 0; i < count; ++i)
    if (names[i] != nullptr && SameText(names[i], wanted)) return values[i] != nullptr ? String(values[i]) : String();
  return String();
}

}  // namespace jvo::exports

namespace {

uint16_t GetDriverOfVariant(TDriverVariant variant, const char16_t* vendorLib, DBXDriver* driver) noexcept;

// FindOwnEntry: the entry function Name among this library's own exports
// (never another module's symbol of the same name): the library's own
// code behind each, from a table of its own rather than through the
// dynamic loader (a dlopen on every GetDriver takes the loader's lock,
// which a child forked meanwhile could find held).
DBXEntryFunction FindOwnEntry(const String& name) {
  static constexpr struct {
    const char16_t* Name;
    DBXEntryFunction Entry;
  } entries[] = {
      {u"getSQLDriverSQLServer",
       [](const char16_t* vendorLib, const char16_t*, DBXDriver* driver) -> uint16_t {
         return GetDriverOfVariant(dvSQLServer, vendorLib, driver);
       }},
      {u"getSQLDriverSQLServerDirect",
       [](const char16_t*, const char16_t*, DBXDriver* driver) -> uint16_t {
         return GetDriverOfVariant(dvDirect, nullptr, driver);
       }},
      {u"getSQLDriverSQLServerCompact",
       [](const char16_t* vendorLib, const char16_t*, DBXDriver* driver) -> uint16_t {
         return GetDriverOfVariant(dvCompact, vendorLib, driver);
       }},
  };
  for (const auto& e : entries)
    if (name == e.Name) return e.Entry;
  return nullptr;
}

// TraceCallbackAdapter: trace text to the framework's callback. Never
// from a destructor (TInDestructor): a pthread_exit of the callback there
// would meet a frame that no forced unwind may leave.
void TraceCallbackAdapter(void* callback, const String& text, int32_t category, void* callbackInfo) {
  if (callback == nullptr || TInDestructor::Active()) return;
  reinterpret_cast<DBXTraceCallback>(callback)(callbackInfo, static_cast<int64_t>(category), text.c_str());
}

uint16_t GetDriverOfVariant(TDriverVariant variant, const char16_t* vendorLib, DBXDriver* driver) noexcept {
  if (driver == nullptr) return DBXERR_FAILURE;
  *driver = nullptr;
  // A fork handler of the host's on the forking thread, or a call after the
  // library's static destructors began (call_lock.h).
  if (CallMark() == 0) [[unlikely]]
    if (const uint32_t epoch = CallEpoch(); epoch == kForkingEpoch || epoch == kEndedEpoch)
      return epoch == kEndedEpoch ? DBXERR_INVALIDHANDLE : DBXERR_FAILURE;
  return static_cast<uint16_t>(Guard(nullptr, [&]() -> DBXStatus {
    // Two threads asking at once get the one handle.
    TCriticalSectionLock lock(DriverLock());
    TCRSQLDriver* shared = GetSharedDriver(variant, vendorLib);
    ShareDriverGate(shared);
    *driver = HandleOf(shared);
    return DBXERR_NONE;
  }));
}

}  // namespace

extern "C" {

uint16_t getSQLDriverSQLServer(const char16_t* vendorLib, const char16_t*, DBXDriver* driver) {
  return GetDriverOfVariant(dvSQLServer, vendorLib, driver);
}

uint16_t getSQLDriverSQLServerDirect(const char16_t*, const char16_t*, DBXDriver* driver) {
  return GetDriverOfVariant(dvDirect, nullptr, driver);
}

uint16_t getSQLDriverSQLServerCompact(const char16_t* vendorLib, const char16_t*, DBXDriver* driver) {
  return GetDriverOfVariant(dvCompact, vendorLib, driver);
}

// ---- loader and driver ----

DBXStatus DBXLoader_GetDriver(int32_t count, const char16_t* const* names, const char16_t* const* values,
                              DBXTextBuilder, DBXDriver* driver) {
  if (CallMark() == 0) [[unlikely]]
    if (const uint32_t epoch = CallEpoch(); epoch == kForkingEpoch || epoch == kEndedEpoch)
      return epoch == kEndedEpoch ? DBXERR_INVALIDHANDLE : DBXERR_FAILURE;
  return Guard(nullptr, [&]() -> DBXStatus {
    if (driver == nullptr || (count > 0 && (names == nullptr || values == nullptr))) return DBXERR_FAILURE;
    const String entryName = Lookup(count, names, values, u"GetDriverFunc");
    const String vendorLib = Lookup(count, names, values, u"VendorLib");
    const String libraryName = Lookup(count, names, values, u"LibraryName");
    if (entryName.empty()) return DBXERR_NOTSUPPORTED;
    const DBXEntryFunction entry = FindOwnEntry(entryName);
    if (entry == nullptr) return DBXERR_NOTSUPPORTED;
    // The entry and the new reference under one lock, so that a concurrent
    // last close cannot free the driver in between (the driver's call lock
    // is that lock).
    TCriticalSectionLock lock(DriverLock());
    DBXDriver found = nullptr;
    entry(vendorLib.c_str(), libraryName.c_str(), &found);
    if (found == nullptr) return DBXERR_FAILURE;
    const TCallLock serial(found);
    auto* object = static_cast<TCRSQLDriver*>(serial.Object());
    if (object == nullptr) return DBXERR_FAILURE;
    {
      ++object->FRefs;
      int32_t version = 0;
      try {
        version = FrameworkVersionOf(Lookup(count, names, values, u"DriverPackageLoader"));
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        version = 0;
      }
      object->FIdeVer = version;
    }
    *driver = found;
    return DBXERR_NONE;
  });
}

DBXStatus DBXDriver_CreateConnection(DBXDriver driver, DBXConnection* connection) {
  const TCallLock serial(driver);
  TCRSQLObject* object = serial.Object();
  if (object == nullptr) return serial.Missing();
  if (object->FObjectType != otDriver) return DBXERR_INVALIDHANDLE;
  return Guard(object, [&]() -> DBXStatus {
    if (connection == nullptr) return DBXERR_FAILURE;
    *connection = nullptr;
    PlaceLibraryEndFirst();
    // The call holds the driver lock, under which the loader sets the
    // shared driver's framework version (another thread may load the
    // driver meanwhile): the connection is made with the version of the
    // moment.
    TCRSQLConnection* created = static_cast<TCRSQLDriver*>(object)->getSQLConnection();
    if (created == nullptr) return DBXERR_NOTSUPPORTED;
    created->FDBXCallbackFunc = &TraceCallbackAdapter;
    try {
      created->FCallGate = NewConnectionCalls();
    } catch (...) {
      delete created;
      throw;
    }
    *connection = HandleOf(created);
    return DBXERR_NONE;
  });
}

DBXStatus DBXDriver_GetVersion(DBXDriver driver, DBXTextBuilder, int32_t) {
  const TCallLock serial(driver);
  const TCRSQLObject* object = serial.Object();
  if (object == nullptr) return serial.Missing();
  return object->FObjectType == otDriver ? DBXERR_NONE : DBXERR_INVALIDHANDLE;
}

}  // extern "C"
