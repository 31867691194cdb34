// The session's TLS records after the login, against the loopback test
// server (Python ssl, TLS 1.2 with AES-GCM) whose 'tls' fault seals records
// of its own between OpenSSL's (testserver/tls_records.py): records that
// carry no data after a complete answer harm nothing, data after it is
// still refused as answering no request, and a record that breaks the
// session in the middle of an answer fails the request with the TLS
// layer's own reason.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"
#include "support/process.h"
#include "support/shared_keys.h"
#include "zud/mssql_connection.h"
#include "zud/zud_command.h"
#include "zud/zud_record_set.h"
#include "zud/zud_fixture.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

using TServer = test::TPeerServer;

// Server: encryption required, TLS 1.2 with one AES-GCM suite (the one the
// server's sealing knows), the given faults.
std::vector<std::string> TlsServerArgs(const std::vector<std::string>& Faults) {
  std::vector<std::string> args{"--encryption", "required", "--tls-min", "TLSv1_2", "--tls-max", "TLSv1_2",
                                "--ciphers",    "ECDHE-RSA-AES128-GCM-SHA256"};
  for (const std::string& f : Faults) args.insert(args.end(), {"--fault", f});
  return args;
}

std::unique_ptr<TMSSQLConnection> Connected(const TServer& Srv, bool Encrypt = true) {
  test::TConnectOptions options;
  options.AppName = u"tls records test";
  auto c = Srv.NewConnection(options);
  c->SetProp(prMSEncrypt, Encrypt);
  c->SetProp(prMSTrustServerCertificate, true);
  c->Connect(String());
  return c;
}

// SelectValue: the first field of the first row of Sql as text, or
// "error: " and the failure.
std::string SelectValue(TMSSQLConnection& C, const String& Sql) {
  std::string value = "no row";
  const std::string error = test::Message([&] {
    TTDS7RecordSet rs;
    rs.SetConnection(&C);
    rs.SetSQL(Sql);
    rs.Open();
    void* rec = rs.AllocRecBuf();
    rs.SetToBegin();
    rs.GetNextRecord(rec);
    for (TFieldDesc* f : rs.Fields()) {
      if (rs.Eof() || f == nullptr || f->FFieldDescKind != fdkData) continue;
      Variant v;
      rs.GetFieldAsVariant(f, rec, v);
      value = std::to_string(v.AsInt64());
      break;
    }
    rs.FreeRecBuf(rec);
    rs.Close();
  });
  return error == "no error" ? value : "error: " + error;
}

// pytds reads SELECT 1 /*after*/ over TLS: its value, then 'read'.
constexpr const char* kPytdsAfter = R"PY(
import sys
import pytds
lines = open(sys.argv[1]).read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     cafile=lines[1], validate_host=False, autocommit=True, login_timeout=60)
cur = conn.cursor()
cur.execute('SELECT 1 /*after*/')
print(cur.fetchall()[0][0])
print('read')
)PY";

// After a complete answer, in the same write as its last bytes (so in the
// same read, as a rule) or a moment later: an empty application-data
// record (RFC 5246 6.2.1 allows one) or a warning alert harm nothing.
// Data after the answer (the message sent twice, in one record) still
// closes the link as on a clear link (there the request being read
// already fails). A record that ends the session (a fatal alert, or one
// this client refuses: a HelloRequest, since it does not renegotiate, a
// handshake record of no bytes, which RFC 5246 6.2.1 forbids, a
// ChangeCipherSpec after the handshake) leaves the answer read whole
// before it standing, as pytds (OpenSSL) gives it, and fails the next
// request with its own reason.
TEST(MSSQLConnectionPeer, RecordsAfterACompleteAnswer) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import cryptography'"), "python3-cryptography");
  const char* kFatal = "Socket error on reading: The other side has sent a failure alert: [20] bad_record_mac";
  const struct {
    const char* Fault;
    const char* First;  // the first request's error; nullptr: answered
    const char* Next;   // the next one's; nullptr: answered
  } cases[] = {
      {"kind=tls,record=empty", nullptr, nullptr},
      {"kind=tls,record=empty,delay=0.2", nullptr, nullptr},
      {"kind=tls,record=warning", nullptr, nullptr},
      {"kind=tls,record=warning,delay=0.2", nullptr, nullptr},
      {"kind=duplicate", "the server sent data that answers no request", "closed by the client"},
      {"kind=tls,record=fatal", nullptr, kFatal},
      {"kind=tls,record=fatal,delay=0.2", nullptr, kFatal},
      {"kind=tls,record=hello_request", nullptr, "Socket error on reading: Renegotiation is denied"},
      {"kind=tls,record=empty_handshake", nullptr, "Socket error on reading: Protocol error: message is invalid"},
      {"kind=tls,record=change_cipher_spec", nullptr, "Socket error on reading: Protocol error: unexpected packet type"},
      {"kind=tls,record=empty+fatal", nullptr, kFatal},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Fault);
    // A record that ends the session: pytds reads the answer ahead of it
    // first, through the same server (the fault's first use).
    const bool ending = k.First == nullptr && k.Next != nullptr;
    TServer srv(TlsServerArgs({std::string(k.Fault) + ",match=/*after*/,count=" + (ending ? "2" : "1")}));
    ASSERT_GT(srv.Port(), 0);
    if (ending) {
      EXPECT_EQ(test::RunPythonOracle(kPytdsAfter, {std::to_string(srv.Port()), test::SharedSelfSignedCert("rsa2048")}),
                (std::vector<std::string>{"1", "read"}));
    }
    auto c = Connected(srv);
    const std::string first = SelectValue(*c, u"SELECT 1 /*after*/");
    // Records sent a moment after the answer are there before the next
    // request (a hang guard, not a pause).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const bool delayed = std::string(k.Fault).find("delay=") != std::string::npos;
    while (delayed && c->GetLink()->GetTransport() != nullptr &&
           !c->GetLink()->GetTransport()->HasPendingInput() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string next = SelectValue(*c, u"SELECT 2");
    if (k.First == nullptr)
      EXPECT_EQ(first, "1");
    else
      EXPECT_NE(first.find(k.First), std::string::npos) << first;
    if (k.Next == nullptr)
      EXPECT_EQ(next, "2");
    else
      EXPECT_NE(next.find(k.Next), std::string::npos) << next;
    EXPECT_EQ(srv.Events("fault").size(), ending ? 2u : 1u);
  }
}

// In the middle of an answer (20 bytes into it): each failure of the TLS
// session reaches the caller with its own reason.
TEST(MSSQLConnectionPeer, TlsFailuresInsideAnAnswerKeepTheirReason) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import cryptography'"), "python3-cryptography");
  const struct {
    const char* Record;
    const char* Reason;
  } cases[] = {
      {"close_notify", "the server closed the TLS session (close_notify)"},
      {"fin", "without a TLS close_notify"},
      {"fatal", "failure alert: [20] bad_record_mac"},
      {"oversize", "message length is invalid"},
      {"empty_flood", "More than 32 records in a row carried no data"},
      {"zero_length", "message length is invalid"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Record);
    TServer srv(TlsServerArgs({std::string("kind=tls,at=20,match=/*cut*/,record=") + k.Record}));
    ASSERT_GT(srv.Port(), 0);
    auto c = Connected(srv);
    const std::string message = test::Message([&] { c->ExecuteSQL(u"SELECT 1 /*cut*/"); });
    EXPECT_NE(message.find("Socket error on reading: "), std::string::npos) << message;
    EXPECT_NE(message.find(k.Reason), std::string::npos) << message;
  }
}

// The session ends (the server's close_notify, its fatal alert, or an
// alert of a level TLS 1.2 does not define, here with the close_notify's
// description) with one more record right behind the end, and the server
// then holds the socket open and reads nothing. The request that meets
// the end fails with it, or stands when the end came after its complete
// answer; every later request fails at once with the session's end, never
// waiting on the bytes behind it (a spin on them, or a wait that only the
// Command Timeout ends, both fail the bound), and never reads them as a
// record ("not a TLS record").
TEST(MSSQLConnectionPeer, RequestsAfterTheSessionEndedFailAtOnceWithItsEnd) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import cryptography'"), "python3-cryptography");
  const char* kClosed = "the server closed the TLS session (close_notify)";
  const char* kBadRecordMac = "failure alert: [20] bad_record_mac";
  const char* kUnknownLevel = "alert of unknown level 3";
  const struct {
    const char* Fault;
    const char* First;  // nullptr: the first request is answered
    const char* Later;
  } cases[] = {
      {"kind=tls,delay=0.2,record=close_notify+data", nullptr, kClosed},
      {"kind=tls,at=20,record=close_notify+data", kClosed, kClosed},
      {"kind=tls,delay=0.2,record=fatal+data", nullptr, kBadRecordMac},
      {"kind=tls,at=20,record=fatal+data", kBadRecordMac, kBadRecordMac},
      {"kind=tls,at=20,record=close_level3+data", kUnknownLevel, kUnknownLevel},
  };
  constexpr int32_t kCommandTimeout = 5;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Fault);
    TServer srv(TlsServerArgs({std::string(k.Fault) + ",hold=60,match=/*end*/"}));
    ASSERT_GT(srv.Port(), 0);
    auto c = Connected(srv);
    auto run = [&](const String& Sql) {
      auto cmd = std::make_unique<TTDS7Command>();
      cmd->SetConnection(c.get());
      cmd->SetProp(prCommandTimeout, kCommandTimeout);
      cmd->SetSQL(Sql);
      return test::Message([&] { cmd->Execute(); });
    };
    const std::string first = run(u"SELECT 1 /*end*/");
    // Records sent after the answer are there before the next request
    // (a hang guard, not a pause).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const bool delayed = std::string(k.Fault).find("delay=") != std::string::npos;
    while (delayed && c->GetLink()->GetTransport() != nullptr && !c->GetLink()->GetTransport()->HasPendingInput() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (k.First == nullptr)
      EXPECT_EQ(first, "no error");
    else
      EXPECT_NE(first.find(k.First), std::string::npos) << first;
    const double cpu = test::ProcessCpuSeconds();
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::string later = run(u"SELECT 2");
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_NE(later.find(k.Later), std::string::npos) << "request " << i + 2 << ": " << later;
      EXPECT_EQ(later.find("not a TLS record"), std::string::npos) << later;
      EXPECT_LT(seconds, kCommandTimeout - 1) << "request " << i + 2;
    }
    EXPECT_LT(test::ProcessCpuSeconds() - cpu, 2.0);
  }
}

// pytds logs in through the same server with its handshake flights cut
// the same way: 'login', the answer to SELECT 1, 'closed'.
constexpr const char* kPytdsTlsLogin = R"PY(
import sys
import pytds
lines = open(sys.argv[1]).read().split('\n')
kw = {'enc_login_only': True} if lines[2] == 'login-only' else {}
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     cafile=lines[1], validate_host=False, autocommit=True, login_timeout=60, **kw)
print('login')
cur = conn.cursor()
cur.execute('SELECT 1')
print(cur.fetchall()[0][0])
conn.close()
print('closed')
)PY";

// The server's handshake flights each cut over several PRELOGIN messages:
// one message per record, or a few bytes of records per message, cut
// anywhere (inside a record's header too); with TLS for the whole session
// and for the login only. Each message is read in turn until the TLS layer
// has its records, and the login and the first request succeed, as they
// do for pytds (python3-tds) through the same server.
TEST(MSSQLConnectionPeer, HandshakeFlightsCutOverPreloginMessagesLogIn) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  const struct {
    const char* Fault;
    bool LoginOnly;
  } cases[] = {
      {"kind=flight", false},
      {"kind=flight,size=7", false},
      {"kind=flight,size=1", false},
      {"kind=flight,size=100", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Fault) + (k.LoginOnly ? " (login only)" : ""));
    // Two connections get the fault: pytds's, then this client's.
    TServer srv({"--encryption", k.LoginOnly ? "off" : "required", "--fault", std::string(k.Fault) + ",count=2"});
    ASSERT_GT(srv.Port(), 0);
    const auto theirs = test::RunPythonOracle(
        kPytdsTlsLogin, {std::to_string(srv.Port()), test::SharedSelfSignedCert("rsa2048"),
                         k.LoginOnly ? "login-only" : "full"});
    EXPECT_EQ(theirs, (std::vector<std::string>{"login", "1", "closed"}));
    auto c = Connected(srv, !k.LoginOnly);
    const std::string message = test::Message([&] { c->ExecuteSQL(u"SELECT 1"); });
    EXPECT_EQ(message, "no error");
    EXPECT_EQ(srv.Events("fault").size(), 2u);
    EXPECT_EQ(srv.Events("tls").size(), 2u);
  }
}

// Under MARS the records of the 'tls' fault go on the connection's own TLS
// session, after the SMP packets that carry the answer's first 20 bytes;
// records that end the session follow others in one write ("warning+fin",
// "empty+cut"). Each failure reaches the request with its own reason.
TEST(MSSQLConnectionPeer, TlsFaultsUnderMarsAndJoinedWithTheEnd) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import cryptography'"), "python3-cryptography");
  const char* kCut = "The server closed the connection in the middle of a TLS record";
  const struct {
    bool Mars;
    const char* Record;
    const char* Reason;
  } cases[] = {
      {true, "fatal", "failure alert: [20] bad_record_mac"},
      {true, "close_notify", "the server closed the TLS session (close_notify)"},
      {true, "fin", "without a TLS close_notify"},
      {true, "warning+cut", kCut},
      {false, "warning+fin", "without a TLS close_notify"},
      {false, "empty+cut", kCut},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Record) + (k.Mars ? " under MARS" : ""));
    std::vector<std::string> args = TlsServerArgs({std::string("kind=tls,at=20,match=/*cut*/,record=") + k.Record});
    if (k.Mars) args.push_back("--mars");
    TServer srv(args);
    ASSERT_GT(srv.Port(), 0);
    test::TConnectOptions options;
    options.AppName = u"tls records test";
    auto c = srv.NewConnection(options);
    c->SetProp(prMSEncrypt, true);
    c->SetProp(prMSTrustServerCertificate, true);
    c->SetProp(prMSMultipleActiveResultSets, k.Mars);
    c->Connect(String());
    const std::string message = test::Message([&] { c->ExecuteSQL(u"SELECT 1 /*cut*/"); });
    EXPECT_NE(message.find(k.Reason), std::string::npos) << message;
    EXPECT_EQ(srv.Events("fault").size(), 1u);
    EXPECT_TRUE(srv.Events("internal_error").empty());
  }
}

}  // namespace
}  // namespace jvo
