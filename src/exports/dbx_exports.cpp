// The exported functions of the loader, the driver, the connection and the
// base family, and the three entry functions.
//
// Every body runs inside Guard: no exception leaves the library. A failure
// becomes the status of the handle it belongs to (a connection decides
// between 0xFFFF and its own codes, 12 for a failed login) and its message
// stays on that handle for DBXBase_GetErrorMessage.
#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "dbexpjvo40.h"
#include "dbx/dbx_object.h"
#include "dbx/dbx_options.h"
#include "dbx/sqlserver_driver.h"
#include "foundation/cr_functions.h"
#include "rtl/format.h"

using namespace jvo;

namespace {

// TCRSQLTransaction: the transaction handle; it points to its descriptor,
// which hosts may read (the header says so).
struct TCRSQLTransaction {
  TTransactionDesc TransactionDesc;
  TCRSQLConnection* Connection;
};
static_assert(offsetof(TCRSQLTransaction, TransactionDesc) == 0, "a transaction handle points to its descriptor");

// The process-wide transaction counter (under DriverLock()).
uint32_t gTransactionCounter = 1;

TCRSQLObject* ObjectOf(DBXHandle handle) { return reinterpret_cast<TCRSQLObject*>(handle); }
DBXHandle HandleOf(TCRSQLObject* object) { return reinterpret_cast<DBXHandle>(object); }

TCRSQLConnection* ConnectionOf(DBXHandle handle) {
  TCRSQLObject* o = ObjectOf(handle);
  return o != nullptr && o->FObjectType == otConnection ? static_cast<TCRSQLConnection*>(o) : nullptr;
}

// Fail: the status of a failure that reached the export, its message kept
// on Holder (when there is one).
DBXStatus Fail(TCRSQLObject* holder, const Exception& e) noexcept {
  try {
    if (holder == nullptr) return DBXERR_FAILURE;
    if (holder->FObjectType == otConnection) return static_cast<TCRSQLConnection*>(holder)->HandleException(e);
    holder->SetErrorText(e.Message());
    if (const auto* own = dynamic_cast<const EDBXError*>(&e)) return own->Status;
  } catch (...) {
  }
  return DBXERR_FAILURE;
}

template <class F>
DBXStatus Guard(TCRSQLObject* holder, F&& body) noexcept {
  try {
    return body();
  } catch (const Exception& e) {
    return Fail(holder, e);
  } catch (const std::bad_alloc&) {
    return Fail(holder, Exception(u"Out of memory"));
  } catch (const std::exception& e) {
    return Fail(holder, Exception(e.what()));
  } catch (...) {
    return Fail(holder, Exception(u"Unknown failure"));
  }
}

// Lookup: the value of the first property named Wanted (ASCII case
// ignored); empty when absent.
String Lookup(int32_t count, const char16_t* const* names, const char16_t* const* values, const char16_t* wanted) {
  if (names == nullptr || values == nullptr) return String();
  for (int32_t i = 0; i < count; ++i)
    if (names[i] != nullptr && SameText(names[i], wanted)) return values[i] != nullptr ? String(values[i]) : String();
  return String();
}

// FindOwnEntry: the entry function Name among this library's own exports
// (never another module's symbol of the same name).
DBXEntryFunction FindOwnEntry(const String& name) {
  static const char16_t* const entries[] = {u"getSQLDriverSQLServer", u"getSQLDriverSQLServerDirect",
                                            u"getSQLDriverSQLServerCompact"};
  bool known = false;
  for (const char16_t* e : entries) known = known || name == e;
  if (!known) return nullptr;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&DBXLoader_GetDriver), &self) == 0 || self.dli_fname == nullptr) return nullptr;
  void* module = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) return nullptr;
  void* symbol = dlsym(module, StringToUtf8(name).c_str());
  Dl_info found{};
  const bool own = symbol != nullptr && dladdr(symbol, &found) != 0 && found.dli_fbase == self.dli_fbase;
  dlclose(module);
  return own ? reinterpret_cast<DBXEntryFunction>(symbol) : nullptr;
}

// TraceCallbackAdapter: trace text to the framework's callback.
void TraceCallbackAdapter(void* callback, const String& text, int32_t category, void* callbackInfo) {
  if (callback == nullptr) return;
  reinterpret_cast<DBXTraceCallback>(callback)(callbackInfo, static_cast<int64_t>(category), text.c_str());
}

uint16_t GetDriverOfVariant(TDriverVariant variant, const char16_t* vendorLib, DBXDriver* driver) noexcept {
  if (driver == nullptr) return DBXERR_FAILURE;
  *driver = nullptr;
  return static_cast<uint16_t>(Guard(nullptr, [&]() -> DBXStatus {
    *driver = HandleOf(GetSharedDriver(variant, vendorLib));
    return DBXERR_NONE;
  }));
}

template <uint16_t (TCRSQLConnection::*End)(const TTransactionDesc*)>
DBXStatus EndTransaction(DBXConnection connection, DBXTransaction transaction) {
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr || transaction == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus {
    auto* t = reinterpret_cast<TCRSQLTransaction*>(transaction);
    const uint16_t status = (c->*End)(&t->TransactionDesc);
    if (status == DBXERR_NONE) delete t;
    return status;
  });
}


}  // namespace

// ---- entry functions ----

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
  return Guard(nullptr, [&]() -> DBXStatus {
    if (driver == nullptr) return DBXERR_FAILURE;
    const String entryName = Lookup(count, names, values, u"GetDriverFunc");
    const String vendorLib = Lookup(count, names, values, u"VendorLib");
    const String libraryName = Lookup(count, names, values, u"LibraryName");
    if (entryName.empty()) return DBXERR_NOTSUPPORTED;
    const DBXEntryFunction entry = FindOwnEntry(entryName);
    if (entry == nullptr) return DBXERR_NOTSUPPORTED;
    // The entry and the new reference under one lock, so that a concurrent
    // last close cannot free the driver in between.
    TCriticalSectionLock lock(DriverLock());
    DBXDriver found = nullptr;
    entry(vendorLib.c_str(), libraryName.c_str(), &found);
    if (found == nullptr) return DBXERR_FAILURE;
    auto* object = static_cast<TCRSQLDriver*>(ObjectOf(found));
    {
      ++object->FRefs;
      int32_t version = 0;
      try {
        version = FrameworkVersionOf(Lookup(count, names, values, u"DriverPackageLoader"));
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
  TCRSQLObject* object = ObjectOf(driver);
  if (object == nullptr || object->FObjectType != otDriver) return DBXERR_INVALIDHANDLE;
  return Guard(object, [&]() -> DBXStatus {
    if (connection == nullptr) return DBXERR_FAILURE;
    *connection = nullptr;
    TCRSQLConnection* created = static_cast<TCRSQLDriver*>(object)->getSQLConnection();
    if (created == nullptr) return DBXERR_NOTSUPPORTED;
    created->FDBXCallbackFunc = &TraceCallbackAdapter;
    *connection = HandleOf(created);
    return DBXERR_NONE;
  });
}

DBXStatus DBXDriver_GetVersion(DBXDriver, DBXTextBuilder, int32_t) { return DBXERR_NONE; }

// ---- connection ----

DBXStatus DBXConnection_Connect(DBXConnection connection, int32_t count, const char16_t* const* names,
                                const char16_t* const* values) {
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus {
    if (names == nullptr || values == nullptr) count = 0;
    const String user = Lookup(count, names, values, u"User_Name");
    String password = Lookup(count, names, values, u"Password");
    const String database = Lookup(count, names, values, u"Database");
    // The options, each name once (the first occurrence wins). One that does
    // not apply fails the connect with its message.
    std::vector<String> seen;
    for (int32_t i = 0; i < count; ++i) {
      if (names[i] == nullptr) continue;
      const String name(names[i]);
      bool repeated = false;
      for (const String& s : seen) repeated = repeated || SameText(s, name);
      if (repeated) continue;
      seen.push_back(name);
      uint16_t status = DBXERR_NONE;
      String text = values[i] != nullptr ? String(values[i]) : String();
      TOptionValue value;
      try {
        int32_t code = 0;
        ParseDriverOption(name, text, code, value);
        if (code != 0) {
          const intptr_t word =
              value.IsText ? reinterpret_cast<intptr_t>(value.Text.c_str()) : static_cast<intptr_t>(value.Number);
          status = c->SetOption(code, word);
        }
      } catch (const Exception& e) {
        c->SetErrorText(e.Message());
        status = DBXERR_INVALIDPARAM;
      }
      WipeString(text);  // the copies of every value, the password's among them
      WipeString(value.Text);
      if (status != DBXERR_NONE) {
        WipeString(password);
        return status;
      }
    }
    const DBXStatus status = c->connect(database.c_str(), user.c_str(), password.c_str());
    WipeString(password);
    return status;
  });
}

DBXStatus DBXConnection_Disconnect(DBXConnection connection) {
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus { return c->disconnect(); });
}

DBXStatus DBXConnection_SetCallbackEvent(DBXConnection connection, void* callbackHandle, DBXTraceCallback callback) {
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus {
    c->SetOption(9, reinterpret_cast<intptr_t>(callback));
    c->SetOption(12, reinterpret_cast<intptr_t>(callbackHandle));
    return DBXERR_NONE;
  });
}

DBXStatus DBXConnection_GetMetaData(DBXConnection, DBXHandle*) { return DBXERR_NOTSUPPORTED; }

DBXStatus DBXConnection_BeginTransaction(DBXConnection connection, DBXTransaction* transaction,
                                         intptr_t isolationLevel) {
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus {
    if (transaction == nullptr) return DBXERR_FAILURE;
    auto* t = new TCRSQLTransaction{{}, c};
    {
      TCriticalSectionLock lock(DriverLock());
      t->TransactionDesc.TransactionID = gTransactionCounter++;
    }
    t->TransactionDesc.GlobalID = 0;
    if (isolationLevel >= xilREADCOMMITTED && isolationLevel <= xilSNAPSHOT) {
      t->TransactionDesc.IsolationLevel = static_cast<uint8_t>(isolationLevel);
      t->TransactionDesc.CustomIsolation = 0;
    } else {
      t->TransactionDesc.IsolationLevel = xilCUSTOM;
      t->TransactionDesc.CustomIsolation = 1;
    }
    *transaction = reinterpret_cast<DBXTransaction>(t);
    return c->beginTransaction(&t->TransactionDesc);
  });
}


DBXStatus DBXConnection_Commit(DBXConnection connection, DBXTransaction transaction) {
  return EndTransaction<&TCRSQLConnection::commit>(connection, transaction);
}

DBXStatus DBXConnection_Rollback(DBXConnection connection, DBXTransaction transaction) {
  return EndTransaction<&TCRSQLConnection::rollback>(connection, transaction);
}

DBXStatus DBXConnection_GetIsolation(DBXConnection, intptr_t*) { return DBXERR_NONE; }

DBXStatus DBXConnection_GetVendorProperty(DBXConnection connection, const char16_t* name, char16_t* value,
                                          int32_t maxLength) {
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  if (value == nullptr || maxLength <= 0) return DBXERR_NOTSUPPORTED;
  value[0] = 0;
  if (name == nullptr) return DBXERR_NOTSUPPORTED;
  return Guard(c, [&]() -> DBXStatus {
    const StringView n(name);
    if (n == u"SupportsParameterMetaData")
      return c->SupportsParameterMetaData() ? DBXERR_NONE : DBXERR_NOTSUPPORTED;
    static const struct {
      const char16_t* Name;
      int32_t Code;
    } table[] = {{u"ProductVersion", 8}, {u"Database", 11},    {u"UnicodeEncoding", 209}, {u"UseUnicode", 209},
                 {u"UseQuoteChar", 202}, {u"SchemaName", 28}, {u"ParamPrefix", 303},     {u"IsSQLAzureEdition", 310}};
    for (const auto& row : table) {
      if (n != row.Name) continue;
      uint16_t length = 0;
      const int64_t bytes = int64_t(maxLength) * 2;
      c->GetOption(row.Code, value, bytes > INT32_MAX ? INT32_MAX : int32_t(bytes), &length);
      return value[0] != 0 ? DBXERR_NONE : DBXERR_NOTSUPPORTED;
    }
    return DBXERR_NOTSUPPORTED;
  });
}

// ---- base ----

DBXStatus DBXBase_Close(DBXHandle handle) {
  TCRSQLObject* object = ObjectOf(handle);
  if (object == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(nullptr, [&]() -> DBXStatus {
    switch (object->FObjectType) {
      case otDriver: {
        auto* driver = static_cast<TCRSQLDriver*>(object);
        TCriticalSectionLock lock(DriverLock());  // the loader cannot hand it out meanwhile
        if (--driver->FRefs <= 0) delete driver;
        break;
      }
      case otConnection: {
        auto* c = static_cast<TCRSQLConnection*>(object);
        c->disconnect();  // its status is not the caller's concern here
        delete c;
        break;
      }
      default: delete object; break;
    }
    return DBXERR_NONE;
  });
}

DBXStatus DBXBase_GetErrorMessageLength(DBXHandle handle, DBXStatus, int64_t* length) {
  TCRSQLObject* object = ObjectOf(handle);
  if (object == nullptr) return DBXERR_INVALIDHANDLE;
  if (length != nullptr) *length = static_cast<int16_t>(object->GetErrorText().size());
  return DBXERR_NONE;
}

DBXStatus DBXBase_GetErrorMessage(DBXHandle handle, DBXStatus, char16_t* message) {
  TCRSQLObject* object = ObjectOf(handle);
  if (object == nullptr) return DBXERR_INVALIDHANDLE;
  if (message == nullptr) return DBXERR_NONE;
  const String& text = object->GetErrorText();
  std::memcpy(message, text.data(), text.size() * sizeof(char16_t));
  message[text.size()] = 0;
  return DBXERR_NONE;
}

}  // extern "C"
