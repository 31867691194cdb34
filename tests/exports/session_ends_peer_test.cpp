// What the server ties to one session stays with it: a command prepared on
// a session that has since ended (Disconnect and Connect, a command run
// after a Disconnect, the Reconnect option's new login after an error that
// ended the session) prepares again on the new one and never runs the old
// handle, which there names whatever the new session prepared; an error
// held for the next call and a reader of the old session do not reach a
// session the host opened since. Beside them, what a session's own answer
// says reaches it: the rest of an answer cut by a time-out inside its first
// packet (over TLS too), a time-out that left the link going on, and below
// TDS 7.2 an end of the host's transaction the server did not announce.
// The rows each case leaves are read by python3-tds on a session of its
// own (at 7.1, which python3-tds does not speak, by another session of the
// driver), or the server's request log shows what was sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace sessionends {

using TSession = TDriverSession;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Exec: "ok", or "fail: " and the message of a statement on a new command.
std::string Exec(TSession& s, const std::u16string& sql) { return RunOnNewCommand(s, sql); }

// TPrepared: a command prepared with one integer parameter.
struct TPrepared {
  TSession& S;
  DBXCommand C = nullptr;
  TPrepared(TSession& s, const std::u16string& sql) : S(s), C(s.NewCommand()) {
    EXPECT_EQ(S.H.DBXCommand_Prepare(C, sql.c_str(), 1), 0) << ErrorMessage(C);
    EXPECT_EQ(S.H.DBXParameterRow_SetParameterType(C, 0, u"v", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
  }
  ~TPrepared() { S.H.DBXBase_Close(C); }
  TPrepared(const TPrepared&) = delete;
  TPrepared& operator=(const TPrepared&) = delete;
  // Run: the command executed with V: its rows' values ("rows:" and the
  // values, space-separated), or "count:" and the rows affected when it
  // gives no reader, or "fail: " and the message.
  std::string Run(int32_t v) {
    if (S.H.DBXWritableRow_SetInt32(C, 0, v) != 0) return "fail: " + ErrorMessage(C);
    DBXReader r = nullptr;
    if (S.H.DBXCommand_Execute(C, &r) != 0) return "fail: " + ErrorMessage(C);
    if (r == nullptr) {
      int64_t rows = -1;
      S.H.DBXCommand_GetRowsAffected(C, &rows);
      return "count:" + std::to_string(rows);
    }
    std::string out = "rows:";
    DBXStatus st;
    while ((st = S.H.DBXReader_Next(r)) == 0) {
      int32_t value = 0, isNull = 0;
      S.H.DBXRow_GetInt32(r, 0, &value, &isNull);
      out += (out.size() > 5 ? " " : "") + std::to_string(value);
    }
    if (st != DBX_END_OF_DATA) out = "fail: " + ErrorMessage(r);
    S.H.DBXBase_Close(r);
    return out;
  }
};

// How the host's connection comes to a new session between the two
// prepares.
enum TNewSession {
  nsDisconnectConnect,   // Disconnect, then Connect on the same handle
  nsExecuteAfterDisconnect,  // Disconnect; a statement then logs in again
  nsReconnect,           // an error of severity 20: the Reconnect option logs in again
};
const char* const kNewSessionNames[] = {"Disconnect + Connect", "an execute after Disconnect",
                                        "Reconnect after a severity 20 error"};

struct TSetting {
  const char* Name;
  TProps Extra;
  bool Tds71 = false;
};

// A SELECT prepared on the first session and a DELETE prepared on the new
// one (both the first statement that session prepares): the SELECT, run
// again, is prepared again and selects; the DELETE deleted only its own
// row. (The server numbers a session's handles from 1: the old handle
// names the DELETE there.)
TEST(ExportsSessionEnds, APreparedCommandIsPreparedAgainOnANewSession) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--encryption", "off", "--mars"});
  THostServer srv71({"--tds", "7.1"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_GT(srv71.Port(), 0) << srv71.Banner();
  const TSetting settings[] = {
      {"clear", {{u"Prepared", u"True"}}},
      {"FetchAll=False", {{u"Prepared", u"True"}, {u"FetchAll", u"False"}}},
      {"TLS", {{u"Prepared", u"True"}, {u"Custom String", u"Encrypt=True;TrustServerCertificate=True"}}},
      {"MARS", {{u"Prepared", u"True"}, {u"Custom String", u"MultipleActiveResultSets=True"}}},
      {"TDS 7.1", {{u"Prepared", u"True"}}, true},
  };
  std::vector<std::string> tables;
  std::string want;
  int n = 0;
  for (const TSetting& setting : settings) {
    for (int way = nsDisconnectConnect; way <= nsReconnect; ++way) {
      // (Below 7.2 the connection never logs in again after such an error:
      // a transaction begun in SQL may be open unseen.)
      if (setting.Tds71 && way == nsReconnect) continue;
      SCOPED_TRACE(std::string(setting.Name) + ", " + kNewSessionNames[way]);
      const int port = (setting.Tds71 ? srv71 : srv).Port();
      const std::string table = "ph_" + std::to_string(n++);
      const std::u16string t = Utf16(table);
      TSession s;
      TProps props = setting.Extra;
      ASSERT_EQ(s.Connect(port, props), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(Exec(s, u"CREATE TABLE " + t + u" (v int)"), "ok");
      ASSERT_EQ(Exec(s, u"INSERT INTO " + t + u" VALUES (1), (2), (3), (4)"), "ok");
      TPrepared select(s, u"SELECT v FROM " + t + u" WHERE v = ?");
      EXPECT_EQ(select.Run(1), "rows:1");
      switch (way) {
        case nsDisconnectConnect:
          ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0) << ErrorMessage(s.Connection);
          ASSERT_EQ(s.Connect(port, props), 0) << ErrorMessage(s.Connection);
          break;
        case nsExecuteAfterDisconnect:
          ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0) << ErrorMessage(s.Connection);
          EXPECT_EQ(Exec(s, u"SELECT 1"), "ok");
          break;
        case nsReconnect: {
          const std::string fatal = Exec(s, u"RAISERROR('boom', 20, 1) WITH LOG");
          EXPECT_TRUE(Has(fatal, "logged in again")) << fatal;
          break;
        }
      }
      {
        TPrepared del(s, u"DELETE FROM " + t + u" WHERE v = ?");
        EXPECT_EQ(del.Run(3), "count:1");
        EXPECT_EQ(select.Run(2), "rows:2");
        EXPECT_EQ(select.Run(4), "rows:4");
        EXPECT_EQ(del.Run(1), "count:1");
      }
      if (setting.Tds71) {
        // (python3-tds does not log in at 7.1: this session reads them.)
        EXPECT_EQ(Exec(s, u"SELECT v FROM " + t), "ok");
        TPrepared all(s, u"SELECT v FROM " + t + u" WHERE v > ? ORDER BY v");
        EXPECT_EQ(all.Run(0), "rows:2 4");
      } else {
        tables.push_back(table);
        want += (want.empty() ? "" : " ") + table + ":2,4";
      }
    }
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// The server's request log: after the new login the old command's first
// request prepares (no sp_execute of a handle the new session did not
// make, no sp_unprepare of the old one), and closing it unprepares only
// the handle of the session it is on.
TEST(ExportsSessionEnds, NoHandleOfAnEndedSessionIsSent) {
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", u"True"}}), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(Exec(s, u"CREATE TABLE #t (v int)"), "ok");
  {
    TPrepared a(s, u"SELECT ? AS v");
    EXPECT_EQ(a.Run(5), "rows:5");
    ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", u"True"}}), 0) << ErrorMessage(s.Connection);
    TPrepared b(s, u"SELECT ? + 100 AS v");
    EXPECT_EQ(b.Run(1), "rows:101");
    EXPECT_EQ(a.Run(6), "rows:6");
    EXPECT_EQ(b.Run(2), "rows:102");
  }
  // Each session's handles as the server saw them (it numbers them from 1
  // per session): every sp_execute (12) and sp_unprepare (15) names a
  // handle its own session's sp_prepare (11) made.
  const std::vector<std::string> rpcs = srv.Events("rpc");
  ASSERT_FALSE(rpcs.empty());
  std::string problems;
  std::map<long long, long long> made;  // per connection: handles prepared
  int executes = 0;
  for (const std::string& e : rpcs) {
    const long long conn = JsonNumber(e, "conn");
    const long long proc = JsonNumber(e, "procid");
    if (proc == 11) ++made[conn];
    if (proc != 12 && proc != 15) continue;
    executes += proc == 12;
    // The handle: the first parameter's value.
    const size_t at = e.find("\"value\": ");
    const long long handle = at == std::string::npos ? -1 : std::strtoll(e.c_str() + at + 9, nullptr, 10);
    if (handle < 1 || handle > made[conn])
      problems += "procid " + std::to_string(proc) + " handle " + std::to_string(handle) + " on connection " +
                  std::to_string(conn) + "; ";
  }
  EXPECT_EQ(executes, 4);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(problems, "");
}

// An error that ended the session, held for the next call (a close met
// it, with the Reconnect option's new login behind it), is the old
// session's: after Disconnect and Connect the first statement runs.
TEST(ExportsSessionEnds, AnErrorHeldForTheNextCallDoesNotReachANewSession) {
  THostServer srv({"--mars"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (const char16_t* custom : {u"", u"MultipleActiveResultSets=True"}) {
    SCOPED_TRACE(custom[0] == 0 ? "clear" : "MARS");
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", custom}}), 0) << ErrorMessage(s.Connection);
    DBXCommand kept = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(kept, u"SELECT 1 AS a UNION ALL SELECT 5; RAISERROR('boom', 20, 1) WITH LOG",
                                              &r),
              0)
        << ErrorMessage(kept);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
    ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", custom}}), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(Scalar(s, u"SELECT 7"), "7");
    DBXTransaction t = nullptr;
    EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, t), 0) << ErrorMessage(s.Connection);
  }
}

// A reader of the old session, and the results its command kept, read
// nothing after Disconnect and Connect, nor after the Reconnect option's
// new login (under MARS another command met an error of severity 20): Next
// fails saying why, and so does the command's next result, at every call
// (a host that asks again learns nothing new), never a count of the old
// session's rows nor the end of rows or results that did not end; the new
// session's statements run.
TEST(ExportsSessionEnds, AReaderOfAnEndedSessionReadsNothingMore) {
  THostServer srv({"--mars"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"se_big", 95, 3000));
  const char kDisconnected[] = "The connection was closed by the client (Disconnect)";
  const char kLoggedInAgain[] =
      "The session of this reader ended: the connection logged in again as a new session (Reconnect) after an "
      "error that ended the old one";
  const struct {
    const char* Name;
    const char16_t* Custom;
    const char16_t* FetchAll;  // null: not given (True)
    bool CloseReader;
    bool ReadFirstResult;
    bool Reconnect;  // else Disconnect and Connect
  } cases[] = {
      {"reader open", u"", u"False", false, false, false},
      {"reader closed", u"", u"False", true, false, false},
      {"reader open, MARS", u"MultipleActiveResultSets=True", u"False", false, false, false},
      {"reader closed, MARS", u"MultipleActiveResultSets=True", u"False", true, false, false},
      {"FetchAll at its default, first result read", u"", nullptr, false, true, false},
      {"reader open, MARS, a new login after severity 20", u"MultipleActiveResultSets=True", u"False", false, false,
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TSession s;
    TProps props{{u"Custom String", k.Custom}};
    if (k.FetchAll != nullptr) props.Add(u"FetchAll", k.FetchAll);
    ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT id FROM se_big; SELECT COUNT(*) FROM se_big; SELECT 9", &r),
              0)
        << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    if (k.ReadFirstResult) {
      int rows = 1;
      while (s.H.DBXReader_Next(r) == 0) ++rows;
      EXPECT_EQ(rows, 3000);
    }
    if (k.CloseReader) {
      EXPECT_EQ(s.H.DBXBase_Close(r), 0);
      r = nullptr;
    }
    if (k.Reconnect) {
      EXPECT_TRUE(Has(Exec(s, u"RAISERROR('boom', 20, 1) WITH LOG"), "boom"));
    } else {
      ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
    }
    const std::string why = k.Reconnect ? kLoggedInAgain : kDisconnected;
    // (The move to the next result ends the reader: its calls come first.)
    for (int call = 1; call <= 3 && r != nullptr && !k.ReadFirstResult; ++call) {
      SCOPED_TRACE("Next, call " + std::to_string(call));
      EXPECT_EQ(s.H.DBXReader_Next(r), DBX_FAILURE);
      EXPECT_EQ(ErrorMessage(r), why);
    }
    for (int call = 1; call <= 3; ++call) {
      SCOPED_TRACE("GetNextReader, call " + std::to_string(call));
      DBXReader next = nullptr;
      EXPECT_EQ(s.H.DBXCommand_GetNextReader(c, &next), DBX_FAILURE);
      EXPECT_EQ(ErrorMessage(c), why);
      EXPECT_EQ(next, nullptr);
    }
    EXPECT_EQ(Scalar(s, u"SELECT 7"), "7");
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

// A close that ran out of the command's time-out waiting for its cancel's
// acknowledgement leaves the link going on (the next request reads up to
// the acknowledgement): the command's next Execute reports the time-out
// as a cancel, not as a closed connection, and the next statement runs on
// the same session, inside the transaction the batch began. The server
// paces the answer's packets 1.5 s apart; the time-out is 1 s.
TEST(ExportsSessionEnds, ATimeOutThatLeftTheLinkGoingOnSaysTheCommandWasCanceled) {
  THostServer srv({"--fault", "kind=pause,delay=1.5,match=FROM se_pause,count=1"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"se_pause", 100, 100));
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"Command Timeout", u"1"}}), 0) << ErrorMessage(s.Connection);
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"BEGIN TRANSACTION; SELECT 1 AS a; SELECT id, pad FROM se_pause", &r), 0)
      << ErrorMessage(c);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
  EXPECT_EQ(s.H.DBXBase_Close(r), 0);
  r = nullptr;
  const DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 2", &r);
  const std::string told = st == 0 ? "ok" : ErrorMessage(c);
  EXPECT_EQ(told, "Query timeout expired after 1 second; the command was canceled");
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
  EXPECT_EQ(Exec(s, u"ROLLBACK"), "ok");
  EXPECT_EQ(srv.Events("login").size(), 2u);  // the table's session and this one: no new login
}

// A time-out inside the first packet of an answer (the server sends its
// first bytes and stalls past the command's time-out) leaves what came of
// the packet to be read on after the cancel, over TLS as on a clear link
// and on a multiplexed session: the session's tokens of the rest (a
// rollback XACT_ABORT made, a BEGIN TRANSACTION) reach the connection. So
// the host's transaction, rolled back by the server, refuses the next
// statement and its Rollback gives 0; a transaction begun in the batch is
// open for the next statement and its COMMIT ends it. The rows left are
// read by python3-tds.
TEST(ExportsSessionEnds, ATimeOutInsideAPacketKeepsTheRestsSessionTokensOverTls) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const struct {
    const char* Name;
    const char16_t* Custom;
  } links[] = {
      {"clear", u""},
      {"TLS", u"Encrypt=True;TrustServerCertificate=True"},
      {"MARS", u"MultipleActiveResultSets=True"},
      {"TLS and MARS", u"Encrypt=True;TrustServerCertificate=True;MultipleActiveResultSets=True"},
  };
  std::vector<std::string> tables;
  std::string want;
  int n = 0;
  for (const int cut : {20, 45}) {
    THostServer srv({"--encryption", "off", "--mars", "--fault",
                     "kind=split,offsets=" + std::to_string(cut) + ",delay=1.6,match=/*cut*/,count=1000"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    for (const auto& link : links) {
      for (const bool xactAbort : {true, false}) {
        SCOPED_TRACE(std::string(link.Name) + ", cut after " + std::to_string(cut) + " bytes, " +
                     (xactAbort ? "XACT_ABORT" : "BEGIN TRANSACTION"));
        const std::string table = "tc_" + std::to_string(n++);
        const std::u16string t = Utf16(table);
        TSession s;
        ASSERT_EQ(s.Connect(srv.Port(), {{u"Command Timeout", u"1"}, {u"Custom String", link.Custom}}), 0)
            << ErrorMessage(s.Connection);
        ASSERT_EQ(Exec(s, u"CREATE TABLE " + t + u" (v int)"), "ok");
        if (xactAbort) {
          ASSERT_EQ(Exec(s, u"SET XACT_ABORT ON"), "ok");
          DBXTransaction tx = nullptr;
          ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
              << ErrorMessage(s.Connection);
          ASSERT_EQ(Exec(s, u"INSERT INTO " + t + u" VALUES (1)"), "ok");
          EXPECT_TRUE(Has(Exec(s, u"/*cut*/ INSERT INTO " + t + u" VALUES (2); SELECT 1/0"), "fail"));
          const std::string next = Exec(s, u"INSERT INTO " + t + u" VALUES (3)");
          EXPECT_TRUE(Has(next, "Commit or roll back that transaction")) << next;
          EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, tx), 0) << ErrorMessage(s.Connection);
          EXPECT_EQ(Exec(s, u"SET XACT_ABORT OFF"), "ok");
          want += (want.empty() ? "" : " ") + table + ":9";
        } else {
          EXPECT_TRUE(
              Has(Exec(s, u"/*cut*/ BEGIN TRANSACTION; INSERT INTO " + t + u" VALUES (2); SELECT 1 AS a"), "Query timeout"));
          EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
          EXPECT_EQ(Exec(s, u"COMMIT TRANSACTION"), "ok");
          want += (want.empty() ? "" : " ") + table + ":2,9";
        }
        EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
        EXPECT_EQ(Exec(s, u"INSERT INTO " + t + u" VALUES (9)"), "ok");
        tables.push_back(table);
      }
    }
    EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
    tables.clear();
    want.clear();
  }
}

}  // namespace sessionends
}  // namespace jvo::test
