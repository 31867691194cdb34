// The trace seam of the driver objects: where a connection, command or
// cursor step reports to the framework's trace callback and to the SQL
// monitor. Tracing is not built yet: these calls do nothing, and a
// connection calls them only while the framework has installed a callback.
#pragma once

#include <cstdint>

#include "rtl/ustring.h"

namespace jvo {

class TCRSQLConnection;

// Event kinds of the connection's operations.
constexpr int32_t teConnect = 2;
constexpr int32_t teDisconnect = 3;
constexpr int32_t teBeginTransaction = 4;
constexpr int32_t teCommit = 5;
constexpr int32_t teRollback = 6;

// TDBXCallbackFunc: how trace text reaches the framework (the exports
// install their adapter): the framework's callback, the text, the trace
// category and the framework's callback handle.
using TDBXCallbackFunc = void (*)(void* callback, const String& text, int32_t category, void* callbackInfo);

// TraceConnectionEvent: one start (Start True, with its text) or end event
// of a connection operation. EventId carries the start event's id to the
// end event.
void TraceConnectionEvent(TCRSQLConnection* Connection, bool Start, int32_t EventKind, const String& Text,
                          int32_t& EventId);

// The shared monitor client's address (options TrelvinHost, TrelvinPort).
void TraceSetMonitorHost(const String& Host);
void TraceSetMonitorPort(int32_t Port);

}  // namespace jvo
