// The connection's exports: connect with the host's options, disconnect,
// the trace callback, transactions and the vendor properties.
#include <algorithm>
#include <vector>

#include "dbx/custom_string.h"
#include "dbx/dbx_options.h"
#include "dbx/sqlserver_driver.h"
#include "exports/call_lock.h"
#include "exports/handles.h"
#include "foundation/cr_functions.h"

using namespace jvo;
using namespace jvo::exports;

namespace {

// The process-wide transaction counter (under DriverLock()).
uint32_t gTransactionCounter = 1;

// Commit and Rollback share this body and differ only in the member function given as End, which
// is fixed at compile time. The handle is a bare pointer from the host, so it is compared with the
// connection's own list first and dereferenced only once it is found there.
template <uint16_t (TCRSQLConnection::*End)(const TTransactionDesc*)>
DBXStatus EndTransaction(DBXConnection connection, DBXTransaction transaction) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = serial.Connection();
  if (c == nullptr) return serial.Missing();
  if (transaction == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus {
    auto* t = reinterpret_cast<TCRSQLTransaction*>(transaction);
    // Only a handle this connection gave out and still holds is ended.
    std::vector<TCRSQLTransaction*>* held = serial.Calls() != nullptr ? &serial.Calls()->Transactions : nullptr;
    // Without a list the iterator is a mere placeholder; the null test in the next condition comes
    // first, so it is never compared.
    const auto it = held != nullptr ? std::find(held->begin(), held->end(), t) : std::vector<TCRSQLTransaction*>::iterator();
    if (held == nullptr || it == held->end()) return DBXERR_INVALIDHANDLE;
    const uint16_t status = (c->*End)(&t->TransactionDesc);
    // A failed end keeps the handle for another try; closing the
    // connection frees it in any case.
    if (status == DBXERR_NONE) {
      // The record leaves the list before it is freed, so the list never holds a dangling pointer,
      // and a second commit or rollback with the same handle no longer finds it.
      held->erase(it);
      FreeTransactionRecord(t);
    }
    return status;
  });
}

}  // namespace

extern "C" {

// The order matters: the options are applied one by one with SetOption, and only when all of them
// are accepted is connect called. The first one that fails ends the call with its status; those
// applied before it are not taken back here.
DBXStatus DBXConnection_Connect(DBXConnection connection, int32_t count, const char16_t* const* names,
                                const char16_t* const* values) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = serial.Connection();
  if (c == nullptr) return serial.Missing();
  return Guard(c, [&]() -> DBXStatus {
    if (count > 0 && (names == nullptr || values == nullptr)) return DBXERR_FAILURE;
    // A negative count means no options, so null arrays are accepted with it and both loops are
    // skipped.
    if (count < 0) count = 0;
    const String user = Lookup(count, names, values, u"User_Name");
    const String database = Lookup(count, names, values, u"Database");
    // The password is read from the host's text when the connection takes
    // it: no plain copy of it is made here.
    const char16_t* password = nullptr;
    // The first Password entry wins here too. One with a null value becomes an empty text, which
    // ends the search, so a later Password is not used in its place; the pointer stays null only
    // when no entry has that name.
    for (int32_t i = 0; i < count && password == nullptr; ++i)
      if (names[i] != nullptr && SameText(names[i], u"Password")) password = values[i] != nullptr ? values[i] : u"";
    // The options, each name once (the first occurrence wins). One that does
    // not apply fails the connect with its message.
    std::vector<String> seen;
    for (int32_t i = 0; i < count; ++i) {
      if (names[i] == nullptr) continue;
      const String name(names[i]);
      bool repeated = false;
      // With the names A, B, A the third entry is skipped even if its value differs, and it is not
      // parsed either.
      for (const String& s : seen) repeated = repeated || SameText(s, name);
      if (repeated) continue;
      seen.push_back(name);
      if (SameText(name, u"Password")) continue;  // no option; taken by connect below
      uint16_t status = DBXERR_NONE;
      String text = values[i] != nullptr ? String(values[i]) : String();
      TOptionValue value;
      try {
        int32_t code = 0;
        // A code still 0 after parsing means the name is no driver option: it is passed over
        // without an error, apart from the keys refused below.
        ParseDriverOption(name, text, code, value);
        // A Custom String key that protects the link, given as a property
        // of its own, would be passed over like the framework's own
        // properties: the host would believe its link protected.
        if (code == 0 && IsLinkProtectionKey(Trim(name)))
          throw Exception(Format(u"%s is a key of the Custom String, not a connection property: give it as "
                                 u"Custom String=%s=%s",
                                 name, Trim(name), text));
        if (code != 0) {
          // SetOption takes one integer word for both kinds of value. For a text the word is a
          // pointer into value, which lives until the end of this pass and so outlasts the call.
          const intptr_t word =
              value.IsText ? reinterpret_cast<intptr_t>(value.Text.c_str()) : static_cast<intptr_t>(value.Number);
          status = c->SetOption(code, word);
        }
      } catch (const Exception& e) {
        // Handled here and not left to Guard, so that a bad option always gives
        // DBXERR_INVALIDPARAM with the parser's message on the connection.
        c->SetErrorText(e.Message());
        status = DBXERR_INVALIDPARAM;
      }
      if (status != DBXERR_NONE) return status;
    }
    return c->connect(database.c_str(), user.c_str(), password);
  });
}

DBXStatus DBXConnection_Disconnect(DBXConnection connection) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = serial.Connection();
  if (c == nullptr) return serial.Missing();
  return Guard(c, [&]() -> DBXStatus { return c->disconnect(); });
}

DBXStatus DBXConnection_SetCallbackEvent(DBXConnection connection, void* callbackHandle, DBXTraceCallback callback) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = serial.Connection();
  if (c == nullptr) return serial.Missing();
  return Guard(c, [&]() -> DBXStatus {
    c->SetOption(eConnCallBack, reinterpret_cast<intptr_t>(callback));
    c->SetOption(eConnCallBackInfo, reinterpret_cast<intptr_t>(callbackHandle));
    return DBXERR_NONE;
  });
}

// Metadata objects come from DBXConnection_CreateCommand with the type Dbx.MetaData; here the
// handle argument is left unwritten.
DBXStatus DBXConnection_GetMetaData(DBXConnection connection, DBXHandle*) {
  const TCallLock serial(connection);
  return serial.Connection() != nullptr ? DBXERR_NOTSUPPORTED : serial.Missing();
}

// The record is in the connection's list and its handle is handed out before beginTransaction
// runs. When that fails, the host still has a handle that EndTransaction recognises.
DBXStatus DBXConnection_BeginTransaction(DBXConnection connection, DBXTransaction* transaction,
                                         intptr_t isolationLevel) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = serial.Connection();
  if (c == nullptr) return serial.Missing();
  return Guard(c, [&]() -> DBXStatus {
    if (transaction == nullptr) return DBXERR_FAILURE;
    if (serial.Calls() == nullptr) return DBXERR_INVALIDHANDLE;
    TCRSQLTransaction* t = NewTransactionRecord(c);
    try {
      serial.Calls()->Transactions.push_back(t);
    } catch (...) {
      // Until push_back succeeds nothing else owns the record, so it is freed here before the
      // exception goes on to Guard.
      FreeTransactionRecord(t);
      throw;
    }
    {
      // The counter is shared by all connections, and the call lock is taken for this one. The
      // inner block releases the driver lock before beginTransaction, so other connections do not
      // wait for it.
      TCriticalSectionLock lock(DriverLock());
      t->TransactionDesc.TransactionID = gTransactionCounter++;
    }
    t->TransactionDesc.GlobalID = 0;
    // The level is compared at full width before it is narrowed to a byte: cast first, 256 + n
    // would turn into n and could pass for a listed level.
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

DBXStatus DBXConnection_GetIsolation(DBXConnection connection, intptr_t*) {
  const TCallLock serial(connection);
  return serial.Connection() != nullptr ? DBXERR_NONE : serial.Missing();
}

DBXStatus DBXConnection_GetVendorProperty(DBXConnection connection, const char16_t* name, char16_t* value,
                                          int32_t maxLength) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = serial.Connection();
  if (c == nullptr) return serial.Missing();
  if (value == nullptr || maxLength <= 0) return DBXERR_NOTSUPPORTED;
  if (name == nullptr) return DBXERR_FAILURE;
  // The empty text is also the marker tested after GetOption: if the first unit is still 0, the
  // property counts as not supported, so an empty value is reported the same way.
  value[0] = 0;
  return Guard(c, [&]() -> DBXStatus {
    const StringView n(name);
    // This property is answered by the status alone; value stays empty.
    if (n == u"SupportsParameterMetaData")
      return c->SupportsParameterMetaData() ? DBXERR_NONE : DBXERR_NOTSUPPORTED;
    static const struct {
      const char16_t* Name;
      int32_t Code;
    } table[] = {{u"ProductVersion", eConnServerVersion},
                 {u"Database", eConnDatabaseName},
                 {u"UnicodeEncoding", eConnUseUnicode},
                 {u"UseUnicode", eConnUseUnicode},
                 {u"UseQuoteChar", eConnUseQuoteChar},
                 {u"SchemaName", eConnSchemaName},
                 {u"ParamPrefix", eConnParamPrefix},
                 {u"IsSQLAzureEdition", eConnIsSQLAzureEdition}};
    for (const auto& row : table) {
      if (n != row.Name) continue;
      uint16_t length = 0;
      // maxLength counts UTF-16 units while GetOption is given bytes: 128 becomes 256. The product
      // is formed in 64 bits because from 1073741824 units on it no longer fits int32_t, and it is
      // then capped at INT32_MAX.
      const int64_t bytes = int64_t(maxLength) * 2;
      c->GetOption(row.Code, value, bytes > INT32_MAX ? INT32_MAX : int32_t(bytes), &length);
      return value[0] != 0 ? DBXERR_NONE : DBXERR_NOTSUPPORTED;
    }
    return DBXERR_NOTSUPPORTED;
  });
}

}  // extern "C"
