// Tracing of the driver objects: every connection, command and cursor step
// reports here, and the report goes two ways at once: to the framework's
// trace callback (the function and handle the framework installs on a
// connection) and to the external SQL monitor through the process's
// monitor client (TTrelvin).
//
// A connection reports only while the framework has installed a callback
// (FSQLMonitorEvent); without one nothing is sent anywhere. The framework
// receives start events and failed events; the monitor receives every start
// and end event, the end carrying the id the start event was given.
//
// Tracing never fails an operation: whatever goes wrong while reporting (an
// unreachable monitor, a value that cannot be shown) is swallowed here. The
// texts never hold a password: the connection texts name the user and the
// server only.
//
// One TTrelvinClient serves the process. It is created on the first report
// (or when the monitor's host or port is set), under a process-wide lock,
// and lives until the library unloads; its monitor connection starts with
// the first event, at the address the connection that reports it named.
// A process reports to one monitor: a connection's events go to it only
// while it is the monitor that connection named (the parts it named: a
// TrelvinHost, a TrelvinPort), and once it has started, a connection that
// names another address is refused with a message.
#pragma once

#include <cstdint>
#include <functional>

#include "rtl/ustring.h"
#include "transport/trelvin.h"

namespace jvo {

class TCRSQLConnection;
class TCRSQLObject;
class TParamDesc;
class TParamDescs;

// Event kinds.
constexpr int32_t teConnect = 2;
constexpr int32_t teDisconnect = 3;
constexpr int32_t teBeginTransaction = 4;
constexpr int32_t teCommit = 5;
constexpr int32_t teRollback = 6;
constexpr int32_t tePrepare = 8;
constexpr int32_t teExecute = 10;

// Trace categories handed to the framework (each one bit of its trace
// flags).
constexpr int32_t traceQPREPARE = 1;
constexpr int32_t traceQEXECUTE = 2;
constexpr int32_t traceERROR = 4;
constexpr int32_t traceCONNECT = 16;
constexpr int32_t traceTRANSACT = 32;
constexpr int32_t traceBLOB = 64;
constexpr int32_t traceMISC = 128;
constexpr int32_t traceDATAOUT = 1024;

// TDBXCallbackFunc: how trace text reaches the framework (the exports
// install their adapter): the framework's callback, the text, the trace
// category and the framework's callback handle.
using TDBXCallbackFunc = void (*)(void* callback, const String& text, int32_t category, void* callbackInfo);

// TraceCategory: the framework category of an event kind (errors: 4).
int32_t TraceCategory(int32_t eventKind);

// TTrelvinClient: turns driver objects into the monitor's event records.
class TTrelvinClient {
 public:
  TTrelvinClient() = default;
  virtual ~TTrelvinClient();
  TTrelvinClient(const TTrelvinClient&) = delete;
  TTrelvinClient& operator=(const TTrelvinClient&) = delete;

  virtual String GetCaption() { return u"DBX"; }
  // GetParentObject: the connection a command or cursor reports through
  // (the connection that reports the event); nothing for other objects.
  virtual TCRSQLObject* GetParentObject(TCRSQLObject* object, TCRSQLConnection* reporter);
  // GetObjectType: 1 connection, 3 command, 4 cursor, 0 otherwise.
  virtual int32_t GetObjectType(TCRSQLObject* object);
  // GetObjectName: "Connection (%d)", "Command (%d)" or "Cursor (%d)" with
  // the low 32 bits of the object's address; empty for other objects.
  virtual String GetObjectName(TCRSQLObject* object);

  // Start: configures the process's monitor client once and starts it: the
  // process's monitor started at this client's address (true
  // when this call started it; gClientLock held).
  bool Start();
  void Stop();
  // BuildEvent: the monitor record of one report (the event id as given).
  TMonitorEvent BuildEvent(bool start, int32_t eventKind, const String& text, TCRSQLObject* object,
                           TCRSQLConnection* reporter, const String& sql, const TMsgSQLParams& params,
                           int32_t rowsAffected, bool error, const String& errorText, int32_t eventId);
  // SendEvent: starts the client when needed and queues the event; a start
  // event's new id is written to EventId.
  void SendEvent(bool start, int32_t eventKind, const String& text, TCRSQLObject* object,
                 TCRSQLConnection* reporter, const String& sql, const TMsgSQLParams& params, int32_t rowsAffected,
                 bool error, const String& errorText, int32_t& eventId);

  // Names: whether Connection named no part of a monitor address other
  // than the one the client reports to (or will report to, not started).
  bool Names(const TCRSQLConnection& Connection) const;

  TTrelvin* FTrelvin = nullptr;  // the process's monitor client once started; not owned
  // The address the monitor client was started with (host "localhost"
  // when none was given).
  String FStartedHost;
  int32_t FStartedPort = 0;
  String FHost;
  int32_t FPort = 1000;
  int32_t FReconnectTimeout = 5000;
  int32_t FSendTimeout = 1000;
};

// TMSTrelvinClient: the SQL Server connection's client.
class TMSTrelvinClient : public TTrelvinClient {
 public:
  String GetCaption() override { return u"DBXJVO"; }
};

// GetTrelvinClient: the shared client, created through the connection's
// CreateTrelvinClient the first time (under the process-wide lock).
TTrelvinClient* GetTrelvinClient(TCRSQLConnection* connection);
// EndTrelvinClient: the shared client ended (the library's end, before it
// ends the process's monitor client, GetTrelvin, which the shared client's
// end still reports to); none is made afterwards.
void EndTrelvinClient() noexcept;

// TraceConnectionEvent: one report. Start events and failed events go to
// the framework's callback; every event goes to the monitor. EventId
// carries the start event's id to its end event.
void TraceConnectionEvent(TCRSQLConnection* Connection, bool Start, int32_t EventKind, const String& Text,
                          TCRSQLObject* Object, const String& SQL, const TMsgSQLParams& Params,
                          int32_t RowsAffected, bool Error, const String& ErrorText, int32_t& EventId);
// The short form of the connection's own operations: the connection is the
// object, no statement.
void TraceConnectionEvent(TCRSQLConnection* Connection, bool Start, int32_t EventKind, const String& Text,
                          int32_t& EventId);
// TraceConnectionError: the failed end of a connection operation.
void TraceConnectionError(TCRSQLConnection* Connection, int32_t EventKind, const String& ErrorText,
                          int32_t& EventId);

// The shared monitor client's address (options TrelvinHost, TrelvinPort);
// the client is created through Connection when it does not exist yet.
// Once the monitor has started, an address other than its own raises
// (a host that is not empty, a port of 1..65535).
void TraceSetMonitorHost(TCRSQLConnection* Connection, const String& Host);
void TraceSetMonitorPort(TCRSQLConnection* Connection, int32_t Port);

// TParamToString: a cursor's description of one parameter: its type name
// and its value text.
using TParamToString = std::function<void(TParamDesc& param, String& typeName, String& valueText)>;

// ParamToString: the base description: the type name of the parameter's
// data type and the value text ("<NULL>" for a null or empty value;
// strings between apostrophes; "<BLOB:n>" and "<MEMO:n>" with the length of
// the value's text). Every data type has a description.
void ParamToString(TParamDesc& param, String& typeName, String& valueText);

// DataTypeTraceName: the name a data type code is traced with.
String DataTypeTraceName(uint16_t dataType);

// TraceParamLine: the text of parameter Index (from 0) of Params, e.g.
// ":1 (String[3],IN) = 'abc'", and its monitor record in Entry. A missing
// parameter is an assertion failure.
String TraceParamLine(TParamDescs& params, int index, TMsgSQLParam& entry, const TParamToString& toString);

// TraceExecuteText: "Execute: " + SQL + CR LF + one parameter line, a blank
// and CR LF per parameter; fills Entries with the parameters' records.
String TraceExecuteText(const String& sql, TParamDescs* params, TMsgSQLParams& entries,
                        const TParamToString& toString);

// TraceExecuteEvent: the execute report of a cursor (kind 10) through its
// connection.
void TraceExecuteEvent(TCRSQLConnection* connection, TCRSQLObject* cursor, bool start, const String& sql,
                       TParamDescs* params, int32_t rowsAffected, const TParamToString& toString, int32_t& eventId);

}  // namespace jvo
