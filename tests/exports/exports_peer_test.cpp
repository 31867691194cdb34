// The test host against the loopback test server, through the exports
// only: connect with options and a Custom String (what the server saw at
// login), transactions with their ids and isolation levels, a wrong
// password, a refused encryption, and closing handles in both orders.
// Every output buffer has guard units around it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace {

// Transactions this process has begun through the exports (ids count up
// from 1 across the process).
uint64_t gTransactionsBegun = 0;

struct TPasswordSession : TDriverSession {
  // Connect: to database testdb with the given password, DriverName set.
  DBXStatus Connect(int port, const std::u16string& password, TProps extra = {}) {
    TProps props{{u"DriverName", u"SQLServerJVO"}, {u"HostName", u"127.0.0.1"},
                 {u"Database", u"testdb"},            {u"User_Name", u"sa"},
                 {u"Password", password},             {u"Server Port", Utf16(std::to_string(port))}};
    for (int32_t i = 0; i < extra.Count(); ++i) props.Add(extra.Names()[i], extra.Values()[i]);
    return H.DBXConnection_Connect(Connection, props.Count(), props.Names(), props.Values());
  }
  std::u16string Vendor(const char16_t* name, DBXStatus expected = 0) {
    TGuarded value(64);
    EXPECT_EQ(H.DBXConnection_GetVendorProperty(Connection, name, value.Data(), 64), expected);
    EXPECT_TRUE(value.Intact());
    return value.Text();
  }
};

TEST(ExportsPeer, ConnectsWithOptionsAndACustomString) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TPasswordSession s;
  // With a trace callback installed (what it receives comes with the trace
  // adapter) and AutoCommit among the properties (never applied at connect).
  static int traced = 0;
  const DBXTraceCallback callback = [](void*, int64_t, const char16_t*) -> int32_t { return ++traced, 0; };
  EXPECT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, &traced, callback), 0);
  TProps extra{{u"AutoCommit", u"False"},
               {u"Custom String", u"Application Name=\"dbx host; test\";Packet Size=8192;WSID=hostws"},
               {u"custom string", u"Server=ignored: only the first occurrence counts"},
               {u"Connection Timeout", u"10"}};
  ASSERT_EQ(s.Connect(srv.Port(), u"Loopback#1", extra), 0) << ErrorMessage(s.Connection);
  const auto logins = srv.Events("login7");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(JsonString(logins[0], "database"), "testdb");
  EXPECT_EQ(JsonString(logins[0], "appname"), "dbx host; test");
  EXPECT_EQ(JsonNumber(logins[0], "packet_size"), 8192);
  EXPECT_EQ(JsonString(logins[0], "username"), "sa");
  EXPECT_NE(logins[0].find("\"password_ok\": true"), std::string::npos);
  EXPECT_EQ(s.Vendor(u"Database"), u"testdb");
  EXPECT_FALSE(s.Vendor(u"ProductVersion").empty());
  EXPECT_EQ(s.Vendor(u"IsSQLAzureEdition"), u"false");
  EXPECT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
  // Connected again: the host name was forgotten, so the Database text
  // names the server now.
  TProps again{{u"Database", u"127.0.0.1/testdb"}, {u"User_Name", u"sa"}, {u"Password", u"Loopback#1"},
               {u"Server Port", Utf16(std::to_string(srv.Port()))}};
  ASSERT_EQ(s.H.DBXConnection_Connect(s.Connection, again.Count(), again.Names(), again.Values()), 0)
      << ErrorMessage(s.Connection);
  EXPECT_EQ(srv.Events("login7").size(), 2u);
}

// An IPv6 address in HostName, bare or in brackets, with its port after a
// comma or in Server Port, connects over IPv6 whatever IPVersion says but
// IPv4 only (unset, IPv6, IPBoth): the server's log names the peer. A bracket
// left open is refused in words before anything connects.
TEST(ExportsPeer, AnIPv6AddressInHostNameConnectsAsSuch) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const std::u16string port = Utf16(std::to_string(srv.Port()));
  bool ipv6 = false;
  for (const std::string& line : srv.Events("listening")) ipv6 = ipv6 || line.find("::1") != std::string::npos;
  struct TCase {
    std::u16string Host, Port, IPVersion;
  };
  std::vector<TCase> cases;
  for (const char16_t* version : {u"", u"IPv6", u"IPBoth"}) {
    cases.push_back({u"::1," + port, u"", version});
    cases.push_back({u"[::1]," + port, u"", version});
    cases.push_back({u" [::1] ", port, version});
  }
  cases.push_back({u"tcp:[::1]," + port, u"", u""});
  for (const TCase& k : cases) {
    SCOPED_TRACE(Utf8Of(k.Host + u" port " + k.Port + u" IPVersion " + k.IPVersion));
    TDriverSession s;
    TProps props{{u"HostName", k.Host}, {u"Database", u"master"}, {u"User_Name", u"sa"}, {u"Password", u"Loopback#1"}};
    if (!k.Port.empty()) props.Add(u"Server Port", k.Port);
    if (!k.IPVersion.empty()) props.Add(u"IPVersion", k.IPVersion);
    const size_t before = srv.Events("connect").size();
    const DBXStatus status = s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values());
    const std::string message = status == 0 ? std::string() : ErrorMessage(s.Connection);
    EXPECT_EQ(message.find("Unknown host"), std::string::npos) << message;
    if (!ipv6) {
      // No IPv6 loopback on this machine: the address is still read as one
      // and tried over IPv6.
      EXPECT_NE(status, 0);
      continue;
    }
    ASSERT_EQ(status, 0) << message;
    EXPECT_EQ(Scalar(s, u"SELECT 6"), "6");
    const std::vector<std::string> connects = srv.Events("connect");
    ASSERT_EQ(connects.size(), before + 1);
    EXPECT_EQ(JsonString(connects.back(), "peer"), "::1");
  }
  TDriverSession s;
  TProps props{{u"HostName", u"[::1," + port}, {u"User_Name", u"sa"}, {u"Password", u"Loopback#1"}};
  const size_t before = srv.Events("connect").size();
  EXPECT_NE(s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values()), 0);
  EXPECT_NE(ErrorMessage(s.Connection).find("No ] after the IPv6 address"), std::string::npos)
      << ErrorMessage(s.Connection);
  EXPECT_EQ(srv.Events("connect").size(), before);
}

TEST(ExportsPeer, TransactionsCountFromOneAndRefuseWhatTheyCannotHonour) {
  JVO_REQUIRE_PYTHON();
  // The count starts at the process's first transaction, and other tests of
  // this program begin transactions too (in an order the build decides):
  // the test runs in a fresh copy of the program.
  if (std::getenv("JVO_FRESH_TRANSACTION_COUNT") == nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("JVO_FRESH_TRANSACTION_COUNT", "1", 1);
      execl("/proc/self/exe", "fresh-transactions", "--gtest_filter=ExportsPeer.TransactionsCountFromOne*",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ChildExitCode(pid, std::chrono::minutes(5)), 0) << "the test failed in its fresh process (above)";
    return;
  }
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TPasswordSession s;
  ASSERT_EQ(s.Connect(srv.Port(), u"Loopback#1"), 0) << ErrorMessage(s.Connection);
  const struct {
    intptr_t Level;
    bool Commit;
    long long TdsIsolation;  // what the server receives (TDS numbering)
  } cases[] = {{xilREADCOMMITTED, true, 2}, {xilREPEATABLEREAD, false, 3}, {xilDIRTYREAD, true, 1},
               {xilSNAPSHOT, true, 5}};
  std::vector<uint64_t> ids;
  for (const auto& t : cases) {
    DBXTransaction tx = nullptr;
    ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, t.Level), 0) << ErrorMessage(s.Connection);
    ++gTransactionsBegun;
    ASSERT_NE(tx, nullptr);
    ids.push_back(reinterpret_cast<const TTransactionDesc*>(tx)->TransactionID);
    const DBXStatus end = t.Commit ? s.H.DBXConnection_Commit(s.Connection, tx)
                                   : s.H.DBXConnection_Rollback(s.Connection, tx);
    EXPECT_EQ(end, 0) << ErrorMessage(s.Connection);
  }
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  if (gTransactionsBegun == ids.size()) {
    EXPECT_EQ(ids[0], 1u);  // the first transaction of the process
  }
  const auto tm = srv.Events("tm");
  ASSERT_EQ(tm.size(), 2 * std::size(cases)) << testing::PrintToString(tm);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(JsonNumber(tm[2 * i], "request"), 5);
    EXPECT_EQ(JsonNumber(tm[2 * i], "isolation"), cases[i].TdsIsolation) << i;
    EXPECT_EQ(JsonNumber(tm[2 * i + 1], "request"), cases[i].Commit ? 7 : 8);
  }
  // A custom level (3, or anything above 4) is refused before anything is
  // sent; the handle stays the caller's, and a rollback frees it.
  for (intptr_t level : {intptr_t(xilCUSTOM), intptr_t(7), intptr_t(-1)}) {
    DBXTransaction tx = nullptr;
    EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, level), 15);
    ++gTransactionsBegun;
    EXPECT_EQ(ErrorMessage(s.Connection), "Custom isolation level is not supported");
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, tx), 0);
  }
  EXPECT_EQ(srv.Events("tm").size(), 2 * std::size(cases));
}

// A transaction whose commit and rollback fail on a dead link stays the
// caller's, and closing its connection frees it (the leak checker of the
// sanitizer build sees the rest); a handle that no longer belongs to the
// connection is refused.
TEST(ExportsPeer, ATransactionThatCouldNotEndIsFreedWithItsConnection) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--fault", "kind=close,at=0,match=TM COMMIT"});
  ASSERT_GT(srv.Port(), 0);
  {
    TPasswordSession s;
    ASSERT_EQ(s.Connect(srv.Port(), u"Loopback#1"), 0) << ErrorMessage(s.Connection);
    for (int i = 0; i < 3; ++i) {
      DBXTransaction tx = nullptr;
      ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
          << ErrorMessage(s.Connection);
      ++gTransactionsBegun;
      if (i == 0) {
        EXPECT_NE(s.H.DBXConnection_Commit(s.Connection, tx), 0);  // the link dies here
        (void)s.H.DBXConnection_Rollback(s.Connection, tx);  // fails too, or frees it
        ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
        ASSERT_EQ(s.Connect(srv.Port(), u"Loopback#1"), 0) << ErrorMessage(s.Connection);
      } else if (i == 1) {
        ASSERT_EQ(s.H.DBXConnection_Commit(s.Connection, tx), 0) << ErrorMessage(s.Connection);
        // Ended and freed: the connection no longer knows it.
        EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, tx), DBX_INVALID_HANDLE);
      }
      // The third stays open: the close below frees it too.
    }
  }
  EXPECT_EQ(srv.Events("fault").size(), 1u);
}

TEST(ExportsPeer, WrongPasswordIsLoginFailedWithTheServersMessage) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TPasswordSession s;
  EXPECT_EQ(s.Connect(srv.Port(), u"not the password"), 12);
  const std::string message = ErrorMessage(s.Connection);
  EXPECT_NE(message.find("Login failed for user 'sa'."), std::string::npos) << message;
  EXPECT_EQ(message.find("not the password"), std::string::npos);
  // A later success does not clear the message.
  ASSERT_EQ(s.Connect(srv.Port(), u"Loopback#1"), 0) << ErrorMessage(s.Connection);
  EXPECT_EQ(ErrorMessage(s.Connection), message);
  // A database the server does not have.
  TPasswordSession other;
  TProps wrongDb{{u"Database", u"127.0.0.1/nosuchdb"}, {u"User_Name", u"sa"}, {u"Password", u"Loopback#1"},
                 {u"Server Port", Utf16(std::to_string(srv.Port()))}};
  // The server answers 4060 and 18456; the error carries the number of the
  // first (4060), so this is a plain failure with both messages.
  EXPECT_EQ(other.H.DBXConnection_Connect(other.Connection, wrongDb.Count(), wrongDb.Names(), wrongDb.Values()),
            0xFFFF);
  const std::string both = ErrorMessage(other.Connection);
  EXPECT_NE(both.find("Cannot open database \"nosuchdb\""), std::string::npos) << both;
  EXPECT_NE(both.find("Login failed for user 'sa'."), std::string::npos) << both;
}

TEST(ExportsPeer, EncryptionAskedForIsNeverDroppedSilently) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;  // encryption not supported
  ASSERT_GT(srv.Port(), 0);
  TPasswordSession s;
  TProps extra{{u"Custom String", u"Encrypt=True"}};
  EXPECT_EQ(s.Connect(srv.Port(), u"Loopback#1", extra), 0xFFFF);
  EXPECT_FALSE(ErrorMessage(s.Connection).empty());
  EXPECT_TRUE(srv.Events("login7").empty());  // no login in the clear
  // A bad Custom String fails the connect before the network.
  const size_t prelogins = srv.Events("prelogin").size();
  TPasswordSession t;
  TProps bad{{u"Custom String", u"Encrypt=True;Encrypt2=x"}};
  EXPECT_EQ(t.Connect(srv.Port(), u"Loopback#1", bad), 9);
  EXPECT_EQ(ErrorMessage(t.Connection), "Connection parameter name is unknown: Encrypt2");
  EXPECT_EQ(srv.Events("prelogin").size(), prelogins);
}

// The login names the client as servers list it: the machine, the process
// and the application (the ApplicationName option or the Custom String).
TEST(ExportsPeer, TheLoginNamesTheMachineProcessAndApplication) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  for (const char16_t* option : {u"ApplicationName", u"Custom String"}) {
    TPasswordSession s;
    const std::u16string value = std::u16string(option) == u"ApplicationName" ? u"values test" : u"AppName=\"values test\"";
    ASSERT_EQ(s.Connect(srv.Port(), u"Loopback#1", {{option, value}}), 0) << ErrorMessage(s.Connection);
  }
  const auto logins = srv.Events("login7");
  ASSERT_EQ(logins.size(), 2u);
  for (const std::string& login : logins) {
    EXPECT_EQ(JsonString(login, "appname"), "values test") << login;
    EXPECT_EQ(JsonString(login, "hostname"), host) << login;
    EXPECT_EQ(JsonNumber(login, "client_pid"), getpid()) << login;
  }
}

// An isolation level the driver does not know fails the connect (9, naming
// the option) instead of connecting at read committed.
TEST(ExportsPeer, AnUnknownIsolationLevelFailsTheConnect) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TPasswordSession s;
  EXPECT_EQ(s.Connect(srv.Port(), u"Loopback#1", {{u"TransIsolation", u"Serializable"}}), DBX_INVALID_OPTION);
  EXPECT_NE(ErrorMessage(s.Connection).find("TransIsolation"), std::string::npos) << ErrorMessage(s.Connection);
  EXPECT_TRUE(srv.Events("login7").empty());
  EXPECT_EQ(s.Connect(srv.Port(), u"Loopback#1", {{u"TransIsolation", u"RepeatableRead"}}), 0)
      << ErrorMessage(s.Connection);
}

TEST(ExportsPeer, HandlesCloseInEitherOrder) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  for (bool driverFirst : {true, false}) {
    SCOPED_TRACE(driverFirst ? "driver first" : "connection first");
    TDriverHost& h = Host();
    TProps loader{{u"GetDriverFunc", u"getSQLDriverSQLServerDirect"}};
    DBXDriver driver = nullptr;
    ASSERT_EQ(h.DBXLoader_GetDriver(loader.Count(), loader.Names(), loader.Values(), nullptr, &driver), 0);
    DBXConnection a = nullptr, b = nullptr;
    ASSERT_EQ(h.DBXDriver_CreateConnection(driver, &a), 0);
    ASSERT_EQ(h.DBXDriver_CreateConnection(driver, &b), 0);
    TProps props{{u"Database", u"127.0.0.1/testdb"}, {u"User_Name", u"sa"}, {u"Password", u"Loopback#1"},
                 {u"Server Port", Utf16(std::to_string(srv.Port()))}};
    ASSERT_EQ(h.DBXConnection_Connect(a, props.Count(), props.Names(), props.Values()), 0) << ErrorMessage(a);
    ASSERT_EQ(h.DBXConnection_Connect(b, props.Count(), props.Names(), props.Values()), 0) << ErrorMessage(b);
    DBXTransaction open = nullptr;
    ASSERT_EQ(h.DBXConnection_BeginTransaction(b, &open, xilREADCOMMITTED), 0);
    ++gTransactionsBegun;
    if (driverFirst) {
      EXPECT_EQ(h.DBXBase_Close(driver), 0);
    }
    EXPECT_EQ(h.DBXBase_Close(a), 0);  // connected: disconnects, then frees
    EXPECT_EQ(h.DBXConnection_Rollback(b, open), 0);
    EXPECT_EQ(h.DBXBase_Close(b), 0);
    if (!driverFirst) {
      EXPECT_EQ(h.DBXBase_Close(driver), 0);
    }
  }
}

}  // namespace
}  // namespace jvo::test
