// A connection to the loopback test server for the protocol's peer tests.
#pragma once

#include <memory>

#include "zud/mssql_connection.h"
#include "zud/zud_record_set.h"

namespace jvo::test {

// The administrator's password of the test server the peer tests start.
inline const String kLoopbackPassword = u"Loopback#1";

// NewLoopbackConnection: a connection to the test server on 127.0.0.1:Port
// as "sa", database master, not yet connected (the caller adds its own
// options and calls Connect).
inline std::unique_ptr<TMSSQLConnection> NewLoopbackConnection(int Port) {
  auto c = std::make_unique<TMSSQLConnection>();
  c->SetServer(u"127.0.0.1");
  c->SetProp(prPort, Port);
  c->SetUsername(u"sa");
  c->SetPassword(kLoopbackPassword);
  c->SetProp(prDatabase, String(u"master"));
  return c;
}

// ConnectLoopback: the same connection, connected; FMTBCD on when asked.
inline std::unique_ptr<TMSSQLConnection> ConnectLoopback(int Port, bool EnableFMTBCD = false) {
  auto c = NewLoopbackConnection(Port);
  c->FEnableFMTBCD = EnableFMTBCD;
  c->Connect(String());
  return c;
}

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
