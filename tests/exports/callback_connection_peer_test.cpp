// Calls the host makes from its trace callback on the connection whose call
// runs the callback (on its thread): every call on that connection - the
// connection itself (Connect, Disconnect, BeginTransaction, Commit,
// Rollback, CreateCommand, GetMetaData, GetIsolation), its commands and its
// readers - is refused (0xFFFF, the message kept on the handle, except on
// the handle whose call runs: that one keeps its call's own result) and
// sends nothing, whatever the outer call is; the reads of a kept message and of
// the server's status still answer. The outer call gives its whole result
// and the rows it stores are the ones python3-tds reads. A call on another
// connection from the callback works.
//
// And the connectors that the Reconnect option replaces after errors of
// severity 20 are freed once the call that met the error has returned:
// many such errors leave the resident memory where it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/sanitizers.h"

#if defined(JVO_TEST_ASAN)
#include <sanitizer/allocator_interface.h>
#endif

namespace jvo::test {
namespace cbconn {

using TSession = TDriverSession;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Exec: "ok", or "fail: " and the message of the first failure among the
// batch's results (each one read).
std::string Exec(TSession& s, const std::u16string& sql) { return RunBatchOnNewCommand(s, sql); }

// TArmed: the callback acts once, on its first call after Armed is set.
struct TArmed {
  bool Armed = false;
  int Calls = 0;
  std::function<void()> Act;
};

int32_t ActWhenArmed(void* context, int64_t, const char16_t*) {
  auto* a = static_cast<TArmed*>(context);
  if (!a->Armed || a->Calls > 0) return 0;
  ++a->Calls;
  a->Act();
  return 0;
}

// The host's calls from the callback (on the connection whose call runs it
// unless the name says otherwise).
enum TNested {
  nStatementOnOtherCommand,
  nCreateCommand,
  nBeginTransaction,
  nCommit,
  nRollback,
  nNextOnReader,
  nDisconnect,
  nConnect,
  nGetMetaData,
  nGetIsolation,
  nCloseOtherCommand,
  nReadMessage,
  nReadServerError,
  nStatementOnOtherConnection,
  kNestedCount
};
const char* const kNestedNames[] = {
    "a statement on another command",  "CreateCommand",   "BeginTransaction",  "Commit of the open transaction",
    "Rollback of the open transaction", "Next on a reader", "Disconnect",        "Connect",
    "GetMetaData",                      "GetIsolation",    "Close of another command", "GetErrorMessageLength",
    "GetServerError",                   "a statement on another connection",
};

// The outer calls, each traced on the connection with the callback armed
// (a Prepare sends nothing and traces nothing: its Execute does).
enum TOuter {
  oConnect,
  oExecuteImmediate,
  oExecute,
  oGetNextReader,
  oBeginTransaction,
  oCommit,
  oRollback,
  oCloseCommand,
  oDisconnect,
};

TEST(CallbackConnection, EveryCallOnTheCallbacksConnectionIsRefusedWhateverTheOuterCall) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  {
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(Exec(s, u"CREATE TABLE cbc_rows (v int); INSERT INTO cbc_rows VALUES (1), (2), (3), (4), (5)"), "ok");
  }
  const struct {
    const char* Name;
    TOuter Outer;
    bool Transaction;      // a transaction of the host's is open around the outer call
    const char* OuterRows;  // what the outer call leaves in its table
  } outers[] = {
      {"Connect", oConnect, false, ""},
      {"ExecuteImmediate", oExecuteImmediate, true, "1"},
      {"Execute", oExecute, true, "1"},
      {"GetNextReader", oGetNextReader, true, "1"},
      {"BeginTransaction", oBeginTransaction, false, "1"},
      {"Commit", oCommit, true, "1"},
      {"Rollback", oRollback, true, ""},
      {"Close of the command reading on", oCloseCommand, true, "1"},
      {"Disconnect", oDisconnect, false, ""},
  };
  TSession other;
  ASSERT_EQ(other.Connect(srv.Port()), 0) << ErrorMessage(other.Connection);
  std::vector<std::string> tables;
  std::string want;
  int n = 0;
  for (const auto& o : outers) {
    SCOPED_TRACE(o.Name);
    const std::string table = "cbc_" + std::to_string(n);
    const std::string otherTable = "cbc_other_" + std::to_string(n++);
    const std::u16string t = Utf16(table);
    ASSERT_EQ(Exec(other, u"CREATE TABLE " + t + u" (v int); CREATE TABLE " + Utf16(otherTable) + u" (v int)"), "ok");
    TSession s;
    TArmed armed;
    // Rows fetched as read: the close of a command reads on to the rest.
    const TProps props{{u"FetchAll", u"False"}};
    if (o.Outer != oConnect) {
      ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
    }
    // What the callback works on: another command, a reader of it read to
    // its end (Next gives 10 where it runs), another connection's command.
    DBXCommand c = s.NewCommand();
    DBXCommand k = s.NewCommand();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(k, nullptr);
    DBXReader kept = nullptr;
    if (o.Outer != oConnect) {
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(k, u"SELECT 1 AS v", &kept), 0) << ErrorMessage(k);
      ASSERT_EQ(s.H.DBXReader_Next(kept), 0);
      ASSERT_EQ(s.H.DBXReader_Next(kept), DBX_END_OF_DATA);
    }
    DBXCommand elsewhere = other.NewCommand();
    DBXTransaction tx = nullptr;
    if (o.Transaction) {
      ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
          << ErrorMessage(s.Connection);
    }
    DBXStatus got[kNestedCount];
    std::string text[kNestedCount];
    DBXHandle toldOf[kNestedCount] = {};
    // The handle whose call runs the callback.
    const bool onConnection = o.Outer == oConnect || o.Outer == oBeginTransaction || o.Outer == oCommit ||
                              o.Outer == oRollback || o.Outer == oDisconnect;
    const DBXHandle running = onConnection ? DBXHandle(s.Connection) : DBXHandle(c);
    armed.Act = [&]() {
      for (int a = 0; a < kNestedCount; ++a) {
        DBXStatus st = -1;
        DBXHandle told = s.Connection;
        switch (TNested(a)) {
          case nStatementOnOtherCommand: {
            DBXReader r = nullptr;
            st = s.H.DBXCommand_ExecuteImmediate(k, (u"INSERT INTO " + t + u" VALUES (100)").c_str(), &r);
            told = k;
            break;
          }
          case nCreateCommand: {
            DBXCommand made = nullptr;
            st = s.H.DBXConnection_CreateCommand(s.Connection, u"Dbx.SQL", &made);
            break;
          }
          case nBeginTransaction: {
            DBXTransaction more = nullptr;
            st = s.H.DBXConnection_BeginTransaction(s.Connection, &more, xilREADCOMMITTED);
            break;
          }
          case nCommit: st = s.H.DBXConnection_Commit(s.Connection, tx); break;
          case nRollback: st = s.H.DBXConnection_Rollback(s.Connection, tx); break;
          case nNextOnReader:
            st = kept != nullptr ? s.H.DBXReader_Next(kept) : DBX_FAILURE;
            told = kept;
            break;
          case nDisconnect: st = s.H.DBXConnection_Disconnect(s.Connection); break;
          case nConnect: st = s.Connect(srv.Port(), props); break;
          case nGetMetaData: {
            DBXHandle m = nullptr;
            st = s.H.DBXConnection_GetMetaData(s.Connection, &m);
            break;
          }
          case nGetIsolation: {
            intptr_t level = 0;
            st = s.H.DBXConnection_GetIsolation(s.Connection, &level);
            break;
          }
          case nCloseOtherCommand:
            st = s.H.DBXBase_Close(k);
            told = k;
            break;
          case nReadMessage: {
            int64_t length = -1;
            st = s.H.DBXBase_GetErrorMessageLength(s.Connection, 0, &length);
            break;
          }
          case nReadServerError: {
            int32_t number = 0, cls = 0, state = 0, line = 0;
            // (No server error is kept: the answer says so, 5.)
            st = s.H.DBXBase_GetServerError(k, &number, &cls, &state, &line, nullptr, 0);
            told = k;
            break;
          }
          case nStatementOnOtherConnection: {
            // (The server's locks keep a write of another session waiting
            // for the transaction open here: that connection reads then.)
            DBXReader r = nullptr;
            told = elsewhere;
            if (!o.Transaction) {
              st = s.H.DBXCommand_ExecuteImmediate(
                  elsewhere, (u"INSERT INTO " + Utf16(otherTable) + u" VALUES (7)").c_str(), &r);
              break;
            }
            st = s.H.DBXCommand_ExecuteImmediate(elsewhere, u"SELECT COUNT(*) FROM cbc_rows", &r);
            int32_t count = 0, isNull = 0;
            if (st == 0) st = s.H.DBXReader_Next(r);
            if (st == 0) st = s.H.DBXRow_GetInt32(r, 0, &count, &isNull);
            if (st == 0 && count != 5) st = -2;
            if (r != nullptr) s.H.DBXBase_Close(r);
            break;
          }
          case kNestedCount: break;
        }
        got[a] = st;
        toldOf[a] = told;
        if (st != 0 && told != nullptr) text[a] = ErrorMessage(told);
      }
    };
    ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, &armed, &ActWhenArmed), 0);
    const std::u16string insert = u"INSERT INTO " + t + u" VALUES (1)";
    const std::u16string batch = u"PRINT 'hello'; " + insert;
    DBXReader r = nullptr;
    DBXStatus outer = -1;
    const size_t logins = srv.Events("login").size();
    armed.Armed = o.Outer != oExecute && o.Outer != oGetNextReader && o.Outer != oCloseCommand;
    switch (o.Outer) {
      case oConnect: outer = s.Connect(srv.Port(), props); break;
      case oExecuteImmediate: outer = s.H.DBXCommand_ExecuteImmediate(c, batch.c_str(), &r); break;
      case oExecute:
        ASSERT_EQ(s.H.DBXCommand_Prepare(c, batch.c_str(), 0), 0) << ErrorMessage(c);
        armed.Armed = true;
        outer = s.H.DBXCommand_Execute(c, &r);
        break;
      case oGetNextReader:
        ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, (u"SELECT 0 AS v; " + batch).c_str(), &r), 0)
            << ErrorMessage(c);
        armed.Armed = true;
        outer = s.H.DBXCommand_GetNextReader(c, &r);
        if (outer == DBX_NO_MORE_RESULTS) outer = 0;
        break;
      case oBeginTransaction:
        outer = s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED);
        armed.Armed = false;
        EXPECT_EQ(Exec(s, insert), "ok");
        break;
      case oCommit:
      case oRollback:
        armed.Armed = false;
        EXPECT_EQ(Exec(s, insert), "ok");
        armed.Armed = true;
        outer = o.Outer == oCommit ? s.H.DBXConnection_Commit(s.Connection, tx)
                                   : s.H.DBXConnection_Rollback(s.Connection, tx);
        tx = nullptr;
        break;
      case oCloseCommand:
        ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, (u"SELECT v FROM cbc_rows; " + batch).c_str(), &r), 0)
            << ErrorMessage(c);
        armed.Armed = true;
        outer = s.H.DBXBase_Close(c);
        c = nullptr;
        break;
      case oDisconnect: outer = s.H.DBXConnection_Disconnect(s.Connection); break;
    }
    armed.Armed = false;
    EXPECT_EQ(outer, 0) << ErrorMessage(s.Connection);
    // One login for a Connect, none for any other call: the refused
    // Connect (and a statement during the connection's own) logged in
    // nowhere.
    EXPECT_EQ(srv.Events("login").size(), logins + (o.Outer == oConnect ? 1 : 0));
    ASSERT_EQ(armed.Calls, 1) << "the outer call ran no callback";
    for (int a = 0; a < kNestedCount; ++a) {
      SCOPED_TRACE(kNestedNames[a]);
      if (a == nStatementOnOtherConnection || a == nReadMessage) {
        EXPECT_EQ(got[a], 0) << text[a];
      } else if (a == nReadServerError) {
        EXPECT_EQ(got[a], 5) << text[a];  // (read, found nothing kept)
      } else if (o.Outer == oConnect && a == nNextOnReader) {
        // (No reader before the first Connect.)
      } else {
        EXPECT_EQ(got[a], DBX_FAILURE);
        if (toldOf[a] == running) {
          // (The running call's handle: its own result, here none.)
          EXPECT_FALSE(Has(text[a], "refused") || Has(text[a], "not closed")) << text[a];
        } else {
          EXPECT_TRUE(Has(text[a], a == nCloseOtherCommand ? "not closed" : "is running on this thread")) << text[a];
        }
      }
    }
    ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, nullptr, nullptr), 0);
    // The outer call ran whole: the connection goes on where it was, and
    // the transaction the host holds is its own to end.
    if (c != nullptr && o.Outer != oDisconnect && o.Outer != oConnect) {
      while (s.H.DBXCommand_GetNextReader(c, &r) == 0) {
      }
    }
    if (o.Outer == oDisconnect) {
      EXPECT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
      ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
    }
    if (tx != nullptr) {
      EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, tx), 0) << ErrorMessage(s.Connection);
    }
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
    if (c != nullptr) {
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    }
    EXPECT_EQ(s.H.DBXBase_Close(k), 0);
    EXPECT_EQ(s.H.DBXBase_Close(elsewhere), 0);
    tables.push_back(table);
    tables.push_back(otherTable);
    want += (want.empty() ? "" : " ") + table + ":" + o.OuterRows + " " + otherTable + ":" + (o.Transaction ? "" : "7");
  }
  // No nested INSERT reached the server; the other connection's did.
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
  for (const std::string& b : srv.BatchTexts()) EXPECT_FALSE(Has(b, "VALUES (100)")) << b;
}

// A statement that timed out waits for its cancel's acknowledgement; a
// PRINT read meanwhile reaches the callback, whose BeginTransaction (or a
// statement on another command) on the connection is refused: the outer
// statement reads the acknowledgement itself and reports the cancel, in
// about the time of the server's pause, the connection stays logged in
// (no second login) with no transaction open, over a plain link and under
// MARS.
TEST(CallbackConnection, ACallFromTheCallbackWhileATimedOutStatementWaitsForItsCancelIsRefused) {
  THostServer srv({"--mars", "--fault", "kind=split,offsets=1,delay=2.5,match=/*late*/,count=100"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const struct {
    const char* Name;
    const char16_t* Custom;
    bool Statement;  // the callback runs a statement on another command, else BeginTransaction
  } cases[] = {
      {"BeginTransaction, plain link", u"", false},
      {"a statement on another command, plain link", u"", true},
      {"BeginTransaction, MARS", u"MultipleActiveResultSets=True", false},
      {"a statement on another command, MARS", u"MultipleActiveResultSets=True", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Command Timeout", u"1"}, {u"Custom String", k.Custom}}), 0)
        << ErrorMessage(s.Connection);
    const size_t logins = srv.Events("login").size();
    DBXCommand c = s.NewCommand();
    DBXCommand k2 = s.NewCommand();
    DBXStatus nested = -1;
    std::string nestedText;
    TArmed armed;
    armed.Act = [&]() {
      if (k.Statement) {
        DBXReader r = nullptr;
        nested = s.H.DBXCommand_ExecuteImmediate(k2, u"SELECT 5", &r);
        nestedText = ErrorMessage(k2);
      } else {
        DBXTransaction tx = nullptr;
        nested = s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED);
        nestedText = ErrorMessage(s.Connection);
      }
    };
    ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, &armed, &ActWhenArmed), 0);
    armed.Armed = true;
    DBXReader r = nullptr;
    const auto began = std::chrono::steady_clock::now();
    const DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, u"/*late*/ PRINT 'late'; SELECT 1 AS v", &r);
    const auto took = std::chrono::steady_clock::now() - began;
    armed.Armed = false;
    EXPECT_EQ(st, DBX_FAILURE);
    EXPECT_TRUE(Has(ErrorMessage(c), "Query timeout expired")) << ErrorMessage(c);
    ASSERT_EQ(armed.Calls, 1);
    EXPECT_EQ(nested, DBX_FAILURE);
    EXPECT_TRUE(Has(nestedText, "is running on this thread")) << nestedText;
    // The server's pause and the cancel's answer; the outer statement waited
    // for an acknowledgement already taken for many seconds more.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 12000);
    ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, nullptr, nullptr), 0);
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
    EXPECT_EQ(Scalar(s, u"SELECT 7"), "7");
    EXPECT_EQ(srv.Events("login").size(), logins);
    EXPECT_EQ(s.H.DBXBase_Close(k2), 0);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

// ResidentKiB: the process's resident size (VmRSS); under the address
// sanitizer, whose quarantine keeps freed blocks resident, the bytes its
// allocator has live.
long ResidentKiB() {
#if defined(JVO_TEST_ASAN)
  return long(__sanitizer_get_current_allocated_bytes() / 1024);
#endif
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Each error of severity 20 ends the server session and the Reconnect
// option logs in again inside the failing call; the connector it replaces
// (link, buffers, TLS state) is freed once that call has returned, so the
// resident size stays where the first errors left it. Over TLS, where a
// connector holds the most.
TEST(CallbackConnection, ConnectorsReplacedAfterFatalErrorsAreFreed) {
  THostServer srv({"--encryption", "on"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", u"Encrypt=True;TrustServerCertificate=True"}}), 0)
      << ErrorMessage(s.Connection);
  const size_t loginsBefore = srv.Events("login").size();
  auto fatal = [&](int times) {
    for (int i = 0; i < times; ++i) {
      const std::string told = Exec(s, u"RAISERROR('boom', 20, 1) WITH LOG");
      ASSERT_TRUE(Has(told, "boom")) << told;
      ASSERT_EQ(Scalar(s, u"SELECT 7"), "7");
    }
  };
  fatal(15);  // (the allocator's pools and the library's first uses settle)
  const long settled = ResidentKiB();
  fatal(150);
  const long after = ResidentKiB();
  EXPECT_EQ(srv.Events("login").size(), loginsBefore + 165) << "each error logged in again";
  // (150 kept connectors took about 2.7 MB; freed, the size moved by a
  // few KiB.)
  EXPECT_LT(after - settled, 1024) << settled << " KiB, then " << after << " KiB";
}

}  // namespace cbconn
}  // namespace jvo::test
