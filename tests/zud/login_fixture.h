// Test helper: a session with the loopback test server (python3 -m
// testserver --encryption not_supported) logged in through the driver's ZUD 7
// login, so peer tests can send batches through the driver's packet writer
// and token engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zud/zud_command_context.h"
#include "zud/zud_link.h"
#include "support/testserver_process.h"

namespace jvo::test {

// TLoopbackServer: the loopback test server (see support/testserver_process.h).
using TLoopbackServer = TTestServerProcess;

// TLoginSession: a ZUD 7 link and a command context logged in to 127.0.0.1:port
// asking for the given protocol version (0x71000001, 0x72090002,
// 0x730B0003, 0x74000004).
struct TLoginSession {
  TLoginSession(int port, uint32_t tdsVersion, const std::string& user, const std::string& password);
  ~TLoginSession();
  // Batch: sends one SQL batch (with ALL_HEADERS from 7.2) and reads up to
  // the first row.
  void Batch(const String& sql);

  std::unique_ptr<TTDSConnection> Link;
  std::unique_ptr<TTDSCommandContext> Context;
};

}  // namespace jvo::test
