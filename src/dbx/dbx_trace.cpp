/*
 * Reports what connections and statements do to two receivers, the host's trace callback and an
 * SQL monitor. TraceExecuteEvent first puts a statement and its parameters into text, then joins
 * the shorter overloads in the full TraceConnectionEvent, which serves the callback and after it
 * the one TTrelvinClient that all connections share. That client starts the monitor with the first
 * event sent, at the address of the reporting connection, and keeps to that address while it runs.
 * gClientLock guards the client's creation, address and start. A start event yields an event id
 * that the caller must hand back with the end event. Ordinary exceptions raised while reporting
 * are swallowed, so the traced operation goes on.
 */
#include "dbx/dbx_trace.h"

#include <memory>
#include <mutex>
#include <new>

#include "access/param_desc.h"
#include "dbx/dbx_object.h"
#include "memdata/data_types.h"
#include "rtl/exception.h"
#include "rtl/fork_locks.h"
#include "rtl/variant.h"

namespace jvo {

namespace {

constexpr const char16_t* kDbexpUnit = u"Dbx\\Common\\Source\\dbexp";

// The lock that guards the shared client's creation, its monitor address
// and its start; held across fork (taken under the driver lock, never with
// the build lock; the monitor's ring lock is taken under it). The wait for
// the monitor's first connection is made after it is let go of.
TForkSafeMutex gClientLock(frBuild);

// ClientSlot: the shared client. The process's monitor client is made
// first, so that it outlives the shared client, whose destruction still
// reports to it.
std::unique_ptr<TTrelvinClient>& ClientSlot() {
  static TTrelvin* const monitor = GetTrelvin();
  (void)monitor;
  static std::unique_ptr<TTrelvinClient> slot;
  // Returned by reference, so that ClientLocked can fill the slot and EndTrelvinClient can move
  // the client out of it.
  return slot;
}

// Made while the library loads, so a fork never meets it half made.
// gDbxTraceMade: it was (a child forked while another thread of its parent
// was inside dlopen of the library may end before this unit's
// initialisation ran: the library's end then finds no client).
constinit bool gDbxTraceMade = false;
// The comma runs ClientSlot() first, so the flag turns true only once both statics in there exist.
// The slot is still empty then; the client itself waits for ClientLocked.
[[maybe_unused]] const bool gDbxTraceAtLoad = (static_cast<void>(ClientSlot()), gDbxTraceMade = true);

// ClientLocked: the shared client, created when missing (gClientLock held).
TTrelvinClient* ClientLocked(TCRSQLConnection* connection) {
  auto& slot = ClientSlot();
  // The connection matters only for the call that creates the client: its CreateTrelvinClient
  // decides which kind the whole process shares. Later connections get the existing one.
  if (!slot) slot.reset(connection != nullptr ? connection->CreateTrelvinClient() : new TTrelvinClient);
  // Covers a CreateTrelvinClient that returns null, so callers may use the result without a check.
  if (!slot) slot.reset(new TTrelvinClient);
  return slot.get();
}

// MonitorHostName: the host the monitor client connects to for Host.
String MonitorHostName(const String& host) { return host.empty() ? String(u"localhost") : host; }

// A port outside 1 to 65535, such as 0, counts as "none given": it neither replaces the client's
// port in SendEvent nor clashes with a running monitor.
bool IsMonitorPort(int32_t port) { return port > 0 && port <= 65535; }

// Reads the started address, so it belongs under gClientLock and after Start; both callers see to
// that.
[[noreturn]] void RaiseOtherMonitor(const TTrelvinClient& client, const String& what) {
  throw Exception(Format(u"The SQL monitor of this process reports to %s:%d; a process reports to one monitor, "
                         u"so %s is refused",
                         client.FStartedHost, client.FStartedPort, what));
}

// Keeps the low 32 bits of the address as an identity for display, not something to turn back into
// a pointer. On a 64-bit platform 0x7F0080001000 becomes 0x80001000, which %d prints as a negative
// number.
int32_t LowAddress(const void* object) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(object)); }

// ValueText: the value as text; Converted false when it has none (an
// object value, an array).
String ValueText(const Variant& value, bool& converted) {
  // The flag tells a value whose text is empty from one that has no text. Only Exception is taken
  // as "no text"; anything else goes on to the caller.
  try {
    converted = true;
    return VarToStr(value);
  } catch (const Exception&) {
    converted = false;
    return String();
  }
}

// A direction not listed gives an empty text, which TraceParamLine then leaves out of the line.
String DirectionName(TParamDirection direction) {
  switch (direction) {
    case pdInput: return u"IN";
    case pdOutput: return u"OUT";
    case pdInputOutput: return u"IN/OUT";
    case pdResult: return u"RESULT";
    default: return String();
  }
}

}  // namespace

// Used for the host callback only; the monitor receives the event kind unchanged. Kinds without a
// case of their own, 14 among them, are reported as traceMISC.
int32_t TraceCategory(int32_t eventKind) {
  switch (eventKind) {
    case 2:
    case 3: return traceCONNECT;
    case 4:
    case 5:
    case 6:
    case 7: return traceTRANSACT;
    case 8:
    case 9: return traceQPREPARE;
    case 10: return traceQEXECUTE;
    case 11: return traceDATAOUT;
    case 12: return traceBLOB;
    default: return traceMISC;
  }
}

// ---- TTrelvinClient ----

TTrelvinClient::~TTrelvinClient() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  Stop();
}

// The parent is the connection that reports, not an owner looked up from the object, so a cursor
// appears directly under its connection and not under a command. A connection has no parent.
TCRSQLObject* TTrelvinClient::GetParentObject(TCRSQLObject* object, TCRSQLConnection* reporter) {
  if (object == nullptr) return nullptr;
  if (object->FObjectType == otCommand || object->FObjectType == otCursor) return reporter;
  return nullptr;
}

// These codes go into ObjectType and ParentType of an event; 0 means no object or a type without a
// code.
int32_t TTrelvinClient::GetObjectType(TCRSQLObject* object) {
  if (object == nullptr) return 0;
  switch (object->FObjectType) {
    case otConnection: return 1;
    case otCommand: return 3;
    case otCursor: return 4;
    default: return 0;
  }
}

// The number in the name is the same LowAddress that BuildEvent stores as the id, so name and id
// agree: a command at 0x1000 is "Command (4096)".
String TTrelvinClient::GetObjectName(TCRSQLObject* object) {
  if (object == nullptr) return String();
  const char16_t* format = nullptr;
  switch (object->FObjectType) {
    case otConnection: format = u"Connection (%d)"; break;
    case otCommand: format = u"Command (%d)"; break;
    case otCursor: format = u"Cursor (%d)"; break;
    default: return String();
  }
  return Format(format, LowAddress(object));
}

// Tells whether the connection means the monitor this client uses. What the connection leaves open
// agrees with anything: with the monitor started on port 1000, a connection with an empty host and
// port 0 passes, one with port 2000 does not. Hosts are compared as text without regard to case,
// with no name lookup.
bool TTrelvinClient::Names(const TCRSQLConnection& Connection) const {
  // Before the start the configured address counts, after it the one recorded by Start. Both went
  // through MonitorHostName, so an empty FHost equals "localhost".
  const String host = FTrelvin != nullptr ? FStartedHost : MonitorHostName(FHost);
  const int32_t port = FTrelvin != nullptr ? FStartedPort : FPort;
  if (!Connection.FMonitorHost.empty() && !SameText(Connection.FMonitorHost, host)) return false;
  return !IsMonitorPort(Connection.FMonitorPort) || Connection.FMonitorPort == port;
}

// Returns true only to the call that really started the monitor, which is how SendEvent knows that
// it has to wait for the first attempt. The settings are written before Startup so that it can use
// them.
bool TTrelvinClient::Start() {
  if (FTrelvin != nullptr) return false;
  TTrelvin* monitor = GetTrelvin();
  monitor->Caption = GetCaption();
  monitor->Host = FHost;
  monitor->Port = FPort;
  FStartedHost = MonitorHostName(FHost);
  FStartedPort = FPort;
  monitor->ReconnectTimeout = static_cast<uint32_t>(FReconnectTimeout);
  monitor->SendTimeout = static_cast<uint32_t>(FSendTimeout);
  monitor->Startup(false);
  // Set last: if Startup throws, the client still counts as not started and the next event tries
  // again.
  FTrelvin = monitor;
  return true;
}

void TTrelvinClient::Stop() {
  if (FTrelvin == nullptr) return;
  TTrelvin* monitor = FTrelvin;
  // Cleared before Finish, so a second Stop returns at once even when Finish has failed. The
  // monitor is not deleted here; it belongs to GetTrelvin.
  FTrelvin = nullptr;
  try {
    monitor->Finish();
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation unwinds the stack with this exception; the GNU runtime aborts the
    // process if a catch (...) swallows it, so it has to go on.
    throw;
  } catch (...) {
    // the monitor is gone; nothing to tell it
  }
}

TMonitorEvent TTrelvinClient::BuildEvent(bool start, int32_t eventKind, const String& text, TCRSQLObject* object,
                                         TCRSQLConnection* reporter, const String& sql, const TMsgSQLParams& params,
                                         int32_t rowsAffected, bool error, const String& errorText,
                                         int32_t eventId) {
  TMonitorEvent ev;
  ev.EventID = static_cast<uint32_t>(eventId);
  ev.EventType = eventKind;
  // Only a start event describes its object. An end event leaves these fields at their defaults
  // and is tied to its start by EventID alone.
  if (start && object != nullptr) {
    ev.ObjectID = LowAddress(object);
    ev.ObjectName = GetObjectName(object);
    ev.ObjectType = GetObjectType(object);
    // Kind 14 names its object but no parent, even for a command or cursor.
    if (eventKind != 14) {
      if (TCRSQLObject* parent = GetParentObject(object, reporter)) {
        ev.ParentID = LowAddress(parent);
        ev.ParentName = GetObjectName(parent);
        ev.ParentType = GetObjectType(parent);
      }
    }
  }
  ev.Description = text;
  ev.SQL = sql;
  ev.Params = params;
  ev.Failed = error;
  ev.ErrorText = errorText;
  ev.RowsAffected = rowsAffected;
  return ev;
}

// Works in two stages: under the lock the address is chosen, the monitor started and the
// connection compared with it; waiting, building and sending follow without the lock, through the
// local monitor pointer.
void TTrelvinClient::SendEvent(bool start, int32_t eventKind, const String& text, TCRSQLObject* object,
                               TCRSQLConnection* reporter, const String& sql, const TMsgSQLParams& params,
                               int32_t rowsAffected, bool error, const String& errorText, int32_t& eventId) {
  TTrelvin* monitor;
  bool started = false;
  bool named = false;
  {
    std::lock_guard<TForkSafeMutex> guard(gClientLock);
    if (FTrelvin == nullptr && reporter != nullptr) {
      // The monitor starts at the address of the connection that reports
      // first, whatever another connection set meanwhile.
      if (!reporter->FMonitorHost.empty()) FHost = reporter->FMonitorHost;
      // An unusable port leaves FPort as it was, so a connection that sets only a host still gets
      // the client's port.
      if (IsMonitorPort(reporter->FMonitorPort)) FPort = reporter->FMonitorPort;
    }
    started = Start();
    monitor = FTrelvin;
    // Another connection's monitor: this one's events are not sent there.
    named = reporter == nullptr || Names(*reporter);
  }
  // The call that started the monitor gives its first connection attempt
  // a moment (no lock held: a fork or another connection's call goes on).
  if (started) monitor->WaitFirstAttempt();
  // Leaves eventId untouched, so the caller keeps whatever it passed in.
  if (!named) return;
  TMonitorEvent ev =
      BuildEvent(start, eventKind, text, object, reporter, sql, params, rowsAffected, error, errorText, eventId);
  if (start) {
    monitor->SendEventStart(ev);
    // Read back after sending, since the id of the started event is what the caller needs: it
    // returns through eventId, and BuildEvent puts it into the end event.
    eventId = static_cast<int32_t>(ev.EventID);
  } else {
    monitor->SendEventEnd(ev);
  }
}

void EndTrelvinClient() noexcept {
  // Without this test ClientSlot() below would create the monitor client merely to end it.
  if (!gDbxTraceMade) return;
  std::unique_ptr<TTrelvinClient> client;
  {
    const std::lock_guard<TForkSafeMutex> lock(gClientLock);
    // Only the move happens under the lock; the destructor, which runs Stop and through it Finish,
    // comes after the release. The slot is left empty.
    client = std::move(ClientSlot());
  }
  // Its end still reports to the process's monitor, which is ended after.
  client.reset();
}

// The pointer is used after the lock is released. The slot keeps ownership, so callers must not
// delete it or hold it beyond EndTrelvinClient.
TTrelvinClient* GetTrelvinClient(TCRSQLConnection* connection) {
  std::lock_guard<TForkSafeMutex> guard(gClientLock);
  return ClientLocked(connection);
}

// The caller takes ownership; ClientLocked puts the result straight into the slot.
TTrelvinClient* TCRSQLConnection::CreateTrelvinClient() { return new TTrelvinClient; }

void TraceSetMonitorHost(TCRSQLConnection* connection, const String& host) {
  std::lock_guard<TForkSafeMutex> guard(gClientLock);
  TTrelvinClient* client = ClientLocked(connection);
  if (client->FTrelvin != nullptr) {
    // Once the monitor runs, only its own host or an empty one is accepted. The throw comes before
    // the connection's field is written, so a refused connection keeps its earlier host.
    if (!host.empty() && !SameText(host, client->FStartedHost)) RaiseOtherMonitor(*client, u"TrelvinHost " + host);
  } else {
    client->FHost = host;
  }
  // Kept per connection as well, because another connection may overwrite FHost before the start:
  // SendEvent prefers the reporter's own host, and Names compares it later.
  if (connection != nullptr) connection->FMonitorHost = host;
}

// Same rule as for the host: with the monitor running on port 1000, port 1000 or 0 is accepted and
// 2000 raises.
void TraceSetMonitorPort(TCRSQLConnection* connection, int32_t port) {
  std::lock_guard<TForkSafeMutex> guard(gClientLock);
  TTrelvinClient* client = ClientLocked(connection);
  if (client->FTrelvin != nullptr) {
    if (IsMonitorPort(port) && port != client->FStartedPort)
      RaiseOtherMonitor(*client, Format(u"TrelvinPort %d", port));
  } else {
    client->FPort = port;
  }
  if (connection != nullptr) connection->FMonitorPort = port;
}

// ---- reporting ----

void TraceConnectionEvent(TCRSQLConnection* Connection, bool Start, int32_t EventKind, const String& Text,
                          TCRSQLObject* Object, const String& SQL, const TMsgSQLParams& Params,
                          int32_t RowsAffected, bool Error, const String& ErrorText, int32_t& EventId) {
  // FSQLMonitorEvent switches both receivers; while it is null not even the host callback is
  // called.
  if (Connection == nullptr || Connection->FSQLMonitorEvent == nullptr) return;
  // Nothing that goes wrong while reporting reaches the operation.
  try {
    // The callback hears starts and errors but no successful ends, so an operation that succeeds
    // shows up there once. An error goes out as traceERROR whatever its kind.
    if (Connection->FDBXCallbackFunc != nullptr && (Start || Error)) {
      if (Error)
        Connection->CallHostTrace(u"Error: " + ErrorText, traceERROR);
      else
        Connection->CallHostTrace(Text, TraceCategory(EventKind));
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Tracing never fails the traced call.
  }
  // The callback above does not depend on this flag; it keeps a connection that did not ask for
  // the monitor from creating or starting the shared client.
  if (!Connection->FMonitorAsked) return;
  try {
    GetTrelvinClient(Connection)->SendEvent(Start, EventKind, Text, Object, Connection, SQL, Params, RowsAffected,
                                            Error, ErrorText, EventId);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The monitor is optional: tracing never fails the traced call.
  }
}

void TraceConnectionEvent(TCRSQLConnection* Connection, bool Start, int32_t EventKind, const String& Text,
                          int32_t& EventId) {
  // The connection is both the reporter and the object of the event, which therefore has no
  // parent.
  TraceConnectionEvent(Connection, Start, EventKind, Text, Connection, String(), TMsgSQLParams(), 0, false,
                       String(), EventId);
}

void TraceConnectionError(TCRSQLConnection* Connection, int32_t EventKind, const String& ErrorText,
                          int32_t& EventId) {
  // An end event with the error flag: it closes the event in EventId as failed, and the callback
  // gets "Error: " and the text.
  TraceConnectionEvent(Connection, false, EventKind, String(), Connection, String(), TMsgSQLParams(), 0, true,
                       ErrorText, EventId);
}

// ---- parameters ----

String DataTypeTraceName(uint16_t dataType) {
  switch (dataType) {
    case dtUnknown: return u"Unknown";
    case dtString: return u"String";
    case dtExtString: return u"ExtString";
    case dtWideString: return u"WideString";
    case dtExtWideString: return u"ExtWideString";
    case dtInt8: return u"Int8";
    case dtInt16: return u"Int16";
    case dtInt32: return u"Int32";
    case dtInt64: return u"Int64";
    case dtUInt8: return u"UInt8";
    case dtWord: return u"Word";
    case dtUInt32: return u"UInt32";
    case dtUInt64: return u"UInt64";
    case dtSingle: return u"Single";
    case dtFloat: return u"Float";
    case dtExtended: return u"Extended";
    case dtCurrency: return u"Currency";
    case dtBCD: return u"BCD";
    case dtFMTBCD: return u"FMTBCD";
    case dtDate: return u"Date";
    case dtTime: return u"Time";
    case dtDateTime: return u"DateTime";
    case dtSQLTimeStamp: return u"SQLTimeStamp";
    case dtSQLTimeStampOffset: return u"SQLTimeStampOffset";
    case dtBoolean: return u"Boolean";
    case dtBytes: return u"Bytes";
    case dtVarBytes: return u"VarBytes";
    case dtExtVarBytes: return u"ExtVarBytes";
    case dtBlob: return u"Blob";
    case dtMemo: return u"Memo";
    case dtWideMemo: return u"WideMemo";
    case dtVariant: return u"Variant";
    case dtObject: return u"Object";
    case dtReference: return u"Reference";
    case dtArray: return u"Array";
    case dtTable: return u"Table";
    case dtGUID: return u"GUID";
    case dtCursor: return u"Cursor";
    // Keeps the number of a type without a name, which sets it apart from dtUnknown's plain
    // "Unknown".
    default: return u"Unknown (" + IntToStr(dataType) + u")";
  }
}

// The default TParamToString. Only dtString is quoted; for dtBlob and dtMemo the length stands in
// for the content, so a blob whose text has 5 characters shows as <BLOB:5>. A value without a text
// form shows the name of its variant type instead.
void ParamToString(TParamDesc& param, String& typeName, String& valueText) {
  const uint16_t dataType = param.GetDataType();
  typeName = DataTypeTraceName(dataType);
  const Variant value = param.GetValue();
  // The parameter's null flag wins over a value it may still hold.
  if (param.GetNull() || value.IsEmpty() || value.IsNull()) {
    valueText = u"<NULL>";
    return;
  }
  bool converted = false;
  const String text = ValueText(value, converted);
  switch (dataType) {
    case dtString: valueText = converted ? u"'" + text + u"'" : u"<" + VarTypeName(value.VType()) + u">"; break;
    case dtBlob: valueText = converted ? u"<BLOB:" + IntToStr(int64_t(text.size())) + u">" : String(u"<BLOB>"); break;
    case dtMemo: valueText = converted ? u"<MEMO:" + IntToStr(int64_t(text.size())) + u">" : String(u"<MEMO>"); break;
    default: valueText = converted ? text : u"<" + VarTypeName(value.VType()) + u">"; break;
  }
}

// Builds the printed line and fills the monitor's entry from the same pieces. The first parameter,
// an input dtString holding abc, gives ":1 (String[3],IN) = 'abc'", and the entry gets "1",
// "String[3]", "IN" and "'abc'".
String TraceParamLine(TParamDescs& params, int index, TMsgSQLParam& entry, const TParamToString& toString) {
  String line = u":" + IntToStr(index + 1);
  entry.Name = IntToStr(index + 1);
  // An index outside the list becomes null here and ends in the assertion, before the parameter is
  // used.
  TParamDesc* param = index >= 0 && index < params.Count() ? params.Items(index) : nullptr;
  if (param == nullptr) RaiseAssertion(u"Assertion failure", kDbexpUnit, 3185);
  String typeName;
  String valueText;
  if (toString)
    toString(*param, typeName, valueText);
  else
    ParamToString(*param, typeName, valueText);
  // Done here and not in ParamToString, so that the length is added to the type name of a custom
  // toString too.
  if (param->GetDataType() == dtString && !param->GetNull()) {
    const Variant value = param->GetValue();
    if (!value.IsEmpty() && !value.IsNull()) {
      bool converted = false;
      const String text = ValueText(value, converted);
      if (converted) typeName += u"[" + IntToStr(int64_t(text.size())) + u"]";
    }
  }
  entry.DataType = typeName;
  const String direction = DirectionName(param->GetParamType());
  entry.ParamType = direction;
  String descriptor = typeName;
  // The comma appears only between two non-empty parts, and with both empty the brackets are
  // dropped altogether.
  if (!typeName.empty() && !direction.empty()) descriptor += u",";
  descriptor += direction;
  if (!descriptor.empty()) line += u" (" + descriptor + u")";
  if (!valueText.empty()) line += u" = " + valueText;
  entry.Value = valueText;
  return line;
}

String TraceExecuteText(const String& sql, TParamDescs* params, TMsgSQLParams& entries,
                        const TParamToString& toString) {
  String text = u"Execute: " + sql + u"\r\n";
  entries.clear();
  if (params != nullptr) {
    // Sized before the loop, so entry i belongs to parameter i. With params null, entries stays
    // empty and the text is the Execute line alone.
    entries.resize(static_cast<size_t>(params->Count()));
    for (int i = 0; i < params->Count(); ++i)
      text += TraceParamLine(*params, i, entries[static_cast<size_t>(i)], toString) + u" \r\n";
  }
  return text;
}

void TraceExecuteEvent(TCRSQLConnection* connection, TCRSQLObject* cursor, bool start, const String& sql,
                       TParamDescs* params, int32_t rowsAffected, const TParamToString& toString, int32_t& eventId) {
  // The same test as in TraceConnectionEvent, made early to spare the work of describing the
  // parameters when nobody listens.
  if (connection == nullptr || connection->FSQLMonitorEvent == nullptr) return;
  TMsgSQLParams entries;
  String text;
  try {
    text = TraceExecuteText(sql, params, entries, toString);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // a parameter that cannot be described leaves the statement alone
    entries.clear();
    // The entries may be half filled and text was never assigned, so both are set anew: the
    // statement is still reported, only without parameters.
    text = u"Execute: " + sql + u"\r\n";
  }
  // Sent with the error flag off, so a failed execution has to be reported through
  // TraceConnectionError or the full overload. The cursor is the object, and GetParentObject makes
  // the connection its parent.
  TraceConnectionEvent(connection, start, teExecute, text, cursor, sql, entries, rowsAffected, false, String(),
                       eventId);
}

}  // namespace jvo
