#include "dbx/dbx_trace.h"

namespace jvo {

void TraceConnectionEvent(TCRSQLConnection*, bool, int32_t, const String&, int32_t&) {}
void TraceSetMonitorHost(const String&) {}
void TraceSetMonitorPort(int32_t) {}

}  // namespace jvo
