// The loopback test server for the test host: python3 -m testserver on an
// ephemeral port (encryption not supported) with an event log, and the
// events it recorded. A missing python3 fails the test (JVO_REQUIRE_PYTHON).
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {

// THostServer: the test server with its event log (support/testserver_process.h).
using THostServer = TLoggedTestServer;

}  // namespace jvo::test
