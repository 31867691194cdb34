// What the exports share: the handle types (a transaction handle, the
// command handle that wraps a command with its parameter descriptions), the
// checks of a handle's kind, the guard that keeps exceptions inside the
// library, and the helpers one family of exports calls in another's file.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "dbexpjvo40.h"
#include "dbx/dbx_command.h"
#include "dbx/dbx_cursor.h"
#include "dbx/dbx_metadata.h"
#include "dbx/dbx_object.h"

namespace jvo::exports {

// TCRSQLTransaction: the transaction handle; it points to its descriptor,
// which hosts may read (the header says so).
struct TCRSQLTransaction {
  TTransactionDesc TransactionDesc;
  TCRSQLConnection* Connection;
};
static_assert(offsetof(TCRSQLTransaction, TransactionDesc) == 0, "a transaction handle points to its descriptor");

// NewTransactionRecord: a transaction record at an address no record had
// before, so that a freed transaction's handle never names a later one
// (transaction_records.cpp). FreeTransactionRecord: the record ends (null:
// nothing); its address is never given out again.
TCRSQLTransaction* NewTransactionRecord(TCRSQLConnection* connection);
void FreeTransactionRecord(TCRSQLTransaction* record) noexcept;

// HandleOf: the object's handle, made on its first hand-out (the object's
// call gate is set by then: the handle's slot keeps it). A handle names
// the object's slot in the handle table and its generation (dbx_object.h);
// the exports look a handle up only through TCallLock (call_lock.h), which
// gives null for a handle whose object is gone (closed, or freed with its
// owner), even when a later object took the slot.
inline DBXHandle HandleOf(TCRSQLObject* object) {
  if (object == nullptr) return nullptr;
  if (object->FHandle == 0) object->FHandle = AcquireHandle(object);
  return reinterpret_cast<DBXHandle>(static_cast<uintptr_t>(object->FHandle));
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
  // Used: the command was prepared or ran with this description, which is
  // then the description of that text (the wrapper's FParametersText); one
  // not used yet is the next text's (a host may describe before it
  // prepares).
  bool Used = false;
  // Set: a setter gave the parameter a value (kept when it is described
  // again: the value stays the command's).
  bool Set = false;
};

// TCRSQLCommandWrapper: the command handle; it owns its command object and
// the parameter descriptions.
class TCRSQLCommandWrapper : public TCRSQLObject {
 public:
  TCRSQLCommandWrapper(TCRSQLCommand* command, int32_t ideVer) : TCRSQLObject(otCommand, ideVer), FCommand(command) {}
  const String& GetErrorText() const override { return FCommand->GetErrorText(); }
  void SetErrorText(const String& message) override { FCommand->SetErrorText(message); }
  const TServerError& GetServerError() const override { return FCommand->GetServerError(); }
  void SetServerError(const TServerError& error) override { FCommand->SetServerError(error); }

  std::unique_ptr<TCRSQLCommand> FCommand;
  std::vector<std::unique_ptr<TCRSQLParameter>> FParameters;
  // FParametersText: the text the used descriptions were used with.
  String FParametersText;
  // FPreparedCount: the parameter count the last Prepare was given (0
  // after ExecuteImmediate), which GetParameterCount gives at least.
  int32_t FPreparedCount = 0;
  // FText: the statement text of the call in progress, kept with the
  // command so that its room serves the next statement (up to
  // kKeptTextUnits; a longer one is let go after its call).
  String FText;
  static constexpr size_t kKeptTextUnits = 4096;
};

// Fail: the status of a failure that reached the export, its message kept
// on Holder (when there is one).
DBXStatus Fail(TCRSQLObject* holder, const Exception& e) noexcept;

// FailCancelledCall: the thread of a call on Holder is being cancelled
// inside it, wherever the call stood (a request half sent, an answer half
// read): the connection's link is given up, and later calls on it fail
// with "The connection was closed by the client after an earlier failure:
// a thread of the host was cancelled inside a call".
void FailCancelledCall(TCRSQLObject* holder) noexcept;

// Guard: Body's status; an exception it raises becomes the status and
// message of Holder (Fail). A host thread cancelled inside the call
// (pthread_cancel) unwinds through it: glibc's forced unwind is no failure
// to report but the thread's end, and passes on (FailCancelledCall leaves
// the call's connection failed for good first).
template <class F>
DBXStatus Guard(TCRSQLObject* holder, F&& body) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    FailCancelledCall(holder);
    throw;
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

// WithWrapper: Body with the command handle's wrapper, the one the call
// lock found (TCallLock::Wrapper), inside Guard (4 for none).
template <class F>
DBXStatus WithWrapper(TCRSQLCommandWrapper* w, F&& body) {
  if (w == nullptr) return DBXERR_INVALIDHANDLE;
  return Guard(w, [&]() -> DBXStatus { return body(w); });
}

// Lookup: the value of the first property named Wanted (ASCII case
// ignored); empty when absent.
String Lookup(int32_t count, const char16_t* const* names, const char16_t* const* values, const char16_t* wanted);

// RunMetaData: the metadata command Text; the reader is the answer's cursor.
DBXStatus RunMetaData(TCRSQLMetaData* meta, const String& text, DBXReader* reader);

// ParameterOf: the description of parameter Ordinal (null when none was
// given).
TCRSQLParameter* ParameterOf(TCRSQLCommandWrapper* w, int32_t ordinal);

// DeclareOutputParameters: every output and return parameter reaches the
// command as a null value of its type before the statement runs; on a
// stored procedure's command, an input parameter described but never set
// reaches it unbound (left out of the call, so that the procedure's default
// applies). A command without parameters, the usual request, has nothing
// to declare and makes no call for it.
DBXStatus DeclareParameterValues(TCRSQLCommandWrapper* w);
inline DBXStatus DeclareOutputParameters(TCRSQLCommandWrapper* w) {
  return w->FParameters.empty() ? DBXStatus(DBXERR_NONE) : DeclareParameterValues(w);
}

// GetRowParameter: output parameter Ordinal into Buffer, which holds the
// declared size (Natural bytes when that is 0 or less and Natural > 0),
// through the getter of data type DataType (dtUnknown: the parameter's own
// layout) by the rule of the reader's columns.
DBXStatus GetRowParameter(TCRSQLCommandWrapper* w, int32_t ordinal, void* buffer, int32_t* isNull, uint16_t dataType,
                          int32_t natural);

// ParameterTypeName: GetObjectTypeName of output parameter Ordinal: the
// base type of a sql_variant value as the server named it, empty for NULL
// and other types. 8 for an ordinal not described.
DBXStatus ParameterTypeName(TCRSQLCommandWrapper* w, int32_t ordinal, String& name);

// ParameterBytes: the bytes of output parameter Ordinal, a bytes or blob
// parameter, as GetBytes reads them (a text blob: UTF-8, UTF-16 for a wide
// memo); Null for a null value. 8 for an ordinal not described, 5 for
// another type.
DBXStatus ParameterBytes(TCRSQLCommandWrapper* w, int32_t ordinal, TBytes& bytes, bool& null);

}  // namespace jvo::exports
