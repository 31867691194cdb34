// The loopback fixture of the protocol's peer tests: the test server
// (testserver/, Python, encryption not supported unless the arguments say
// otherwise) with its event log, and connections to it as "sa". A test that
// needs an unusual server (faults, certificates, a Browser, procedures, a
// protocol version) passes the server's arguments; one that needs an
// unusual connection passes TConnectOptions or sets its properties before
// Connect. The server stops when the TPeerServer goes.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/testserver_process.h"
#include "zud/mssql_connection.h"
#include "zud/zud_record_set.h"

namespace jvo::test {

// The administrator's password of the test server the peer tests start.
inline const String kLoopbackPassword = u"Loopback#1";

// TConnectOptions: how a test's connection differs from the plain one
// (127.0.0.1 on the server's port, "sa", database master).
struct TConnectOptions {
  String Password = kLoopbackPassword;
  String AppName;             // prMSApplicationName when not empty
  bool EnableFMTBCD = false;  // FMTBCD values for decimals
  int32_t Provider = -1;      // prMSProvider when not negative
};

// NewLoopbackConnection: a connection to the test server on 127.0.0.1:Port,
// not yet connected (the caller may add options of its own and calls
// Connect).
inline std::unique_ptr<TMSSQLConnection> NewLoopbackConnection(int Port, const TConnectOptions& Options = {}) {
  auto c = std::make_unique<TMSSQLConnection>();
  c->SetServer(u"127.0.0.1");
  c->SetProp(prPort, Port);
  c->SetUsername(u"sa");
  c->SetPassword(Options.Password);
  c->SetProp(prDatabase, String(u"master"));
  if (!Options.AppName.empty()) c->SetProp(prMSApplicationName, Options.AppName);
  if (Options.Provider >= 0) c->SetProp(prMSProvider, Options.Provider);
  c->FEnableFMTBCD = Options.EnableFMTBCD;
  return c;
}

// ConnectLoopback: the same connection, connected.
inline std::unique_ptr<TMSSQLConnection> ConnectLoopback(int Port, const TConnectOptions& Options = {}) {
  auto c = NewLoopbackConnection(Port, Options);
  c->Connect(String());
  return c;
}

// ConnectLoopback: the plain connection, FMTBCD on when asked.
inline std::unique_ptr<TMSSQLConnection> ConnectLoopback(int Port, bool EnableFMTBCD) {
  TConnectOptions options;
  options.EnableFMTBCD = EnableFMTBCD;
  return ConnectLoopback(Port, options);
}

// WithFMTBCD: the plain connection with decimals as FMTBCD.
inline TConnectOptions WithFMTBCD() {
  TConnectOptions options;
  options.EnableFMTBCD = true;
  return options;
}

// TPeerServer: the test server started with Args, its event log, and
// connections to it. Port() is 0 when it did not start.
class TPeerServer : public TLoggedTestServer {
 public:
  explicit TPeerServer(std::vector<std::string> Args = {}) : TLoggedTestServer(std::move(Args)) {}

  // BrowserPort: the port of the server's Browser (--browser-port), 0
  // without one.
  int BrowserPort() const {
    const size_t at = Banner().find(" browser=");
    return at == std::string::npos ? 0 : std::atoi(Banner().c_str() + at + 9);
  }
  // Numbers: one number field of each event of a kind, oldest first (-1
  // where an event has no such field).
  std::vector<long long> Numbers(const std::string& Kind, const std::string& Key) const {
    std::vector<long long> out;
    for (const std::string& e : Events(Kind)) out.push_back(JsonNumber(e, Key));
    return out;
  }

  std::unique_ptr<TMSSQLConnection> NewConnection(const TConnectOptions& Options = {}) const {
    return NewLoopbackConnection(Port(), Options);
  }
  std::unique_ptr<TMSSQLConnection> Connect(const TConnectOptions& Options = {}) const {
    return ConnectLoopback(Port(), Options);
  }
};

// OpenNextResult: moves the record set to the next result of its response
// and reads that result's fields and rows, as the driver's next-reader call
// does; false when the response has no further result.
inline bool OpenNextResult(TTDS7RecordSet& Rs) {
  if (!Rs.HasNextResult() || !Rs.CheckNextResult()) return false;
  Rs.ClearFields();
  Rs.InitFields();
  Rs.InitData();
  Rs.FetchAll();
  return true;
}

}  // namespace jvo::test
