// The base exports every handle answers: Close, and the status of its last
// failure (message and the server's fields), with Fail, which keeps that
// message on the handle.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "dbx/sqlserver_driver.h"
#include "exports/call_lock.h"
#include "exports/handles.h"
#include "foundation/cr_functions.h"
#include "transport/cr_vio_socket.h"
#include "zud/mssql_connection.h"
#include "zud/zud_link.h"

using namespace jvo;
using namespace jvo::exports;

namespace jvo::exports {

namespace {
// The message of a close refused inside a call on the same connection.
constexpr char16_t kNestedCloseText[] =
    u"The handle was not closed: a call on its connection is running on this thread (the trace callback "
    u"was called from it); close the handle after that call has returned";
}  // namespace

DBXStatus Fail(TCRSQLObject* holder, const Exception& e) noexcept {
  try {
    if (holder == nullptr) return DBXERR_FAILURE;
    // A failure the Reconnect option met with a new login: the connector it
    // replaced goes now that the call's frames below the export are gone.
    if (TCallGate* gate = holder->FCallGate.get(); gate != nullptr && gate->Attention != 0) [[unlikely]]
      FreeReplacedConnectors(gate);
    if (holder->FObjectType == otConnection) return static_cast<TCRSQLConnection*>(holder)->HandleException(e);
    holder->StoreError(e);
    if (const auto* own = dynamic_cast<const EDBXError*>(&e)) return own->Status;
  } catch (...) {
    // Storing the message failed (no memory): the status still says failure.
  }
  return DBXERR_FAILURE;
}

namespace {
// ConnectionOf: the connection a handle's object belongs to (null: none,
// or a driver).
TCRSQLConnection* ConnectionOf(TCRSQLObject* holder) {
  switch (holder->FObjectType) {
    case otConnection:
      return static_cast<TCRSQLConnection*>(holder);
    case otCommand:
      if (auto* w = dynamic_cast<TCRSQLCommandWrapper*>(holder)) return w->FCommand ? w->FCommand->FSQLConnection : nullptr;
      return nullptr;
    case otMetaData:
      return static_cast<TCRSQLMetaData*>(holder)->FSQLConnection;
    case otCursor:
      if (auto* c = dynamic_cast<TCRSQLCursor*>(holder)) return c->FConnection;
      return nullptr;
    default:
      return nullptr;
  }
}
}  // namespace

void FailCancelledCall(TCRSQLObject* holder) noexcept {
  // The reader whose rows (or the command whose results) the call read
  // reports no end of them later.
  if (holder != nullptr && holder->FObjectType == otCursor) static_cast<TMemSQLCursor*>(holder)->NoteCancelledCall();
  if (holder != nullptr && holder->FObjectType == otCommand)
    if (TCRSQLCursor* cursor = static_cast<TCRSQLCommandWrapper*>(holder)->FCommand->FSQLCursor.get())
      cursor->NoteCancelledCall();
  try {
    TCRSQLConnection* connection = holder != nullptr ? ConnectionOf(holder) : nullptr;
    auto* ms = connection != nullptr ? dynamic_cast<TMSSQLConnection*>(connection->GetInternalConnection()) : nullptr;
    TTDS7Connection* link = ms != nullptr ? ms->GetLink() : nullptr;
    // The thread's cancel is being acted upon: the system calls of the
    // close below are no longer cancellation points for it.
    if (link != nullptr) link->CloseAfter(kCancelledCallText);
  } catch (...) {
    // Nothing may leave: the cancelled thread's unwind goes on.
  }
}

namespace {
// EndBeforeFree: a command's end on the server (its cursor's
// EndBeforeFree), run by the close before the command is freed, where the
// messages of the rest reach the trace callback. A thread the callback
// ends there (pthread_exit) leaves the connection failed for good, as a
// call cut by a cancel does: the rest stands read part-way.
void EndBeforeFree(TCRSQLObject* object) {
  if (object->FObjectType != otCommand) return;
  const auto* w = static_cast<TCRSQLCommandWrapper*>(object);
  TCRSQLCursor* cursor = w->FCommand ? w->FCommand->FSQLCursor.get() : nullptr;
  if (cursor == nullptr) return;
  try {
    cursor->EndBeforeFree();
  } catch (const abi::__forced_unwind&) {
    FailCancelledCall(object);
    throw;
  }
}

// TFreeObject: the object freed at the end of the scope, on every way out:
// what a close began is freed whole, also when the thread ends in the
// close's trace callback. The free calls no host code (TInDestructor).
struct TFreeObject {
  TCRSQLObject* Object;
  ~TFreeObject() {
    const TInDestructor inDestructor;
    delete Object;
  }
};
}  // namespace

// ErrorTextOf: the message a handle reports: its object's, or for a handle
// inherited across a fork the one every call on it fails with.
// A read that would have closed a cycle of callbacks (it was refused as
// the call before it was) answers with that refusal's text.
static StringView ErrorTextOf(const TCallLock& serial) {
  if (serial.ClosedCycle()) return StringView(kCycleText);
  return serial.Inherited() ? StringView(kInheritedLinkText) : StringView(serial.Object()->GetErrorText());
}

}  // namespace jvo::exports

extern "C" {

DBXStatus DBXBase_Close(DBXHandle handle) {
  // A close is no cancellation point: what it frees is freed whole.
  const TNoCancel noCancel;
  // The object may hold the last share of its call lock: this copy keeps
  // the lock with the connection's state until the call has let go of it
  // (declared first, so it goes last).
  std::shared_ptr<TCallGate> gate;
  // Of two closes of one handle, the second finds it gone once it holds
  // the lock.
  TCallLock serial(handle, TCallLock::kClosingOnly);
  if (serial.Inherited()) {
    // The child's copy stays as the fork left it (a thread of the parent
    // may have been changing it); only the handle ends.
    ReleaseHandle(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
    return DBXERR_NONE;
  }
  TCRSQLObject* object = serial.Object();
  if (object == nullptr) return serial.Missing();
  if (serial.Nested()) [[unlikely]] {
    // A close from inside a call on the same connection (the trace
    // callback of a running statement, fetch or connect): the outer call
    // goes on with the objects it holds, so nothing of the connection is
    // freed under it. The host closes after that call returns.
    // (The object whose call runs keeps that call's result.)
    if (serial.ClosingGate()->Running == object) return DBXERR_FAILURE;
    return Guard(object, [&]() -> DBXStatus {
      object->SetErrorText(kNestedCloseText);
      return DBXERR_FAILURE;
    });
  }
  gate = object->FCallGate;
  // A call the trace callback makes during the close on what it frees
  // finds the handle gone.
  const TCallLock::TClosing closing(serial.ClosingGate(), object);
  return Guard(nullptr, [&]() -> DBXStatus {
    switch (object->FObjectType) {
      case otDriver: {
        auto* driver = static_cast<TCRSQLDriver*>(object);
        // The call holds the driver lock: the loader cannot hand it out
        // meanwhile.
        if (--driver->FRefs <= 0) delete driver;
        break;
      }
      case otConnection: {
        auto* c = static_cast<TCRSQLConnection*>(object);
        // Calls still running on it or its objects ended before this one
        // took the lock; the objects that outlive it find it gone. Its
        // commands and metadata objects the host left open go with it
        // (each frees its readers), then the connection, then the records
        // of its transactions, on every way out (as TFreeObject frees).
        struct TFreeConnection {
          TCRSQLConnection* Connection;
          TConnectionCalls* Calls;
          ~TFreeConnection() {
            const TInDestructor inDestructor;
            if (Calls != nullptr) {
              std::vector<TCRSQLObject*> commands;
              commands.swap(Calls->Commands);
              for (TCRSQLObject* command : commands) delete command;
            }
            delete Connection;
            if (Calls == nullptr) return;
            for (TCRSQLTransaction* t : Calls->Transactions) FreeTransactionRecord(t);
            Calls->Transactions.clear();
          }
        } freeConnection{c, serial.Calls()};
        try {
          c->disconnect();  // its status is not the caller's concern here
        } catch (const abi::__forced_unwind&) {
          throw;
        } catch (...) {
          // Closing frees the connection whatever its disconnect met.
        }
        // The commands end as if closed after the disconnect.
        if (TConnectionCalls* calls = serial.Calls())
          for (size_t i = 0; i < calls->Commands.size(); ++i) EndBeforeFree(calls->Commands[i]);
        break;
      }
      case otCursor:
        // Its command owns it; the reader's handle ends here (a second
        // close, or any call on it, finds it gone), and the command's next
        // result gets a handle of its own.
        object->DropHandle();
        try {
          static_cast<TMemSQLCursor*>(object)->close();
        } catch (const abi::__forced_unwind&) {
          // The thread ends in the trace callback, the rows read part-way.
          FailCancelledCall(object);
          throw;
        }
        break;
      default: {
        // A command or metadata object: off its connection's list first.
        if (TConnectionCalls* calls = serial.Calls()) {
          std::vector<TCRSQLObject*>& commands = calls->Commands;
          const auto at = std::find(commands.begin(), commands.end(), object);
          if (at != commands.end()) commands.erase(at);
        }
        const TFreeObject freed{object};
        EndBeforeFree(object);
        break;
      }
    }
    return DBXERR_NONE;
  });
}

DBXStatus DBXBase_GetErrorMessageLength(DBXHandle handle, DBXStatus, int64_t* length) {
  const TCallLock serial(handle, TCallLock::kClosingOnly);
  if (serial.Object() == nullptr && !serial.Inherited() && !serial.ClosedCycle()) return serial.Missing();
  if (length == nullptr) return DBXERR_FAILURE;
  *length = static_cast<int16_t>(ErrorTextOf(serial).size());
  return DBXERR_NONE;
}

DBXStatus DBXBase_GetErrorMessage(DBXHandle handle, DBXStatus, char16_t* message) {
  const TCallLock serial(handle, TCallLock::kClosingOnly);
  if (serial.Object() == nullptr && !serial.Inherited() && !serial.ClosedCycle()) return serial.Missing();
  if (message == nullptr) return DBXERR_FAILURE;
  const StringView text = ErrorTextOf(serial);
  std::memcpy(message, text.data(), text.size() * sizeof(char16_t));
  message[text.size()] = 0;
  return DBXERR_NONE;
}

namespace {
// PutCut: text into a buffer of maxLength units with the terminator, cut
// to fit, never between the halves of a surrogate pair.
void PutCut(const String& text, char16_t* buffer, int32_t maxLength) {
  if (buffer == nullptr || maxLength <= 0) return;
  size_t n = std::min<size_t>(text.size(), size_t(maxLength) - 1);
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
}
}  // namespace

DBXStatus DBXBase_GetServerError(DBXHandle handle, int32_t* number, int32_t* errorClass, int32_t* state,
                                 int32_t* line, char16_t* procedure, int32_t maxLength) {
  return DBXBase_GetServerMessage(handle, 0, number, errorClass, state, line, procedure, maxLength, nullptr, 0,
                                  nullptr);
}

// GetServerMessage keeps its first published arguments; the sending
// server's name came later and has an export of its own, so a host built
// against the earlier declaration passes exactly what is read here.
DBXStatus DBXBase_GetServerMessage(DBXHandle handle, int32_t index, int32_t* number, int32_t* errorClass,
                                   int32_t* state, int32_t* line, char16_t* procedure, int32_t procedureMaxLength,
                                   char16_t* text, int32_t textMaxLength, int32_t* textLength) {
  // (Reads what is kept: it answers from the trace callback too.)
  const TCallLock serial(handle, TCallLock::kClosingOnly);
  TCRSQLObject* object = serial.Object();
  // (The failures of a fork and of a cycle of callbacks are the library's own.)
  if (serial.Inherited() || serial.ClosedCycle()) return DBXERR_NOTSUPPORTED;
  if (object == nullptr) return serial.Missing();
  const TServerError& e = object->GetServerError();
  if (index < 0 || size_t(index) >= e.Messages.size()) return DBXERR_NOTSUPPORTED;
  const TServerError::TMessage& m = e.Messages[size_t(index)];
  if (number != nullptr) *number = m.Number;
  if (errorClass != nullptr) *errorClass = m.Class;
  if (state != nullptr) *state = m.State;
  if (line != nullptr) *line = m.Line;
  PutCut(m.Procedure, procedure, procedureMaxLength);
  PutCut(m.Text, text, textMaxLength);
  if (textLength != nullptr) *textLength = int32_t(std::min<size_t>(m.Text.size(), INT32_MAX));
  return DBXERR_NONE;
}

DBXStatus DBXBase_GetServerMessageServer(DBXHandle handle, int32_t index, char16_t* server, int32_t maxLength) {
  const TCallLock serial(handle, TCallLock::kClosingOnly);
  TCRSQLObject* object = serial.Object();
  if (serial.Inherited() || serial.ClosedCycle()) return DBXERR_NOTSUPPORTED;
  if (object == nullptr) return serial.Missing();
  const TServerError& e = object->GetServerError();
  if (index < 0 || size_t(index) >= e.Messages.size()) return DBXERR_NOTSUPPORTED;
  PutCut(e.Messages[size_t(index)].Server, server, maxLength);
  return DBXERR_NONE;
}

}  // extern "C"
