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

namespace jvo::test {

// TLoopbackServer: python3 -m testserver on an ephemeral loopback port with
// encryption not supported and the given extra arguments. Port() is 0 when
// it did not start; Banner() is the first line it printed ("port=N ...").
class TLoopbackServer {
 public:
  explicit TLoopbackServer(const std::vector<std::string>& args);
  ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;
  int Port() const { return FPort; }
  const std::string& Banner() const { return FBanner; }

 private:
  int FPid = -1;
  int FOut = -1;
  int FPort = 0;
  std::string FBanner;
};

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
