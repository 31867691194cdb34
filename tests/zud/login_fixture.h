// Test helper: a session with the loopback test server (TPeerServer,
// zud_peer_connection.h) logged in through the driver's ZUD 7 login, so peer
// tests can send batches through the driver's packet writer and token
// engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zud/zud_command_context.h"
#include "zud/zud7_login.h"
#include "zud/zud_link.h"
#include "zud_peer_connection.h"

namespace jvo::test {

// TLinkLogin: how a test's ZUD 7 login differs from the plain one (sa with
// the test server's password, database master, host 127.0.0.1, no TLS).
struct TLinkLogin {
  String AppName = u"zud peer test";
  String UserName = u"sa";
  String Password = kLoopbackPassword;
  bool Encrypt = false;
  bool Mars = false;
  bool TrustServerCertificate = false;
};

// LoginLink: logs Link in to the test server; its transport, time-outs,
// protocol version and interface name are the caller's. A link error or a
// server error raises (ECRError, the server's error).
void LoginLink(TTDS7Connection& Link, const TLinkLogin& Login = {});

// RaiseLinkErrors: a link error handler that raises ECRError, for a link a
// test connects without a login.
TTDSLinkErrorEvent RaiseLinkErrors();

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
