// The exported functions of the loader, the driver, the connection and the
// base family, and the three entry functions.
//
// Every body runs inside Guard: no exception leaves the library. A failure
// becomes the status of the handle it belongs to (a connection decides
// between 0xFFFF and its own codes, 12 for a failed login) and its message
// stays on that handle for DBXBase_GetErrorMessage.
//
// Calls on one connection run one at a time: every export that takes a
// handle first takes the call lock of the connection the handle belongs to
// (TCallLock), so that threads sharing a connection, its commands, metadata
// objects, readers and rows take turns. Handles of different connections
// never wait for each other.
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "dbexpjvo40.h"
#include "dbx/dbx_command.h"
#include "dbx/dbx_metadata.h"
#include "dbx/dbx_object.h"
#include "dbx/dbx_options.h"
#include "dbx/sqlserver_driver.h"
#include "foundation/cr_functions.h"
#include "rtl/bcd.h"
#include "rtl/currency.h"
#include "rtl/datetime.h"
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

// Plain reinterpretations in both directions: no type is checked and null stays null. HandleOf
// takes the base type, so a derived pointer is converted to TCRSQLObject* before it becomes a
// handle, and ObjectOf gets back exactly that address.
TCRSQLObject* ObjectOf(DBXHandle handle) { return reinterpret_cast<TCRSQLObject*>(handle); }
DBXHandle HandleOf(TCRSQLObject* object) { return reinterpret_cast<DBXHandle>(object); }

// TConnectionCalls: what the exports keep per connection handle: its call
// lock (recursive: an export may run another's code) and the transaction
// handles it gave out that no successful commit or rollback has freed yet
// (closing the connection frees them).
struct TConnectionCalls {
  std::recursive_mutex Lock;
  // DBXConnection_BeginTransaction appends here and EndTransaction removes an entry once the end
  // succeeded. The vector holds raw pointers and does not delete them itself; DBXBase_Close does
  // that for those still listed.
  std::vector<TCRSQLTransaction*> Transactions;  // under Lock
};

// The live connection handles; the table lock is held only to look up.
std::shared_mutex& CallsTableLock() {
  // A function-local static is built on first use, so a connection created during another module's
  // static initialisation still finds a constructed lock. The table below follows the same
  // pattern.
  static std::shared_mutex lock;
  return lock;
}
std::unordered_map<const TCRSQLConnection*, std::shared_ptr<TConnectionCalls>>& CallsTable() {
  // The key is compared as an address and not dereferenced. The value is a shared_ptr so that an
  // entry can leave the table while a call still holds, or waits for, the mutex inside it.
  static std::unordered_map<const TCRSQLConnection*, std::shared_ptr<TConnectionCalls>> table;
  return table;
}

void RegisterConnection(const TCRSQLConnection* c) {
  std::unique_lock<std::shared_mutex> g(CallsTableLock());
  // Assigning through operator[] replaces an entry that is already there, so a connection
  // allocated at a formerly used address starts with a fresh lock and an empty transaction list.
  CallsTable()[c] = std::make_shared<TConnectionCalls>();
}

std::shared_ptr<TConnectionCalls> UnregisterConnection(const TCRSQLConnection* c) {
  std::unique_lock<std::shared_mutex> g(CallsTableLock());
  auto it = CallsTable().find(c);
  if (it == CallsTable().end()) return nullptr;
  // The entry is handed to the caller instead of dying here, because DBXBase_Close still needs its
  // mutex and its list of transactions after the connection has left the table. Null means the
  // connection was not registered.
  std::shared_ptr<TConnectionCalls> calls = std::move(it->second);
  CallsTable().erase(it);
  return calls;
}

std::shared_ptr<TConnectionCalls> CallsOf(const TCRSQLConnection* c) {
  if (c == nullptr) return nullptr;
  // A shared lock lets lookups from several threads run together. It ends on return, before
  // TCallLock waits for the connection's own lock, so a long statement on one connection does not
  // hold up the table for the others.
  std::shared_lock<std::shared_mutex> g(CallsTableLock());
  auto it = CallsTable().find(c);
  return it == CallsTable().end() ? nullptr : it->second;
}

// OwningConnection: the connection a handle belongs to (null for a driver,
// an unknown handle, or an object whose connection has gone).
const TCRSQLConnection* OwningConnection(const TCRSQLObject* o);

// TCallLock: holds the call lock of the handle's connection for one export.
class TCallLock {
 public:
  // The handle is dereferenced here, through OwningConnection, so it must be null or point to a
  // live object. For a null handle or a driver FCalls stays null and the export runs without a
  // lock.
  explicit TCallLock(const void* handle)
      : FCalls(handle != nullptr ? CallsOf(OwningConnection(static_cast<const TCRSQLObject*>(handle))) : nullptr) {
    if (FCalls) FCalls->Lock.lock();
  }
  ~TCallLock() {
    if (FCalls) FCalls->Lock.unlock();
  }
  TCallLock(const TCallLock&) = delete;
  TCallLock& operator=(const TCallLock&) = delete;
  // Null when no lock is held; DBXConnection_BeginTransaction and EndTransaction check for that
  // before they reach for the transaction list.
  TConnectionCalls* Calls() const { return FCalls.get(); }

 private:
  // Holding a share keeps the mutex alive until the destructor has unlocked it. DBXBase_Close
  // relies on this: it removes the table entry and deletes the connection while its own TCallLock
  // is still in scope.
  std::shared_ptr<TConnectionCalls> FCalls;
};

// Like WrapperOf, CursorOf and MetaDataOf below, this reads the object's kind before the downcast
// and gives null for a null handle or another kind. The exports turn that null into their own
// status, often DBXERR_INVALIDHANDLE.
TCRSQLConnection* ConnectionOf(DBXHandle handle) {
  TCRSQLObject* o = ObjectOf(handle);
  return o != nullptr && o->FObjectType == otConnection ? static_cast<TCRSQLConnection*>(o) : nullptr;
}

// Fail: the status of a failure that reached the export, its message kept
// on Holder (when there is one).
DBXStatus Fail(TCRSQLObject* holder, const Exception& e) noexcept {
  // The function is noexcept and is called from Guard's handlers, so a second failure while the
  // message is being stored must end here; the caller then gets the general failure status.
  try {
    if (holder == nullptr) return DBXERR_FAILURE;
    // A connection chooses the status itself and this result is returned as it is. For other
    // holders the message is stored first, and the status comes from the exception only if it is
    // an EDBXError.
    if (holder->FObjectType == otConnection) return static_cast<TCRSQLConnection*>(holder)->HandleException(e);
    holder->StoreError(e);
    if (const auto* own = dynamic_cast<const EDBXError*>(&e)) return own->Status;
  } catch (...) {
  }
  return DBXERR_FAILURE;
}

// Handlers run from the most specific to the most general: the library's Exception keeps its text
// and possibly its status, bad_alloc and other standard exceptions are wrapped in an Exception,
// and the last one catches the rest. With a null holder the message is dropped and the result is
// DBXERR_FAILURE.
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
  // The search stops at the first matching name even if its value is null, which gives an empty
  // text; a later duplicate with a value is not considered. With "Database" listed as null and
  // then as "a", the answer is empty.
  for (int32_t i = 0; i < count; ++i)
    if (names[i] != nullptr && SameText(names[i], wanted)) return values[i] != nullptr ? String(values[i]) : String();
  return String();
}

// FindOwnEntry: the entry function Name among this library's own exports
// (never another module's symbol of the same name).
DBXEntryFunction FindOwnEntry(const String& name) {
  // The name comes from the caller's properties, so it is compared with this fixed list,
  // case-sensitively, before the dynamic linker sees it. A new entry function must be added here
  // as well, or DBXLoader_GetDriver refuses it.
  static const char16_t* const entries[] = {u"getSQLDriverSQLServer", u"getSQLDriverSQLServerDirect",
                                            u"getSQLDriverSQLServerCompact"};
  bool known = false;
  for (const char16_t* e : entries) known = known || name == e;
  if (!known) return nullptr;
  // The address of a function known to be in this library gives the library's path and load base.
  // The path opens the module and the base checks the symbol found later.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&DBXLoader_GetDriver), &self) == 0 || self.dli_fname == nullptr) return nullptr;
  // RTLD_NOLOAD gives a handle only if the library is already resident, so no second copy is
  // loaded. It still adds a reference, which dlclose below takes back.
  void* module = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) return nullptr;
  void* symbol = dlsym(module, StringToUtf8(name).c_str());
  Dl_info found{};
  // dlsym also searches the dependencies of the module, so a symbol found may live in another
  // library. Equal load bases show that it belongs to this one.
  const bool own = symbol != nullptr && dladdr(symbol, &found) != 0 && found.dli_fbase == self.dli_fbase;
  // This drops just the reference taken by dlopen above. The library stays loaded, as its own code
  // is running, so the symbol remains usable after the call.
  dlclose(module);
  return own ? reinterpret_cast<DBXEntryFunction>(symbol) : nullptr;
}

// TraceCallbackAdapter: trace text to the framework's callback.
void TraceCallbackAdapter(void* callback, const String& text, int32_t category, void* callbackInfo) {
  if (callback == nullptr) return;
  // The argument order changes here: the connection passes the callback first and the host's own
  // pointer last, while the host's function expects its pointer first. The text is lent for the
  // duration of the call.
  reinterpret_cast<DBXTraceCallback>(callback)(callbackInfo, static_cast<int64_t>(category), text.c_str());
}

uint16_t GetDriverOfVariant(TDriverVariant variant, const char16_t* vendorLib, DBXDriver* driver) noexcept {
  if (driver == nullptr) return DBXERR_FAILURE;
  *driver = nullptr;
  // No handle exists yet that could keep a message, so the holder is null and a failure is
  // reported by status alone, with the driver output left at null.
  return static_cast<uint16_t>(Guard(nullptr, [&]() -> DBXStatus {
    *driver = HandleOf(GetSharedDriver(variant, vendorLib));
    return DBXERR_NONE;
  }));
}

// The member function to run, commit or rollback, is a template argument, so both exports share
// the handle check and the freeing of the transaction.
template <uint16_t (TCRSQLConnection::*End)(const TTransactionDesc*)>
DBXStatus EndTransaction(DBXConnection connection, DBXTransaction transaction) {
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr || transaction == nullptr) return DBXERR_INVALIDHANDLE;
  const TCallLock serial(c);
  return Guard(c, [&]() -> DBXStatus {
    auto* t = reinterpret_cast<TCRSQLTransaction*>(transaction);
    // Only a handle this connection gave out and still holds is ended.
    std::vector<TCRSQLTransaction*>* held = serial.Calls() != nullptr ? &serial.Calls()->Transactions : nullptr;
    // The handle is searched for as an address and read only after it was found. A transaction
    // that was already ended, or that belongs to another connection, therefore gives
    // DBXERR_INVALIDHANDLE without its memory being touched.
    const auto it = held != nullptr ? std::find(held->begin(), held->end(), t) : std::vector<TCRSQLTransaction*>::iterator();
    if (held == nullptr || it == held->end()) return DBXERR_INVALIDHANDLE;
    const uint16_t status = (c->*End)(&t->TransactionDesc);
    // A failed end keeps the handle for another try; closing the
    // connection frees it in any case.
    if (status == DBXERR_NONE) {
      // The entry leaves the list before the object is deleted, both under the connection's call
      // lock. If it stayed, DBXBase_Close would delete the same transaction a second time.
      held->erase(it);
      delete t;
    }
    return status;
  });
}


// TCRSQLParameter: one parameter as the framework described it.
struct TCRSQLParameter {
  String Name;  // a copy: the caller's text may be gone before the value is set
  int32_t ChildPosition = 0;
  int32_t ParamDirection = 0;
  int32_t DBXType = 0;
  int32_t DBXSubType = 0;
  int64_t Size = 0;
  int64_t Precision = 0;
  int32_t Scale = 0;
};

// TCRSQLCommandWrapper: the command handle; it owns its command object and
// the parameter descriptions.
class TCRSQLCommandWrapper : public TCRSQLObject {
 public:
  // The kind otCommand set here is what WrapperOf and OwningConnection go by. The error members
  // below forward to the inner command, so a message that Guard stores on the wrapper and one that
  // the command stores itself end up in the same place.
  TCRSQLCommandWrapper(TCRSQLCommand* command, int32_t ideVer) : TCRSQLObject(otCommand, ideVer), FCommand(command) {}
  const String& GetErrorText() const override { return FCommand->GetErrorText(); }
  void SetErrorText(const String& message) override { FCommand->SetErrorText(message); }
  const TServerError& GetServerError() const override { return FCommand->GetServerError(); }
  void SetServerError(const TServerError& error) override { FCommand->SetServerError(error); }

  std::unique_ptr<TCRSQLCommand> FCommand;
  // Indexed by the ordinal from 0. Describing ordinal 2 first leaves null entries at 0 and 1, so
  // users must allow for a null pointer, which ParameterOf returns just like an ordinal out of
  // range.
  std::vector<std::unique_ptr<TCRSQLParameter>> FParameters;
};

TCRSQLCommandWrapper* WrapperOf(DBXHandle handle) {
  TCRSQLObject* o = ObjectOf(handle);
  return o != nullptr && o->FObjectType == otCommand ? static_cast<TCRSQLCommandWrapper*>(o) : nullptr;
}

TMemSQLCursor* CursorOf(DBXHandle handle) {
  TCRSQLObject* o = ObjectOf(handle);
  return o != nullptr && o->FObjectType == otCursor ? static_cast<TMemSQLCursor*>(o) : nullptr;
}

TCRSQLMetaData* MetaDataOf(DBXHandle handle) {
  TCRSQLObject* o = ObjectOf(handle);
  return o != nullptr && o->FObjectType == otMetaData ? static_cast<TCRSQLMetaData*>(o) : nullptr;
}

const TCRSQLConnection* OwningConnection(const TCRSQLObject* o) {
  // The kind decides the cast. A command wrapper leads to its inner command's connection. A cursor
  // needs a dynamic_cast, because the otCursor kind covers TMemSQLCursor objects that are no
  // TCRSQLCursor and carry no connection here; calls on those run without the lock.
  switch (o->FObjectType) {
    case otConnection: return static_cast<const TCRSQLConnection*>(o);
    case otCommand: return static_cast<const TCRSQLCommandWrapper*>(o)->FCommand->FSQLConnection;
    case otMetaData: return static_cast<const TCRSQLMetaData*>(o)->FSQLConnection;
    case otCursor: {
      const auto* c = dynamic_cast<const TCRSQLCursor*>(o);
      return c != nullptr ? c->FConnection : nullptr;
    }
    default: return nullptr;
  }
}

// RunMetaData: the metadata command Text; the reader is the answer's cursor.
DBXStatus RunMetaData(TCRSQLMetaData* meta, const String& text, DBXReader* reader);

TCRSQLParameter* ParameterOf(TCRSQLCommandWrapper* w, int32_t ordinal) {
  // The sign is tested first: a negative ordinal cast to size_t would become a huge number.
  if (ordinal < 0 || size_t(ordinal) >= w->FParameters.size()) return nullptr;
  return w->FParameters[size_t(ordinal)].get();
}

// SetRowParameter: the value (null for none) of parameter Ordinal to the
// command. A length of 0 stands for the declared size unless Exact.
DBXStatus SetRowParameter(TCRSQLCommandWrapper* w, int32_t ordinal, const void* value, int32_t length,
                          bool exact = false) {
  TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  // A caller that really means an empty value must pass exact. Without it a length of 0 for a
  // parameter declared with size 20 is sent as 20, which would read 20 bytes from the value.
  if (length == 0 && !exact) length = static_cast<int32_t>(p->Size);
  // Ordinals count from 0 in the exports and from 1 in the command, so ordinal 0 goes out as
  // parameter 1. Null is signalled by the last argument, derived from the value pointer.
  const DBXStatus status = w->FCommand->setParameter(
      uint16_t(ordinal + 1), uint16_t(p->ChildPosition), uint8_t(p->ParamDirection), uint16_t(p->DBXType),
      uint16_t(p->DBXSubType), static_cast<int32_t>(p->Precision), p->Scale, length, value, value == nullptr ? 1 : 0);
  // A parameter the statement did not name takes the framework's name: the
  // server returns output values by name (the return status has none).
  TParamDescs& list = w->FCommand->Params();
  // The list is indexed from 0, so the same ordinal finds the parameter just set. A name that is
  // already there is kept, and the null checks cover a statement with fewer parameters than the
  // host described.
  if (p->ParamDirection != 4 && !p->Name.empty() && ordinal < list.Count() && list.Items(ordinal) != nullptr &&
      list.Items(ordinal)->GetName().empty()) {
    // Leading @ characters are removed one at a time, on a copy so that the description keeps the
    // framework's spelling: "@@id" is set as "id".
    String name(p->Name);
    while (!name.empty() && name.front() == u'@') name.erase(0, 1);
    list.Items(ordinal)->SetName(name);
  }
  return status;
}

// DeclareOutputParameters: every output and return parameter reaches the
// command as a null value of its type before the statement runs.
DBXStatus DeclareOutputParameters(TCRSQLCommandWrapper* w) {
  for (size_t i = 0; i < w->FParameters.size(); ++i) {
    const TCRSQLParameter* p = w->FParameters[i].get();
    // Parameters with other directions are passed over, so values the host has set for them stay
    // as they are. Gaps in the descriptions are skipped as well.
    if (p == nullptr || (p->ParamDirection != 2 && p->ParamDirection != 4)) continue;
    // Since the length is 0 and exact is not given, the declared size goes along with the null,
    // which tells the command how large a returned value may be. The first failure stops the loop
    // and the statement is not run.
    const DBXStatus status = SetRowParameter(w, int32_t(i), nullptr, 0);
    if (status != DBXERR_NONE) return status;
  }
  return DBXERR_NONE;
}

// GetRowParameter: output parameter Ordinal into Buffer, which holds the
// declared size (Natural bytes when that is 0 or less and Natural > 0).
DBXStatus GetRowParameter(TCRSQLCommandWrapper* w, int32_t ordinal, void* buffer, int32_t* isNull, uint16_t dataType,
                          int32_t natural) {
  TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  // The declared size wins over natural. A parameter described with size 0 and read by
  // DBXRow_GetInt32 gets a length of 4; the text getters pass -1, so for them a size of 0 stays 0.
  int32_t length = static_cast<int32_t>(p->Size);
  if (length <= 0 && natural > 0) length = natural;
  // The flag is collected in a local and handed on as exactly 0 or 1. The sql_variant functions
  // report null as -1, so a host has to test for non-zero and not for 1.
  int32_t null = 0;
  const DBXStatus status = w->FCommand->getParameter(uint16_t(ordinal + 1), uint16_t(p->ChildPosition), buffer,
                                                     length, &null, dataType);
  *isNull = null != 0 ? 1 : 0;
  return status;
}

// ReadField: the value of Field (of cursor C) through a scratch buffer of
// the size the cursor may write, then at most Slot bytes to Buffer (a value
// wider than Slot gives 5 and writes nothing; Slot < 0: the caller's buffer
// holds the column's length). A fixed-size value whose every byte the
// cursor writes goes straight into a slot that holds it, and so does a
// text the cursor writes as it stands (its characters and a terminator,
// the bytes the scratch copy would give).
DBXStatus ReadThroughScratch(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull, int32_t slot,
                             int32_t size);

DBXStatus ReadField(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull, int32_t slot) {
  // The qualified ValueSize call names the base class's version and skips virtual dispatch. The
  // slot must hold the full width, because the value is written straight into the caller's buffer.
  if (TMemSQLCursor::WritesWholeValue(field) && slot >= c->TMemSQLCursor::ValueSize(field)) {
    // No cursor class reads these types otherwise than TMemSQLCursor.
    c->ReadWholeValue(field, buffer, isNull);
    return DBXERR_NONE;
  }
  const int32_t size = c->ValueSize(field);
  // A field without a size cannot be buffered. Later code relies on size being above 0 when it
  // computes the scratch length.
  if (size <= 0) return DBXERR_NOTSUPPORTED;
  // The direct path needs either no limit (slot below 0) or a slot as large as the longest
  // possible value. With a slot of 10 and a size of 22 even a short text takes the scratch path,
  // where its real length is measured before anything is copied.
  if ((slot < 0 || slot >= size) && c->WritesTextAsIs(field)) {
    c->GetFieldData(field, buffer, isNull);
    return DBXERR_NONE;
  }
  return ReadThroughScratch(c, field, buffer, isNull, slot, size);
}

// ReadThroughScratch: ReadField's general case (Size: the field's
// ValueSize, above 0); out of line, so that the direct cases do not pay for
// its stack buffer.
[[gnu::noinline]] DBXStatus ReadThroughScratch(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull,
                                               int32_t slot, int32_t size) {
  // Called for values that are not read directly: a value that fits (all
  // but long strings) goes through the stack, not a heap block per call.
  const size_t need = size_t(size) + 2;
  uint8_t local[512];
  std::vector<uint8_t> heap;
  uint8_t* scratch = local;
  if (need > sizeof local) {
    heap.assign(need, 0);
    scratch = heap.data();
  } else {
    // Just the bytes in use are cleared, so a short value does not pay for wiping the whole 512.
    std::memset(local, 0, need);
  }
  c->GetFieldData(field, scratch, isNull);
  // The null flag is already set for the caller; the value buffer is left as it was.
  if (*isNull != 0) return DBXERR_NONE;
  // Bytes that the host will receive. Types not listed in the switch are copied at their full
  // field size, while dates and times take 4 bytes and texts are measured up to their terminator.
  int32_t produced = size;
  switch (field->FDataType) {
    case dtDate:
    case dtTime: produced = 4; break;
    case dtString:
    case dtExtString:
    case dtGUID: produced = int32_t(std::strlen(reinterpret_cast<char*>(scratch))) + 1; break;
    case dtWideString:
    case dtExtWideString: {
      const auto* u = reinterpret_cast<const char16_t*>(scratch);
      // Counts UTF-16 units up to the terminator or the end of the field. "abc" in a field of 22
      // bytes gives n = 3 and produced = 8, the terminator included. With size / 2 units and no
      // terminator inside, the extra zero bytes supply it.
      size_t n = 0;
      while (n < size_t(size) / 2 && u[n] != 0) ++n;
      produced = int32_t(2 * n + 2);
      break;
    }
    default: break;
  }
  // The check comes after the measuring, so a short text in a wide column still fits a small slot.
  // A slot of 0 turns down any value that is not null.
  if (slot >= 0 && produced > slot) return DBXERR_NOTSUPPORTED;
  std::memcpy(buffer, scratch, size_t(produced));
  return DBXERR_NONE;
}

// ReadColumn: ReadField of column Column (from 1; out of range raises).
// VariantColumnValue: a sql_variant column's current value (Null past the
// rows).
Variant VariantColumnValue(TMemSQLCursor* c, TFieldDesc* field) {
  Variant v;
  // Without a record buffer, or past the last row, v keeps its initial state. Callers test both
  // IsNull and IsEmpty, so both cases read as null.
  if (c->FRecBuf != nullptr && !c->FRecordSet->Eof()) c->FRecordSet->GetFieldAsVariant(field, c->FRecBuf, v);
  return v;
}

// ReadVariantFixed: a sql_variant column through the fixed-width getter
// Getter (a data type) of its value's base type: the whole-number getters
// take int, smallint, tinyint, bigint and bit values within their range
// (GetBoolean bit values only), GetDouble float and real values, GetBcd
// decimal, numeric and money values. Any other pair gives 5 and writes
// nothing.
DBXStatus ReadVariantFixed(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull, uint16_t getter) {
  const Variant v = VariantColumnValue(c, field);
  if (v.IsNull() || v.IsEmpty()) {
    *isNull = -1;
    return DBXERR_NONE;
  }
  const TVarType t = VarType(v);
  // The storage types that may hold a whole number. varBoolean counts among them, so that a bit
  // value can be read through the integer getters as 0 or 1.
  const bool whole = t == varSmallint || t == varInteger || t == varShortInt || t == varByte || t == varWord ||
                     t == varLongWord || t == varInt64 || t == varBoolean;
  // Copies exactly the width of its argument's type, so the casts at the calls decide how many
  // bytes reach the host: int16_t writes 2, int64_t writes 8.
  auto put = [&](auto value) {
    std::memcpy(buffer, &value, sizeof value);
    *isNull = 0;
    return DBXStatus(DBXERR_NONE);
  };
  switch (getter) {
    case dtBoolean:
      if (t != varBoolean) return DBXERR_NOTSUPPORTED;
      return put(int16_t(v.AsBoolean() ? 1 : 0));
    case dtInt8:
    case dtUInt8:
    case dtInt16:
    case dtInt32:
    case dtInt64: {
      if (!whole) return DBXERR_NOTSUPPORTED;
      // A Boolean is turned into 1 or 0 explicitly before the range check, so the number the host
      // gets does not depend on how the variant stores true.
      const int64_t n = t == varBoolean ? (v.AsBoolean() ? 1 : 0) : v.AsInt64();
      const int64_t low = getter == dtInt8 ? INT8_MIN : getter == dtUInt8 ? 0 : getter == dtInt16 ? INT16_MIN
                          : getter == dtInt32 ? INT32_MIN : INT64_MIN;
      const int64_t high = getter == dtInt8 ? INT8_MAX : getter == dtUInt8 ? UINT8_MAX : getter == dtInt16 ? INT16_MAX
                           : getter == dtInt32 ? INT32_MAX : INT64_MAX;
      // The stored value decides, not the stored type: a bigint holding 200 can be read by the
      // getter for dtUInt8, while 300 is refused, and so is 200 for dtInt8 with its upper limit of
      // 127.
      if (n < low || n > high) return DBXERR_NOTSUPPORTED;
      if (getter == dtInt32) return put(int32_t(n));
      if (getter == dtInt64) return put(n);
      // This serves dtInt8, dtUInt8 and dtInt16 together: the row functions for these three take
      // an int16_t pointer, so 2 bytes are written even for the one-byte types.
      return put(int16_t(n));
    }
    case dtFloat:
      if (t != varDouble && t != varSingle) return DBXERR_NOTSUPPORTED;
      return put(v.AsDouble());
    case dtFMTBCD:
      if (t == varFMTBcd) return put(v.AsBcd());
      if (t == varCurrency) return put(CurrencyToBcdRecord(v.AsCurrency()));
      return DBXERR_NOTSUPPORTED;
    default: return DBXERR_NOTSUPPORTED;
  }
}

DBXStatus ReadColumn(TMemSQLCursor* c, int32_t column, void* buffer, int32_t* isNull, int32_t slot) {
  return ReadField(c, c->FieldOf(column), buffer, isNull, slot);
}

// RowGetter: the row functions on a reader (column ordinal + 1) or on a
// command (its output parameter ordinal).
template <class F>
DBXStatus RowGetter(DBXRow row, int32_t ordinal, void* value, int32_t* isNull, uint16_t paramType, int32_t slot,
                    F&& readCursor) {
  // Arguments are checked before Guard, so these failures leave no message on the handle. For a
  // command the ordinal is passed on from 0; for a reader it becomes a column number counted from
  // 1.
  TCRSQLObject* o = ObjectOf(row);
  if (o == nullptr) return DBXERR_INVALIDHANDLE;
  if (value == nullptr || isNull == nullptr) return DBXERR_FAILURE;
  return Guard(o, [&]() -> DBXStatus {
    if (o->FObjectType == otCommand)
      return GetRowParameter(static_cast<TCRSQLCommandWrapper*>(o), ordinal, value, isNull, paramType, slot);
    if (o->FObjectType != otCursor) return DBXERR_INVALIDHANDLE;
    return readCursor(static_cast<TMemSQLCursor*>(o), ordinal + 1);
  });
}

// CursorColumn: ReadColumn inside Guard, the reader's case of RowFixed (a
// function of its own, so that each getter only checks its arguments and
// passes them on).
[[gnu::noinline]] DBXStatus CursorColumn(TMemSQLCursor* c, int32_t column, void* value, int32_t* isNull,
                                         int32_t slot, uint16_t getter) noexcept {
  return Guard(c, [=]() -> DBXStatus {
    // FieldOf raises for a column out of range, and Guard turns that into a status with the
    // message on the cursor. A sql_variant column has no fixed width of its own, so the getter's
    // type decides how its value is read.
    TFieldDesc* field = c->FieldOf(column);
    if (field->FDataType == dtVariant) return ReadVariantFixed(c, field, value, isNull, getter);
    return ReadField(c, field, value, isNull, slot);
  });
}

inline DBXStatus RowFixed(DBXRow row, int32_t ordinal, void* value, int32_t* isNull, uint16_t paramType,
                          int32_t slot) {
  TCRSQLObject* o = ObjectOf(row);
  // The short way for readers with valid arguments. Commands, null handles and null pointers go on
  // to RowGetter, which serves output parameters and chooses the status for bad arguments.
  if (o != nullptr && o->FObjectType == otCursor && value != nullptr && isNull != nullptr)
    return CursorColumn(static_cast<TMemSQLCursor*>(o), ordinal + 1, value, isNull, slot, paramType);
  return RowGetter(row, ordinal, value, isNull, paramType, slot, [&](TMemSQLCursor* c, int32_t column) {
    return ReadColumn(c, column, value, isNull, slot);
  });
}

DBXStatus RunMetaData(TCRSQLMetaData* meta, const String& text, DBXReader* reader) {
  return Guard(meta, [&]() -> DBXStatus {
    if (reader == nullptr) return DBXERR_FAILURE;
    // The cursor starts as null, so the reader handle comes out null when the command fails
    // without producing one. A failure raised as an exception skips the assignment; the exports
    // have cleared the reader beforehand.
    TMemSQLCursor* cursor = nullptr;
    const DBXStatus status = RunMetaDataCommand(meta, text, &cursor);
    *reader = HandleOf(cursor);
    return status;
  });
}

// Writable rows: the wrapper of the handle (null for another kind).
template <class F>
DBXStatus WithWrapper(DBXHandle handle, F&& body) {
  // The wrapper is also the holder for Guard, so what the body raises can be read afterwards
  // through the same handle with DBXBase_GetErrorMessage.
  TCRSQLCommandWrapper* w = WrapperOf(handle);
  if (w == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(w, [&]() -> DBXStatus { return body(w); });
}

// TSetterValue: the value a fixed-width setter was given, in its own kind.
// It reaches the command in the representation of the type the parameter
// was declared with and with exactly that width, never as "the declared
// size" of bytes read from the setter's smaller (or other) value.
struct TSetterValue {
  // The kind says which of the fields below is filled. Dates and times have kinds of their own
  // although they travel in Integer, so that a date cannot slip into a time or an integer
  // parameter.
  enum TKind { vkInteger, vkFloat, vkBcd, vkTimeStamp, vkTimeStampOffset, vkDate, vkTime } Kind;
  // The setter's name for the error messages. The pointer is kept, not the text, which is fine for
  // the string literals that the setters pass.
  const char16_t* Setter;
  int64_t Integer = 0;
  double Float = 0;
  ::TBcd Bcd{};
  ::TSQLTimeStamp TimeStamp{};
  ::TSQLTimeStampOffset Offset{};
};

[[noreturn]] void RaiseSetterMismatch(const TSetterValue& v, int32_t declared) {
  throw EDBXError(DBXERR_NOTSUPPORTED, Format(u"%s cannot set a parameter declared with type %d", String(v.Setter),
                                              declared));
}

[[noreturn]] void RaiseSetterRange(const TSetterValue& v, int32_t declared, const String& text) {
  throw EDBXError(DBXERR_INVALIDPARAM,
                  Format(u"%s: the value %s is out of the range of parameter type %d", String(v.Setter), text,
                         declared));
}

// SetterBcd: a numeric setter value as an exact decimal (a double by its
// shortest decimal text).
jvo::TBcd SetterBcd(const TSetterValue& v, int32_t declared) {
  switch (v.Kind) {
    case TSetterValue::vkInteger: return Int64ToBcd(v.Integer);
    case TSetterValue::vkFloat:
      // Infinity and NaN have no decimal digits, so they are refused before the conversion.
      if (!std::isfinite(v.Float)) RaiseSetterRange(v, declared, FloatToStr(v.Float));
      return DoubleToBcd(v.Float);
    case TSetterValue::vkBcd: {
      jvo::TBcd b;
      // The public record and the internal one are separate types with one layout. The assertion
      // catches a difference in size at build time, and the copy goes byte by byte.
      static_assert(sizeof b == sizeof v.Bcd);
      std::memcpy(static_cast<void*>(&b), &v.Bcd, sizeof b);
      return b;
    }
    default: RaiseSetterMismatch(v, declared);
  }
}

// SetterInteger: a numeric setter value as a whole number within [Lo, Hi]
// (a fraction or a value outside fails, nothing is cut).
int64_t SetterInteger(const TSetterValue& v, int32_t declared, int64_t lo, int64_t hi) {
  // For an integer setter the number is taken as it is. Other numeric kinds go through exact
  // decimal text: 2.5 has no whole-number text and fails, and a decimal beyond 64 bits fails at
  // the same place instead of wrapping.
  int64_t n = v.Integer;
  if (v.Kind != TSetterValue::vkInteger) {
    const String text = BcdToStr(SetterBcd(v, declared));
    if (!TryStrToInt64(text, n)) RaiseSetterRange(v, declared, text);
  }
  // Applied to both ways above. 300 from SetInt32 for a parameter declared as DBX_TYPE_UINT8
  // raises with DBXERR_INVALIDPARAM, and the command does not get the value.
  if (n < lo || n > hi) RaiseSetterRange(v, declared, IntToStr(n));
  return n;
}

double SetterFloat(const TSetterValue& v, int32_t declared) {
  switch (v.Kind) {
    case TSetterValue::vkInteger: return double(v.Integer);
    case TSetterValue::vkFloat: return v.Float;
    case TSetterValue::vkBcd: return BcdToDouble(SetterBcd(v, declared));
    default: RaiseSetterMismatch(v, declared);
  }
}

// SetSetterValue: V to parameter Ordinal, converted to its declared type.
DBXStatus SetSetterValue(TCRSQLCommandWrapper* w, int32_t ordinal, const TSetterValue& v) {
  TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  const int32_t declared = p->DBXType;
  // Sized for the larger of the two biggest records, so each value that put copies fits; the
  // assertion inside put checks this for each type used.
  uint8_t slot[sizeof(::TSQLTimeStampOffset) > sizeof(::TBcd) ? sizeof(::TSQLTimeStampOffset) : sizeof(::TBcd)];
  auto put = [&](const auto& value) {
    static_assert(sizeof value <= sizeof slot);
    std::memcpy(slot, &value, sizeof value);
    // The length is the size of the converted value and exact is true, so the size declared by the
    // host cannot make the command read past the slot.
    return SetRowParameter(w, ordinal, slot, int32_t(sizeof value), true);
  };
  // The three kinds that convert into one another. Date, time and timestamp kinds go to the
  // parameter type that matches them and raise a mismatch elsewhere.
  const bool numeric = v.Kind == TSetterValue::vkInteger || v.Kind == TSetterValue::vkFloat ||
                       v.Kind == TSetterValue::vkBcd;
  // Whole-number types: their range and width (the low bytes of the value,
  // little-endian as every record here).
  static constexpr struct {
    int32_t Type;
    int64_t Lo, Hi;
    int32_t Width;
  } kWhole[] = {{DBX_TYPE_INT8, INT8_MIN, INT8_MAX, 1},   {DBX_TYPE_UINT8, 0, UINT8_MAX, 1},
                {DBX_TYPE_INT16, INT16_MIN, INT16_MAX, 2}, {DBX_TYPE_UINT16, 0, INT16_MAX, 2},
                {DBX_TYPE_INT32, INT32_MIN, INT32_MAX, 4}, {DBX_TYPE_UINT32, 0, INT32_MAX, 4},
                {DBX_TYPE_INT64, INT64_MIN, INT64_MAX, 8}};
  // The unsigned 16 and 32-bit rows stop at the signed maximum, so a DBX_TYPE_UINT16 parameter
  // takes 0 to 32767 and 40000 raises a range error.
  for (const auto& k : kWhole) {
    if (k.Type != declared) continue;
    if (!numeric) RaiseSetterMismatch(v, declared);
    const int64_t n = SetterInteger(v, declared, k.Lo, k.Hi);
    // All 8 bytes are copied and the first Width of them are sent. In little-endian order these
    // are the low bytes, and after the range check they hold the whole value: -2 for a 2-byte type
    // goes out as FE FF.
    std::memcpy(slot, &n, sizeof n);
    return SetRowParameter(w, ordinal, slot, k.Width, true);
  }
  switch (declared) {
    case DBX_TYPE_BOOLEAN:
      // Integer kinds are accepted whatever their setter, so SetInt32 with 7 sets true. In the
      // other direction SetBoolean can fill a numeric parameter, as it arrives here as the integer
      // 1 or 0.
      if (v.Kind != TSetterValue::vkInteger) RaiseSetterMismatch(v, declared);
      return put(int16_t(v.Integer != 0 ? 1 : 0));
    case DBX_TYPE_SINGLE: {
      if (!numeric) RaiseSetterMismatch(v, declared);
      const double d = SetterFloat(v, declared);
      // Narrowing a finite double beyond FLT_MAX has no defined result, so it is refused first:
      // 1e39 raises. Infinity and NaN pass this test and are converted as they are.
      if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX)) RaiseSetterRange(v, declared, FloatToStr(d));
      return put(float(d));
    }
    case DBX_TYPE_DOUBLE:
      if (!numeric) RaiseSetterMismatch(v, declared);
      // Money is declared as a double with a subtype, so this test must come before the plain
      // double case, which would send the floating-point bytes instead of the scaled integer.
      if (p->DBXSubType == DBX_SUBTYPE_MONEY) {
        // Money travels as its count of ten-thousandths.
        const jvo::TBcd b = SetterBcd(v, declared);
        Currency c;
        // More than four decimals are refused, not rounded. 12.5 becomes the count 125000, while
        // 1.23456 has scale 5 and raises. TryStrToCurr catches amounts too large for the type.
        if (BcdScale(b) > 4 || !TryStrToCurr(BcdToStr(b), c)) RaiseSetterRange(v, declared, BcdToStr(b));
        return put(c.Value);
      }
      return put(SetterFloat(v, declared));
    case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD:
      if (!numeric) RaiseSetterMismatch(v, declared);
      return put(SetterBcd(v, declared));
    case DBX_TYPE_DATETIME:
      // Milliseconds, as a double (what SetDouble gives).
      if (v.Kind != TSetterValue::vkFloat) RaiseSetterMismatch(v, declared);
      return put(v.Float);
    case DBX_TYPE_DATE:
      if (v.Kind != TSetterValue::vkDate) RaiseSetterMismatch(v, declared);
      // Both DATE and TIME send the 32-bit number that the host passed to the setter, unchanged;
      // the two kinds differ in which declared type accepts them.
      return put(int32_t(v.Integer));
    case DBX_TYPE_TIME:
      if (v.Kind != TSetterValue::vkTime) RaiseSetterMismatch(v, declared);
      return put(int32_t(v.Integer));
    case DBX_TYPE_TIMESTAMP:
      if (v.Kind != TSetterValue::vkTimeStamp) RaiseSetterMismatch(v, declared);
      return put(v.TimeStamp);
    case DBX_TYPE_TIMESTAMPOFFSET:
      if (v.Kind != TSetterValue::vkTimeStampOffset) RaiseSetterMismatch(v, declared);
      return put(v.Offset);
    default: RaiseSetterMismatch(v, declared);
  }
}

DBXStatus SetFixed(DBXWritableRow row, int32_t ordinal, const TSetterValue& value) {
  return WithWrapper(row, [&](TCRSQLCommandWrapper* w) { return SetSetterValue(w, ordinal, value); });
}

TSetterValue IntegerValue(const char16_t* setter, int64_t v) {
  // Date and time setters do not use this helper, since they need their own kinds; they fill
  // Integer themselves.
  TSetterValue s{TSetterValue::vkInteger, setter};
  s.Integer = v;
  return s;
}

// RowText: GetString (Unit 1) and GetWideString (Unit 2). A reader's value
// goes into at most the column length it reported (in Units, with the
// terminator): the host sized its buffer by it, so a longer value gives 5
// and writes nothing.
// ---- sql_variant values as text ----

void AppendNumber(String& out, auto number) {
  // to_chars without a format or precision writes the shortest text that reads back to the same
  // value of the argument's type. The type matters: a float of 0.1 gives "0.1", while the same
  // float widened to double would show many more digits.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, number);
  out.append(buf, r.ptr);
}

void AppendDigits(String& out, unsigned value, int width) {
  char buf[16];
  // Pads with leading zeros to the width given: 5 with width 2 gives "05". The width is a minimum,
  // so a larger number is not cut.
  std::snprintf(buf, sizeof buf, "%0*u", width, value);
  out.append(buf, buf + std::strlen(buf));
}

// AppendStamp: "2026-12-13T12:34:56", the date or the time alone when the
// other is not asked for; a time always carries its fraction: ".fff" for
// whole milliseconds, else seven digits (100-ns steps).
void AppendStamp(String& out, const jvo::TSQLTimeStamp& t, bool date, bool time) {
  if (date) {
    AppendDigits(out, t.Year, 4);
    out += u'-';
    AppendDigits(out, t.Month, 2);
    out += u'-';
    AppendDigits(out, t.Day, 2);
  }
  if (!time) return;
  // The T stands between the two parts, so it is left out when the time is written alone.
  if (date) out += u'T';
  AppendDigits(out, t.Hour, 2);
  out += u':';
  AppendDigits(out, t.Minute, 2);
  out += u':';
  AppendDigits(out, t.Second, 2);
  out += u'.';
  // Fractions counts nanoseconds. 789000000 divides evenly by a million and gives "789"; 123456700
  // does not and gives the seven digits "1234567". A zero fraction is written as "000".
  if (t.Fractions % 1000000 == 0) AppendDigits(out, t.Fractions / 1000000, 3);
  else AppendDigits(out, t.Fractions / 100, 7);
}

// VariantText: a sql_variant value as its base type reads: integers and
// bits in decimal, floating-point values in their shortest exact form,
// decimals with their scale, money exactly, text as it is, bytes as 0x and
// hex digits, date-times in ISO 8601 (a date-time value without a time of
// day as the date alone, one on day 0 as the time alone).
String VariantText(const Variant& v) {
  String out;
  switch (VarType(v)) {
    case varBoolean: return v.AsBoolean() ? u"1" : u"0";
    case varSingle: AppendNumber(out, v.AsSingle()); return out;
    case varDouble: AppendNumber(out, v.AsDouble()); return out;
    case varCurrency: return BcdToStr(CurrencyToBcdRecord(v.AsCurrency()));
    case varFMTBcd: return BcdToStr(v.AsBcd());
    case varDate: {
      const TDateTime dt = v.AsDateTime();
      const TTimeStamp ts = DateTimeToTimeStamp(dt);
      jvo::TSQLTimeStamp t = v.AsSQLTimeStamp();
      // The fraction is rebuilt from the milliseconds of the day held in ts.Time: 45296789 leaves
      // a remainder of 789, which becomes 789000000 nanoseconds and is printed as ".789".
      t.Fractions = uint32_t(ts.Time % 1000) * 1000000u;
      const bool time = ts.Time != 0, date = ts.Date != 693594;  // 1899-12-30: no date part
      // A value on day 0 at midnight has neither part set; asking for the date when there is no
      // time makes sure that some text comes out.
      AppendStamp(out, t, date || !time, time);
      return out;
    }
    case varSQLTimeStamp: AppendStamp(out, v.AsSQLTimeStamp(), true, true); return out;
    case varSQLTimeStampOffset: {
      const jvo::TSQLTimeStampOffset o = v.AsSQLTimeStampOffset();
      AppendStamp(out, jvo::TSQLTimeStamp{o.Year, o.Month, o.Day, o.Hour, o.Minute, o.Second, o.Fractions}, true, true);
      // The offset is folded into signed minutes so that a single sign can be written in front.
      // Hour 5 and minute 30 give 330, printed as +05:30; hour -5 and minute 30 give -330, printed
      // as -05:30.
      const int minutes = o.TimeZoneHour > 0 ? o.TimeZoneHour * 60 + o.TimeZoneMinute
                                             : o.TimeZoneHour * 60 - o.TimeZoneMinute;
      out += minutes < 0 ? u'-' : u'+';
      AppendDigits(out, unsigned(std::abs(minutes) / 60), 2);
      out += u':';
      AppendDigits(out, unsigned(std::abs(minutes) % 60), 2);
      return out;
    }
    default: break;
  }
  // Bytes are recognised by being an array, not by a type code, hence the test after the switch.
  // The bytes 0A FF come out as 0x0AFF.
  if (v.IsArray()) {
    static const char16_t* digits = u"0123456789ABCDEF";
    const TBytes bytes = v.AsBytes();
    out = u"0x";
    for (uint8_t b : bytes) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  return v.AsString();  // integers, text, GUIDs
}

// VariantColumnText: the text of a sql_variant column's current value into
// Value (UTF-16 units, or UTF-8 bytes when Unit is 1), at most the column's
// length with the terminator; 5 and nothing written for a longer one.
DBXStatus VariantColumnText(TMemSQLCursor* c, TFieldDesc* field, int32_t column, void* value, int32_t* isNull,
                            int32_t unit) {
  const Variant v = VariantColumnValue(c, field);
  if (v.IsNull() || v.IsEmpty()) {
    *isNull = -1;
    return DBXERR_NONE;
  }
  // It starts at 0, so if the column reports no length the checks below refuse the value instead
  // of copying without a limit.
  int32_t length = 0;
  c->getColumnLength(column, &length);
  const String text = VariantText(v);
  if (unit == 2) {
    // The comparison uses >= because the terminator needs a place too: a length of 10 takes up to
    // 9 units.
    if (length <= 0 || text.size() >= size_t(length)) return DBXERR_NOTSUPPORTED;
    std::memcpy(value, text.data(), text.size() * sizeof(char16_t));
    static_cast<char16_t*>(value)[text.size()] = 0;
  } else {
    // The limit applies to the converted bytes, not to the characters: "é" counts as 2 here, so a
    // text that fits as UTF-16 can be too long as UTF-8.
    const std::string narrow = StringToUtf8(text);
    if (length <= 0 || narrow.size() >= size_t(length)) return DBXERR_NOTSUPPORTED;
    std::memcpy(value, narrow.data(), narrow.size());
    static_cast<char*>(value)[narrow.size()] = 0;
  }
  *isNull = 0;
  return DBXERR_NONE;
}

DBXStatus RowText(DBXRow row, int32_t ordinal, void* value, int32_t* isNull, uint16_t paramType, int32_t unit) {
  // The -1 reaches GetRowParameter as the natural size when the row is a command, and means that
  // there is no substitute for a missing declared size.
  return RowGetter(row, ordinal, value, isNull, paramType, -1, [&](TMemSQLCursor* c, int32_t column) {
    TFieldDesc* field = c->FieldOf(column);
    if (field->FDataType == dtVariant) return VariantColumnText(c, field, column, value, isNull, unit);
    int32_t length = 0;
    c->getColumnLength(column, &length);
    // The limit is in bytes: a column length of 11 gives 11 for narrow text and 22 for UTF-16. A
    // column without a length gives a slot of 0, so that just nulls can be read.
    return ReadColumn(c, column, value, isNull, length > 0 ? length * unit : 0);
  });
}

}  // namespace

// ---- entry functions ----

extern "C" {

uint16_t getSQLDriverSQLServer(const char16_t* vendorLib, const char16_t*, DBXDriver* driver) {
  return GetDriverOfVariant(dvSQLServer, vendorLib, driver);
}

uint16_t getSQLDriverSQLServerDirect(const char16_t*, const char16_t*, DBXDriver* driver) {
  // The library name argument is dropped here and null is passed on, whereas the other two entry
  // functions hand the caller's vendorLib through.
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
    // The entry is found by name and called through a pointer, so the choice of driver variant
    // lies in the host's properties and not in this function.
    const DBXEntryFunction entry = FindOwnEntry(entryName);
    if (entry == nullptr) return DBXERR_NOTSUPPORTED;
    // The entry and the new reference under one lock, so that a concurrent
    // last close cannot free the driver in between.
    TCriticalSectionLock lock(DriverLock());
    // The status of the entry function is not looked at; a pointer that is still null shows that
    // it failed.
    DBXDriver found = nullptr;
    entry(vendorLib.c_str(), libraryName.c_str(), &found);
    if (found == nullptr) return DBXERR_FAILURE;
    auto* object = static_cast<TCRSQLDriver*>(ObjectOf(found));
    {
      // This is the reference that DBXBase_Close gives back. The driver object is shared, so each
      // successful call here needs its own close, and the object is deleted when the count falls
      // to 0.
      ++object->FRefs;
      int32_t version = 0;
      // A package name that cannot be understood must not stop the driver from loading, so the
      // version falls back to 0. The version is stored on the shared driver, so the latest load
      // decides it.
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
    // The adapter has to be in place before the host sets a callback: it converts the connection's
    // trace call to the signature of the host's function.
    created->FDBXCallbackFunc = &TraceCallbackAdapter;
    try {
      // The connection must be in the table before its handle goes out, because TCallLock finds
      // the lock there. If the insertion fails, nobody else knows the object yet, so it is deleted
      // here and the error goes on to Guard.
      RegisterConnection(created);
    } catch (...) {
      delete created;
      throw;
    }
    *connection = HandleOf(created);
    return DBXERR_NONE;
  });
}

DBXStatus DBXDriver_GetVersion(DBXDriver, DBXTextBuilder, int32_t) { return DBXERR_NONE; }

// ---- connection ----

DBXStatus DBXConnection_Connect(DBXConnection connection, int32_t count, const char16_t* const* names,
                                const char16_t* const* values) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus {
    // With count at 0 the lookups give empty texts and the loop below does not touch the null
    // arrays.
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
      // Names are compared without regard to case, in line with Lookup, so "Database" and
      // "DATABASE" count as one option and the value used for the login is also the one that was
      // parsed.
      for (const String& s : seen) repeated = repeated || SameText(s, name);
      if (repeated) continue;
      seen.push_back(name);
      uint16_t status = DBXERR_NONE;
      String text = values[i] != nullptr ? String(values[i]) : String();
      TOptionValue value;
      try {
        int32_t code = 0;
        ParseDriverOption(name, text, code, value);
        // A code of 0 means that the name has no option to set, so it is passed over without an
        // error.
        if (code != 0) {
          const intptr_t word =
              value.IsText ? reinterpret_cast<intptr_t>(value.Text.c_str()) : static_cast<intptr_t>(value.Number);
          // A text option travels as a pointer into value.Text, so value has to stay unchanged
          // until SetOption returns; it is wiped only after that.
          status = c->SetOption(code, word);
        }
      } catch (const Exception& e) {
        // Caught here and not in Guard, so that a bad option gives DBXERR_INVALIDPARAM instead of
        // the status HandleException would choose. The message still ends up on the connection.
        c->SetErrorText(e.Message());
        status = DBXERR_INVALIDPARAM;
      }
      WipeString(text);  // the copies of every value, the password's among them
      WipeString(value.Text);
      // The first option that fails ends the connect before the server is contacted. Options
      // applied earlier in the loop keep their values on the connection.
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
  const TCallLock serial(connection);
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus { return c->disconnect(); });
}

DBXStatus DBXConnection_SetCallbackEvent(DBXConnection connection, void* callbackHandle, DBXTraceCallback callback) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus {
    // Option 9 takes the function and option 12 the host's pointer; these are the two values that
    // TraceCallbackAdapter receives as its first and last arguments.
    c->SetOption(9, reinterpret_cast<intptr_t>(callback));
    c->SetOption(12, reinterpret_cast<intptr_t>(callbackHandle));
    return DBXERR_NONE;
  });
}

DBXStatus DBXConnection_GetMetaData(DBXConnection, DBXHandle*) { return DBXERR_NOTSUPPORTED; }

DBXStatus DBXConnection_BeginTransaction(DBXConnection connection, DBXTransaction* transaction,
                                         intptr_t isolationLevel) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus {
    if (transaction == nullptr) return DBXERR_FAILURE;
    if (serial.Calls() == nullptr) return DBXERR_INVALIDHANDLE;
    auto* t = new TCRSQLTransaction{{}, c};
    // Listed before the transaction is started, so that the connection's close frees the object
    // even if the start fails or raises.
    serial.Calls()->Transactions.push_back(t);
    {
      // The counter is shared by connections in different threads, and the connection's call lock
      // does not cover that; the driver lock does, and it is held just for the increment.
      TCriticalSectionLock lock(DriverLock());
      t->TransactionDesc.TransactionID = gTransactionCounter++;
    }
    t->TransactionDesc.GlobalID = 0;
    // A level outside the known range is not refused: it is marked as custom with CustomIsolation
    // set to 1, and beginTransaction deals with the descriptor.
    if (isolationLevel >= xilREADCOMMITTED && isolationLevel <= xilSNAPSHOT) {
      t->TransactionDesc.IsolationLevel = static_cast<uint8_t>(isolationLevel);
      t->TransactionDesc.CustomIsolation = 0;
    } else {
      t->TransactionDesc.IsolationLevel = xilCUSTOM;
      t->TransactionDesc.CustomIsolation = 1;
    }
    *transaction = reinterpret_cast<DBXTransaction>(t);
    // The handle has been written to the caller by now, so it is given out even when this status
    // reports a failure. It stays in the connection's list until a successful end or the close.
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
  const TCallLock serial(connection);
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  if (value == nullptr || maxLength <= 0) return DBXERR_NOTSUPPORTED;
  // Terminated before the first lookup, so the host finds an empty text after any later refusal.
  // The final test also uses this: an option that writes nothing leaves the buffer empty and is
  // reported as not supported.
  value[0] = 0;
  if (name == nullptr) return DBXERR_NOTSUPPORTED;
  return Guard(c, [&]() -> DBXStatus {
    const StringView n(name);
    // This property answers by status alone; the value buffer stays empty even when the answer is
    // yes.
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
      // The option call wants bytes in an int32_t. Doubling in 64 bits and clamping keeps a very
      // large maxLength, such as 1073741824, from turning negative.
      const int64_t bytes = int64_t(maxLength) * 2;
      c->GetOption(row.Code, value, bytes > INT32_MAX ? INT32_MAX : int32_t(bytes), &length);
      return value[0] != 0 ? DBXERR_NONE : DBXERR_NOTSUPPORTED;
    }
    return DBXERR_NOTSUPPORTED;
  });
}

// ---- base ----

DBXStatus DBXBase_Close(DBXHandle handle) {
  const TCallLock serial(handle);
  TCRSQLObject* object = ObjectOf(handle);
  if (object == nullptr) return DBXERR_INVALIDHANDLE;
  // The holder is null because the object may be deleted inside the body; a message stored on it
  // afterwards would be written into freed memory.
  return Guard(nullptr, [&]() -> DBXStatus {
    switch (object->FObjectType) {
      case otDriver: {
        auto* driver = static_cast<TCRSQLDriver*>(object);
        TCriticalSectionLock lock(DriverLock());  // the loader cannot hand it out meanwhile
        // References from other loads keep the shared driver alive; the close that brings the
        // count to 0 deletes it, still under the lock that DBXLoader_GetDriver takes.
        if (--driver->FRefs <= 0) delete driver;
        break;
      }
      case otConnection: {
        auto* c = static_cast<TCRSQLConnection*>(object);
        // Calls still running on it end first; afterwards its handle is
        // unknown to every export.
        const std::shared_ptr<TConnectionCalls> calls = UnregisterConnection(c);
        std::unique_lock<std::recursive_mutex> serial;
        // The TCallLock at the top has usually taken this same mutex already, which a recursive
        // mutex allows. Locals are destroyed in reverse order: the transactions are freed first,
        // then this lock is released, then the share in calls is dropped.
        if (calls) serial = std::unique_lock<std::recursive_mutex>(calls->Lock);
        // Freeing in a destructor means that the transactions go on every way out of the case,
        // including an exception after this point.
        struct TFreeTransactions {
          TConnectionCalls* Calls;
          ~TFreeTransactions() {
            if (Calls == nullptr) return;
            for (TCRSQLTransaction* t : Calls->Transactions) delete t;
            Calls->Transactions.clear();
          }
        } freeTransactions{calls.get()};
        try {
          // A connection that is already broken can still be closed: an exception from the
          // disconnect is swallowed, so the object is deleted in any case.
          c->disconnect();  // its status is not the caller's concern here
        } catch (...) {
        }
        delete c;
        break;
      }
      // The cursor object outlives this call, since deleting it here would leave its command with
      // a dangling pointer.
      case otCursor: static_cast<TMemSQLCursor*>(object)->close(); break;  // its command owns it
      // Reached by commands and metadata objects. Deleting a wrapper also frees its inner command
      // and the parameter descriptions through their unique_ptr members.
      default: delete object; break;
    }
    return DBXERR_NONE;
  });
}

DBXStatus DBXBase_GetErrorMessageLength(DBXHandle handle, DBXStatus, int64_t* length) {
  const TCallLock serial(handle);
  TCRSQLObject* object = ObjectOf(handle);
  if (object == nullptr) return DBXERR_INVALIDHANDLE;
  // Counts UTF-16 units without the terminator, so the buffer for DBXBase_GetErrorMessage needs
  // one unit more than this.
  if (length != nullptr) *length = static_cast<int16_t>(object->GetErrorText().size());
  return DBXERR_NONE;
}

DBXStatus DBXBase_GetErrorMessage(DBXHandle handle, DBXStatus, char16_t* message) {
  const TCallLock serial(handle);
  TCRSQLObject* object = ObjectOf(handle);
  if (object == nullptr) return DBXERR_INVALIDHANDLE;
  if (message == nullptr) return DBXERR_NONE;
  const String& text = object->GetErrorText();
  // No length is passed in, so the buffer must hold the whole text and its terminator. The message
  // has to be fetched before another call on the handle replaces it.
  std::memcpy(message, text.data(), text.size() * sizeof(char16_t));
  message[text.size()] = 0;
  return DBXERR_NONE;
}

DBXStatus DBXBase_GetServerError(DBXHandle handle, int32_t* number, int32_t* errorClass, int32_t* state,
                                 int32_t* line, char16_t* procedure, int32_t maxLength) {
  const TCallLock serial(handle);
  TCRSQLObject* object = ObjectOf(handle);
  if (object == nullptr) return DBXERR_INVALIDHANDLE;
  const TServerError& e = object->GetServerError();
  // Tells a failure that came from the server from one raised on the client side; in the second
  // case the outputs are left as they were. Below, the caller may pass null for the parts it does
  // not need.
  if (!e.Present) return DBXERR_NOTSUPPORTED;
  if (number != nullptr) *number = e.Number;
  if (errorClass != nullptr) *errorClass = e.Class;
  if (state != nullptr) *state = e.State;
  if (line != nullptr) *line = e.Line;
  if (procedure != nullptr && maxLength > 0) {
    // Cut to the buffer, never between the halves of a surrogate pair.
    size_t n = std::min<size_t>(e.Procedure.size(), size_t(maxLength) - 1);
    // A unit from D800 to DBFF is the first half of a pair. With maxLength 5 and a longer name n
    // is 4; if the fourth unit is such a half, n becomes 3. The test for n below the full size
    // leaves a name that fits untouched.
    if (n > 0 && n < e.Procedure.size() && e.Procedure[n - 1] >= 0xD800 && e.Procedure[n - 1] <= 0xDBFF) --n;
    std::memcpy(procedure, e.Procedure.data(), n * sizeof(char16_t));
    procedure[n] = 0;
  }
  return DBXERR_NONE;
}

// ---- command ----

DBXStatus DBXConnection_CreateCommand(DBXConnection connection, const char16_t* commandType, DBXCommand* command) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = ConnectionOf(connection);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  if (command == nullptr) return DBXERR_FAILURE;
  *command = nullptr;
  return Guard(c, [&]() -> DBXStatus {
    const StringView type = commandType != nullptr ? StringView(commandType) : StringView();
    // Metadata commands are handed out as the object itself, without a wrapper. That is why the
    // command exports below ask MetaDataOf, or look at the kind, before they use WithWrapper.
    if (type == u"Dbx.MetaData") {
      TCRSQLObject* meta = c->getSQLMetaData();
      if (meta == nullptr) return DBXERR_NOTSUPPORTED;
      *command = HandleOf(meta);
      return DBXERR_NONE;
    }
    std::unique_ptr<TCRSQLObject> created(c->getSQLCommand());
    auto* sql = dynamic_cast<TCRSQLCommand*>(created.get());
    if (sql == nullptr) return DBXERR_NOTSUPPORTED;
    // Ownership passes from the generic pointer to the wrapper, which then frees the command. The
    // release comes after the cast check, so an object of an unexpected type is still deleted on
    // the early return.
    created.release();
    auto wrapper = std::make_unique<TCRSQLCommandWrapper>(sql, c->FIdeVer);
    // Sets option 7 on the inner command for stored procedures; for other type names the command
    // keeps its default.
    if (type == u"Dbx.StoredProcedure") wrapper->FCommand->SetOption(7, 1);
    *command = HandleOf(wrapper.release());
    return DBXERR_NONE;
  });
}

DBXStatus DBXCommand_CreateParameterRow(DBXCommand command, DBXParameterRow* row) {
  const TCallLock serial(command);
  TCRSQLObject* o = ObjectOf(command);
  if (o == nullptr || (o->FObjectType != otCommand && o->FObjectType != otMetaData)) return DBXERR_INVALIDHANDLE;
  // The row is the command's own handle under another name, so parameter calls reach the wrapper
  // directly. Closing one closes the other, and the host must not close both.
  if (row == nullptr) return DBXERR_FAILURE;
  *row = command;
  return DBXERR_NONE;
}

DBXStatus DBXCommand_Prepare(DBXCommand command, const char16_t* sql, int32_t parameterCount) {
  const TCallLock serial(command);
  if (TCRSQLMetaData* meta = MetaDataOf(command))
    return Guard(meta, [&]() -> DBXStatus {
      // Nothing is sent to the server here: the text is kept until DBXCommand_Execute runs it.
      meta->SetCommandText(sql != nullptr ? String(sql) : String());
      return DBXERR_NONE;
    });
  return WithWrapper(command, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    return w->FCommand->prepare(sql != nullptr ? String(sql) : String(), uint16_t(parameterCount));
  });
}

DBXStatus DBXCommand_Execute(DBXCommand command, DBXReader* reader) {
  const TCallLock serial(command);
  // Cleared before anything can fail, so the host does not mistake an old value for a reader. A
  // null reader is accepted at this point and refused further down.
  if (reader != nullptr) *reader = nullptr;
  if (TCRSQLMetaData* meta = MetaDataOf(command))
    return RunMetaData(meta, meta->GetCommandText(), reader);
  return WithWrapper(command, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (reader == nullptr) return DBXERR_FAILURE;
    // This happens at each execution, which resets the output parameters to null, so results of an
    // earlier run do not remain as input.
    const DBXStatus declared = DeclareOutputParameters(w);
    if (declared != DBXERR_NONE) return declared;
    TCRSQLCursor* cursor = nullptr;
    const DBXStatus status = w->FCommand->execute(&cursor);
    *reader = HandleOf(cursor);
    return status;
  });
}

DBXStatus DBXCommand_ExecuteImmediate(DBXCommand command, const char16_t* sql, DBXReader* reader) {
  const TCallLock serial(command);
  if (reader != nullptr) *reader = nullptr;
  if (TCRSQLMetaData* meta = MetaDataOf(command))
    return RunMetaData(meta, sql != nullptr ? String(sql) : String(), reader);
  return WithWrapper(command, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (reader == nullptr) return DBXERR_FAILURE;
    const DBXStatus declared = DeclareOutputParameters(w);
    if (declared != DBXERR_NONE) return declared;
    TCRSQLCursor* cursor = nullptr;
    const DBXStatus status = w->FCommand->ExecuteImmediate(sql != nullptr ? String(sql) : String(), &cursor);
    *reader = HandleOf(cursor);
    return status;
  });
}

DBXStatus DBXCommand_GetNextReader(DBXCommand command, DBXReader* reader) {
  const TCallLock serial(command);
  TCRSQLObject* o = ObjectOf(command);
  // A metadata command has a single result, already returned by its execution, so this reports the
  // end of the results without asking the server.
  if (o != nullptr && o->FObjectType == otMetaData) {
    if (reader != nullptr) *reader = nullptr;
    return DBXERR_NORESULTSET;
  }
  return WithWrapper(command, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (reader == nullptr) return DBXERR_FAILURE;
    TCRSQLCursor* cursor = nullptr;
    const DBXStatus status = w->FCommand->getNextCursor(&cursor);
    *reader = HandleOf(cursor);
    return status;
  });
}

DBXStatus DBXCommand_GetRowsAffected(DBXCommand command, int64_t* rows) {
  const TCallLock serial(command);
  TCRSQLObject* o = ObjectOf(command);
  if (o != nullptr && o->FObjectType == otMetaData) {
    if (rows != nullptr) *rows = 0;
    return DBXERR_NONE;
  }
  return WithWrapper(command, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (rows == nullptr) return DBXERR_FAILURE;
    return w->FCommand->getRowsAffected(rows);
  });
}

DBXStatus DBXCommand_SetMaxBlobSize(DBXCommand, int64_t) { return DBXERR_NONE; }

DBXStatus DBXCommand_SetRowSetSize(DBXCommand command, int64_t rowSetSize) {
  const TCallLock serial(command);
  TCRSQLCommandWrapper* w = WrapperOf(command);
  // A handle that is no command, a metadata object for instance, is answered with success, so a
  // host can set the size on either kind without checking.
  if (w == nullptr) return DBXERR_NONE;
  return Guard(w, [&]() -> DBXStatus { return w->FCommand->SetOption(0, static_cast<int32_t>(rowSetSize)); });
}

DBXStatus DBXCommand_GetParameterCount(DBXCommand command, int32_t* count) {
  const TCallLock serial(command);
  return WithWrapper(command, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (count == nullptr) return DBXERR_FAILURE;
    *count = w->FCommand->GetParameterCount();
    return DBXERR_NONE;
  });
}

DBXStatus DBXCommand_GetParameterType(DBXCommand command, int32_t ordinal, int32_t* type, int32_t* subType,
                                      int64_t* size, int64_t* precision, int32_t* scale, int32_t* nullable) {
  const TCallLock serial(command);
  return WithWrapper(command, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (type == nullptr || subType == nullptr || size == nullptr || precision == nullptr || scale == nullptr ||
        nullable == nullptr)
      return DBXERR_FAILURE;
    // The command writes the type, subtype and scale as 64-bit numbers while the host's fields are
    // 32 bits wide. The locals keep it from writing past them, and they are handed over only on
    // success.
    int64_t t = 0, st = 0, sc = 0;
    const DBXStatus status = w->FCommand->GetParameterType(ordinal, &t, &st, size, precision, &sc, nullable);
    if (status == DBXERR_NONE) {
      *type = int32_t(t);
      *subType = int32_t(st);
      *scale = int32_t(sc);
    }
    return status;
  });
}

// ---- parameter row ----

DBXStatus DBXParameterRow_SetParameterType(DBXParameterRow row, int32_t ordinal, const char16_t* name,
                                           int32_t childPosition, int32_t direction, int32_t type, int32_t subType,
                                           int64_t size, int64_t precision, int32_t scale) {
  const TCallLock serial(row);
  return WithWrapper(row, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    // The command's numbers are 16 bits wide and count from 1, so the highest ordinal allowed,
    // 65534, becomes 65535. The check also keeps a wild ordinal from growing the vector.
    if (ordinal < 0 || ordinal >= 65535) return DBXERR_OUTOFRANGE;
    if (size_t(ordinal) >= w->FParameters.size()) w->FParameters.resize(size_t(ordinal) + 1);
    auto& p = w->FParameters[size_t(ordinal)];
    // Describing a parameter a second time reuses the object and overwrites each of its fields.
    if (!p) p = std::make_unique<TCRSQLParameter>();
    *p = TCRSQLParameter{name != nullptr ? String(name) : String(), childPosition, direction, type, subType, size,
                         precision, scale};
    return DBXERR_NONE;
  });
}

// ---- writable row ----

DBXStatus DBXWritableRow_SetNull(DBXWritableRow row, int32_t ordinal) {
  const TCallLock serial(row);
  // The missing value marks the null, and the length of 0 without exact lets SetRowParameter fill
  // in the declared size.
  return WithWrapper(row, [&](TCRSQLCommandWrapper* w) { return SetRowParameter(w, ordinal, nullptr, 0); });
}

DBXStatus DBXWritableRow_SetString(DBXWritableRow row, int32_t ordinal, const char* value, int64_t length) {
  const TCallLock serial(row);
  return WithWrapper(row, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    // The upper limit leaves room for the terminator in an int32_t. A null pointer with length 0
    // is accepted as an empty text, not as null; DBXWritableRow_SetNull is the call for that.
    if (length < 0 || length > INT32_MAX - 1 || (value == nullptr && length > 0)) return DBXERR_INVALIDPARAM;
    std::string text(value != nullptr ? value : "", size_t(length));  // with room for the terminator
    // The length includes the terminator, so "abc" is passed with 4. It is copied into text first
    // because the caller's buffer need not be terminated.
    return SetRowParameter(w, ordinal, text.c_str(), int32_t(length + 1), true);
  });
}

DBXStatus DBXWritableRow_SetWideString(DBXWritableRow row, int32_t ordinal, const char16_t* value, int64_t length) {
  const TCallLock serial(row);
  return WithWrapper(row, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (length < 0 || length > (INT32_MAX - 2) / 2 || (value == nullptr && length > 0)) return DBXERR_INVALIDPARAM;
    String text(value != nullptr ? value : u"", size_t(length));
    // In bytes and with the terminator: 3 units are passed with 8. The limit checked above is the
    // largest length for which this sum still fits an int32_t.
    return SetRowParameter(w, ordinal, text.c_str(), int32_t(2 * length + 2), true);
  });
}

DBXStatus DBXWritableRow_SetBoolean(DBXWritableRow row, int32_t ordinal, int32_t value) {
  const TCallLock serial(row);
  // A non-zero value is reduced to 1 here, so a Boolean set on a numeric parameter arrives as 1
  // and not as the host's own number.
  return SetFixed(row, ordinal, IntegerValue(u"SetBoolean", value != 0 ? 1 : 0));
}
DBXStatus DBXWritableRow_SetUInt8(DBXWritableRow row, int32_t ordinal, uint8_t value) {
  const TCallLock serial(row);
  return SetFixed(row, ordinal, IntegerValue(u"SetUInt8", value));
}
DBXStatus DBXWritableRow_SetInt8(DBXWritableRow row, int32_t ordinal, int8_t value) {
  const TCallLock serial(row);
  return SetFixed(row, ordinal, IntegerValue(u"SetInt8", value));
}
DBXStatus DBXWritableRow_SetInt16(DBXWritableRow row, int32_t ordinal, int16_t value) {
  const TCallLock serial(row);
  return SetFixed(row, ordinal, IntegerValue(u"SetInt16", value));
}
DBXStatus DBXWritableRow_SetInt32(DBXWritableRow row, int32_t ordinal, int32_t value) {
  const TCallLock serial(row);
  return SetFixed(row, ordinal, IntegerValue(u"SetInt32", value));
}
DBXStatus DBXWritableRow_SetInt64(DBXWritableRow row, int32_t ordinal, int64_t value) {
  const TCallLock serial(row);
  return SetFixed(row, ordinal, IntegerValue(u"SetInt64", value));
}
DBXStatus DBXWritableRow_SetSingle(DBXWritableRow row, int32_t ordinal, float value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkFloat, u"SetSingle"};
  // Widening a float to double is exact, so a DBX_TYPE_SINGLE parameter gets back the same float.
  // For a decimal parameter the digits are those of the widened double.
  v.Float = value;
  return SetFixed(row, ordinal, v);
}
DBXStatus DBXWritableRow_SetDouble(DBXWritableRow row, int32_t ordinal, double value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkFloat, u"SetDouble"};
  v.Float = value;
  return SetFixed(row, ordinal, v);
}
DBXStatus DBXWritableRow_SetBcd(DBXWritableRow row, int32_t ordinal, ::TBcd value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkBcd, u"SetBcd"};
  v.Bcd = value;
  return SetFixed(row, ordinal, v);
}
DBXStatus DBXWritableRow_SetTimeStamp(DBXWritableRow row, int32_t ordinal, const ::TSQLTimeStamp* value) {
  const TCallLock serial(row);
  // A null pointer means a null value. The inner export takes the call lock a second time on the
  // same thread, which works because the mutex is recursive.
  if (value == nullptr) return DBXWritableRow_SetNull(row, ordinal);
  TSetterValue v{TSetterValue::vkTimeStamp, u"SetTimeStamp"};
  v.TimeStamp = *value;
  return SetFixed(row, ordinal, v);
}
DBXStatus DBXWritableRow_SetTimeStampOffset(DBXWritableRow row, int32_t ordinal, const ::TSQLTimeStampOffset* value) {
  const TCallLock serial(row);
  if (value == nullptr) return DBXWritableRow_SetNull(row, ordinal);
  TSetterValue v{TSetterValue::vkTimeStampOffset, u"SetTimeStampOffset"};
  v.Offset = *value;
  return SetFixed(row, ordinal, v);
}
DBXStatus DBXWritableRow_SetTime(DBXWritableRow row, int32_t ordinal, int32_t value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkTime, u"SetTime"};
  v.Integer = value;
  return SetFixed(row, ordinal, v);
}
DBXStatus DBXWritableRow_SetDate(DBXWritableRow row, int32_t ordinal, int32_t value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkDate, u"SetDate"};
  v.Integer = value;
  return SetFixed(row, ordinal, v);
}

DBXStatus DBXWritableRow_SetBytes(DBXWritableRow row, int32_t ordinal, int64_t blobOffset, const uint8_t* value,
                                  int64_t lastIndex, int64_t valueOffset, int64_t length) {
  const TCallLock serial(row);
  return WithWrapper(row, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    // A value is set in one piece; writing a later part of a blob is refused.
    if (blobOffset > 0) return DBXERR_NOTSUPPORTED;
    if (valueOffset < 0 || length < 0 || valueOffset > lastIndex || (value == nullptr && lastIndex > 0))
      return DBXERR_INVALIDPARAM;
    // lastIndex acts as the end of the source, not as its last element: with lastIndex 10,
    // valueOffset 4 and length 20, 6 bytes are taken.
    const int64_t n = std::min(length, lastIndex - valueOffset);
    if (n > INT32_MAX) return DBXERR_INVALIDPARAM;
    static const uint8_t empty = 0;
    // An empty value needs a pointer that is not null, or SetRowParameter would turn it into a
    // null. exact keeps the length at 0 instead of the declared size.
    return SetRowParameter(w, ordinal, value != nullptr ? value + valueOffset : &empty, int32_t(n), true);
  });
}

// ---- reader ----

DBXStatus DBXReader_GetColumnCount(DBXReader reader, int32_t* count) {
  const TCallLock serial(reader);
  TMemSQLCursor* c = CursorOf(reader);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  if (count == nullptr) return DBXERR_FAILURE;
  return Guard(c, [&]() -> DBXStatus {
    int16_t n = 0;
    // The cursor counts columns in 16 bits, so a local takes the number before it is widened for
    // the host.
    const DBXStatus status = c->getColumnCount(&n);
    *count = n;
    return status;
  });
}

DBXStatus DBXReader_GetColumnMetadata(DBXReader reader, int32_t ordinal, char16_t* name, int32_t* type,
                                      int32_t* subType, int64_t* length, int32_t* precision, int32_t* scale,
                                      int32_t* flags) {
  const TCallLock serial(reader);
  TMemSQLCursor* c = CursorOf(reader);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  if (type == nullptr || subType == nullptr || length == nullptr || precision == nullptr || scale == nullptr ||
      flags == nullptr)
    return DBXERR_FAILURE;
  return Guard(c, [&]() -> DBXStatus {
    const int32_t column = ordinal + 1;
    c->FieldOf(column);  // out of range raises before anything is written
    // The caller's name buffer must hold DBX_MAX_NAME_UNITS units, as no length of its own is
    // passed in.
    if (name != nullptr) c->getColumnName(column, name, DBX_MAX_NAME_UNITS);
    uint16_t t = 0, st = 0;
    int32_t len = 0;
    int16_t prec = 0, sc = 0;
    c->getColumnType(column, &t, &st);
    c->getColumnLength(column, &len);
    c->getColumnPrecision(column, &prec);
    c->getColumnScale(column, &sc);
    *type = t;
    *subType = st;
    *length = uint32_t(len);
    *precision = prec;
    *scale = sc;
    // The order of these three steps matters: for framework version 110 type 25 is first reported
    // as 8, and the adjustments that follow then treat it as such.
    if (c->FIdeVer == 110 && *type == 25) *type = 8;
    if (*type == 8 || *type == 25) *length = 34;
    // Both numbers must be 38 or 39 for the replacement: 38 with scale 38 is reported as 32 with
    // scale 8, while 38 with scale 10 stays as it is.
    if (*type == 8 && (*precision == 38 || *precision == 39) && (*scale == 38 || *scale == 39)) {
      *precision = 32;
      *scale = 8;
    }
    // The bits are 1 for nullable, 2 for read-only, 4 for searchable and 8 for auto-increment. A
    // nullable, searchable column gives 5. v is reused for each question, so each result has to be
    // tested before the next call.
    int32_t f = 0, v = 0;
    c->isNullable(column, &v);
    if (v != 0) f |= 1;
    c->isSearchable(column, &v);
    if (v != 0) f |= 4;
    c->isReadOnly(column, &v);
    if (v != 0) f |= 2;
    c->isAutoIncrement(column, &v);
    if (v != 0) f |= 8;
    *flags = f;
    return DBXERR_NONE;
  });
}

DBXStatus DBXReader_Next(DBXReader reader) {
  const TCallLock serial(reader);
  TMemSQLCursor* c = CursorOf(reader);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(c, [&]() -> DBXStatus { return c->next(); });
}

// ---- row ----

DBXStatus DBXRow_GetString(DBXRow row, int32_t ordinal, char* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowText(row, ordinal, value, isNull, dtString, 1);
}
DBXStatus DBXRow_GetWideString(DBXRow row, int32_t ordinal, char16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowText(row, ordinal, value, isNull, dtWideString, 2);
}
DBXStatus DBXRow_GetBoolean(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(row, ordinal, value, isNull, dtBoolean, 2);
}
DBXStatus DBXRow_GetUInt8(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  // The slot is 2 although the column type is one byte wide, because the host's variable is an
  // int16_t. In this family the slot passed is the size of the pointed-to variable.
  return RowFixed(row, ordinal, value, isNull, dtUInt8, 2);
}
DBXStatus DBXRow_GetInt8(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(row, ordinal, value, isNull, dtInt8, 2);
}
DBXStatus DBXRow_GetInt16(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(row, ordinal, value, isNull, dtInt16, 2);
}
DBXStatus DBXRow_GetInt32(DBXRow row, int32_t ordinal, int32_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(row, ordinal, value, isNull, dtInt32, 4);
}
DBXStatus DBXRow_GetInt64(DBXRow row, int32_t ordinal, int64_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(row, ordinal, value, isNull, dtInt64, 8);
}
DBXStatus DBXRow_GetSingle(DBXRow row, int32_t ordinal, float* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowGetter(row, ordinal, value, isNull, dtSingle, 4, [&](TMemSQLCursor* c, int32_t column) -> DBXStatus {
    TFieldDesc* f = c->FieldOf(column);
    // A single column of a newer framework is delivered as 4 bytes and fits the host's float
    // directly. Otherwise the field is read as an 8-byte double and narrowed, so a double column
    // can also be read through this function.
    if (f->FDataType == dtSingle && !c->OldFramework()) return ReadField(c, f, value, isNull, 4);
    double d = 0;
    const DBXStatus status = ReadField(c, f, &d, isNull, 8);
    // Converted only for a real value; for a null or a failure the host's variable keeps what it
    // had.
    if (status == DBXERR_NONE && *isNull == 0) *value = float(d);
    return status;
  });
}
DBXStatus DBXRow_GetDouble(DBXRow row, int32_t ordinal, double* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowGetter(row, ordinal, value, isNull, dtFloat, 8, [&](TMemSQLCursor* c, int32_t column) -> DBXStatus {
    TFieldDesc* f = c->FieldOf(column);
    if (f->FDataType == dtVariant) return ReadVariantFixed(c, f, value, isNull, dtFloat);
    // The reverse of the case in DBXRow_GetSingle: the field delivers 4 bytes, which must be read
    // as a float and widened. Read straight into the double, they would fill just half of it.
    if (f->FDataType == dtSingle && !c->OldFramework()) {
      float s = 0;
      const DBXStatus status = ReadField(c, f, &s, isNull, 4);
      if (status == DBXERR_NONE && *isNull == 0) *value = s;
      return status;
    }
    return ReadField(c, f, value, isNull, 8);
  });
}
DBXStatus DBXRow_GetBcd(DBXRow row, int32_t ordinal, ::TBcd* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(row, ordinal, value, isNull, dtFMTBCD, int32_t(sizeof(::TBcd)));
}
DBXStatus DBXRow_GetTimeStamp(DBXRow row, int32_t ordinal, ::TSQLTimeStamp* value, int32_t* isNull) {
  const TCallLock serial(row);
  // The cursor's own timestamp function fills the record, so the slot size given above matters
  // only when the row is a command.
  return RowGetter(row, ordinal, value, isNull, dtSQLTimeStamp, int32_t(sizeof(::TSQLTimeStamp)),
                   [&](TMemSQLCursor* c, int32_t column) { return c->getTimeStamp(column, value, isNull); });
}
DBXStatus DBXRow_GetTimeStampOffset(DBXRow row, int32_t ordinal, ::TSQLTimeStampOffset* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowGetter(row, ordinal, value, isNull, dtSQLTimeStampOffset, int32_t(sizeof(::TSQLTimeStampOffset)),
                   [&](TMemSQLCursor* c, int32_t column) { return c->getTimeStampOffset(column, value, isNull); });
}
DBXStatus DBXRow_GetTime(DBXRow row, int32_t ordinal, int32_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(row, ordinal, value, isNull, dtTime, 4);
}
DBXStatus DBXRow_GetDate(DBXRow row, int32_t ordinal, int32_t* value, int32_t* isNull) {
  const TCallLock serial(row);
  return RowFixed(row, ordinal, value, isNull, dtDate, 4);
}

DBXStatus DBXRow_GetBytes(DBXRow row, int32_t ordinal, int64_t offset, uint8_t* value, int64_t lastIndex,
                          int64_t valueOffset, int64_t length, int64_t* returnedLength, int32_t* isNull) {
  const TCallLock serial(row);
  TCRSQLObject* o = ObjectOf(row);
  if (o == nullptr) return DBXERR_INVALIDHANDLE;
  if (value == nullptr || isNull == nullptr || returnedLength == nullptr) return DBXERR_FAILURE;
  return Guard(o, [&]() -> DBXStatus {
    *returnedLength = 0;
    if (o->FObjectType == otCommand) {
      TCRSQLCommandWrapper* w = static_cast<TCRSQLCommandWrapper*>(o);
      TCRSQLParameter* p = ParameterOf(w, ordinal);
      if (p == nullptr) return DBXERR_OUTOFRANGE;
      // The command writes up to the declared size, so the whole of it must fit before the call.
      if (p->Size > lastIndex) return DBXERR_BUFFERTOOSMALL;
      return GetRowParameter(w, ordinal, value, isNull, 0, 0);
    }
    if (o->FObjectType != otCursor) return DBXERR_INVALIDHANDLE;
    // offset counts within the column's value and valueOffset within the host's buffer. The cursor
    // takes a 32-bit offset, hence the upper limit, which is checked before the cast below.
    if (offset < 0 || valueOffset < 0 || length < 0 || valueOffset > lastIndex || offset > UINT32_MAX)
      return DBXERR_INVALIDPARAM;
    auto* c = static_cast<TMemSQLCursor*>(o);
    const int32_t column = ordinal + 1;
    uint16_t type = 0, sub = 0;
    c->getColumnType(column, &type, &sub);
    // The smallest of the wish, the space left and the 32-bit limit: length 100 with lastIndex 50
    // and valueOffset 10 gives 40. The earlier checks make sure that none of these is negative.
    const uint32_t room = uint32_t(std::min<int64_t>(length, std::min<int64_t>(lastIndex - valueOffset, UINT32_MAX)));
    if (type == fldBLOB) {
      uint32_t got = 0;
      const DBXStatus status = c->getBlob(column, value + valueOffset, isNull, uint32_t(offset), room, &got);
      *returnedLength = got;
      return status;
    }
    if (type != fldBYTES && type != fldVARBYTES) return DBXERR_NOTSUPPORTED;
    uint32_t got = 0;
    const DBXStatus status = c->getBlob(column, value + valueOffset, isNull, uint32_t(offset), room, &got);
    *returnedLength = got;
    return status;
  });
}

DBXStatus DBXRow_GetFixedBytes(DBXRow row, int32_t ordinal, uint8_t* value, int64_t lastIndex, int64_t valueOffset,
                               int32_t* isNull) {
  const TCallLock serial(row);
  TCRSQLObject* o = ObjectOf(row);
  if (o == nullptr) return DBXERR_INVALIDHANDLE;
  if (value == nullptr || isNull == nullptr) return DBXERR_FAILURE;
  if (valueOffset < 0 || valueOffset > lastIndex) return DBXERR_INVALIDPARAM;
  // The space from valueOffset to the end of the buffer, capped because it is passed on as a
  // 32-bit slot.
  const int64_t room = std::min<int64_t>(lastIndex - valueOffset, INT32_MAX);
  return Guard(o, [&]() -> DBXStatus {
    if (o->FObjectType == otCommand) {
      TCRSQLCommandWrapper* w = static_cast<TCRSQLCommandWrapper*>(o);
      TCRSQLParameter* p = ParameterOf(w, ordinal);
      if (p == nullptr) return DBXERR_OUTOFRANGE;
      if (p->Size > room) return DBXERR_BUFFERTOOSMALL;
      // room serves as the natural size, so a parameter described without a size may use the whole
      // space that is left.
      return GetRowParameter(w, ordinal, value + valueOffset, isNull, 0, int32_t(room));
    }
    if (o->FObjectType != otCursor) return DBXERR_INVALIDHANDLE;
    auto* c = static_cast<TMemSQLCursor*>(o);
    const int32_t column = ordinal + 1;
    uint16_t type = 0, sub = 0;
    c->getColumnType(column, &type, &sub);
    if (type == fldDATETIME) {
      // The record has a fixed size and is written whole, so the space is checked before the
      // cursor is called.
      if (room < int64_t(sizeof(::TSQLTimeStamp))) return DBXERR_BUFFERTOOSMALL;
      return c->getTimeStamp(column, value + valueOffset, isNull);
    }
    if (type == fldDATETIMEOFFSET) {
      if (room < int64_t(sizeof(::TSQLTimeStampOffset))) return DBXERR_BUFFERTOOSMALL;
      return c->getTimeStampOffset(column, value + valueOffset, isNull);
    }
    const DBXStatus status = ReadColumn(c, column, value + valueOffset, isNull, int32_t(room));
    // ReadColumn gives the same status for a value that does not fit the slot and for one that it
    // cannot read; this function reports both to the host as a buffer that is too small.
    return status == DBXERR_NOTSUPPORTED ? DBXERR_BUFFERTOOSMALL : status;
  });
}

DBXStatus DBXRow_GetByteLength(DBXRow row, int32_t ordinal, int64_t* length, int32_t* isNull) {
  const TCallLock serial(row);
  TCRSQLObject* o = ObjectOf(row);
  if (o == nullptr) return DBXERR_NOTSUPPORTED;
  if (length == nullptr || isNull == nullptr) return DBXERR_FAILURE;
  return Guard(o, [&]() -> DBXStatus {
    if (o->FObjectType == otCommand) {
      *length = 0;
      *isNull = 0;
      return DBXERR_NONE;
    }
    if (o->FObjectType != otCursor) return DBXERR_NOTSUPPORTED;
    auto* c = static_cast<TMemSQLCursor*>(o);
    const int32_t column = ordinal + 1;
    uint16_t type = 0, sub = 0;
    c->getColumnType(column, &type, &sub);
    // Other column types have no variable byte length to report and are refused; a host reads
    // those through the fixed-width or text functions.
    if (type == fldBLOB || type == fldBYTES || type == fldVARBYTES) {
      // The bytes of the current value (GetBytes copies that many).
      uint32_t size = 0;
      const DBXStatus status = c->getBlobSize(column, &size, isNull);
      *length = size;
      return status;
    }
    return DBXERR_NOTSUPPORTED;
  });
}

DBXStatus DBXRow_GetObjectTypeName(DBXRow row, int32_t ordinal, char16_t* value, int32_t maxLength) {
  const TCallLock serial(row);
  TMemSQLCursor* c = CursorOf(row);
  if (c == nullptr) return DBXERR_INVALIDHANDLE;
  if (value == nullptr || maxLength <= 0) return DBXERR_NONE;
  return Guard(c, [&]() -> DBXStatus {
    // The buffer serves for both directions: its first 2 bytes carry the column number to the
    // cursor, and the text is read back from the bytes behind it. The zero fill gives an empty
    // name if the option writes nothing.
    std::vector<uint8_t> buffer(2 + size_t(maxLength) * 2, 0);
    const int16_t column = int16_t(ordinal + 1);
    std::memcpy(buffer.data(), &column, 2);
    const DBXStatus status = c->GetOption(1, buffer.data(), int32_t(buffer.size()));
    std::memcpy(value, buffer.data() + 2, size_t(maxLength) * 2);
    // The copy above takes maxLength units whether or not a terminator is among them, so the last
    // unit is overwritten: at most maxLength - 1 units of the name remain.
    value[maxLength - 1] = 0;
    return status;
  });
}

}  // extern "C"
